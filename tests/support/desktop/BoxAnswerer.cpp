/*
 * A 10 ms timer looks for an active modal message box. It keeps firing inside the box's own event
 * loop, which is how a box that blocks its caller still gets answered.
 */
#include "support/desktop/BoxAnswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>

BoxAnswerer::BoxAnswerer(QList<QMessageBox::StandardButton> answers)
    : m_answers(std::move(answers))
{
    m_poll.setInterval(10);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { answer(); });
    m_poll.start();
}

QStringList BoxAnswerer::texts() const
{
    QStringList result;
    for (const Shown &box : shown)
        result << box.text;
    return result;
}

void BoxAnswerer::answer()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box)
        return;
    // Read from the live box before whileShown or an answer can change or close it.
    shown.append({box->text(), box->windowTitle(), box->icon(), box->standardButtons(),
                  box->parentWidget(), box->windowIcon().pixmap(16).toImage()});
    if (whileShown)
        whileShown();
    if (m_answers.isEmpty()) {
        box->reject();
        return;
    }
    // The answer is used up even when the box lacks that button and is rejected instead.
    QAbstractButton *button = box->button(m_answers.takeFirst());
    if (button)
        button->click();
    else
        box->reject();
}
