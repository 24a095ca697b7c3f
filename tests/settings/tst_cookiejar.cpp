/*
 * Checks that a cookie jar reads its cookies from one user-store key when it is built and writes
 * them back as text, one line per cookie, when it is destroyed. The cases build jars directly and
 * compare the text that stored() reads back, so a jar has to be reset before its key is compared,
 * unless saveAll() has run. The last case goes through child processes instead: a local HTTP
 * server sets cookies in one run and records what later runs send. All of them share the user
 * store, which init() empties first.
 */
#include "platform/RegistryStore.h"
#include "settings/ClientStartup.h"
#include "settings/QNetworkCookieJarPermanent.h"
#include "support/base/TestPrograms.h"
#include "support/http/HttpFixtureServer.h"
#include "support/registry/ClientRegistry.h"

#include <QNetworkCookie>
#include <QtTest>

#include <algorithm>
#include <memory>

using ClientRegistry::userStore;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;

namespace {

const QString kCookieClient = TestSupport::TestPrograms::path(QStringLiteral("cookie_client"));
const QUrl kLocalhost(QStringLiteral("http://localhost/"));

// The jars are given only the suffix. The full key is spelled out here, so a jar that writes
// elsewhere fails: "popup" must end up under "MainWindow/cookies_popup".
QString keyOf(const QString &suffix)
{
    return QStringLiteral("MainWindow/cookies_") + suffix;
}

// An absent key gives an invalid QVariant, which callers tell apart from a stored empty text.
QVariant stored(const QString &suffix)
{
    userStore().sync();
    return userStore().value(keyOf(suffix));
}

void store(const QString &suffix, const QString &text)
{
    userStore().setValue(keyOf(suffix), text);
    userStore().sync();
}

// Leaves out domain, path and expiry, so a comparison covers only what a request would carry.
QStringList namesAndValues(const QList<QNetworkCookie> &cookies)
{
    QStringList found;
    for (const QNetworkCookie &cookie : cookies)
        found.append(QString::fromUtf8(cookie.name() + '=' + cookie.value()));
    return found;
}

// One run of the web front end in another process; its HTTP statuses.
QByteArray runFrontEnd(const QString &suffix, const QUrl &url)
{
    QProcess process;
    // Keeps the child's error output out of the standard output, which must hold nothing but the
    // statuses.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(kCookieClient, {suffix, url.toString()});
    // A program that cannot be started ends up here too, since waitForFinished() then returns
    // false. The text differs from any status, so the caller's comparison fails and shows it.
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return QByteArray("cookie_client failed");
    return process.readAllStandardOutput().trimmed();
}

// Splits "sid=42; theme=dark" into two parts, trims the blank after the semicolon and sorts them,
// so the order in which the client sent the cookies does not matter.
QList<QByteArray> sortedCookieHeader(const TestSupport::HttpFixtureRequest &request)
{
    QList<QByteArray> parts;
    for (const QByteArray &header : request.headerValues("Cookie")) {
        for (const QByteArray &part : header.split(';'))
            parts.append(part.trimmed());
    }
    std::sort(parts.begin(), parts.end());
    return parts;
}

} // namespace

