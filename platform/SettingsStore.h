#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <vector>

namespace Platform {

class RegistryStore;

// The settings of one application in the registry stand-in, as a QSettings in
// the native format would hold them: written to
// <hive>\Software\<organisation>\<application>, and read with QSettings'
// fall-backs in QSettings' order (per-user store: the application's and the
// organisation's per-user keys, then the machine-wide ones; machine-wide
// store: the application's, then the organisation's machine-wide key).
// Reads, presence tests and key lists fall back; writes and removals touch
// only the application's own key.
//
// Every call takes the store's lock, so one store may be used from several
// threads (the translator reads the locale from worker threads).
class SettingsStore final
{
public:
    enum class Scope { User, System };

    SettingsStore(Scope scope, const QString &organization, const QString &application);
    ~SettingsStore();
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    bool contains(const QString &key) const;
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    // Keys of every location, each once (the first location's spelling), sorted.
    QStringList allKeys() const;
    // Writes pending changes and reads what other processes changed.
    void sync();

private:
    const RegistryStore *holder(const QString &key) const;

    mutable QMutex m_mutex;
    std::vector<std::unique_ptr<RegistryStore>> m_locations;
};

} // namespace Platform
