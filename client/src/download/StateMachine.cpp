#include "download/StateMachine.h"

#include "download/FinalState.h"
#include "download/State.h"

#include <QAbstractState>

namespace {
// Only a State can hold child states made through the machine; anything else
// a script hands in (a final state, the machine, a plain object) means none.
QState *parentStateOf(QObject *candidate)
{
    return qobject_cast<State *>(candidate);
}
} // namespace

StateMachine::StateMachine(QObject *parent) : QStateMachine(parent) {}

StateMachine::~StateMachine() = default;

State *StateMachine::addState(const QString &identifier, QObject *parentState)
{
    auto *state = new State(parentStateOf(parentState));
    state->setObjectName(identifier);
    m_states.insert(identifier, state);
    QStateMachine::addState(state);
    return state;
}

FinalState *StateMachine::addFinalState(const QString &identifier, QObject *parentState)
{
    auto *state = new FinalState(parentStateOf(parentState));
    state->setObjectName(identifier);
    m_states.insert(identifier, state);
    QStateMachine::addState(state);
    return state;
}

QObject *StateMachine::newState(QString identifier, QObject *parentState)
{
    return addState(identifier, parentState);
}

QObject *StateMachine::newState(QString identifier)
{
    return addState(identifier, nullptr);
}

QObject *StateMachine::newFinalState(QString identifier, QObject *parentState)
{
    return addFinalState(identifier, parentState);
}

QObject *StateMachine::newFinalState(QString identifier)
{
    return addFinalState(identifier, nullptr);
}

QVariantList StateMachine::currentConfiguration()
{
    // By name, so that a state whose identifier was registered again later
    // still counts while it is active.
    QVariantList active;
    const QSet<QAbstractState *> states = configuration();
    for (QAbstractState *state : states) {
        if (m_states.contains(state->objectName()))
            active.append(QVariant::fromValue<QObject *>(state));
    }
    return active;
}

const QMap<QString, QAbstractState *> &StateMachine::registeredStates() const
{
    return m_states;
}
