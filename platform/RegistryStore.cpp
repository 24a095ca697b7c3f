#include "platform/RegistryStore.h"

#include "platform/FileVersion.h"
#include "platform/FolderWriters.h"
#include "platform/PathSegment.h"
#include "platform/RegistryReadPass.h"
#include "platform/RegistryKeyPath.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include <log4cxx/logger.h>

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// Components of a file name that make up the file itself: Software\Org\App.
constexpr int kFileComponents = 3;
constexpr QFile::Permissions kFileMode = QFile::ReadOwner | QFile::WriteOwner;

// The entry of dir whose name equals name ignoring case; the exact name wins,
// and name itself is the answer when nothing matches (it will be created so).
// found tells whether an entry matched.
QString entryIgnoringCase(const QString &dir, const QString &name, QDir::Filters kind, bool &found)
{
    found = true;
    // Within a read pass the folder's listing, taken once, answers for the
    // exact name too: no look at the disk per key and folder.
    const bool listed = RegistryReadPass::active();
    if (!listed && QFileInfo::exists(dir + QLatin1Char('/') + name))
        return name;
    const QStringList entries = RegistryReadPass::entries(dir, kind | QDir::NoDotAndDotDot | QDir::Hidden);
    if (listed && entries.contains(name))
        return name;
    for (const QString &entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    found = false;
    return name;
}

QString entryIgnoringCase(const QString &dir, const QString &name, QDir::Filters kind)
{
    bool found = false;
    return entryIgnoringCase(dir, name, kind, found);
}

QString normalizedName(const QString &name)
{
    return name.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

bool startsWithGroup(const QString &key, const QString &group)
{
    return key.size() > group.size() && key.at(group.size()) == QLatin1Char('/')
           && key.leftRef(group.size()).compare(group, Qt::CaseInsensitive) == 0;
}

log4cxx::LoggerPtr registryLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("RegistryStore");
    return logger;
}

// The lock files QSettings and the stores make beside a store file, and the
// ones QLockFile makes to break a stale lock.
const char *const kLockSuffixes[] = {".lock", ".save.lock", ".lock.rmlock", ".save.lock.rmlock"};

QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISREG(mode))
        return QStringLiteral("a file");
    return QStringLiteral("a special file");
}

// Why the file a link of the store file names may not be read and saved, as
// what the link would lead to ("a FIFO", "a file of user 65534"); empty when
// it may. It must be a regular file of the user's and no link itself, and no
// one else may write in its folder or above it, where they could put another
// file or a link in its place between a look and a save (which writes its
// temporary copy beside the file and renames it over it, following a link
// at the file's name).
QString linkedFileProblem(const QString &file)
{
    struct stat info;
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0)
        return QStringLiteral("nothing");
    if (!S_ISREG(info.st_mode))
        return kindOf(info.st_mode);
    if (info.st_uid != geteuid())
        return QStringLiteral("a file of user %1").arg(info.st_uid);
    const QString folder = QFileInfo(file).path();
    const QString writers = FolderWriters::otherWriters(folder);
    if (!writers.isEmpty())
        return QStringLiteral("a file in '%1', where other users may write (%2)").arg(folder, writers);
    return QString();
}

// Why a symbolic link at the store file's own name may not be followed;
// empty when it may, with the file it names in target. The root is the
// user's own folder: a link the user made there to a file of the user's is
// the user's choice, and the store reads and saves that file. The link is
// read once and followed one level only.
QString refusedLink(const QString &path, const struct stat &link, QString *target)
{
    if (link.st_uid != geteuid())
        return QStringLiteral("'%1' is a symbolic link of user %2").arg(path).arg(link.st_uid);
    QByteArray named(PATH_MAX, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), named.data(), std::size_t(named.size()));
    if (length <= 0 || length >= named.size())
        return QStringLiteral("'%1' is a symbolic link that cannot be read").arg(path);
    named.truncate(int(length));
    // Made absolute and clean as QSettings names its file, so that the file
    // looked at is the one used.
    const QString namedFile = QFileInfo(QFileInfo(path).dir(), QFile::decodeName(named)).absoluteFilePath();
    const QString problem = linkedFileProblem(namedFile);
    if (!problem.isEmpty())
        return QStringLiteral("'%1' is a symbolic link to %2").arg(path, problem);
    *target = namedFile;
    return QString();
}

