/*
 * Builds small state machines and checks how states are registered and nested, which ones count as
 * active, and how transitions are named, taken and removed. Each test owns a local machine; the
 * states it makes come back as QObject pointers and are cast to State or QAbstractState where more
 * is needed. A start is only queued, so tests that need an active state wait for the event loop,
 * mostly through enterInitialState(). Failures that the state classes report only in the log are
 * checked with LogCapture.
 */
#include "download/FinalState.h"
#include "download/State.h"
#include "download/StateMachine.h"
#include "platform/ProgramIdentity.h"
#include "support/logs/LogCapture.h"

#include <QAbstractTransition>
#include <QEvent>
#include <QRegularExpression>
#include <QSignalTransition>
#include <QtTest>

namespace {

QStringList names(const QList<QObject *> &objects)
{
    QStringList result;
    for (const QObject *object : objects)
        result.append(object->objectName());
    // Sorted, so that a comparison does not depend on the order in which active states are listed.
    result.sort();
    return result;
}

// Reads the hexadecimal address a transition name holds at one place.
quintptr addressAt(const QString &text)
{
    bool ok = false;
    // The names pad short addresses with blanks, which have to go before the conversion: "  1f"
    // gives 31. Text that is not hexadecimal gives 0, which no real object has as its address.
    const quintptr value = text.trimmed().toULongLong(&ok, 16);
    return ok ? value : 0;
}

quintptr address(const void *pointer)
{
    return reinterpret_cast<quintptr>(pointer);
}

// A transition of a class that the script side does not know.
class CustomTransition final : public QAbstractTransition
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CustomTransition)

public:
    using QAbstractTransition::QAbstractTransition;

protected:
    // Never taken, so the transition can only be found or kept, not change a state.
    bool eventTest(QEvent *) override { return false; }
    void onTransition(QEvent *) override {}
};

int countLines(const LogCapture &log, const QString &level, const QString &message)
{
    int count = 0;
    // Level and message must match in full; a message that merely contains the text is not
    // counted.
    for (const LogCapture::Line &line : log.lines())
        count += line.level == level && line.message == message ? 1 : 0;
    return count;
}

bool anyWarning(const LogCapture &log)
{
    for (const LogCapture::Line &line : log.lines()) {
        // Errors do not count here, only the level "WARN".
        if (line.level == QLatin1String("WARN"))
            return true;
    }
    return false;
}

void enterInitialState(StateMachine &machine, QAbstractState *initial)
{
    // The initial state has to be a direct child of the machine. start() only queues the entry, so
    // the wait is what makes the state active for the caller.
    machine.setInitialState(initial);
    machine.start();
    QTRY_VERIFY(machine.isRunning());
}

} // namespace

