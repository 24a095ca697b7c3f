/*
 * A transition that accepts whatever event it is tested with and does nothing of its own when
 * taken.
 */
#include "download/UnconditionalTransition.h"

#include <QAbstractState>
#include <QState>

UnconditionalTransition::UnconditionalTransition(QAbstractState *target, QState *sourceState)
    : QAbstractTransition(sourceState)
{
    setTargetState(target);
}

bool UnconditionalTransition::eventTest(QEvent *)
{
    return true;
}

void UnconditionalTransition::onTransition(QEvent *) {}
