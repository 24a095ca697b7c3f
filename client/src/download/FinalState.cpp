/*
 * A final state whose identifier is simply its Qt object name.
 */
#include "download/FinalState.h"

FinalState::FinalState(QState *parentState) : QFinalState(parentState) {}

FinalState::~FinalState() = default;

QString FinalState::identifier() const
{
    return objectName();
}
