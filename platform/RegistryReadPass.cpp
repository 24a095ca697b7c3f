/*
 * Caches registry stores, folder listings and entry types for the length of a pass. The outermost
 * RegistryReadPass on a thread puts itself in a thread-local pointer, and the static methods work
 * on the pass found there. Without one they go to the disk at each call and keep nothing. Listings
 * and types are two separate caches, dropped together by forgetEntries().
 */
#include "platform/RegistryReadPass.h"

#include "platform/RegistryStore.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace Platform {

namespace {

// Not owned: it points at the outermost pass object, whose destructor clears it.
thread_local RegistryReadPass *currentPass = nullptr;

unsigned typeOf(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 ? unsigned(info.st_mode & S_IFMT) : 0;
}

// Every entry of the folder with its type, from one reading; empty when the
// folder cannot be read.
QHash<QString, unsigned> typesIn(const QString &dir)
{
    QHash<QString, unsigned> types;
    const QByteArray path = QFile::encodeName(dir);
    DIR *folder = ::opendir(path.constData());
    if (!folder)
        return types;
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // DTTOIF shifts the listing's type into the bits lstat uses: DT_REG, 8, becomes 0100000,
        // which is S_IFREG.
        unsigned type = DTTOIF(entry->d_type);
        // Some file systems do not tell the type in the listing.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            type = ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                       ? unsigned(info.st_mode & S_IFMT)
                       : 0;
        }
        // An entry that vanished before fstatat is left out, so it reads as absent.
        if (type != 0)
            types.insert(QFile::decodeName(name), type);
    }
    ::closedir(folder);
    return types;
}

} // namespace

RegistryReadPass::RegistryReadPass()
{
    // An inner pass leaves m_outermost false, so its end does not cut the outer one short.
    if (currentPass)
        return;
    currentPass = this;
    m_outermost = true;
}

RegistryReadPass::~RegistryReadPass()
{
    if (m_outermost)
        currentPass = nullptr;
}

std::shared_ptr<RegistryStore> RegistryReadPass::open(RegistryLocation::Hive hive, const QString &keyPath)
{
    if (!currentPass)
        return std::make_shared<RegistryStore>(hive, keyPath);
    // Keys are compared with case, so two spellings of one key get two stores.
    std::shared_ptr<RegistryStore> &store = currentPass->m_stores[Key(hive, keyPath)];
    if (!store)
        store = std::make_shared<RegistryStore>(hive, keyPath);
    return store;
}

bool RegistryReadPass::active()
{
    return currentPass != nullptr;
}

QStringList RegistryReadPass::entries(const QString &dir, QDir::Filters kind)
{
    if (!currentPass)
        return QDir(dir).entryList(kind);
    // The filters are part of the key, as one folder is listed for folders and for files
    // separately.
    const auto key = std::make_pair(dir, int(kind));
    const auto found = currentPass->m_entries.find(key);
    if (found != currentPass->m_entries.end())
        return found->second;
    return currentPass->m_entries.emplace(key, QDir(dir).entryList(kind)).first->second;
}

unsigned RegistryReadPass::entryType(const QString &dir, const QString &name)
{
    if (!currentPass)
        return typeOf(QFile::encodeName(dir + QLatin1Char('/') + name));
    auto found = currentPass->m_types.find(dir);
    if (found == currentPass->m_types.end())
        found = currentPass->m_types.emplace(dir, typesIn(dir)).first;
    return found->second.value(name);
}

void RegistryReadPass::forgetEntries()
{
    // The stores stay: only what was read of the folders is dropped.
    if (currentPass) {
        currentPass->m_entries.clear();
        currentPass->m_types.clear();
    }
}

} // namespace Platform