class TestCookieJar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ClientStartup::applyIdentity(); }

    // Qt Test calls this before each test function and each data row. The sync writes the removal
    // out, so child processes start from an empty store as well.
    void init()
    {
        userStore().remove(QString());
        userStore().sync();
    }

    void firstRunStartsEmptyAndStoresTheEmptyText()
    {
        QVERIFY(!stored(QStringLiteral("contentHTML")).isValid());
        auto jar = std::make_unique<QNetworkCookieJarPermanent>(QStringLiteral("contentHTML"));
        QVERIFY(jar->cookiesForUrl(kLocalhost).isEmpty());
        jar.reset();
        const QVariant text = stored(QStringLiteral("contentHTML"));
        // An invalid QVariant also converts to an empty string, so the comparison below would pass
        // on its own even if nothing had been written.
        QVERIFY(text.isValid());
        QCOMPARE(text.toString(), QString());
    }

    // What a run stores is read by the next and stored again unchanged:
    // whatever the expiry, whatever the bytes.
    void storedTextSurvivesARun_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("sentToLocalhost");
        QTest::newRow("session cookie") << "sid=42; domain=localhost; path=/\n" << QStringList{"sid=42"};
        // Expiry only keeps a cookie from being sent; its line still has to come back in the
        // stored text.
        QTest::newRow("expired cookie")
            << "old=1; expires=Thu, 01-Jan-1970 00:00:01 GMT; domain=localhost; path=/\n" << QStringList();
        // All three lines must survive in this order, though b=2 is not sent: it is secure and
        // belongs to another domain and path.
        QTest::newRow("three cookies in order")
            << "c=3; domain=localhost; path=/\n"
               "a=1; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=localhost; path=/\n"
               "b=2; secure; HttpOnly; domain=.example.com; path=/shop\n"
            << QStringList{"c=3", "a=1"};
        QTest::newRow("non-ASCII value")
            << QString::fromUtf8("name=caf\xc3\xa9; domain=localhost; path=/\n") << QStringList{QString::fromUtf8("name=caf\xc3\xa9")};
        QTest::newRow("nothing") << "" << QStringList();
    }
    void storedTextSurvivesARun()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, sentToLocalhost);
        store(QStringLiteral("contentHTML"), text);
        auto jar = std::make_unique<QNetworkCookieJarPermanent>(QStringLiteral("contentHTML"));
        QStringList sent = namesAndValues(jar->cookiesForUrl(kLocalhost));
        // Sorting removes the order chosen by cookiesForUrl(); the order of the stored lines is
        // covered by the exact text comparison at the end.
        std::sort(sent.begin(), sent.end());
        std::sort(sentToLocalhost.begin(), sentToLocalhost.end());
        QCOMPARE(sent, sentToLocalhost);
        // Replaces the seeded text while the jar is alive. Without this, the last comparison would
        // also pass if the destructor wrote nothing.
        store(QStringLiteral("contentHTML"), QStringLiteral("overwritten"));
        jar.reset();
        QCOMPARE(stored(QStringLiteral("contentHTML")).toString(), text);
    }

    void cookiesFromRepliesAreStoredInTheJarsOrder()
    {
        auto jar = std::make_unique<QNetworkCookieJarPermanent>(QStringLiteral("contentHTML"));
        // True only means that at least one cookie was accepted; the text below shows that all
        // three were. The replies name no domain, so localhost comes from the URL, and the lines
        // stay in the order z, m, a instead of being sorted by name.
        QVERIFY(jar->setCookiesFromUrl(
            QNetworkCookie::parseCookies("z=26; Path=/\nm=13; Expires=Fri, 01-Jan-2100 00:00:00 GMT; Path=/\n"
                                         "a=1; Secure; Path=/app"),
            kLocalhost));
        jar.reset();
        QCOMPARE(stored(QStringLiteral("contentHTML")).toString(),
                 QStringLiteral("z=26; domain=localhost; path=/\n"
                                "m=13; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=localhost; path=/\n"
                                "a=1; secure; domain=localhost; path=/app\n"));
    }

    // Jars with the same suffix do not merge: late first writes l=3, then page replaces the whole
    // text with p=1.
    void suffixesKeepSeparateKeys()
    {
        auto page = std::make_unique<QNetworkCookieJarPermanent>(QStringLiteral("contentHTML"));
        auto other = std::make_unique<QNetworkCookieJarPermanent>(QStringLiteral("popup"));
        auto late = std::make_unique<QNetworkCookieJarPermanent>(QStringLiteral("contentHTML"));
        page->setCookiesFromUrl(QNetworkCookie::parseCookies("p=1"), kLocalhost);
        other->setCookiesFromUrl(QNetworkCookie::parseCookies("o=2"), kLocalhost);
        late->setCookiesFromUrl(QNetworkCookie::parseCookies("l=3"), kLocalhost);
        late.reset();
        other.reset();
        page.reset(); // destroyed last: its cookies are what the key keeps
        QCOMPARE(stored(QStringLiteral("contentHTML")).toString(), QStringLiteral("p=1; domain=localhost; path=/\n"));
        QCOMPARE(stored(QStringLiteral("popup")).toString(), QStringLiteral("o=2; domain=localhost; path=/\n"));
    }

    void saveAllWritesLivingJarsNow()
    {
        QNetworkCookieJarPermanent jar(QStringLiteral("contentHTML"));
        jar.setCookiesFromUrl(QNetworkCookie::parseCookies("sid=7"), kLocalhost);
        // Setting a cookie alone writes nothing, and the jar outlives this function's checks, so
        // the text found below can only come from saveAll().
        QVERIFY(!stored(QStringLiteral("contentHTML")).isValid());
        QNetworkCookieJarPermanent::saveAll();
        QCOMPARE(stored(QStringLiteral("contentHTML")).toString(), QStringLiteral("sid=7; domain=localhost; path=/\n"));
    }

    // The cookies are kept in clear text: only their owner may read the file.
    void storedFileIsPrivate()
    {
        std::make_unique<QNetworkCookieJarPermanent>(QStringLiteral("contentHTML")).reset();
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                          | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        // A missing file has no permission bits and would pass the mask test below. With mode 0600
        // nothing is left after the mask, with 0640 the group's read bit is.
        QVERIFY(QFile::exists(userStore().fileName()));
        QCOMPARE(QFile::permissions(userStore().fileName()) & others, QFile::Permissions());
    }

    void cookiesComeBackInTheNextRun()
    {
        HttpFixtureServer server;
        server.route(QStringLiteral("/login"),
                     HttpFixtureResponse::ok("in")
                         .setCookie("sid=42; Path=/")
                         .setCookie("theme=dark; Expires=Fri, 01-Jan-2100 00:00:00 GMT; Path=/")
                         .setCookie("name=caf\xc3\xa9; Path=/"));
        server.route(QStringLiteral("/page"), HttpFixtureResponse::ok("page"));
        // The server needs a thread of its own, because runFrontEnd() blocks this one while the
        // client waits for its answer.
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own));

        // The first run stores the cookies, the second must send them, and the third uses another
        // suffix and must send none. sid and name have no expiry, yet are expected back just like
        // theme.
        QCOMPARE(runFrontEnd(QStringLiteral("contentHTML"), server.url(QStringLiteral("/login"))), QByteArray("200"));
        QCOMPARE(runFrontEnd(QStringLiteral("contentHTML"), server.url(QStringLiteral("/page"))), QByteArray("200"));
        QCOMPARE(runFrontEnd(QStringLiteral("other"), server.url(QStringLiteral("/page"))), QByteArray("200"));
        const QList<TestSupport::HttpFixtureRequest> pages = server.requests(QStringLiteral("/page"));
        QCOMPARE(pages.size(), 2);
        QCOMPARE(sortedCookieHeader(pages.at(0)),
                 (QList<QByteArray>{"name=caf\xc3\xa9", "sid=42", "theme=dark"}));
        QVERIFY(!pages.at(1).hasHeader("Cookie"));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its generated moc code has to be included after
// it.
QTEST_MAIN(TestCookieJar)
#include "tst_cookiejar.moc"
