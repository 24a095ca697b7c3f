// A second client process for the settings tests.
//   settingsprobe call <method> [text]   calls a method of the page's "Settings"
//                                        object and prints its result
//   settingsprobe fe-state <name> <value> sets a front-end state (no sync) and
//                                        ends normally
//   settingsprobe hammer <key>            rewrites a large value under key, syncing
//                                        after each round, until killed
#include "platform/SettingsStore.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QTextStream>

#include <cstdio>

namespace {

// Picks the first method whose name and parameter count both match, so the number of texts chooses
// between overloads. Returns 0 after printing, 2 if nothing matches and 3 if the invocation is
// refused.
int call(const QString &method, const QStringList &texts)
{
    Settings *settings = Settings::instance();
    const QMetaObject *meta = settings->metaObject();
    // Starting at methodOffset() leaves out inherited methods, such as QObject's deleteLater().
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod candidate = meta->method(i);
        if (candidate.name() != method.toLatin1() || candidate.parameterCount() != texts.size())
            continue;
        // The variant is the storage the return value is written into, so it must already hold the
        // method's type. For a void method it stays invalid, no return argument is passed and an
        // empty line is printed.
        QVariant result(candidate.returnType() == QMetaType::Void
                            ? QVariant() : QVariant(QVariant::Type(candidate.returnType())));
        QGenericReturnArgument returned;
        if (result.isValid())
            returned = QGenericReturnArgument(candidate.typeName(), result.data());
        // A direct call finishes before invoke() returns, so result is filled by then; no event
        // loop runs here to deliver a queued one.
        const bool ok = texts.isEmpty()
                            ? candidate.invoke(settings, Qt::DirectConnection, returned)
                            : candidate.invoke(settings, Qt::DirectConnection, returned,
                                               Q_ARG(QString, texts.at(0)));
        if (!ok)
            return 3;
        QTextStream(stdout) << result.toString() << '\n';
        return 0;
    }
    return 2;
}

// Never returns. Round is set before the payload and Check after it, both to the same number, so
// differing values show a mix of rounds.
int hammer(const QString &key)
{
    Platform::SettingsStore store(Platform::SettingsStore::Scope::User,
                                  QCoreApplication::organizationName(),
                                  QCoreApplication::applicationName());
    for (int round = 1;; ++round) {
        const QString number = QString::number(round);
        store.setValue(key + QStringLiteral("/Round"), round);
        // The division rounds down: round 7 gives 200000 characters, round 123 gives 66666
        // repeats, or 199998.
        store.setValue(key + QStringLiteral("/Payload"), number.repeated(200000 / number.size()));
        store.setValue(key + QStringLiteral("/Check"), round);
        store.sync();
        // Announced only after the first sync, and flushed because a piped stdout would otherwise
        // hold the line back.
        if (round == 1) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ClientStartup::applyIdentity();
    if (!ClientStartup::initCrypto())
        return -1;
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args.at(0) == QLatin1String("call"))
        return call(args.at(1), args.mid(2));
    if (args.size() == 3 && args.at(0) == QLatin1String("fe-state")) {
        Settings::instance()->setFEState(args.at(1), args.at(2));
        return 0;
    }
    if (args.size() == 2 && args.at(0) == QLatin1String("hammer"))
        return hammer(args.at(1));
    // Unknown verb or wrong argument count; call() uses 2 and 3 for its own failures.
    return 1;
}
