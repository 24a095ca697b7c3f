/*
 * Builds on Qt's abstract transition and hands out its state machine as a plain QObject.
 */
#include "download/AbstractTransition.h"

#include <QStateMachine>

AbstractTransition::AbstractTransition(QState *sourceState) : QAbstractTransition(sourceState) {}

AbstractTransition::~AbstractTransition() = default;

QObject *AbstractTransition::machine()
{
    return QAbstractTransition::machine();
}
