#pragma once

#include <QAbstractTransition>

// A transition class that offers its machine to page scripts. It defines
// neither the event test nor the action, so no object of it is ever made.
class AbstractTransition : public QAbstractTransition
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AbstractTransition)

public:
    explicit AbstractTransition(QState *sourceState = nullptr);
    ~AbstractTransition() override;

    Q_INVOKABLE QObject *machine();
};