// What keeps the store from using its file: a folder on the way from the
// root, the file or one of its lock files that is not what it must be (a
// folder, a regular file, for the file also a link of the user's to a file
// of the user's). Another link would send reads and writes outside the root
// (QSettings and QSaveFile follow links), and QSettings and QLockFile open a
// FIFO with a read that blocks for good. Empty when all is well.
// target is the file reads and saves use, whose lock files are the ones that
// count: empty when the key is being opened, and then set to the file or the
// file its link names; before a save, the one set then, which is looked at
// again (the link is not read again).
// Within a read pass the folders' listings answer (RegistryReadPass::entryType).
QString oddEntry(const QString &root, const QString &file, QString *target)
{
    const bool opening = target->isEmpty();
    if (opening)
        *target = file;
    const bool linked = *target != file;
    const QStringList below = file.mid(root.size() + 1).split(QLatin1Char('/'));
    QString folder = root;
    for (int i = 0; i < below.size(); ++i) {
        const mode_t type = RegistryReadPass::entryType(folder, below.at(i));
        folder += QLatin1Char('/') + below.at(i);
        const bool isFile = i + 1 == below.size();
        // Without the folder nothing below it exists; a linked file is
        // looked at below, its link not again.
        if ((type == 0 && !isFile) || (isFile && linked))
            break;
        if (isFile && S_ISLNK(type) && opening) {
            struct stat link;
            if (::lstat(QFile::encodeName(folder).constData(), &link) != 0)
                break;
            const QString refused = refusedLink(folder, link, target);
            if (!refused.isEmpty())
                return refused;
            break;
        }
        if (type != 0 && (isFile ? !S_ISREG(type) : !S_ISDIR(type)))
            return QStringLiteral("'%1' is %2").arg(folder, kindOf(type));
    }
    if (linked) {
        const QString problem = linkedFileProblem(*target);
        if (!problem.isEmpty())
            return QStringLiteral("'%1' was opened as a symbolic link to '%2', which is now %3").arg(file, *target, problem);
    }
    const QFileInfo used(*target);
    for (const char *suffix : kLockSuffixes) {
        const mode_t type = RegistryReadPass::entryType(used.path(), used.fileName() + QLatin1String(suffix));
        if (type != 0 && !S_ISREG(type))
            return QStringLiteral("'%1%2' is %3").arg(*target, QLatin1String(suffix), kindOf(type));
    }
    return QString();
}

// Whether the file may be read and written; target as for oddEntry. Logs
// why not.
bool usableFile(const QString &file, QString *target)
{
    const QString odd = oddEntry(RegistryLocation::root(), file, target);
    if (odd.isEmpty())
        return true;
    LOG4CXX_WARN(registryLogger(), "Not using the registry file '" << file.toStdString() << "': "
                                       << odd.toStdString() << "; the key reads as empty and is not written");
    return false;
}

// The version of each store file that QSettings last read or wrote in this
// process. Every QSettings of one file in a process shares one cached copy,
// so the record is per file, not per store.
QMutex seenVersionsMutex;
QHash<QString, FileVersion> seenVersions;

FileVersion seenVersion(const QString &path)
{
    QMutexLocker lock(&seenVersionsMutex);
    return seenVersions.value(path);
}

// Whether a store of this process has opened QSettings on the file.
bool openedHere(const QString &path)
{
    QMutexLocker lock(&seenVersionsMutex);
    return seenVersions.contains(path);
}

void rememberVersion(const QString &path, const FileVersion &version)
{
    QMutexLocker lock(&seenVersionsMutex);
    seenVersions.insert(path, version);
}

