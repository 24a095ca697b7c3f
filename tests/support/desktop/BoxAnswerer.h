#pragma once

#include <QImage>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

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

    QStringList texts() const;

private:
    void answer();

    QList<QMessageBox::StandardButton> m_answers;
    QTimer m_poll;
};
