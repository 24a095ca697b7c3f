#pragma once

#include "platform/RegistryLocation.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class QSettings;

namespace Platform {

// One key of the registry stand-in with its values and sub-keys. The first
// three components of the key path name the INI file
// (<root>/<hive>/Software/Org/App.conf); deeper components are groups of that
// file, as are the "/"-separated names handed to the accessors. The file is
// read and written by QSettings in INI format, so a default QSettings of the
// same organisation and application shares its encoding, lock file and atomic
// save. Value and group names, folders and the file name are found ignoring
// case and keep the case they were first stored with, as the registry does.
//
// Not thread-safe, like QSettings; SettingsStore adds the lock.
class RegistryStore final
{
public:
    // keyPath is relative to the hive, with "\" or "/" as separator.
    RegistryStore(RegistryLocation::Hive hive, const QString &keyPath);
    ~RegistryStore();
    RegistryStore(const RegistryStore &) = delete;
    RegistryStore &operator=(const RegistryStore &) = delete;

    // The INI file, resolved against existing folders and files ignoring case.
    QString fileName() const;

    bool contains(const QString &name) const;
    QVariant value(const QString &name, const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &name, const QVariant &value);
    // Removes a value, or a sub-key with everything below it.
    void remove(const QString &name);
    // Every value name below the key, in stored case, "/"-separated, sorted.
    QStringList allKeys() const;
    // Writes pending changes and reads what other processes changed; false
    // when the file could not be read or written.
    bool sync();

private:
    QString storedName(const QString &name) const;
    QString nameForWrite(const QString &name) const;
    void ensureFile();

    QString m_group;
    std::unique_ptr<QSettings> m_settings;
    bool m_fileEnsured = false;
};

} // namespace Platform