void rememberVersion(const QString &path)
{
    rememberVersion(path, FileVersion::of(path));
}

// When the file at path changed in any way since this process last read or
// wrote it, moves its modification time to a value QSettings cannot hold, so
// that QSettings reads it again.
void markChangedSinceSeen(const QString &path)
{
    const FileVersion seen = seenVersion(path);
    const FileVersion current = FileVersion::of(path);
    if (current.exists && current != seen)
        current.moveModificationPast(path, seen);
}

// A lock file whose holder is gone (a program killed while it held it, one
// killed before it wrote its name into the file) is broken after this long,
// not after Qt's 30 s, for which the next start of a program would wait. A
// living holder keeps its lock however long it holds it: Qt breaks none that
// a process still holds a native lock on.
constexpr int kStaleLockMs = 1000;

// Held by every store around its reads and saves of a file, so that between
// the look at the file and QSettings' own read no other store saves it. It
// cannot be QSettings' lock, which QSettings takes itself within a save.
std::unique_ptr<QLockFile> lockForSave(const QString &file)
{
    auto lock = std::make_unique<QLockFile>(file + QStringLiteral(".save.lock"));
    lock->setStaleLockTime(kStaleLockMs);
    // Without the folder there is no file to protect yet.
    if (QFileInfo::exists(QFileInfo(file).absolutePath()))
        lock->lock();
    return lock;
}

// QSettings takes its own lock within a save, with Qt's stale time. Stores
// save only while they hold the save lock: under it, a QSettings lock on the
// file was left by a program that died in a save, and is broken as quickly
// as a left save lock.
void breakLeftSettingsLock(const QString &file)
{
    const QString name = file + QStringLiteral(".lock");
    if (!QFileInfo::exists(name))
        return;
    QLockFile left(name);
    left.setStaleLockTime(kStaleLockMs);
    if (left.tryLock(2 * kStaleLockMs))
        left.unlock();
}

// Whether the name is one of the temporary copies a save writes beside
// `fileName` before renaming it over the file (QSaveFile's
// "<name>.XXXXXX", six letters or digits).
bool isSaveTemporary(const QString &name, const QString &fileName)
{
    const int prefix = fileName.size() + 1;
    if (name.size() != prefix + 6 || !name.startsWith(fileName) || name.at(fileName.size()) != QLatin1Char('.'))
        return false;
    return std::all_of(name.cbegin() + prefix, name.cend(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
               || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    });
}

// A program killed within a save leaves its temporary copy of the whole file
// (which may hold cookies) for good. Called under the save lock, when no
// store saves the file: every such copy beside it is a leftover. Only
// regular files of this user are removed.
void removeLeftTemporaries(const QString &file)
{
    const QFileInfo saved(file);
    const QString folder = saved.absolutePath();
    const QString fileName = saved.fileName();
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (!isSaveTemporary(name, fileName))
            continue;
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        struct stat info;
        if (::lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
            continue;
        LOG4CXX_WARN(registryLogger(), "Removing '" << path.toStdString()
                                           << "', a copy left by a save of the registry file that did not end");
        ::unlink(path.constData());
    }
}

} // namespace

// QSettings saves its changes by itself from the event loop; those saves go
// through the store, so that they merge with the file as well.
class RegistryStore::SaveRequestFilter final : public QObject
{
public:
    explicit SaveRequestFilter(RegistryStore *store) : m_store(store) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::UpdateRequest)
            return QObject::eventFilter(watched, event);
        m_store->sync();
        return true;
    }

private:
    RegistryStore *m_store;
};

