#pragma once

#include <QString>
#include <QTimer>

#include <functional>

class QFileDialog;

// While it lives, drives the first file dialog that shows modally, once, as a
// user would. A drive that leaves the dialog open fails the test and cancels
// the dialog, so that the code under test returns.
class FileDialogDriver final
{
public:
    using Drive = std::function<void(QFileDialog &)>;

    explicit FileDialogDriver(Drive drive);
    FileDialogDriver(const FileDialogDriver &) = delete;
    FileDialogDriver &operator=(const FileDialogDriver &) = delete;

    bool driven() const { return m_driven; }

    // Types the text into the dialog's name field and chooses it.
    static void choose(QFileDialog &dialog, const QString &typed);

private:
    void poll();

    Drive m_drive;
    QTimer m_poll;
    bool m_driven = false;
};
