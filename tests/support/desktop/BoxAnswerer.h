#pragma once

#include <QImage>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>

class QWidget;

// Answers the message boxes the window runs modally, in order, and records
// what each showed. A box beyond the answers is recorded and closed.
class BoxAnswerer final
{
public:
    struct Shown
    {
        QString text;
        QString title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QWidget *parent = nullptr;
        QImage windowIcon;
    };

    explicit BoxAnswerer(QList<QMessageBox::StandardButton> answers = {});
    BoxAnswerer(const BoxAnswerer &) = delete;
    BoxAnswerer &operator=(const BoxAnswerer &) = delete;

    QList<Shown> shown;
    // Runs for each box before it is answered: what happens meanwhile, the
    // box's event loop running.
    std::function<void()> whileShown;

    QStringList texts() const;

private:
    void answer();

    QList<QMessageBox::StandardButton> m_answers;
    QTimer m_poll;
};