RegistryStore::RegistryStore(RegistryLocation::Hive hive, const QString &keyPath)
{
    const QStringList parts = RegistryKeyPath::components(keyPath);
    // Key paths may come from outside (a game list): each component must stay
    // one folder, file or group, or the store would reach outside its root.
    if (!std::all_of(parts.cbegin(), parts.cend(), [](const QString &part) { return isPlainPathSegment(part); })) {
        const QString shown = QString(keyPath).replace(QChar(0), QLatin1String("\\0"));
        LOG4CXX_ERROR(registryLogger(), "Refusing the registry key '" << shown.toStdString()
                                            << "': each component must be a plain name");
        return;
    }
    const int fileParts = std::min<int>(kFileComponents, parts.size());

    QString path = RegistryLocation::root();
    path += QLatin1Char('/')
            + entryIgnoringCase(path, RegistryLocation::hiveName(hive), QDir::Dirs);
    for (int i = 0; i + 1 < fileParts; ++i)
        path += QLatin1Char('/') + entryIgnoringCase(path, parts.at(i), QDir::Dirs);
    const QString fileBase = fileParts > 0 ? parts.at(fileParts - 1) : QString();
    bool fileFound = false;
    path += QLatin1Char('/')
            + entryIgnoringCase(path, fileBase + QStringLiteral(".conf"), QDir::Files, fileFound);

    QString target;
    if (!usableFile(path, &target))
        return;
    m_file = path;
    m_target = target;
    m_group = parts.mid(fileParts).join(QLatin1Char('/'));
    // Within a read pass the folder's listing tells whether the file is there.
    // A missing file is opened at the first write or sync, or once another
    // store of this process has opened it: a key that is only read (that of
    // a game not installed) costs no QSettings.
    if (RegistryReadPass::active() ? fileFound : QFileInfo::exists(path))
        openSettings(true);
}

void RegistryStore::openSettings(bool fileExists) const
{
    const QString &path = m_target;
    if (fileExists) {
        const std::unique_ptr<QLockFile> lock = lockForSave(path);
        // QSettings keeps its copy of a file read earlier in this process and
        // reads it again only when size or modification time (ms) changed;
        // another process's save within one tick changes neither. A file
        // never read here is read anyway.
        if (seenVersion(path).exists)
            markChangedSinceSeen(path);
        m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        // QSettings has read the file: this is the version it holds.
        rememberVersion(path);
    } else {
        // Nothing to read, so no lock: the version (none) is taken before
        // QSettings looks, and a file saved meanwhile is merged at the next
        // save like any other change.
        rememberVersion(path, FileVersion::of(path));
        m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    }
    m_settings->setAtomicSyncRequired(true);
    m_saveRequestFilter = std::make_unique<SaveRequestFilter>(const_cast<RegistryStore *>(this));
    m_settings->installEventFilter(m_saveRequestFilter.get());
}

// The store's QSettings, opened now when the file was missing at the key's
// open and must be used; null for a refused or unusable key.
QSettings *RegistryStore::settingsForWrite()
{
    if (!m_settings && !m_target.isEmpty())
        openSettings(QFileInfo::exists(m_target));
    return m_settings.get();
}

// For reads: QSettings of one file share their copy within the process, so a
// store whose file was missing reads through one of its own as soon as any
// store here has opened the file; until then the key reads as empty.
const QSettings *RegistryStore::settingsForRead() const
{
    if (!m_settings && !m_target.isEmpty() && openedHere(m_target))
        openSettings(QFileInfo::exists(m_target));
    return m_settings.get();
}

RegistryStore::~RegistryStore()
{
    if (m_settings && m_changed)
        sync();
}

QString RegistryStore::fileName() const
{
    return m_settings ? m_settings->fileName() : m_target;
}

// The stored spelling of a value name, or an empty text when there is none.
QString RegistryStore::storedName(const QString &name) const
{
    const QSettings *settings = settingsForRead();
    if (!settings)
        return QString();
    QString full = normalizedName(name);
    if (!m_group.isEmpty())
        full = m_group + QLatin1Char('/') + full;
    if (settings->contains(full))
        return full;
    const QStringList keys = settings->allKeys();
    for (const QString &key : keys) {
        if (key.compare(full, Qt::CaseInsensitive) == 0)
            return key;
    }
    return QString();
}

