#include "platform/AutostartEntry.h"
#include "platform/ProgramIdentity.h"
#include "platform/RegistryLocation.h"
#include "platform/RegistryReadPass.h"
#include "platform/RegistryStore.h"
#include "platform/SettingsStore.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/logs/LogCapture.h"
#include "support/registry/ClientRegistry.h"

#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using Hive = Platform::RegistryLocation::Hive;
using Platform::RegistryStore;
using Platform::SettingsStore;
using ClientRegistry::diskValue;

namespace {

const QString kAppKey = QStringLiteral("Software\\Velmorworks\\VelmorineLive");
const QString kOrgKey = QStringLiteral("Software\\Velmorworks");

void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// The store files anywhere around the registry root.
QStringList storeFilesAroundRoot()
{
    QStringList files;
    QDirIterator found(Platform::RegistryLocation::root() + QStringLiteral("/.."), {QStringLiteral("*.conf")},
                       QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (found.hasNext())
        files.append(QFileInfo(found.next()).canonicalFilePath());
    return files;
}

// Every file below a folder with its bytes.
QMap<QString, QByteArray> contentsBelow(const QString &folder)
{
    QMap<QString, QByteArray> contents;
    QDirIterator found(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (found.hasNext()) {
        QFile file(found.next());
        contents.insert(file.fileName(), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return contents;
}

QFile::Permissions modeOf(const QString &path)
{
    return QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

} // namespace

class TestRegistryStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    void init()
    {
        TestSupport::TestSandbox::removeFolder(Platform::RegistryLocation::root());
    }

    // A file written by an installer in its own spelling of folders, file
    // and names is found, and writes keep that spelling.
    void looksUpIgnoringCase()
    {
        const QString root = Platform::RegistryLocation::root();
        const QString file = root + QStringLiteral("/hkey_local_machine/SOFTWARE/velmorworks/velmorinelive.conf");
        writeText(file, "[General]\nAppVersion=3.1.0\nInstallDir=/opt/velmorine live\n\n"
                        "[MainApp]\nLocale=DEU_deu\n");

        RegistryStore store(Hive::LocalMachine, kAppKey);
        QCOMPARE(store.fileName(), file);
        QCOMPARE(store.value(QStringLiteral("appversion")).toString(), QStringLiteral("3.1.0"));
        QCOMPARE(store.value(QStringLiteral("INSTALLDIR")).toString(), QStringLiteral("/opt/velmorine live"));
        QVERIFY(store.contains(QStringLiteral("mainapp/LOCALE")));
        QVERIFY(!store.contains(QStringLiteral("MainApp/Other")));

        store.setValue(QStringLiteral("mainapp/locale"), QStringLiteral("FRA_fra"));
        store.setValue(QStringLiteral("MAINAPP/NewValue"), QStringLiteral("x"));
        store.sync();
        QCOMPARE(store.allKeys(), QStringList({QStringLiteral("AppVersion"), QStringLiteral("InstallDir"),
                                               QStringLiteral("MainApp/Locale"), QStringLiteral("MainApp/NewValue")}));
        QCOMPARE(diskValue(file, QStringLiteral("MainApp/Locale")).toString(), QStringLiteral("FRA_fra"));

        store.remove(QStringLiteral("MAINAPP"));
        QCOMPARE(store.allKeys(), QStringList({QStringLiteral("AppVersion"), QStringLiteral("InstallDir")}));
    }

    // Deeper key paths are groups of the application's file.
    void keepsSubKeysAsGroups()
    {
        RegistryStore deep(Hive::CurrentUser, kAppKey + QStringLiteral("\\MainApp"));
        deep.setValue(QStringLiteral("Locale"), QStringLiteral("ITA_ita"));
        deep.sync();
        RegistryStore app(Hive::CurrentUser, QStringLiteral("software/velmorworks/velmorinelive"));
        QCOMPARE(app.fileName(), deep.fileName());
        QCOMPARE(app.value(QStringLiteral("MainApp/Locale")).toString(), QStringLiteral("ITA_ita"));
        QCOMPARE(deep.allKeys(), QStringList{QStringLiteral("Locale")});
    }

    // The store and a default QSettings of the program meet in one file with
    // one encoding for texts, numbers, booleans and maps.
    void sharesFileAndValuesWithDefaultSettings_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("text") << QVariant(QStringLiteral("Grüße, \"quoted\" = ; #x"));
        QTest::newRow("empty text") << QVariant(QString());
        QTest::newRow("number") << QVariant(42);
        QTest::newRow("boolean") << QVariant(true);
        QTest::newRow("map") << QVariant(QVariantHash{{QStringLiteral("maximized"), true},
                                                      {QStringLiteral("geometry"), QByteArray("\x01\x02", 2)}});
    }
    void sharesFileAndValuesWithDefaultSettings()
    {
        QFETCH(QVariant, value);
        {
            RegistryStore store(Hive::CurrentUser, kAppKey);
            store.setValue(QStringLiteral("MainApp/Value"), value);
            store.sync();
            QCOMPARE(QSettings().fileName(), store.fileName());
            QCOMPARE(diskValue(store.fileName(), QStringLiteral("MainApp/Value")).toString(), value.toString());
        }
        QSettings().setValue(QStringLiteral("MainApp/Back"), value);
        QSettings().sync();
        RegistryStore store(Hive::CurrentUser, kAppKey);
        const QVariant back = store.value(QStringLiteral("mainapp/back"));
        if (value.type() == QVariant::Hash)
            QCOMPARE(back.toHash(), value.toHash());
        else
            QCOMPARE(back.toString(), value.toString());
    }

    void keepsFilesPrivate()
    {
        RegistryStore store(Hive::CurrentUser, kAppKey);
        store.setValue(QStringLiteral("A"), 1);
        QCOMPARE(modeOf(store.fileName()), QFile::ReadOwner | QFile::WriteOwner);
        store.sync();
        store.setValue(QStringLiteral("A"), 2);
        store.sync();
        QCOMPARE(modeOf(store.fileName()), QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(modeOf(Platform::RegistryLocation::root()),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Key paths may come from a game list: a component that is no plain name
    // is refused, and the store neither reads nor writes anything.
    void refusesKeyComponents_data()
    {
        QTest::addColumn<QString>("keyPath");
        QTest::newRow("parent folders") << QStringLiteral("..\\..\\escaped\\group");
        QTest::newRow("parent folder as the file") << QStringLiteral("Software\\Velmorworks\\..");
        QTest::newRow("current folder") << QStringLiteral("Software/./VelmorineLive");
        QTest::newRow("parent in the group") << QStringLiteral("Software\\Velmorworks\\VelmorineLive\\..");
        QTest::newRow("empty component") << QStringLiteral("Software\\\\VelmorineLive");
        QTest::newRow("NUL") << QStringLiteral("Software\\Velmor") + QChar(0) + QStringLiteral("works\\Game");
    }
    void refusesKeyComponents()
    {
        QFETCH(QString, keyPath);
        {
            RegistryStore own(Hive::CurrentUser, kAppKey);
            own.setValue(QStringLiteral("Name"), QStringLiteral("own"));
            own.sync();
        }
        const QStringList before = storeFilesAroundRoot();

        LogCapture log;
        RegistryStore store(Hive::CurrentUser, keyPath);
        QVERIFY(!store.contains(QStringLiteral("Name")));
        QCOMPARE(store.value(QStringLiteral("Name"), QStringLiteral("missing")).toString(), QStringLiteral("missing"));
        QVERIFY(store.allKeys().isEmpty());
        store.setValue(QStringLiteral("Name"), QStringLiteral("escaped"));
        store.remove(QString());
        store.sync();
        QCOMPARE(storeFilesAroundRoot(), before);
        QCOMPARE(RegistryStore(Hive::CurrentUser, kAppKey).value(QStringLiteral("Name")).toString(),
                 QStringLiteral("own"));
        const QString shown = QString(keyPath).replace(QChar(0), QLatin1String("\\0"));
        QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("Refusing the registry key '%1': each component "
                                                                      "must be a plain name").arg(shown)));
    }

    // A key file, a lock file beside it or a folder above it that is no
    // regular file or folder, as another program may leave one: the key
    // reads as empty and takes no write, with a warning, at once; nothing
    // outside the root is read or written through a link.
    void oddKeyFiles_data()
    {
        QTest::addColumn<QString>("entry"); // below the key's folder
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("inPass");
        QTest::newRow("FIFO") << "Game.conf" << "FIFO" << false;
        QTest::newRow("FIFO, in a read pass") << "Game.conf" << "FIFO" << true;
        // A link of the user's to a regular file of the user's is followed
        // (linkedKeyFileOfTheUser); every other link is not.
        QTest::newRow("link of another user") << "Game.conf" << "link of another user" << false;
        QTest::newRow("link to a file of another user") << "Game.conf" << "link to another user's file" << false;
        QTest::newRow("link to a FIFO") << "Game.conf" << "link to a FIFO" << false;
        QTest::newRow("link to a folder") << "Game.conf" << "link to a folder" << false;
        QTest::newRow("dangling link") << "Game.conf" << "dangling link" << false;
        QTest::newRow("dangling link, in a read pass") << "Game.conf" << "dangling link" << true;
        // One level only, and only into a folder no one else may write in,
        // where no one can put a link in the file's place before a save.
        QTest::newRow("chain of two links") << "Game.conf" << "chain of two links" << false;
        QTest::newRow("link to another user's link, in a folder others may write")
            << "Game.conf" << "link to another user's link" << false;
        QTest::newRow("link into a folder others may write") << "Game.conf" << "link into a shared folder" << false;
        QTest::newRow("folder") << "Game.conf" << "folder" << false;
        QTest::newRow("linked folder above") << "." << "link" << false;
        QTest::newRow("linked folder above, in a read pass") << "." << "link" << true;
        QTest::newRow("FIFO at the lock file") << "Game.conf.lock" << "FIFO" << false;
        QTest::newRow("FIFO at the lock file, in a read pass") << "Game.conf.lock" << "FIFO" << true;
        QTest::newRow("link at the save lock file") << "Game.conf.save.lock" << "link" << false;
        QTest::newRow("dangling link at the lock file") << "Game.conf.lock" << "dangling link" << false;
    }
    void oddKeyFiles()
    {
        QFETCH(QString, entry);
        QFETCH(QString, kind);
        QFETCH(bool, inPass);
        const bool otherUser = kind.contains(QLatin1String("another user"));
        if (otherUser && geteuid() != 0)
            QSKIP("a file of another user needs root");
        const QString folder = Platform::RegistryLocation::root() + QStringLiteral("/HKEY_CURRENT_USER/Software/Vendor");
        const QString file = folder + QStringLiteral("/Game.conf");
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        // Never read by the check of what changed outside: a FIFO would block it.
        QTemporaryDir special;
        QVERIFY(special.isValid());
        writeText(outside.filePath(QStringLiteral("Game.conf")), "[General]\nName=outside\n");
        writeText(outside.filePath(QStringLiteral("Game.conf.lock")), "1\nprobe\nhost\n");
        writeText(outside.filePath(QStringLiteral("Game.conf.save.lock")), "1\nprobe\nhost\n");

        const QString odd = entry == QLatin1String(".") ? folder : folder + QLatin1Char('/') + entry;
        QVERIFY(QDir().mkpath(QFileInfo(odd).absolutePath()));
        // Beside an odd lock file the key file itself is a good one.
        const bool lockFile = entry.startsWith(QLatin1String("Game.conf."));
        if (lockFile)
            writeText(file, "[General]\nName=inside\n");
        const QByteArray oddName = QFile::encodeName(odd);
        if (kind == QLatin1String("FIFO"))
            QCOMPARE(::mkfifo(oddName.constData(), 0600), 0);
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(odd));
        else {
            QString target = kind == QLatin1String("dangling link")
                                 ? outside.filePath(QStringLiteral("missing"))
                                 : (entry == QLatin1String(".") ? outside.path()
                                                                : outside.filePath(QFileInfo(odd).fileName()));
            if (kind == QLatin1String("link to a FIFO")) {
                target = special.filePath(QStringLiteral("fifo"));
                QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
            } else if (kind == QLatin1String("link to a folder")) {
                target = outside.path();
            } else if (kind == QLatin1String("link to another user's file")) {
                QCOMPARE(::chown(QFile::encodeName(target).constData(), 65534, 65534), 0);
            } else if (kind == QLatin1String("chain of two links") || kind == QLatin1String("link to another user's link")) {
                // The hop leads to a file of the user's own.
                const QString hop = outside.filePath(QStringLiteral("Hop.conf"));
                QVERIFY(QFile::link(target, hop));
                if (kind == QLatin1String("link to another user's link"))
                    QCOMPARE(::lchown(QFile::encodeName(hop).constData(), 65534, 65534), 0);
                target = hop;
            }
            if (kind == QLatin1String("link to another user's link") || kind == QLatin1String("link into a shared folder"))
                QCOMPARE(::chmod(QFile::encodeName(outside.path()).constData(), 0777), 0);
            QCOMPARE(::symlink(QFile::encodeName(target).constData(), oddName.constData()), 0);
            if (kind == QLatin1String("link of another user"))
                QCOMPARE(::lchown(oddName.constData(), 65534, 65534), 0);
        }

        const QMap<QString, QByteArray> outsideBefore = contentsBelow(outside.path());

        // On a thread of its own: a FIFO opened for reading would block.
        LogCapture log;
        struct Seen
        {
            bool contains = true;
            QString value;
            QStringList keys;
            bool synced = true;
        };
        // Shared: a thread that hangs is left behind when the row fails.
        const auto seen = std::make_shared<std::promise<Seen>>();
        std::future<Seen> result = seen->get_future();
        std::thread reader([seen, inPass] {
            Seen found;
            {
                std::unique_ptr<Platform::RegistryReadPass> pass;
                if (inPass)
                    pass = std::make_unique<Platform::RegistryReadPass>();
                const auto store = Platform::RegistryReadPass::open(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Game"));
                found.contains = store->contains(QStringLiteral("Name"));
                found.value = store->value(QStringLiteral("Name"), QStringLiteral("missing")).toString();
                found.keys = store->allKeys();
                store->setValue(QStringLiteral("Name"), QStringLiteral("written"));
                found.synced = store->sync();
            }
            seen->set_value(found);
        });
        // A store that opens the FIFO blocks for good; a sound one ends at
        // once, though a loaded machine may hold it back for seconds.
        const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!ended && kind == QLatin1String("FIFO")) {
            // Lets a blocked open of the FIFO go on, so that the thread ends.
            const int fd = ::open(oddName.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        if (!ended && result.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
            reader.detach();
            QFAIL("the store still hangs");
        }
        reader.join();
        QVERIFY2(ended, "the store did not end within 30 s");
        const Seen found = result.get();
        QVERIFY(!found.contains);
        QCOMPARE(found.value, QStringLiteral("missing"));
        QCOMPARE(found.keys, QStringList());
        QVERIFY(!found.synced);
        QCOMPARE(contentsBelow(outside.path()), outsideBefore);
        QVERIFY(!QFile::exists(outside.filePath(QStringLiteral("missing"))));
        bool warned = false;
        for (const LogCapture::Line &line : log.lines())
            warned = warned
                     || (line.level == QLatin1String("WARN")
                         && line.message.startsWith(QStringLiteral("Not using the registry file '%1': '%2' is ")
                                                        .arg(file, odd)));
        QVERIFY2(warned, qPrintable(log.messages().join(QLatin1Char('\n'))));
        if (lockFile)
            QCOMPARE(diskValue(file, QStringLiteral("Name")).toString(), QStringLiteral("inside"));
    }

    // A key file that is a link of the user's to a file of the user's (as a
    // user who keeps the file elsewhere makes one) is read and written: a
    // save replaces the target whole, and the link stays.
    void linkedKeyFileOfTheUser_data()
    {
        QTest::addColumn<bool>("relative");
        QTest::newRow("absolute link") << false;
        QTest::newRow("relative link") << true;
    }
    void linkedKeyFileOfTheUser()
    {
        QFETCH(bool, relative);
        const QString folder = Platform::RegistryLocation::root() + QStringLiteral("/HKEY_CURRENT_USER/Software/Vendor");
        const QString file = folder + QStringLiteral("/Game.conf");
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString target = outside.filePath(QStringLiteral("Game.conf"));
        writeText(target, "[General]\nName=outside\n");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(relative ? QDir(folder).relativeFilePath(target) : target, file));

        LogCapture log;
        {
            const auto store = Platform::RegistryReadPass::open(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Game"));
            QCOMPARE(store->fileName(), target);
            QCOMPARE(store->value(QStringLiteral("Name")).toString(), QStringLiteral("outside"));
            store->setValue(QStringLiteral("Name"), QStringLiteral("written"));
            QVERIFY(store->sync());
        }
        QVERIFY(QFileInfo(file).isSymLink());
        QCOMPARE(QFileInfo(file).canonicalFilePath(), QFileInfo(target).canonicalFilePath());
        QCOMPARE(diskValue(target, QStringLiteral("Name")).toString(), QStringLiteral("written"));
        // The save's temporary copy went with its rename.
        QCOMPARE(QDir(outside.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Game.conf")});
        QVERIFY2(log.messages().filter(QStringLiteral("Not using")).isEmpty(), qPrintable(log.messages().join('\n')));
    }

    // The link is read once, when the key is opened: while another program
    // points it at another user's file and back, saves go to the user's
    // file or nowhere, and the other file never changes.
    void linkSwappedWhileSaving()
    {
        if (geteuid() != 0)
            QSKIP("a file of another user needs root");
        const QString folder = Platform::RegistryLocation::root() + QStringLiteral("/HKEY_CURRENT_USER/Software/Vendor");
        const QString file = folder + QStringLiteral("/Game.conf");
        QTemporaryDir mine;
        QTemporaryDir theirs;
        QVERIFY(mine.isValid() && theirs.isValid());
        const QString myFile = mine.filePath(QStringLiteral("Game.conf"));
        const QString theirFile = theirs.filePath(QStringLiteral("Game.conf"));
        writeText(myFile, "[General]\nName=mine\n");
        const QByteArray theirText = "[General]\nName=theirs\n";
        writeText(theirFile, theirText);
        const QByteArray theirName = QFile::encodeName(theirFile);
        QCOMPARE(::chown(theirName.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(theirName.constData(), 0644), 0);
        struct stat theirBefore {};
        QCOMPARE(::lstat(theirName.constData(), &theirBefore), 0);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(myFile, file));

        // Each swap replaces the link at once, as a rename does.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const QByteArray name = QFile::encodeName(file);
            const QByteArray swapping = name + ".swapping";
            for (bool toTheirs = true; !stop; toTheirs = !toTheirs) {
                ::unlink(swapping.constData());
                if (::symlink(toTheirs ? theirName.constData() : QFile::encodeName(myFile).constData(),
                              swapping.constData())
                    == 0)
                    ::rename(swapping.constData(), name.constData());
            }
        });
        const auto join = qScopeGuard([&] {
            stop = true;
            swapper.join();
        });
        LogCapture log;
        int saved = 0;
        for (int i = 0; i < 200; ++i) {
            RegistryStore store(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Game"));
            store.setValue(QStringLiteral("Count"), i);
            saved += store.sync() ? 1 : 0;
        }
        stop = true;
        QVERIFY2(saved > 0, "no save went through");

        struct stat theirAfter {};
        QCOMPARE(::lstat(theirName.constData(), &theirAfter), 0);
        QCOMPARE(theirAfter.st_ino, theirBefore.st_ino);
        QCOMPARE(theirAfter.st_uid, uid_t(65534));
        QCOMPARE(theirAfter.st_mode, theirBefore.st_mode);
        QFile their(theirFile);
        QVERIFY(their.open(QIODevice::ReadOnly));
        QCOMPARE(their.readAll(), theirText);
        QCOMPARE(QDir(theirs.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Game.conf")});
        QVERIFY(QFileInfo(myFile).isFile() && !QFileInfo(myFile).isSymLink());
        QCOMPARE(diskValue(myFile, QStringLiteral("Name")).toString(), QStringLiteral("mine"));
        QVERIFY(diskValue(myFile, QStringLiteral("Count")).isValid());
    }

    // A link pointed at another file of the user's after the key was opened:
    // the store saves to the file the link named at the opening, and the
    // next opening of the key follows the link as it is then.
    void linkRepointedAfterOpening()
    {
        const QString folder = Platform::RegistryLocation::root() + QStringLiteral("/HKEY_CURRENT_USER/Software/Vendor");
        const QString file = folder + QStringLiteral("/Game.conf");
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString first = outside.filePath(QStringLiteral("First.conf"));
        const QString second = outside.filePath(QStringLiteral("Second.conf"));
        writeText(first, "[General]\nName=first\n");
        writeText(second, "[General]\nName=second\n");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(first, file));

        {
            RegistryStore store(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Game"));
            QCOMPARE(store.fileName(), first);
            QVERIFY(QFile::remove(file));
            QVERIFY(QFile::link(second, file));
            store.setValue(QStringLiteral("Name"), QStringLiteral("written"));
            QVERIFY(store.sync());
        }
        QCOMPARE(diskValue(first, QStringLiteral("Name")).toString(), QStringLiteral("written"));
        QCOMPARE(diskValue(second, QStringLiteral("Name")).toString(), QStringLiteral("second"));
        QCOMPARE(QFileInfo(file).symLinkTarget(), second);
        RegistryStore again(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Game"));
        QCOMPARE(again.value(QStringLiteral("Name")).toString(), QStringLiteral("second"));
    }

    // A save killed after writing its temporary copy of the whole file and
    // before renaming it leaves that copy: the next save removes it (only
    // regular files of the save's own naming), as no save runs under its lock.
    void copyLeftByAKilledSave()
    {
        const QString folder = Platform::RegistryLocation::root() + QStringLiteral("/HKEY_CURRENT_USER/Software/Vendor");
        const QString file = folder + QStringLiteral("/Game.conf");
        writeText(file, "[General]\nName=before\nCookie=secret\n");
        const QString left = file + QStringLiteral(".aB3xY9");
        writeText(left, "[General]\nName=half\nCookie=secret\n");
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        writeText(outside.filePath(QStringLiteral("kept")), "kept");
        const QStringList others{file + QStringLiteral(".keep"), file + QStringLiteral(".aB3xY"),
                                 file + QStringLiteral(".aB3xY9z"), folder + QStringLiteral("/Other.conf.aB3xY9")};
        for (const QString &other : others)
            writeText(other, "not a save's copy");
        const QString linked = file + QStringLiteral(".Zz99Yy");
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("kept")), linked));

        LogCapture log;
        {
            const auto store = Platform::RegistryReadPass::open(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Game"));
            store->setValue(QStringLiteral("Name"), QStringLiteral("after"));
            QVERIFY(store->sync());
        }
        QVERIFY(!QFile::exists(left));
        for (const QString &other : others)
            QVERIFY2(QFile::exists(other), qPrintable(other));
        QVERIFY(QFileInfo(linked).isSymLink());
        QVERIFY(QFile::exists(outside.filePath(QStringLiteral("kept"))));
        QCOMPARE(diskValue(file, QStringLiteral("Name")).toString(), QStringLiteral("after"));
        QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("Removing '%1', a copy left by a save of the "
                                                                     "registry file that did not end")
                                                          .arg(left)));
    }

    // A program killed in a save leaves its lock file behind, empty when it
    // died before writing its name into it: the next program's store breaks
    // it after a second, where Qt waits until the file is 30 s old. The row
    // gives the store 20 s: a save's sync on a busy disk took more than the
    // 5 s it had before.
    void lockLeftByAKilledSave_data()
    {
        QTest::addColumn<QString>("lockSuffix");
        QTest::newRow("the stores' save lock") << ".save.lock";
        QTest::newRow("QSettings' own lock") << ".lock";
    }
    void lockLeftByAKilledSave()
    {
        QFETCH(QString, lockSuffix);
        const QString file = Platform::RegistryLocation::root() + QStringLiteral("/HKEY_CURRENT_USER/Software/Vendor/Game.conf");
        writeText(file, "[General]\nName=before\n");
        writeText(file + lockSuffix, QByteArray());

        // Shared: a thread that still waits is left behind when the row fails.
        const auto saved = std::make_shared<std::promise<bool>>();
        std::future<bool> result = saved->get_future();
        std::thread writer([saved] {
            const auto store = Platform::RegistryReadPass::open(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Game"));
            store->setValue(QStringLiteral("Name"), QStringLiteral("after"));
            saved->set_value(store->sync());
        });
        const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!ended && result.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
            writer.detach();
            QFAIL("the store still waits");
        }
        writer.join();
        QVERIFY2(ended, "the store waited for the left lock file for 20 s and more");
        QVERIFY(result.get());
        QCOMPARE(diskValue(file, QStringLiteral("Name")).toString(), QStringLiteral("after"));
    }

    // Another process saves within the tick of the file clock in which this
    // one last read the file, at the same size: QSettings' own check sees no
    // change, yet this save keeps the other's value, and a key opened again
    // after that save reads it (QSettings' copy of the file outlives the
    // store that read it).
    void saveMergesWithinOneTick_data()
    {
        QTest::addColumn<bool>("reopened");
        QTest::newRow("store kept open") << false;
        QTest::newRow("store reopened after another's save within one tick") << true;
    }
    void saveMergesWithinOneTick()
    {
        QFETCH(bool, reopened);
        const QString file = Platform::RegistryLocation::root()
                             + QStringLiteral("/HKEY_CURRENT_USER/Software/Velmorworks/VelmorineLive.conf");
        writeText(file, "[G]\nA=0\nB=0\n");
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        auto store = std::make_unique<RegistryStore>(Hive::CurrentUser, kAppKey);
        QCOMPARE(store->value(QStringLiteral("G/B")).toInt(), 0);
        struct stat seen;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &seen), 0);
        if (reopened)
            store.reset();

        // The other process's save: a new file renamed over the old one.
        writeText(file + QStringLiteral(".other"), "[G]\nA=0\nB=1\n");
        QCOMPARE(::rename(QFile::encodeName(file + QStringLiteral(".other")).constData(),
                          QFile::encodeName(file).constData()),
                 0);
        const timespec times[2] = {seen.st_atim, seen.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);

        if (reopened) {
            store = std::make_unique<RegistryStore>(Hive::CurrentUser, kAppKey);
            QCOMPARE(store->value(QStringLiteral("G/B")).toInt(), 1);
        }
        store->setValue(QStringLiteral("G/A"), 1);
        store->sync();
        QCOMPARE(diskValue(file, QStringLiteral("G/A")).toInt(), 1);
        QCOMPARE(diskValue(file, QStringLiteral("G/B")).toInt(), 1);
        QCOMPARE(store->value(QStringLiteral("G/B")).toInt(), 1);
    }

    // Another process writes the key between two reads: a read pass answers
    // from the store it opened first; the first read after the pass, and
    // every read outside one, sees the new value.
    void readPassSeesOtherWritersAfterIt_data()
    {
        QTest::addColumn<bool>("inPass");
        QTest::addColumn<QString>("secondRead");
        QTest::newRow("no pass") << false << "newer";
        QTest::newRow("within a pass") << true << "old";
    }
    void readPassSeesOtherWritersAfterIt()
    {
        QFETCH(bool, inPass);
        QFETCH(QString, secondRead);
        const QString file = Platform::RegistryLocation::root()
                             + QStringLiteral("/HKEY_LOCAL_MACHINE/Software/Vendor/Game.conf");
        writeText(file, "[General]\nPath=old\n");
        const QString key = QStringLiteral("Software\\Vendor\\Game");
        {
            std::unique_ptr<Platform::RegistryReadPass> pass;
            if (inPass)
                pass = std::make_unique<Platform::RegistryReadPass>();
            QCOMPARE(Platform::RegistryReadPass::open(Hive::LocalMachine, key)->value("Path").toString(), "old");
            writeText(file, "[General]\nPath=newer\n");
            QCOMPARE(Platform::RegistryReadPass::open(Hive::LocalMachine, key)->value("Path").toString(), secondRead);
        }
        QCOMPARE(Platform::RegistryReadPass::open(Hive::LocalMachine, key)->value("Path").toString(), "newer");
    }

    // What this process writes during a pass, through a store of its own,
    // the pass's store reads at once; a pass inside it shares its stores.
    void readPassSeesOwnWrites()
    {
        const QString key = QStringLiteral("Software\\Vendor\\Game");
        const Platform::RegistryReadPass pass;
        const auto shared = Platform::RegistryReadPass::open(Hive::LocalMachine, key);
        QVERIFY(!shared->contains("Path"));
        RegistryStore writer(Hive::LocalMachine, key);
        writer.setValue(QStringLiteral("Path"), QStringLiteral("/opt/game"));
        writer.sync();
        QCOMPARE(shared->value("Path").toString(), "/opt/game");
        writer.remove(QStringLiteral("Path"));
        writer.sync();
        {
            const Platform::RegistryReadPass inner;
            QCOMPARE(Platform::RegistryReadPass::open(Hive::LocalMachine, key), shared);
        }
        QVERIFY(!Platform::RegistryReadPass::open(Hive::LocalMachine, key)->contains("Path"));
    }

    // Folders are listed once per pass to match names ignoring case; a key
    // this process creates during the pass is still found in another
    // spelling by the pass's next open.
    void readPassFindsKeysCreatedDuringIt()
    {
        const Platform::RegistryReadPass pass;
        QVERIFY(!Platform::RegistryReadPass::open(Hive::LocalMachine, QStringLiteral("Software\\Maker\\Absent"))
                     ->contains("Path"));
        RegistryStore writer(Hive::LocalMachine, QStringLiteral("Software\\Maker\\Made"));
        writer.setValue(QStringLiteral("Path"), QStringLiteral("/opt/made"));
        QVERIFY(writer.sync());
        const auto reader = Platform::RegistryReadPass::open(Hive::LocalMachine, QStringLiteral("SOFTWARE\\maker\\MADE"));
        QCOMPARE(reader->fileName(), writer.fileName());
        QCOMPARE(reader->value("Path").toString(), "/opt/made");
    }

    // A key whose file is not there yet is opened without a lock; a file
    // another process saves afterwards is merged with this one's save.
    void saveMergesWithFileMadeAfterOpening()
    {
        const QString file = Platform::RegistryLocation::root()
                             + QStringLiteral("/HKEY_LOCAL_MACHINE/Software/Vendor/Late.conf");
        RegistryStore store(Hive::LocalMachine, QStringLiteral("Software\\Vendor\\Late"));
        QVERIFY(!store.contains(QStringLiteral("Other")));
        writeText(file, "[General]\nOther=theirs\n");
        store.setValue(QStringLiteral("Own"), QStringLiteral("mine"));
        QVERIFY(store.sync());
        QCOMPARE(diskValue(file, QStringLiteral("Other")).toString(), QStringLiteral("theirs"));
        QCOMPARE(diskValue(file, QStringLiteral("Own")).toString(), QStringLiteral("mine"));
        QCOMPARE(store.value(QStringLiteral("Other")).toString(), QStringLiteral("theirs"));
    }

    // Which location answers for a key: QSettings' order, per user first.
    void fallsBackInSettingsOrder_data()
    {
        QTest::addColumn<QStringList>("holders");
        QTest::addColumn<QString>("expected");
        QTest::newRow("own key") << QStringList{"HKCU app", "HKCU org", "HKLM app", "HKLM org"} << "HKCU app";
        QTest::newRow("organisation") << QStringList{"HKCU org", "HKLM app", "HKLM org"} << "HKCU org";
        QTest::newRow("machine app") << QStringList{"HKLM app", "HKLM org"} << "HKLM app";
        QTest::newRow("machine organisation") << QStringList{"HKLM org"} << "HKLM org";
        QTest::newRow("nowhere") << QStringList{} << QString();
    }
    void fallsBackInSettingsOrder()
    {
        QFETCH(QStringList, holders);
        QFETCH(QString, expected);
        for (const QString &holder : holders) {
            RegistryStore location(holder.startsWith("HKCU") ? Hive::CurrentUser : Hive::LocalMachine,
                                   holder.endsWith("app") ? kAppKey : kOrgKey);
            location.setValue(QStringLiteral("MainApp/GameListStorage"), holder);
            location.setValue(QStringLiteral("Only ") + holder, 1);
            location.sync();
        }
        SettingsStore user(SettingsStore::Scope::User, QStringLiteral("Velmorworks"), QStringLiteral("VelmorineLive"));
        QCOMPARE(user.contains(QStringLiteral("mainapp/gameliststorage")), !expected.isEmpty());
        QCOMPARE(user.value(QStringLiteral("MainApp/GameListStorage"), QString()).toString(), expected);
        QStringList keys = holders.isEmpty() ? QStringList() : QStringList{QStringLiteral("MainApp/GameListStorage")};
        for (const QString &holder : holders)
            keys.append(QStringLiteral("Only ") + holder);
        std::sort(keys.begin(), keys.end());
        QCOMPARE(user.allKeys(), keys);

        // Writes stay in the user's own key; a fall-back shows through a removal.
        user.setValue(QStringLiteral("MainApp/GameListStorage"), QStringLiteral("Http"));
        user.remove(QStringLiteral("Only HKLM app"));
        user.sync();
        QCOMPARE(RegistryStore(Hive::CurrentUser, kAppKey).value(QStringLiteral("MainApp/GameListStorage")).toString(),
                 QStringLiteral("Http"));
        QCOMPARE(user.contains(QStringLiteral("Only HKLM app")), holders.contains(QStringLiteral("HKLM app")));
        SettingsStore machine(SettingsStore::Scope::System, QStringLiteral("Velmorworks"), QStringLiteral("VelmorineLive"));
        QCOMPARE(machine.contains(QStringLiteral("Only HKCU app")), false);
    }

    // A writer killed in the middle of a save leaves the old or the new
    // content, never a mix or a truncated file. Each attempt has a registry
    // of its own: a writer killed while it creates QSettings' lock file leaves
    // a lock that the next writer only breaks after QSettings' stale time.
    void survivesWriterKilledMidSave()
    {
        for (int attempt = 0; attempt < 6; ++attempt) {
            QTemporaryDir root(QDir::currentPath() + QStringLiteral("/registry-XXXXXX"));
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("VLX_REGISTRY_ROOT"), root.path());
            QProcess writer;
            writer.setProcessEnvironment(environment);
            writer.start(TestSupport::TestPrograms::path(QStringLiteral("settingsprobe")), {QStringLiteral("hammer"), QStringLiteral("Big")});
            // Its first save syncs 200 KB: slow on a busy disk.
            QVERIFY2(writer.waitForReadyRead(60000), qPrintable(writer.readAllStandardError()));
            QTest::qWait(20 + QRandomGenerator::global()->bounded(80));
            writer.kill();
            QVERIFY(writer.waitForFinished(30000));

            const QString file = root.path() + QStringLiteral("/HKEY_CURRENT_USER/Software/Velmorworks/VelmorineLive.conf");
            QTemporaryDir dir;
            const QString copy = dir.filePath(QStringLiteral("copy.ini"));
            QVERIFY(QFile::copy(file, copy));
            QSettings saved(copy, QSettings::IniFormat);
            QCOMPARE(saved.status(), QSettings::NoError);
            const int round = saved.value(QStringLiteral("Big/Round")).toInt();
            QVERIFY(round >= 1);
            QCOMPARE(saved.value(QStringLiteral("Big/Check")).toInt(), round);
            const QString number = QString::number(round);
            QCOMPARE(saved.value(QStringLiteral("Big/Payload")).toString(), number.repeated(200000 / number.size()));
        }
    }

    void quotesAutostartCommand_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/opt/vlx/vlx_client" << "\"/opt/vlx/vlx_client\" -autostart";
        QTest::newRow("blank") << "/opt/Velmorine Live/vlx_client"
                               << "\"/opt/Velmorine Live/vlx_client\" -autostart";
        // Inside quotes " ` $ \ get a backslash, then every backslash is doubled.
        QTest::newRow("reserved") << "/opt/a\"b$c`d\\e/vlx_client"
                                  << "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/vlx_client\" -autostart";
        QTest::newRow("percent") << "/opt/100%/vlx_client" << "\"/opt/100%%/vlx_client\" -autostart";
    }
    void quotesAutostartCommand()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        Platform::AutostartEntry entry(QStringLiteral("VelmorineLive"));
        QVERIFY(entry.write(program, {QStringLiteral("-autostart")}));
        QCOMPARE(entry.filePath(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/VelmorineLive.desktop");
        QFile file(entry.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().split('\n').contains("Exec=" + exec.toUtf8()));
        QVERIFY(entry.remove());
        QVERIFY(!entry.exists());
    }
};

QTEST_MAIN(TestRegistryStore)
#include "tst_registrystore.moc"
