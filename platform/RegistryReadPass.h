#pragma once

#include "platform/RegistryLocation.h"

#include <QDir>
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
    static void forgetEntries();

private:
    using Key = std::pair<RegistryLocation::Hive, QString>;
    std::map<Key, std::shared_ptr<RegistryStore>> m_stores;
    std::map<std::pair<QString, int>, QStringList> m_entries;
    bool m_outermost = false;
};

} // namespace Platform
