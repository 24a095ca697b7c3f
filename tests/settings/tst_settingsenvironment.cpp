/*
 * Checks how the content of Base.txt in the working folder selects the client's environment and,
 * through it, the addresses the client uses. The digest rows hand hexadecimal text straight to
 * BaseMarker, while the marker tests write a real file and go through Settings, comparing log
 * lines as well as addresses. The tests share the process-wide Settings instance, so the working
 * folder is set once before the first of them and init() clears the marker ahead of each row. The
 * local-site test instead starts a separate program in its own network namespace and judges it by
 * its output.
 */
#include "core/Hasher.h"
#include "platform/RegistryStore.h"
#include "settings/BaseMarker.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/registry/ClientRegistry.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <gcrypt.h>


// Test columns and QFETCH carry their values in a QVariant, which needs both types declared as
// meta-types; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Settings::Environment)
Q_DECLARE_METATYPE(std::string)

namespace {

// The marker texts a developer writes into "Base.txt" (see docs/platform/environments.md).
QByteArray markerText(const char *environment)
{
    return QByteArray("Velmorine Live environment ") + environment + '\n';
}

// Whirlpool yields 64 bytes, so the text has 128 hexadecimal digits; the rows that use index 127
// or cut the text to 127 characters rely on this.
std::string digestText(const QByteArray &bytes)
{
    return Hasher::toHex(Hasher::hashString(bytes.toStdString(), GCRY_MD_WHIRLPOOL));
}

// Another hexadecimal digit in place of the one at the position.
std::string changedAt(std::string text, int position)
{
    // The position must lie inside the text, as operator[] does not check it. The text is a copy,
    // so the caller's digest stays usable for the next row.
    char &c = text[std::size_t(position)];
    // The result differs from the input whatever the character was: "3F" at position 0 becomes
    // "0F", and "0F" becomes "1F".
    c = c == '0' ? '1' : '0';
    return text;
}

struct Site
{
    // Serves both as the last word of the marker text and as the name expected in the "Base hash
    // correct" log line.
    const char *name;
    Settings::Environment environment;
    // Scheme and host without a trailing slash, because the tests append paths that begin with
    // one.
    const char *origin;
};

// LIVE has no entry: the tests expect it whenever no known marker is found, with log lines of its
// own.
const Site kSites[] = {
    {"QA", Settings::QA, "https://qa.velmorworks.net"},
    {"QA2", Settings::QA2, "https://qa2.velmorworks.net"},
    {"DEV", Settings::DEV, "https://dev.velmorworks.net"},
    {"DEV2", Settings::DEV2, "https://dev2.velmorworks.net"},
    {"DEVJA", Settings::DEVJA, "https://devja.velmorworks.net"},
    {"DEVLOCAL", Settings::DEVLOCAL, "http://127.0.0.1"},
};
const QString kLiveOrigin = QStringLiteral("https://live.velmorworks.com");

} // namespace

