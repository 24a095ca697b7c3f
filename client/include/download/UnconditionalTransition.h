#pragma once

#include <QAbstractTransition>

class QAbstractState;
class QState;

// A transition taken as soon as its source state is active. Qt's own
// unconditional transition reports the class name of its base, which would
// leave State::removeTransition(target) unable to tell it from any other.
class UnconditionalTransition final : public QAbstractTransition
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnconditionalTransition)

public:
    explicit UnconditionalTransition(QAbstractState *target, QState *sourceState = nullptr);
    ~UnconditionalTransition() override = default;

protected:
    bool eventTest(QEvent *event) override;
    void onTransition(QEvent *event) override;
};
