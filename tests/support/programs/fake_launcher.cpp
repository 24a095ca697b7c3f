// Stands in for the launcher that a restart hands the client over to. It is
// started without arguments, so what it is told comes from the environment:
//   VLX_LAUNCHER_RECORD  file for the record (JSON) of this start
// The record adds to the common one:
//   program          the path this program was started by (argv[0], links
//                    not resolved)
//   clientMutexFree  whether no client held its instance mutex at the start
//   settings         every per-user setting as text, as the launcher found them
// Afterwards it lingers a few seconds, so that a test can see that the client
// did not wait for it.
#include "FixtureCommon.h"

#include "platform/NamedMutex.h"
#include "platform/ProgramIdentity.h"
#include "platform/SettingsStore.h"

#include <QJsonObject>

namespace {

constexpr int kLingerMs = 5000;

bool clientMutexFree()
{
    Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
    Platform::NamedMutex::open(QStringLiteral("VelmorineLive"), &status);
    return status == Platform::NamedMutex::Status::NotFound;
}

QJsonObject userSettings()
{
    const Platform::SettingsStore store(Platform::SettingsStore::Scope::User,
                                        QCoreApplication::organizationName(),
                                        QCoreApplication::applicationName());
    QJsonObject settings;
    for (const QString &key : store.allKeys())
        settings.insert(key, store.value(key).toString());
    return settings;
}

} // namespace

int main(int argc, char **argv)
{
    // Probed before anything else, while the client may still be shutting down.
    const bool mutexFree = clientMutexFree();
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    const Fixture::Options options(argc, argv);
    QJsonObject extra;
    extra.insert(QStringLiteral("program"), QString::fromLocal8Bit(argv[0]));
    extra.insert(QStringLiteral("clientMutexFree"), mutexFree);
    extra.insert(QStringLiteral("settings"), userSettings());
    Fixture::writeRecord(qEnvironmentVariable("VLX_LAUNCHER_RECORD"), options, extra);
    QThread::msleep(kLingerMs);
    return 0;
}
