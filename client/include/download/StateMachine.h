#pragma once

#include "utils/ObjectContext.h"

#include <QList>
#include <QMap>
#include <QStateMachine>
#include <QString>
#include <QVariantList>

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
    // The active registered states, each a QObject* in a variant: the page's
    // bridge turns a variant list into an array of objects, where it hands a
    // QList<QObject *> over as an empty text.
    Q_INVOKABLE QVariantList currentConfiguration();

    // The register, by identifier; it owns none of the states.
    const QMap<QString, QAbstractState *> &registeredStates() const;

private:
    Logging::ObjectContext m_logContext;
    QMap<QString, QAbstractState *> m_states;
};
