#pragma once

#include "platform/RegistryLocation.h"

#include <QDir>
#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <utility>

namespace Platform {

class RegistryStore;

// One pass of reads over the registry stand-in, such as reading the whole
// game list: while a pass lives on a thread, each key opened there through
// open() is opened once and its store shared by every later request, instead
// of locking, listing and reading its file anew each time. A value another
// process writes meanwhile is seen by the first open after the pass. Writes
// through any store of the process are seen by the shared ones at once (they
// share QSettings' copy of the file). A pass begun inside another is part of
// the outer one.
class RegistryReadPass final
{
public:
    RegistryReadPass();
    ~RegistryReadPass();
    RegistryReadPass(const RegistryReadPass &) = delete;
    RegistryReadPass &operator=(const RegistryReadPass &) = delete;

    // The key's store: the pass's shared one, or a new one outside a pass.
    static std::shared_ptr<RegistryStore> open(RegistryLocation::Hive hive, const QString &keyPath);

    // Whether a pass lives on this thread.
    static bool active();

    // The names of dir's entries of the kind: listed once per pass, since
    // every key whose file does not exist lists its folder to match the name
    // ignoring case. A store that creates files or folders calls
    // forgetEntries() so that later opens of the pass see them.
    static QStringList entries(const QString &dir, QDir::Filters kind);
    // The type of dir's entry name as lstat gives it (S_IFREG, S_IFDIR,
    // S_IFLNK, ...; the entry itself, never a link's target), or 0 when there
    // is none. Within a pass every entry's type comes from one reading of the
    // folder, so that a key's checks of its folders, file and lock files
    // cost no look at the disk per key.
    static unsigned entryType(const QString &dir, const QString &name);
    static void forgetEntries();

private:
    using Key = std::pair<RegistryLocation::Hive, QString>;
    std::map<Key, std::shared_ptr<RegistryStore>> m_stores;
    std::map<std::pair<QString, int>, QStringList> m_entries;
    std::map<QString, QHash<QString, unsigned>> m_types;
    bool m_outermost = false;
};

} // namespace Platform
