#pragma once

#include "utils/ObjectContext.h"

#include <QState>
#include <QString>

// A state of a StateMachine. Its identifier is its object name; scripts can
// add and remove transitions through it.
class State final : public QState
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(State)
    Q_PROPERTY(QString identifier READ getIdentifier)

public:
    explicit State(QState *parentState = nullptr);
    ~State() override;

    Q_INVOKABLE QString getIdentifier();
    Q_INVOKABLE void addTransition(QObject *sender, QString signal, QObject *targetState);
    Q_INVOKABLE void addTransition(QObject *targetState);
    Q_INVOKABLE void removeTransition(QObject *sender, QString signal, QObject *targetState);
    Q_INVOKABLE void removeTransition(QObject *targetState);

private:
    template<typename Matches>
    void removeMatching(Matches matches);

    Logging::ObjectContext m_logContext;
};
