#pragma once

#include <QFinalState>
#include <QString>

// A final state of a StateMachine; its identifier is its object name.
class FinalState final : public QFinalState
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FinalState)
    Q_PROPERTY(QString identifier READ identifier)

public:
    explicit FinalState(QState *parentState = nullptr);
    ~FinalState() override;

    QString identifier() const;
};
