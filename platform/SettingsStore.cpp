/*
 * Looks settings up in an ordered list of registry locations and writes them to the first one
 * alone. The constructor fixes that order, holder() walks it to the first location that has a key,
 * and contains() and value() rest on its answer, while allKeys() merges the lists of every
 * location.
 */
#include "platform/SettingsStore.h"

#include "platform/RegistryLocation.h"
#include "platform/RegistryStore.h"

#include <QSet>

#include <algorithm>

namespace Platform {

namespace {

// Without an application the path stops at the organisation: "Org" gives Software\Org, and "Org"
// with "App" gives Software\Org\App.
QString softwareKey(const QString &organization, const QString &application = QString())
{
    QString path = QStringLiteral("Software\\") + organization;
    if (!application.isEmpty())
        path += QLatin1Char('\\') + application;
    return path;
}

} // namespace

SettingsStore::SettingsStore(Scope scope, const QString &organization, const QString &application)
{
    using Hive = RegistryLocation::Hive;
    std::vector<Hive> hives;
    if (scope == Scope::User)
        hives.push_back(Hive::CurrentUser);
    hives.push_back(Hive::LocalMachine);
    // Within a hive the application's key goes in before the organisation's, so front(), where
    // writes go, is the application's key of the first hive.
    for (Hive hive : hives) {
        m_locations.push_back(
            std::make_unique<RegistryStore>(hive, softwareKey(organization, application)));
        m_locations.push_back(std::make_unique<RegistryStore>(hive, softwareKey(organization)));
    }
}

SettingsStore::~SettingsStore() = default;

// The caller must hold m_mutex: it is not recursive, so locking it here again would deadlock.
const RegistryStore *SettingsStore::holder(const QString &key) const
{
    for (const auto &location : m_locations) {
        if (location->contains(key))
            return location.get();
    }
    return nullptr;
}

bool SettingsStore::contains(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return holder(key) != nullptr;
}

QVariant SettingsStore::value(const QString &key, const QVariant &defaultValue) const
{
    QMutexLocker lock(&m_mutex);
    const RegistryStore *location = holder(key);
    return location ? location->value(key, defaultValue) : defaultValue;
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&m_mutex);
    m_locations.front()->setValue(key, value);
}

void SettingsStore::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    // A value that a later location holds under this key shows through again afterwards.
    m_locations.front()->remove(key);
}

QStringList SettingsStore::allKeys() const
{
    QMutexLocker lock(&m_mutex);
    QStringList keys;
    QSet<QString> seen;
    for (const auto &location : m_locations) {
        const QStringList own = location->allKeys();
        for (const QString &key : own) {
            // Keys that differ only in case count as one: "Lang" in the first location hides
            // "lang" in the second.
            if (!seen.contains(key.toCaseFolded())) {
                seen.insert(key.toCaseFolded());
                keys.append(key);
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

void SettingsStore::sync()
{
    QMutexLocker lock(&m_mutex);
    for (const auto &location : m_locations)
        location->sync();
}

} // namespace Platform
