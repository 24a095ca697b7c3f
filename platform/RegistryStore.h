#pragma once

#include "platform/RegistryLocation.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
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
// A key path whose components are not all plain names (see isPlainPathSegment) is
// refused with an error in the log: the store then reads as an empty key and
// writes nothing.
//
// A file, lock file or folder on the way to it under the root that is not a
// regular file or a folder (a symbolic link, a FIFO) is not used, with a
// warning in the log: the store then reads as an empty key and writes
// nothing. The one link taken is the key file as a link of this user to a
// regular file of this user, one level only, in a folder no one else may
// write in: the link is resolved once when the key is opened, and reads and
// saves go to the file it named then (a save replaces it whole, its lock
// files lie beside it), wherever the link leads later. This is checked when
// the key is opened and, for that file, before each save.
//
// Every save merges with the file as it is on disk, also when another process
// saved it within the same tick of the file clock; a key opened again reads
// what another process saved since this one last read it.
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

    // The INI file, resolved against existing folders and files ignoring case
    // (for a key file that is a link, the file it names); empty for a refused
    // key path.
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
    class SaveRequestFilter;

    void openSettings(bool fileExists) const;
    QSettings *settingsForWrite();
    const QSettings *settingsForRead() const;
    QString storedName(const QString &name) const;
    QString nameForWrite(const QString &name) const;
    void ensureFile();

    // The file as found under the registry root.
    QString m_file;
    // The file reads and saves use: m_file, or the file it named as a link
    // when the key was opened.
    QString m_target;
    QString m_group;
    // Opened on a read once the file is open elsewhere in the process.
    mutable std::unique_ptr<QSettings> m_settings;
    mutable std::unique_ptr<SaveRequestFilter> m_saveRequestFilter;
    bool m_fileEnsured = false;
    std::atomic<bool> m_changed{false};
};

} // namespace Platform