class TestSettingsEnvironment : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // libgcrypt must be ready before the first digest, and the data functions already compute
        // digests while they build their rows.
        QVERIFY(ClientStartup::initCrypto());
        ClientStartup::applyIdentity();
        QVERIFY(m_workDir.isValid());
        Settings::instance()->setWorkingDir(m_workDir.path());
    }

    // QtTest calls this before each data row too, not just once per test function, so no row sees
    // the marker left by the one before.
    void init()
    {
        QFile::remove(markerPath());
        // QFile::remove() cannot delete a folder, so one with the marker's name needs this second
        // step.
        TestSupport::TestSandbox::removeFolder(markerPath());
        ClientRegistry::userStore().remove(QString());
        ClientRegistry::userStore().sync();
    }

    // The comparison of digest texts: exact and case-sensitive, but for the
    // two mask positions, which never decide it.
    void digestComparison_data()
    {
        QTest::addColumn<std::string>("digest");
        QTest::addColumn<Settings::Environment>("environment");

        for (const Site &site : kSites)
            QTest::addRow("%s marker", site.name) << digestText(markerText(site.name)) << site.environment;
        const std::string qa = digestText(markerText("QA"));
        // The rows for the neighbouring characters use first - 1 and second + 1. Both must stay
        // within 0 to 127 and must not be mask positions themselves, or those rows would no longer
        // expect LIVE.
        const int first = BaseMarker::kMaskPositions[0];
        const int second = BaseMarker::kMaskPositions[1];
        QTest::newRow("QA, both mask positions changed") << changedAt(changedAt(qa, first), second)
                                                         << Settings::QA;
        QTest::newRow("QA, lower case at a mask position")
            << std::string(qa).replace(std::size_t(first), 1, "a") << Settings::QA;
        QTest::newRow("QA, changed before the mask") << changedAt(qa, first - 1) << Settings::LIVE;
        QTest::newRow("QA, changed after the mask") << changedAt(qa, second + 1) << Settings::LIVE;
        QTest::newRow("QA, first character changed") << changedAt(qa, 0) << Settings::LIVE;
        QTest::newRow("QA, last character changed") << changedAt(qa, 127) << Settings::LIVE;
        // This differs from the accepted text only if toHex() writes its letters in upper case, so
        // the row also pins down the case of the digits.
        QTest::newRow("QA in lower case") << QByteArray::fromStdString(qa).toLower().toStdString()
                                          << Settings::LIVE;
        QTest::newRow("QA, one character short") << qa.substr(0, 127) << Settings::LIVE;
        // With 129 characters the first 128 still match, so the comparison has to take the length
        // into account.
        QTest::newRow("QA, one character more") << qa + "0" << Settings::LIVE;
        QTest::newRow("empty message") << digestText(QByteArray()) << Settings::LIVE;
        // Unlike the digest of an empty message, which has the full 128 digits, this text is
        // shorter than the mask positions; masked() has to cope with that.
        QTest::newRow("empty text") << std::string() << Settings::LIVE;
    }
    void digestComparison()
    {
        QFETCH(std::string, digest);
        QFETCH(Settings::Environment, environment);
        // Masking comes first: it is what makes the rows with changed mask positions equal to the
        // plain QA digest.
        QCOMPARE(BaseMarker::environmentOf(BaseMarker::masked(digest)), environment);
    }

    // The environment chosen by the marker file, with its log lines and addresses.
    void markerFile_data()
    {
        // The kind is needed besides the content because a missing file and an empty one both have
        // an empty QByteArray but log different lines.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<Settings::Environment>("environment");
        QTest::addColumn<QStringList>("logLines");
        QTest::addColumn<QString>("origin");

        const QStringList live{QStringLiteral("INFO Using live site")};
        QTest::newRow("no marker") << "none" << QByteArray() << Settings::LIVE
                                   << QStringList{QStringLiteral("DEBUG Base file not present")} + live
                                   << kLiveOrigin;
        for (const Site &site : kSites)
            QTest::addRow("%s marker", site.name)
                << "file" << markerText(site.name) << site.environment
                << QStringList{QStringLiteral("INFO Base hash correct: %1").arg(site.name)}
                << QString::fromLatin1(site.origin);
        // The expected line is built with masked() itself, so it follows the mask if that changes.
        const auto incorrect = [&live](const QByteArray &content) {
            return QStringList{QStringLiteral("ERROR Base hash incorrect: %1")
                                   .arg(QString::fromStdString(BaseMarker::masked(digestText(content))))}
                   + live;
        };
        // An empty file still exists, so its zero bytes are hashed and reported as incorrect
        // rather than as not present.
        QTest::newRow("empty marker") << "file" << QByteArray() << Settings::LIVE << incorrect(QByteArray())
                                      << kLiveOrigin;
        // Only the final newline is stripped here: one missing byte is enough to make the marker
        // unknown.
        const QByteArray unknown = markerText("QA").trimmed();
        QTest::newRow("unknown marker") << "file" << unknown << Settings::LIVE << incorrect(unknown)
                                        << kLiveOrigin;
        // The content is hashed as raw bytes, and writeFile() opens without text mode, so the
        // added CR reaches the disk and changes the digest.
        const QByteArray windows = markerText("QA").replace("\n", "\r\n");
        QTest::newRow("marker with a CR LF ending") << "file" << windows << Settings::LIVE
                                                    << incorrect(windows) << kLiveOrigin;
    }
    void markerFile()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(Settings::Environment, environment);
        QFETCH(QStringList, logLines);
        QFETCH(QString, origin);
        if (kind == QLatin1String("file"))
            writeMarker(content);

        // The capture starts after the marker is written and is compared as a whole list, so an
        // extra line or another order fails as well.
        LogCapture capture;
        QCOMPARE(Settings::getEnvironment(), environment);
        QCOMPARE(capture.leveledMessages(QStringLiteral("Settings")), logLines);
        // Nothing is remembered: the next call looks again and logs again.
        capture.clear();
        QCOMPARE(Settings::getEnvironment(), environment);
        QCOMPARE(capture.leveledMessages(QStringLiteral("Settings")), logLines);

        Settings *settings = Settings::instance();
        QCOMPARE(settings->getUiBaseUrl(), origin + QStringLiteral("/ui/"));
        QCOMPARE(settings->getConfigBaseUrl(), origin + QStringLiteral("/vlx-config"));
    }

    // A marker written or removed while the client runs takes effect at once.
    void markerChangesWhileRunning()
    {
        Settings *settings = Settings::instance();
        QCOMPARE(settings->getConfigBaseUrl(), kLiveOrigin + QStringLiteral("/vlx-config"));
        writeMarker(markerText("DEV2"));
        QCOMPARE(settings->getConfigBaseUrl(), QStringLiteral("https://dev2.velmorworks.net/vlx-config"));
        writeMarker(markerText("QA"));
        QCOMPARE(settings->getUiBaseUrl(), QStringLiteral("https://qa.velmorworks.net/ui/"));
        QVERIFY(QFile::remove(markerPath()));
        QCOMPARE(settings->getUiBaseUrl(), kLiveOrigin + QStringLiteral("/ui/"));
    }

    void gameListFallback_data()
    {
        QTest::addColumn<QVariant>("storedName");
        QTest::addColumn<QString>("address");
        QTest::newRow("missing") << QVariant() << QStringLiteral("/vlx-config/gamelist.json");
        // A stored empty name counts as present, so the default does not step in and the address
        // ends at the slash.
        QTest::newRow("empty") << QVariant(QString()) << QStringLiteral("/vlx-config/");
        QTest::newRow("other file") << QVariant("list_DEU.json") << QStringLiteral("/vlx-config/list_DEU.json");
        // The stored name is appended as plain text, so even a full address lands behind
        // "/vlx-config/".
        QTest::newRow("full address") << QVariant("http://elsewhere/x.json")
                                      << QStringLiteral("/vlx-config/http://elsewhere/x.json");
    }
    void gameListFallback()
    {
        QFETCH(QVariant, storedName);
        QFETCH(QString, address);
        const QString key = QStringLiteral("MainApp/GameListUrlFallback");
        if (storedName.isValid()) {
            ClientRegistry::userStore().setValue(key, storedName);
            ClientRegistry::userStore().sync();
        }
        writeMarker(markerText("QA"));
        QCOMPARE(Settings::instance()->getGameListUrlFallback(),
                 QStringLiteral("https://qa.velmorworks.net") + address);
        // A missing name is stored on the way; it reaches the disk with the
        // store's next save rather than at once.
        const auto onDisk = [&key]() {
            // Reads the file by its name, since the store itself could show a value that has not
            // been saved yet.
            return ClientRegistry::diskValue(ClientRegistry::userStore().fileName(), key);
        };
        // QTRY_COMPARE runs the event loop and repeats the check for up to five seconds by
        // default, which gives the delayed save time to happen. A name that was stored must still
        // be there unchanged.
        QTRY_COMPARE(onDisk(), storedName.isValid() ? storedName : QVariant("gamelist.json"));
    }

    // The local site is this machine's port 80: a server there answers the
    // client's addresses. Runs in a network namespace of its own, so that it
    // meets no service of this machine.
    void localSiteServesTheAddresses()
    {
        if (!TestSupport::PrivateNetwork::available())
            QSKIP("a private network namespace needs root");
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString docRoot = root.filePath(QStringLiteral("www"));
        QVERIFY(QDir().mkpath(docRoot + QStringLiteral("/ui")));
        QVERIFY(QDir().mkpath(docRoot + QStringLiteral("/vlx-config")));
        writeFile(docRoot + QStringLiteral("/ui/index.html"), "<html>front end</html>");
        writeFile(docRoot + QStringLiteral("/vlx-config/gamelist.json"), "{\"games\":[]}");
        const QString workDir = root.filePath(QStringLiteral("client"));
        QVERIFY(QDir().mkpath(workDir));
        writeFile(workDir + QStringLiteral("/Base.txt"), markerText("DEVLOCAL"));

        QProcess namespaced;
        TestSupport::PrivateNetwork::start(namespaced, TestSupport::TestPrograms::path(QStringLiteral("devlocal_client")),
                                           {workDir, docRoot});
        // QVERIFY leaves the function on a timeout, and the QProcess destructor then kills a
        // program that is still running.
        QVERIFY(namespaced.waitForFinished(20000));
        const QByteArray errors = namespaced.readAllStandardError();
        QVERIFY2(namespaced.exitStatus() == QProcess::NormalExit && namespaced.exitCode() == 0,
                 errors.constData());
        // Without trimmed() the final newline would add an empty element to the list.
        const QList<QByteArray> lines = namespaced.readAllStandardOutput().trimmed().split('\n');
        // The third address takes the detour through "/ui/.." and must reach the same file as the
        // second. The parentheses around the list keep its commas from splitting the macro's
        // arguments.
        QCOMPARE(lines, (QList<QByteArray>{
                            "http://127.0.0.1/ui/index.html 200 <html>front end</html>",
                            "http://127.0.0.1/vlx-config/gamelist.json 200 {\"games\":[]}",
                            "http://127.0.0.1/ui/../vlx-config/gamelist.json 200 {\"games\":[]}",
                        }));
    }

private:
    QString markerPath() const { return m_workDir.filePath(QStringLiteral("Base.txt")); }

    void writeMarker(const QByteArray &content) { writeFile(markerPath(), content); }

    // A failed check here returns from this function only: the test is marked as failed, but the
    // caller carries on.
    static void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The file is flushed and closed when the QFile goes out of scope, so the content is
        // complete on disk once the function returns.
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    QTemporaryDir m_workDir;
};

QTEST_MAIN(TestSettingsEnvironment)
#include "tst_settingsenvironment.moc"
