/*
 * Polls every 10 ms for an active modal file dialog and hands the first one to the drive from
 * within the dialog's own event loop.
 */
#include "support/desktop/FileDialogDriver.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QtTest>

FileDialogDriver::FileDialogDriver(Drive drive) : m_drive(std::move(drive))
{
    m_poll.setInterval(10);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
    m_poll.start();
}

void FileDialogDriver::choose(QFileDialog &dialog, const QString &typed)
{
    auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(edit);
    edit->setText(typed);
    // QFileDialog makes accept() protected; through QDialog it is public, and the virtual call
    // still reaches the file dialog's version.
    static_cast<QDialog &>(dialog).accept();
}

void FileDialogDriver::poll()
{
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!dialog || m_driven)
        return;
    // Set before the drive runs: a drive that spins the event loop lets the timer fire again and
    // would be entered twice.
    m_driven = true;
    m_drive(*dialog);
    if (dialog->isVisible()) {
        QTest::qFail("the drive left the dialog open", __FILE__, __LINE__);
        dialog->reject();
    }
}
