#include "download/StateMachine.h"

#include "download/FinalState.h"
#include "download/State.h"

#include <QAbstractState>
#include <QMetaType>

namespace {
// Only a State can hold child states made through the machine; anything else
// a script hands in (a final state, the machine, a plain object) means none.
QState *parentStateOf(QObject *candidate)
{
    return qobject_cast<State *>(candidate);
}
} // namespace

StateMachine::StateMachine(QObject *parent) : QStateMachine(parent)
{
    // The page's bridge hands a QList<QObject *> result over as an array of
    // objects only when the list type is known by this name; otherwise the
    // page gets an empty text or no answer at all.
    static const int objectListType = qRegisterMetaType<QObjectList>("QObjectList");
    Q_UNUSED(objectListType)
}

StateMachine::~StateMachine() = default;

template<typename T>
T *StateMachine::makeState(const QString &identifier, QObject *parentState)
{
    auto *state = new T(parentStateOf(parentState));
    state->setObjectName(identifier);
    m_states.insert(identifier, state);
    QStateMachine::addState(state);
    return state;
}

State *StateMachine::addState(const QString &identifier, QObject *parentState)
{
    return makeState<State>(identifier, parentState);
}

FinalState *StateMachine::addFinalState(const QString &identifier, QObject *parentState)
{
    return makeState<FinalState>(identifier, parentState);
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

QList<QObject *> StateMachine::currentConfiguration()
{
    // By name, so that a state whose identifier was registered again later
    // still counts while it is active.
    QList<QObject *> active;
    const QSet<QAbstractState *> states = configuration();
    for (QAbstractState *state : states) {
        if (m_states.contains(state->objectName()))
            active.append(state);
    }
    return active;
}

const QMap<QString, QAbstractState *> &StateMachine::registeredStates() const
{
    return m_states;
}
