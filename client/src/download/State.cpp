/*
 * Lets scripts add and remove the transitions of a state by naming plain objects and signal
 * signatures as text. The add methods check that the target is a state, create either a signal
 * transition or an unconditional one, and name it after the addresses of its ends. The remove
 * methods share removeMatching, which walks the state's transitions and drops those their test
 * accepts. Signatures go through the same conversion on both paths, so a transition can be removed
 * with the text that added it.
 */
#include "download/State.h"

#include "download/UnconditionalTransition.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QAbstractState>
#include <QMetaObject>
#include <QSignalTransition>

namespace {

const char kNotAState[] = "operator()(): Provided targetState is not of type QAbstractState";

// An address as a transition name shows it: bare lower-case hex, at least
// four places, blank-filled.
QString addressText(const void *address)
{
    // The address 0x2a becomes "  2a", while 0x7f10c0 keeps its six digits, as the width is only a
    // minimum.
    return QStringLiteral("%1").arg(static_cast<qulonglong>(reinterpret_cast<quintptr>(address)), 4,
                                    16, QLatin1Char(' '));
}

// A script writes a bare signature such as "downloadDone()"; Qt wants the
// signal marker in front and the normalized form.
QByteArray signalSignature(const QString &signal)
{
    // The "2" is what Qt's SIGNAL macro puts in front. "downloadDone( )" thus becomes
    // "2downloadDone()".
    return QMetaObject::normalizedSignature(("2" + signal).toLatin1().constData());
}

bool leadsTo(const QAbstractTransition *transition, const QObject *targetState)
{
    const QList<QAbstractState *> targets = transition->targetStates();
    for (const QAbstractState *target : targets) {
        if (target == targetState)
            return true;
    }
    return false;
}

} // namespace

State::State(QState *parentState) : QState(parentState) {}

State::~State() = default;

QString State::getIdentifier()
{
    return objectName();
}

// A target that is null or not a state is logged and leaves the state unchanged.
void State::addTransition(QObject *sender, QString signal, QObject *targetState)
{
    Logging::ObjectNDC ndc(m_logContext);
    auto *target = qobject_cast<QAbstractState *>(targetState);
    if (!target) {
        LOG_ERROR(QString::fromLatin1(kNotAState));
        return;
    }
    const QByteArray signature = signalSignature(signal);
    // Qt refuses an unknown sender or signal with a warning of its own and
    // returns no transition; there is nothing to name then.
    QSignalTransition *transition = QState::addTransition(sender, signature.constData(), target);
    if (!transition)
        return;
    transition->setObjectName(QStringLiteral("%1-%2::%3->%4")
                                  .arg(addressText(this), addressText(sender),
                                       QString::fromLatin1(signature), addressText(target)));
}

void State::addTransition(QObject *targetState)
{
    Logging::ObjectNDC ndc(m_logContext);
    auto *target = qobject_cast<QAbstractState *>(targetState);
    if (!target) {
        LOG_ERROR(QString::fromLatin1(kNotAState));
        return;
    }
    // Created without a source state; adding it below makes this state its owner.
    auto *transition = new UnconditionalTransition(target);
    QState::addTransition(transition);
    transition->setObjectName(
        QStringLiteral("%1->%2").arg(addressText(this), addressText(target)));
}

// Calls the test with the class name and the transition, and removes each one it accepts,
// duplicates included. An unfamiliar class is logged but still put to the test.
template<typename Matches>
void State::removeMatching(Matches matches)
{
    // A copy of the list, so removing transitions does not disturb the loop.
    const QList<QAbstractTransition *> current = transitions();
    for (QAbstractTransition *transition : current) {
        const QString className = QString::fromLatin1(transition->metaObject()->className());
        if (className != QLatin1String("QSignalTransition")
            && className != QLatin1String("QEventTransition")
            && className != QLatin1String("UnconditionalTransition"))
            LOG_WARN("Unknown transition type: %1", className);
        if (!matches(className, transition))
            continue;
        // Qt gives up ownership of a removed transition, so it has to be deleted here.
        QState::removeTransition(transition);
        // A script may remove the transition that is being taken right now.
        transition->deleteLater();
    }
}

void State::removeTransition(QObject *sender, QString signal, QObject *targetState)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QByteArray signature = signalSignature(signal);
    removeMatching([&](const QString &className, QAbstractTransition *transition) {
        if (className != QLatin1String("QSignalTransition"))
            return false;
        // The cast relies on the exact class name checked just above.
        auto *signalTransition = static_cast<QSignalTransition *>(transition);
        // Target, sender and signature must all agree; the same signal leading to another state
        // stays.
        return leadsTo(transition, targetState) && signalTransition->senderObject() == sender
            && QMetaObject::normalizedSignature(signalTransition->signal().constData()) == signature;
    });
}

// Removes the unconditional transitions to this target; signal transitions leading there stay.
void State::removeTransition(QObject *targetState)
{
    Logging::ObjectNDC ndc(m_logContext);
    removeMatching([&](const QString &className, QAbstractTransition *transition) {
        return className == QLatin1String("UnconditionalTransition")
            && leadsTo(transition, targetState);
    });
}