class TestStateMachine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    // The second newState() takes over the name in the register, which therefore holds one entry,
    // while the first state remains a child of the machine. Anyone who looks up "a" gets the later
    // one.
    void sameIdentifierTwiceKeepsBothStates()
    {
        StateMachine machine;
        QObject *first = machine.newState(QStringLiteral("a"));
        QObject *second = machine.newState(QStringLiteral("a"));
        QVERIFY(first != second);
        QCOMPARE(machine.registeredStates().size(), 1);
        QCOMPARE(machine.registeredStates().value(QStringLiteral("a")), second);
        QCOMPARE(machine.findChildren<State *>().size(), 2);

        // The register leads to the second, but the first, when active, is
        // still reported: the test is by name.
        enterInitialState(machine, qobject_cast<QAbstractState *>(first));
        QCOMPARE(machine.currentConfiguration(), QList<QObject *>{first});
    }

    void parentStateCountsOnlyWhenAState_data()
    {
        // Only a State can hold other states. For the remaining kinds the new state goes directly
        // under the machine instead of being refused.
        QTest::addColumn<QString>("parentKind");
        QTest::addColumn<bool>("nested");
        QTest::newRow("none") << "none" << false;
        QTest::newRow("state") << "state" << true;
        QTest::newRow("final state") << "final" << false;
        QTest::newRow("the machine") << "machine" << false;
        QTest::newRow("plain object") << "object" << false;
    }

    void parentStateCountsOnlyWhenAState()
    {
        QFETCH(QString, parentKind);
        QFETCH(bool, nested);
        StateMachine machine;
        QObject plain;
        QObject *parent = nullptr;
        if (parentKind == QLatin1String("state"))
            parent = machine.newState(QStringLiteral("outer"));
        else if (parentKind == QLatin1String("final"))
            parent = machine.newFinalState(QStringLiteral("outer"));
        else if (parentKind == QLatin1String("machine"))
            parent = &machine;
        else if (parentKind == QLatin1String("object"))
            parent = &plain;

        // The same parent is given to both kinds of state, since newState() and newFinalState()
        // have to follow one rule.
        auto *state = qobject_cast<QAbstractState *>(machine.newState(QStringLiteral("s"), parent));
        auto *finalState =
            qobject_cast<QAbstractState *>(machine.newFinalState(QStringLiteral("f"), parent));
        // For the row "machine" both readings give the same parent, the machine itself.
        QObject *expected = nested ? parent : static_cast<QObject *>(&machine);
        QCOMPARE(state->parentState(), expected);
        QCOMPARE(finalState->parentState(), expected);
        // Holds for the nested case too, because the machine is found through the chain of
        // parents.
        QCOMPARE(state->machine(), &machine);
    }

    void configurationListsOnlyActiveRegisteredStates()
    {
        StateMachine machine;
        auto *outer = qobject_cast<State *>(machine.newState(QStringLiteral("outer")));
        auto *inner = qobject_cast<State *>(machine.newState(QStringLiteral("inner"), outer));
        // Registered but never entered, so it must be missing from the configuration.
        machine.newState(QStringLiteral("other"));
        // A state with children needs an initial one, or Qt's machine stops with an error on
        // entering it. It also makes both active at once: a child is active together with its
        // parent.
        outer->setInitialState(inner);
        machine.setInitialState(outer);
        QVERIFY(machine.currentConfiguration().isEmpty());
        machine.start();
        // The start is queued: nothing is active until the loop runs.
        QVERIFY(machine.currentConfiguration().isEmpty());
        QTRY_VERIFY(machine.isRunning());
        QCOMPARE(names(machine.currentConfiguration()),
                 (QStringList{QStringLiteral("inner"), QStringLiteral("outer")}));
    }

    void finalStateStaysInConfiguration()
    {
        StateMachine machine;
        auto *start = qobject_cast<State *>(machine.newState(QStringLiteral("start")));
        QObject *end = machine.newFinalState(QStringLiteral("end"));
        // Without a signal the transition is taken as soon as "start" is entered, which brings the
        // machine to its end by itself.
        start->addTransition(end);
        // Set up before the start so that the signal cannot be missed.
        QSignalSpy finished(&machine, &QStateMachine::finished);
        machine.setInitialState(start);
        machine.start();
        QTRY_COMPARE(finished.count(), 1);
        // The machine no longer runs after finished(), yet the final state is still reported, so a
        // page can ask how it ended.
        QCOMPARE(machine.currentConfiguration(), QList<QObject *>{end});
    }

    void signalTransitionMovesAndIsNamed()
    {
        StateMachine machine;
        QObject sender;
        auto *from = qobject_cast<State *>(machine.newState(QStringLiteral("from")));
        QObject *to = machine.newState(QStringLiteral("to"));
        // Written with blanks on purpose: the name checked below holds the normalised signature
        // without them.
        from->addTransition(&sender, QStringLiteral("objectNameChanged( QString )"), to);
        QCOMPARE(from->transitions().size(), 1);

        const QString name = from->transitions().constFirst()->objectName();
        // The name reads source-sender::signal->target. Addresses are hexadecimal without a prefix
        // and at least four characters wide, blanks included.
        const QRegularExpression shape(
            QStringLiteral("^([ 0-9a-f]{4,})-([ 0-9a-f]{4,})::(.*)->([ 0-9a-f]{4,})$"));
        const QRegularExpressionMatch match = shape.match(name);
        QVERIFY2(match.hasMatch(), qPrintable(name));
        QCOMPARE(addressAt(match.captured(1)), address(from));
        QCOMPARE(addressAt(match.captured(2)), address(&sender));
        // The leading 2 is the code that Qt's SIGNAL() macro puts before a signature.
        QCOMPARE(match.captured(3), QStringLiteral("2objectNameChanged(QString)"));
        QCOMPARE(addressAt(match.captured(4)), address(to));

        enterInitialState(machine, from);
        // A rename emits objectNameChanged(), and the machine moves within that call. It has to
        // come after the entry, since a transition listens only while its source state is active.
        sender.setObjectName(QStringLiteral("moved"));
        QCOMPARE(machine.currentConfiguration(), QList<QObject *>{to});
    }

    void unconditionalTransitionMovesAndIsNamed()
    {
        StateMachine machine;
        auto *from = qobject_cast<State *>(machine.newState(QStringLiteral("from")));
        QObject *to = machine.newState(QStringLiteral("to"));
        from->addTransition(to);
        QCOMPARE(from->transitions().size(), 1);
        const QString name = from->transitions().constFirst()->objectName();
        // With neither sender nor signal the name is just source->target, so the split must give
        // two parts.
        const QStringList parts = name.split(QStringLiteral("->"));
        QCOMPARE(parts.size(), 2);
        for (const QString &part : parts)
            QVERIFY2(part.size() >= 4 && !part.startsWith(QLatin1String("0x")), qPrintable(name));
        QCOMPARE(addressAt(parts.at(0)), address(from));
        QCOMPARE(addressAt(parts.at(1)), address(to));

        enterInitialState(machine, from);
        // No signal from outside is needed for this move, so the test just waits until the target
        // is active.
        QTRY_COMPARE(machine.currentConfiguration(), QList<QObject *>{to});
    }

    void addTransitionRefusesTargetThatIsNoState()
    {
        StateMachine machine;
        QObject sender;
        QObject notAState;
        auto *from = qobject_cast<State *>(machine.newState(QStringLiteral("from")));
        LogCapture log;
        // Both forms check the target before they add anything. The sender and the signal of the
        // second call are valid, so the target is the one reason for its refusal.
        from->addTransition(&notAState);
        from->addTransition(&sender, QStringLiteral("destroyed()"), &notAState);
        QVERIFY(from->transitions().isEmpty());
        // One line for each refused call makes 2. The whole text is compared, including the prefix
        // in front of the colon.
        QCOMPARE(countLines(log, QStringLiteral("ERROR"),
                            QStringLiteral("operator()(): Provided targetState is not of type "
                                           "QAbstractState")),
                 2);
    }

    void removeSignalTransition_data()
    {
        // Removal takes all matching transitions or none, so of the two equal ones either 0 or 2
        // are left. Sender, signal and target must all match.
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("left");
        QTest::newRow("same sender, signal and target") << "match" << 0;
        QTest::newRow("signal with extra blanks") << "blanks" << 0;
        QTest::newRow("other sender") << "sender" << 2;
        QTest::newRow("other target") << "target" << 2;
        QTest::newRow("other signal") << "signal" << 2;
        QTest::newRow("unconditional form") << "unconditional" << 2;
    }

    void removeSignalTransition()
    {
        QFETCH(QString, which);
        QFETCH(int, left);
        StateMachine machine;
        QObject sender;
        QObject otherSender;
        auto *from = qobject_cast<State *>(machine.newState(QStringLiteral("from")));
        QObject *to = machine.newState(QStringLiteral("to"));
        QObject *elsewhere = machine.newState(QStringLiteral("elsewhere"));
        // Two identical transitions: one call removes both.
        from->addTransition(&sender, QStringLiteral("objectNameChanged(QString)"), to);
        from->addTransition(&sender, QStringLiteral("objectNameChanged(QString)"), to);

        LogCapture log;
        // Each branch changes a single part of the call. The last one uses the form without a
        // signal, which must leave signal transitions alone even when they lead to the same
        // target.
        if (which == QLatin1String("match"))
            from->removeTransition(&sender, QStringLiteral("objectNameChanged(QString)"), to);
        else if (which == QLatin1String("blanks"))
            from->removeTransition(&sender, QStringLiteral("objectNameChanged( QString )"), to);
        else if (which == QLatin1String("sender"))
            from->removeTransition(&otherSender, QStringLiteral("objectNameChanged(QString)"), to);
        else if (which == QLatin1String("target"))
            from->removeTransition(&sender, QStringLiteral("objectNameChanged(QString)"), elsewhere);
        else if (which == QLatin1String("signal"))
            from->removeTransition(&sender, QStringLiteral("destroyed()"), to);
        else
            from->removeTransition(to);
        QCOMPARE(from->transitions().size(), left);
        // Finding nothing to remove is no reason for a warning.
        QVERIFY(!anyWarning(log));

        // Whatever is left still works; whatever was removed no longer does.
        enterInitialState(machine, from);
        sender.setObjectName(QStringLiteral("go"));
        // With two left the rename moves the machine to "to"; with none left it stays in "from".
        QCOMPARE(machine.currentConfiguration().constFirst(), left ? to : from);
    }

    void removeUnconditionalTransitionByTarget()
    {
        StateMachine machine;
        QObject sender;
        auto *from = qobject_cast<State *>(machine.newState(QStringLiteral("from")));
        QObject *to = machine.newState(QStringLiteral("to"));
        QObject *elsewhere = machine.newState(QStringLiteral("elsewhere"));
        // Two to remove, and two that each differ in one point: another target, or a signal.
        from->addTransition(to);
        from->addTransition(to);
        from->addTransition(elsewhere);
        from->addTransition(&sender, QStringLiteral("destroyed()"), to);

        from->removeTransition(to);
        // The remaining ones keep the order in which they were added, so index 0 leads to
        // "elsewhere" and index 1 is the signal transition.
        const QList<QAbstractTransition *> left = from->transitions();
        QCOMPARE(left.size(), 2);
        QCOMPARE(left.at(0)->targetState(), elsewhere);
        QCOMPARE(QString::fromLatin1(left.at(0)->metaObject()->className()),
                 QStringLiteral("UnconditionalTransition"));
        QVERIFY(qobject_cast<QSignalTransition *>(left.at(1)));
    }

    void removeWarnsOfUnknownTransitionClass()
    {
        StateMachine machine;
        auto *from = qobject_cast<State *>(machine.newState(QStringLiteral("from")));
        auto *to = qobject_cast<QAbstractState *>(machine.newState(QStringLiteral("to")));
        // Made with the state as parent, it joins that state's transitions and is owned by it.
        auto *custom = new CustomTransition(from);
        custom->setTargetState(to);

        LogCapture log;
        // The target matches in both calls, but a class that neither form knows is left in place
        // with one warning per call, hence 2.
        from->removeTransition(to);
        from->removeTransition(from, QStringLiteral("destroyed()"), to);
        QCOMPARE(from->transitions(), QList<QAbstractTransition *>{custom});
        QCOMPARE(countLines(log, QStringLiteral("WARN"),
                            QStringLiteral("Unknown transition type: CustomTransition")),
                 2);
    }

    void identifierIsReadOnly()
    {
        StateMachine machine;
        QObject *state = machine.newState(QStringLiteral("paused"));
        QObject *finalState = machine.newFinalState(QStringLiteral("done"));
        // Read first to show that the property is declared: setProperty() also returns false for
        // an undeclared name, so its result alone would prove little.
        QCOMPARE(state->property("identifier").toString(), QStringLiteral("paused"));
        QCOMPARE(finalState->property("identifier").toString(), QStringLiteral("done"));
        QVERIFY(!state->setProperty("identifier", QStringLiteral("x")));
        QVERIFY(!finalState->setProperty("identifier", QStringLiteral("x")));
        QCOMPARE(qobject_cast<State *>(state)->getIdentifier(), QStringLiteral("paused"));
    }
};

// The moc output included after this is needed because classes with Q_OBJECT, CustomTransition
// among them, are declared in a .cpp file.
QTEST_MAIN(TestStateMachine)
#include "tst_statemachine.moc"
