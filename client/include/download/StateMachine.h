#pragma once

#include "utils/ObjectContext.h"

#include <QList>
#include <QMap>
#include <QStateMachine>
#include <QString>

class QAbstractState;
class State;
class FinalState;

// A state machine whose states are made through the machine and registered
// under a text identifier, so that page scripts can build, inspect and rewire
// it as well as the client's own code.
class StateMachine : public QStateMachine
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StateMachine)

public:
    explicit StateMachine(QObject *parent = nullptr);
    ~StateMachine() override;

    // A parentState that is not a State gives a top-level state.
    State *addState(const QString &identifier, QObject *parentState);
    FinalState *addFinalState(const QString &identifier, QObject *parentState);

    Q_INVOKABLE QObject *newState(QString identifier, QObject *parentState);
    Q_INVOKABLE QObject *newState(QString identifier);
    Q_INVOKABLE QObject *newFinalState(QString identifier, QObject *parentState);
    Q_INVOKABLE QObject *newFinalState(QString identifier);
    // The active registered states.
    Q_INVOKABLE QList<QObject *> currentConfiguration();

    // The register, by identifier; it owns none of the states.
    const QMap<QString, QAbstractState *> &registeredStates() const;

private:
    template<typename T>
    T *makeState(const QString &identifier, QObject *parentState);

    Logging::ObjectContext m_logContext;
    QMap<QString, QAbstractState *> m_states;
};