// The name a write uses: the stored spelling of the value when it exists,
// else the new name under the stored spelling of its groups.
QString RegistryStore::nameForWrite(const QString &name) const
{
    const QString stored = storedName(name);
    if (!stored.isEmpty())
        return stored;
    QStringList parts = normalizedName(m_group + QLatin1Char('/') + name).split(QLatin1Char('/'));
    const QStringList keys = m_settings->allKeys();
    for (int i = 0; i + 1 < parts.size(); ++i) {
        const QString prefix = parts.mid(0, i).join(QLatin1Char('/'));
        for (const QString &key : keys) {
            const QStringList keyParts = key.split(QLatin1Char('/'));
            if (keyParts.size() > i + 1 && keyParts.mid(0, i).join(QLatin1Char('/')) == prefix
                && keyParts.at(i).compare(parts.at(i), Qt::CaseInsensitive) == 0) {
                parts[i] = keyParts.at(i);
                break;
            }
        }
    }
    return parts.join(QLatin1Char('/'));
}

bool RegistryStore::contains(const QString &name) const
{
    return !storedName(name).isEmpty();
}

QVariant RegistryStore::value(const QString &name, const QVariant &defaultValue) const
{
    const QString stored = storedName(name);
    return stored.isEmpty() ? defaultValue : m_settings->value(stored, defaultValue);
}

void RegistryStore::setValue(const QString &name, const QVariant &value)
{
    if (!settingsForWrite())
        return;
    ensureFile();
    m_settings->setValue(nameForWrite(name), value);
    m_changed = true;
}

void RegistryStore::remove(const QString &name)
{
    if (!settingsForWrite())
        return;
    m_changed = true;
    QString full = normalizedName(name);
    if (!m_group.isEmpty())
        full = full.isEmpty() ? m_group : m_group + QLatin1Char('/') + full;
    const QStringList keys = m_settings->allKeys();
    for (const QString &key : keys) {
        if (full.isEmpty() || key.compare(full, Qt::CaseInsensitive) == 0
            || startsWithGroup(key, full))
            m_settings->remove(key);
    }
}

QStringList RegistryStore::allKeys() const
{
    const QSettings *settings = settingsForRead();
    if (!settings)
        return QStringList();
    const QStringList keys = settings->allKeys();
    if (m_group.isEmpty())
        return keys;
    QStringList below;
    for (const QString &key : keys) {
        if (startsWithGroup(key, m_group))
            below.append(key.mid(m_group.size() + 1));
    }
    return below;
}

// QSettings reads the file again before a save only when its size or
// modification time differ from the version it read last: a file changed
// since then is marked so that the save merges with what is on disk.
bool RegistryStore::sync()
{
    if (!settingsForWrite())
        return false;
    const QString path = fileName();
    // Anything may have been put in the file's place since it was opened:
    // within a read pass too, the folders are read afresh.
    RegistryReadPass::forgetEntries();
    // The save goes to the file the key was opened on, looked at again.
    QString target = m_target;
    if (!usableFile(m_file, &target))
        return false;
    const std::unique_ptr<QLockFile> lock = lockForSave(path);
    breakLeftSettingsLock(path);
    if (lock->isLocked())
        removeLeftTemporaries(path);
    markChangedSinceSeen(path);
    m_changed = false;
    m_settings->sync();
    rememberVersion(path);
    return m_settings->status() == QSettings::NoError;
}

// QSettings' atomic save keeps the mode of the file it replaces, so a file
// made here with owner-only rights stays so.
void RegistryStore::ensureFile()
{
    if (m_fileEnsured)
        return;
    m_fileEnsured = true;
    const QString path = fileName();
    if (QFileInfo::exists(path)) {
        const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
        if ((QFile::permissions(path) & ~userBits) != kFileMode)
            QFile::setPermissions(path, kFileMode);
        return;
    }
    // The folders and the file made here must be found by the pass's next opens.
    RegistryReadPass::forgetEntries();
    if (!QFileInfo::exists(RegistryLocation::root()))
        RegistryLocation::createRoot();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

} // namespace Platform
