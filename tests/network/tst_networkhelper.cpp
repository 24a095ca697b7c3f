/*
 * Checks how the client answers TLS certificate errors and HTTP authentication challenges,
 * together with the host-pattern lookup and the certificate text that go with them. initTestCase
 * stores the machine credentials first, then loads the settings and issues certificates for a
 * wildcard taken from their whitelist; later tests pick those identities by name. The server tests
 * send requests for invented host names through a relay's proxy, so the names reach a local
 * fixture server. Their outcome is judged by the reply or the recorded fetcher events, and by the
 * captured log. HttpAuthHosts and Settings are process-wide, so what one data row registers is
 * still there for the next.
 */
#include "network/FileFetcherHttp.h"
#include "network/HostPattern.h"
#include "network/HttpAuthHosts.h"
#include "network/NetworkHelper.h"
#include "platform/ProgramIdentity.h"
#include "platform/SettingsStore.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/network/FetcherRecorder.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/http/NamedServer.h"
#include "support/http/Socks5Relay.h"
#include "support/http/TestCertificates.h"

#include <QAuthenticator>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

using namespace TestSupport;

namespace {

// The machine-wide credentials of this run, set before the settings are first
// read: answers must carry these, not the built-in defaults.
const QString machineUser = QStringLiteral("vlx-machine-user");
const QString machinePassword = QStringLiteral("S3cretMachinePw42");
// Marks a credential the owner leaves null in a data row.
const QString nullMarker = QStringLiteral("<null>");

// A null string and an empty one mean different things to the fetcher: null asks for the machine
// value, while "" is sent as it is. The marker keeps the two apart and readable in a row, so it
// must not be used as a real user or password.
QString fromRow(const QString &value)
{
    return value == nullMarker ? QString() : value;
}

// Runs the event loop for at most 15 seconds. The check comes first because a reply that has
// already finished does not signal again, and the spy would then wait out the whole time. A false
// result means a timeout, not a failed transfer, since failed replies emit finished too.
bool waitForEnd(QNetworkReply *reply)
{
    if (!reply->isFinished()) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(15000);
    }
    return reply->isFinished();
}

// "WARN <error text>" / "ERROR <error text>" for every SSL line, sorted.
QStringList sslVerdicts(const LogCapture &log)
{
    // The level comes from the wording of the message, not from the logged level of the line.
    QStringList verdicts;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.logger != QLatin1String("NetworkHelper"))
            continue;
        // The host and the certificate follow on further lines of the same message, so just the
        // first one is compared. Both prefixes are 20 characters long, which is why mid(20) leaves
        // the bare error text in either case. Other lines of the helper are dropped.
        const QString first = line.message.section(QLatin1Char('\n'), 0, 0);
        if (first.startsWith(QLatin1String("Ignoring SSL error: ")))
            verdicts << QStringLiteral("WARN ") + first.mid(20);
        else if (first.startsWith(QLatin1String("SSL error occurred: ")))
            verdicts << QStringLiteral("ERROR ") + first.mid(20);
    }
    // Sorting makes the comparison independent of the order in which the errors are reported.
    // Duplicates stay in the list, so an error logged twice fails the test.
    verdicts.sort();
    return verdicts;
}

// Turns rows of the form "LEVEL code" into the shape that sslVerdicts returns. The text is taken
// from QSslError itself, so the test follows the wording of the Qt in use. The result is sorted
// like the other side, as the two lists are compared element by element.
QStringList expectedVerdicts(const QStringList &rows)
{
    QStringList verdicts;
    for (const QString &row : rows) {
        const QString level = row.section(QLatin1Char(' '), 0, 0);
        const auto code = QSslError::SslError(row.section(QLatin1Char(' '), 1).toInt());
        verdicts << level + QLatin1Char(' ') + QSslError(code).errorString();
    }
    verdicts.sort();
    return verdicts;
}

// Needs an openssl program on the search path and blocks for up to 10 seconds. Neither a failed
// start nor the exit code is passed on; the caller notices a failure because the output then lacks
// the expected lines.
QByteArray runOpenssl(const QStringList &arguments)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    openssl.waitForFinished(10000);
    return openssl.readAllStandardOutput();
}

} // namespace

// Qt Test runs initTestCase before the other slots and calls them in the order of their
// declaration. A slot ending in _data builds the rows for the slot of the same name without that
// ending, so the two must be renamed together.
class TestNetworkHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostPatterns_data();
    void hostPatterns();
    void describeCertificate_data();
    void describeCertificate();
    void certificateAnswers_data();
    void certificateAnswers();
    void fetcherAnswersCertificates_data();
    void fetcherAnswersCertificates();
    void challenges_data();
    void challenges();
    void credentialAddresses_data();
    void credentialAddresses();
    void repeatedInitAnswersOnce();

private:
    TestCertificates m_certificates;
    // Keyed by the names that the data rows use. A misspelt name raises no error: value() then
    // gives a default TlsIdentity, which is what challenges passes for a plain http server.
    QHash<QString, TlsIdentity> m_identities;
    QString m_domain; // the domain of the client's own servers that the tests use
};

void TestNetworkHelper::initTestCase()
{
    Platform::ProgramIdentity::apply();
    {
        // The block ends the life of this store, after its sync(), before Settings::instance() is
        // called below.
        Platform::SettingsStore machine(Platform::SettingsStore::Scope::System, QStringLiteral("Velmorworks"),
                                        QStringLiteral("VelmorineLive"));
        machine.setValue(QStringLiteral("HttpAuthUser"), machineUser);
        machine.setValue(QStringLiteral("HttpAuthPassword"), machinePassword);
        machine.sync();
    }
    // As the client does before its settings make a new user's id.
    QVERIFY(ClientStartup::initCrypto());
    Settings *settings = Settings::instance();
    // credentialAddresses later puts its marker file into this same directory.
    QVERIFY(settings->setWorkingDirectory(QDir::currentPath()));

    // Certificates for the names the client's own whitelist holds.
    QStringList patterns = settings->getSslCertificateWhitelist().keys();
    // Sorting fixes which pattern is picked, whatever order keys() gives. The asterisk sorts
    // before letters and digits, so a wildcard pattern comes ahead of plain names.
    patterns.sort();
    // The test for an empty list has to stand first, because first() must not be called on one.
    QVERIFY(!patterns.isEmpty() && patterns.first().startsWith(QLatin1String("*.")));
    const QString wildcard = patterns.first();
    // Drops the leading "*.", so "*.example.org" would give "example.org".
    m_domain = wildcard.mid(2);

    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorText()));
    // The rows that expect a transfer without an SSL error depend on this authority being accepted
    // by Qt's default configuration.
    m_certificates.trustCaByDefault();
    m_identities = {{"leaf", m_certificates.leaf()},
                    {"selfSigned", m_certificates.selfSigned()},
                    {"expired", m_certificates.expired()},
                    {"foreignWildcard", m_certificates.wildcard()}};
    const QString names = QStringLiteral("DNS:") + wildcard;
    // One variable serves for each certificate below. insert() stores a copy, so the next call may
    // overwrite it.
    TlsIdentity identity;
    // The fourth argument selects an expired certificate: false here, true for "ownExpired".
    QVERIFY2(m_certificates.issue("own", "/CN=" + wildcard + "/O=Velmorworks Test", names, false, &identity),
             qPrintable(m_certificates.errorText()));
    m_identities.insert("ownWildcard", identity);
    QVERIFY2(m_certificates.issue("ownExpired", "/CN=" + wildcard, names, true, &identity),
             qPrintable(m_certificates.errorText()));
    m_identities.insert("ownExpired", identity);
    QVERIFY2(m_certificates.issueSelfSigned("ownSelf", "/CN=" + wildcard, names, &identity),
             qPrintable(m_certificates.errorText()));
    m_identities.insert("ownSelfSigned", identity);
    // Only the common name is in upper case; the alternative names keep the normal spelling. The
    // host name therefore still matches and expiry is the single error left, so the row using it
    // shows whether the whitelist compares the name by letter case. An unexpired certificate would
    // raise no error to decide on.
    QVERIFY2(m_certificates.issue("ownCase", "/CN=" + wildcard.toUpper(), names, true, &identity),
             qPrintable(m_certificates.errorText()));
    m_identities.insert("ownExpiredOtherCase", identity);
    // The second alternative name covers the https torrent host in the rows of challenges. Without
    // it the handshake would fail there and no HTTP challenge would be reached.
    QVERIFY2(m_certificates.issue("challenged", "/CN=" + wildcard, names + QStringLiteral(",DNS:*.cdn.example"), false,
                                  &identity),
             qPrintable(m_certificates.errorText()));
    m_identities.insert("challenged", identity);
}

void TestNetworkHelper::hostPatterns_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values"); // each key's value is the key itself

    // The first row traced: the suffixes of "a.b.c" are "c", "b.c" and "a.b.c". "c" is a key and
    // wins over "*.c", "b.c" is found only as "*.b.c", and "a.b.c" is a key itself, which gives
    // the three values in that order.
    const QStringList keys = {"c", "*.c", "*.b.c", "a.b.c", "*.vlx.test", "", "*."};
    QTest::newRow("shortest suffix first, exact key over its pattern")
        << "a.b.c" << keys << QStringList{"c", "*.b.c", "a.b.c"};
    QTest::newRow("letter case of the host") << "A.B.C" << keys << QStringList{"c", "*.b.c", "a.b.c"};
    QTest::newRow("pattern on the name itself") << "vlx.test" << keys << QStringList{"*.vlx.test"};
    QTest::newRow("pattern one level below") << "x.vlx.test" << keys << QStringList{"*.vlx.test"};
    QTest::newRow("pattern several levels below") << "x.y.z.vlx.test" << keys << QStringList{"*.vlx.test"};
    // Suffixes begin at dots only. Here they are "test" and "xvlx.test", and neither is a key or
    // has a pattern.
    QTest::newRow("same letters without a dot") << "xvlx.test" << keys << QStringList{};
    // The part after the final dot is empty and finds the key "", which wins over "*.". The next
    // suffix starts again from "test" instead of "test.", so "vlx.test" still finds its pattern.
    QTest::newRow("trailing dot: empty key, then afresh") << "x.vlx.test." << keys << QStringList{"", "*.vlx.test"};
    // With no key "" in the table, the empty suffix falls back to its pattern "*.".
    QTest::newRow("trailing dot: pattern of the empty suffix")
        << "b.c." << QStringList{"*.", "*.b.c"} << QStringList{"*.", "*.b.c"};
    QTest::newRow("no key applies") << "example.org" << keys << QStringList{};
}

// The table is a hash and forgets the order of the keys in the row, so the expected order can come
// only from the walk over the host's suffixes. Since a value equals its key, the result also shows
// which entry was chosen.
void TestNetworkHelper::hostPatterns()
{
    QFETCH(QString, host);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);

    QHash<QString, QString> table;
    for (const QString &key : keys)
        table.insert(key, key);
    QCOMPARE(QStringList(hostPatternValues(host, table)), values);
}

void TestNetworkHelper::describeCertificate_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("selfSigned");
    QTest::addColumn<QString>("names"); // the common name and organisation parts of the line

    QTest::newRow("name and organisation") << "/CN=a.vlx.test/O=Velmorworks QA" << false
                                           << "a.vlx.test (Velmorworks QA; ";
    // An absent organisation leaves its place empty, but the semicolon stays.
    QTest::newRow("no organisation") << "/CN=b.vlx.test" << false << "b.vlx.test (; ";
    // Chained QString::arg calls would fill a "%1" or "%3" that an earlier argument brought in.
    // The row demands that such text in a name comes out unchanged.
    QTest::newRow("markers in the name stay") << "/CN=odd %3 %1 name" << true << "odd %3 %1 name (; ";
}

// The expected line reads "name (organisation; from - until) [SHA-1 Fingerprint: hex]". The row
// supplies the part up to the first date, and openssl's output supplies the rest.
void TestNetworkHelper::describeCertificate()
{
    QFETCH(QString, subject);
    QFETCH(bool, selfSigned);
    QFETCH(QString, names);

    // The row's tag doubles as the file name, for example "no_organisation", so tags must be
    // distinct and valid in a file name.
    const QString file = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
    TlsIdentity identity;
    const bool issued = selfSigned
        ? m_certificates.issueSelfSigned(file, subject, QStringLiteral("DNS:x.vlx.test"), &identity)
        : m_certificates.issue(file, subject, QStringLiteral("DNS:x.vlx.test"), true, &identity);
    QVERIFY2(issued, qPrintable(m_certificates.errorText()));

    // The dates and the fingerprint as openssl reads the same file.
    const QStringList fields = QString::fromLatin1(
        runOpenssl({"x509", "-noout", "-fingerprint", "-sha1", "-startdate", "-enddate", "-in",
                    identity.certificateFile})).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The indexes below rely on openssl printing the fingerprint, the start date and the end date
    // in the order of the options. If openssl did not run, there are no fields and the test stops
    // here.
    QCOMPARE(fields.size(), 3);
    // openssl pads a one-digit day with a second space, as in "notBefore=Jan  1 00:00:00 2020
    // GMT". simplified() reduces that to one space so the format fits, and the result is
    // "2020-01-01". The C locale is needed for the English month names on any machine.
    const auto date = [](const QString &field) {
        const QString text = field.section(QLatin1Char('='), 1).simplified();
        return QLocale::c().toDateTime(text, QStringLiteral("MMM d HH:mm:ss yyyy 'GMT'")).date().toString(
            QStringLiteral("yyyy-MM-dd"));
    };
    // openssl writes pairs of hex digits with colons between them, while the client's text has
    // plain lower case. A SHA-1 value has 20 bytes, hence 40 digits.
    const QString fingerprint = fields.at(0).section(QLatin1Char('='), 1).remove(QLatin1Char(':')).toLower();
    QCOMPARE(fingerprint.size(), 40);
    const QString expected = names + date(fields.at(1)) + QStringLiteral(" - ") + date(fields.at(2))
        + QStringLiteral(") [SHA-1 Fingerprint: ") + fingerprint + QLatin1Char(']');
    // The leading colons are needed: inside this class the plain name means the test slot, not the
    // function under test.
    QCOMPARE(::describeCertificate(identity.certificate), expected);
    // Certificates issued as expired have fixed dates, so this also checks the values taken from
    // openssl. The self-signed one is not held to those dates.
    if (!selfSigned)
        QVERIFY(expected.contains(QLatin1String("; 2020-01-01 - 2020-12-31)")));
}

// An empty entryKey leaves the client's own tables in force, and the two entry columns after it
// are then ignored. WARN marks an error that was passed over and ERROR one that was refused; a
// transfer is expected only where no ERROR appears.
void TestNetworkHelper::certificateAnswers_data()
{
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("host"); // "D" stands for the domain of the client's servers
    QTest::addColumn<QString>("entryKey"); // a host-table entry in place of the client's table
    QTest::addColumn<int>("entryCode");
    QTest::addColumn<QString>("entryIdentity");
    QTest::addColumn<bool>("transferred");
    QTest::addColumn<QStringList>("verdicts"); // "LEVEL code"

    const int selfSigned = QSslError::SelfSignedCertificate;
    const int expired = QSslError::CertificateExpired;
    const int mismatch = QSslError::HostNameMismatch;
    const auto verdict = [](const char *level, int code) { return QString::fromLatin1(level) + ' ' + QString::number(code); };

    // The client's own tables.
    QTest::newRow("trusted, matching") << "leaf" << "127.0.0.1" << "" << 0 << "" << true << QStringList{};
    QTest::newRow("self-signed outside the lists")
        << "selfSigned" << "127.0.0.1" << "" << 0 << "" << false << QStringList{verdict("ERROR", selfSigned)};
    QTest::newRow("expired outside the lists")
        << "expired" << "127.0.0.1" << "" << 0 << "" << false << QStringList{verdict("ERROR", expired)};
    QTest::newRow("other wildcard, name mismatch")
        << "foreignWildcard" << "127.0.0.1" << "" << 0 << "" << false << QStringList{verdict("ERROR", mismatch)};
    QTest::newRow("own wildcard on own host") << "ownWildcard" << "www.D" << "" << 0 << "" << true << QStringList{};
    QTest::newRow("own wildcard expired on own host")
        << "ownExpired" << "www.D" << "" << 0 << "" << true << QStringList{verdict("WARN", expired)};
    QTest::newRow("own wildcard two levels below")
        << "ownWildcard" << "a.b.D" << "" << 0 << "" << true << QStringList{verdict("WARN", mismatch)};
    // The certificate's wildcard does not cover the bare domain either, whereas the client's
    // pattern does.
    QTest::newRow("own wildcard on the domain itself")
        << "ownWildcard" << "D" << "" << 0 << "" << true << QStringList{verdict("WARN", mismatch)};
    QTest::newRow("own wildcard on another host")
        << "ownWildcard" << "127.0.0.1" << "" << 0 << "" << false << QStringList{verdict("ERROR", mismatch)};
    // The host ends in the same letters as the domain but has no dot before them. Neither the
    // certificate's wildcard nor the host pattern applies, so both errors are refused.
    QTest::newRow("own wildcard expired on a look-alike host")
        << "ownExpired" << "evilD" << "" << 0 << "" << false
        << QStringList{verdict("ERROR", expired), verdict("ERROR", mismatch)};
    // The right name on the right host is not enough: being self-signed is not among the errors
    // that the client's list passes over.
    QTest::newRow("own name, self-signed")
        << "ownSelfSigned" << "www.D" << "" << 0 << "" << false << QStringList{verdict("ERROR", selfSigned)};
    // Each error is judged and logged separately. The mismatch is passed over, yet one refused
    // error is enough to stop the transfer.
    QTest::newRow("own name, self-signed, two levels below: one of two passes")
        << "ownSelfSigned" << "a.b.D" << "" << 0 << "" << false
        << QStringList{verdict("ERROR", selfSigned), verdict("WARN", mismatch)};
    QTest::newRow("own name in other letter case")
        << "ownExpiredOtherCase" << "www.D" << "" << 0 << "" << false << QStringList{verdict("ERROR", expired)};

    // A host table with an entry for the very error.
    QTest::newRow("host entry equal to the error")
        << "selfSigned" << "127.0.0.1" << "127.0.0.1" << selfSigned << "selfSigned" << true
        << QStringList{verdict("WARN", selfSigned)};
    QTest::newRow("host entry by pattern")
        << "ownSelfSigned" << "www.D" << "*.D" << selfSigned << "ownSelfSigned" << true
        << QStringList{verdict("WARN", selfSigned)};
    // Host and error code agree with the entry, but QSslError's equality also compares the
    // certificate, so the entry does not apply.
    QTest::newRow("host entry for another certificate")
        << "selfSigned" << "127.0.0.1" << "127.0.0.1" << selfSigned << "ownSelfSigned" << false
        << QStringList{verdict("ERROR", selfSigned)};
    QTest::newRow("host entry for another host")
        << "selfSigned" << "127.0.0.1" << "localhost" << selfSigned << "selfSigned" << false
        << QStringList{verdict("ERROR", selfSigned)};
}

// Starts a server with the row's identity, requests a page from it by the row's host name, and
// compares the outcome and the helper's log lines with the row. The helper is connected to a plain
// manager here; fetcherAnswersCertificates covers the way through the fetcher.
void TestNetworkHelper::certificateAnswers()
{
    QFETCH(QString, identity);
    QFETCH(QString, host);
    QFETCH(QString, entryKey);
    QFETCH(int, entryCode);
    QFETCH(QString, entryIdentity);
    QFETCH(bool, transferred);
    QFETCH(QStringList, verdicts);
    // The replacement hits each capital D, so a row's host must not contain one for another
    // purpose.
    host.replace(QLatin1Char('D'), m_domain);
    entryKey.replace(QLatin1Char('D'), m_domain);

    NamedServer named;
    QVERIFY(named.start(m_identities.value(identity)));
    named.server.route(QStringLiteral("/s"), HttpFixtureResponse::ok("over tls"));

    // Wired as the web view wires its page's manager.
    QNetworkAccessManager manager;
    // The proxy is handed the host name unresolved, so names unknown to DNS still arrive at the
    // local server. The check of requestedHosts below confirms that the name went this way.
    manager.setProxy(named.relay->proxy());
    NetworkHelper helper;
    connect(&manager, &QNetworkAccessManager::sslErrors, &helper, &NetworkHelper::onSSLErrors);
    NetworkHelper::HostWhitelist hostTable;
    if (!entryKey.isEmpty()) {
        hostTable.insert(entryKey, {QSslError(QSslError::SslError(entryCode),
                                              m_identities.value(entryIdentity).certificate)});
        // Just the host table is exchanged; the certificate list remains the client's own. The
        // tables go in by address, and hostTable stays alive until the reply has finished.
        helper.useWhitelists(&hostTable, &Settings::instance()->getSslCertificateWhitelist());
    }

    LogCapture log;
    // The manager leaves the deletion of a reply to its caller. The pointer is declared after the
    // manager, so the reply is destroyed first.
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(named.url(host, QStringLiteral("/s")))));
    QVERIFY(waitForEnd(reply.get()));
    QCOMPARE(reply->error() == QNetworkReply::NoError, transferred);
    // value(0) gives an empty string when the relay saw no request, which makes this a plain
    // mismatch instead of an index error.
    QCOMPARE(named.relay->requestedHosts().value(0), host);
    if (transferred)
        QCOMPARE(reply->readAll(), QByteArray("over tls"));
    else
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(sslVerdicts(log), expectedVerdicts(verdicts));
    // Each line names the host and the certificate that the error carries.
    for (const LogCapture::Line &line : log.lines()) {
        if (line.logger == QLatin1String("NetworkHelper"))
            QVERIFY2(line.message.endsWith(QStringLiteral("\nHost: ") + host + QStringLiteral("\nCertificate: ")
                                           + ::describeCertificate(m_identities.value(identity).certificate)),
                     qPrintable(line.message));
    }
}

void TestNetworkHelper::fetcherAnswersCertificates_data()
{
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("allowed error passed") << "ownExpired" << "www.D" << QStringList{"started", "done:over tls"};
    QTest::newRow("other error refused") << "selfSigned" << "127.0.0.1" << QStringList{"started", "failed"};
}

// Repeats one passed and one refused case through FileFetcherHttp, to show that the fetcher
// connects the helper itself and gives it the address as log context.
void TestNetworkHelper::fetcherAnswersCertificates()
{
    QFETCH(QString, identity);
    QFETCH(QString, host);
    QFETCH(QStringList, events);
    host.replace(QLatin1Char('D'), m_domain);

    NamedServer named;
    QVERIFY(named.start(m_identities.value(identity)));
    named.server.route(QStringLiteral("/s"), HttpFixtureResponse::ok("over tls"));
    // The test does not touch the fetcher's manager, so the relay is set for the whole
    // application. The object looks unused but has to live until the last event has arrived.
    ApplicationProxy proxy(named.relay->proxy());

    LogCapture log;
    FileFetcherHttp fetcher;
    // The recorder is attached before init() and fetch(), so it cannot miss the "started" event.
    FetcherRecorder recorder(&fetcher);
    const QString address = named.url(host, QStringLiteral("/s")).toString();
    fetcher.init(address, QString(), QString());
    fetcher.fetch();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 2, 15000);
    QCOMPARE(recorder.events, events);
    // The helper's lines carry the fetcher's address as their context.
    bool sawLine = false;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.logger == QLatin1String("NetworkHelper") && line.message.contains(QLatin1String("SSL error"))) {
            QCOMPARE(line.context, address);
            sawLine = true;
        }
    }
    // Without this check the loop above would also succeed if the helper had logged nothing.
    QVERIFY(sawLine);
}

// Three cases run through the rows. Where both user and password are given, they are sent to
// whatever host asks. Where the password is null, the machine's is used, but only for the client's
// own or registered origins. A null user is replaced by the machine user under the same limit.
void TestNetworkHelper::challenges_data()
{
    // Where the challenge comes from: scheme, host and port. "UI" and "CONFIG"
    // stand for the environment's bases, "UI:http" and "UI:8443" for the
    // front-end host over plain http and on another port, "LOOPBACK" for the
    // loopback server itself.
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("registered"); // an address the catalogue registers first
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("expectedUser");
    QTest::addColumn<QString>("expectedPassword");

    const QString n = nullMarker;
    QTest::newRow("front-end host") << "UI" << "" << n << n << true << machineUser << machinePassword;
    QTest::newRow("configuration host") << "CONFIG" << "" << n << n << true << machineUser << machinePassword;
    // Registration takes the address of a file, yet the challenge comes from "/secret" on the same
    // origin: the path plays no part.
    QTest::newRow("registered patch-list host")
        << "http://patches.cdn.example" << "http://patches.cdn.example/game/patchlist.txt" << n << n << true
        << machineUser << machinePassword;
    QTest::newRow("registered torrent host, other letter case")
        << "https://Torrents.CDN.example:8443" << "https://torrents.cdn.EXAMPLE:8443/g.torrent" << n << n << true
        << machineUser << machinePassword;
    // Registered hosts are compared whole, unlike the host patterns above, so a name one level
    // below gets nothing.
    QTest::newRow("below a registered host")
        << "http://a.patches.cdn.example" << "http://patches.cdn.example/" << n << n << false << "" << "";
    QTest::newRow("other host") << "http://elsewhere.example" << "" << n << n << false << "" << "";
    QTest::newRow("loopback address") << "LOOPBACK" << "" << n << n << false << "" << "";
    // The empty user is not null and is therefore kept; only the password is filled in.
    QTest::newRow("empty user, fixed password") << "UI" << "" << "" << n << true << "" << machinePassword;
    QTest::newRow("owner's credentials anywhere")
        << "http://elsewhere.example" << "" << "u" << "p" << true << "u" << "p";
    // Giving a user does not lift the limit on hosts, because the null password would still have
    // to be filled from the machine's.
    QTest::newRow("fixed password only for the client's hosts")
        << "http://elsewhere.example" << "" << "u" << n << false << "" << "";
    // The right host on another scheme or port gets nothing in clear text.
    QTest::newRow("front-end host over plain http") << "UI:http" << "" << n << n << false << "" << "";
    QTest::newRow("front-end host on another port") << "UI:8443" << "" << n << n << false << "" << "";
    QTest::newRow("registered host on another port")
        << "http://patches.cdn.example:8080" << "http://patches.cdn.example/game/patchlist.txt" << n << n << false
        << "" << "";
    QTest::newRow("registered https host over plain http")
        << "http://Torrents.CDN.example:8443" << "https://torrents.cdn.EXAMPLE:8443/g.torrent" << n << n << false
        << "" << "";
}

void TestNetworkHelper::challenges()
{
    QFETCH(QString, origin);
    QFETCH(QString, registered);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, answered);
    QFETCH(QString, expectedUser);
    QFETCH(QString, expectedPassword);
    // The markers are resolved here because the bases are known only once the settings are loaded.
    // RemovePath keeps scheme, host and port, and "/secret" is appended further down.
    const QUrl ui(Settings::instance()->getUiBaseUrl());
    if (origin == QLatin1String("UI"))
        origin = ui.adjusted(QUrl::RemovePath).toString();
    else if (origin == QLatin1String("CONFIG"))
        origin = QUrl(Settings::instance()->getConfigBaseUrl()).adjusted(QUrl::RemovePath).toString();
    else if (origin == QLatin1String("UI:http"))
        origin = QStringLiteral("http://") + ui.host();
    else if (origin == QLatin1String("UI:8443"))
        origin = QStringLiteral("https://") + ui.host() + QStringLiteral(":8443");
    // The registry is a single shared object and the test takes nothing out of it again. A new row
    // that expects a refusal must therefore use an origin that no earlier row has registered.
    if (!registered.isEmpty())
        HttpAuthHosts::instance().allow(QUrl(registered));

    NamedServer named;
    // The loopback server's address is known only after it has started, so here the origin follows
    // the start. In the other cases the scheme of the origin decides first whether the server
    // needs a certificate.
    if (origin == QLatin1String("LOOPBACK")) {
        QVERIFY(named.start());
        origin = named.server.url(QString()).adjusted(QUrl::RemovePath).toString();
    } else {
        QVERIFY(named.start(origin.startsWith(QLatin1String("https:")) ? m_identities.value("challenged")
                                                                       : TlsIdentity()));
    }
    const QUrl address(origin + QStringLiteral("/secret"));
    const QString host = address.host();
    named.server.route(QStringLiteral("/secret"),
                       HttpFixtureResponse::ok("inside").requireBasicAuth(expectedUser.toUtf8(),
                                                                          expectedPassword.toUtf8()));
    // Whatever host and port the row names, the relay leads to the local server, so no real host
    // is contacted.
    ApplicationProxy proxy(named.relay->proxy());

    LogCapture log;
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    fetcher.init(address.toString(), fromRow(user), fromRow(password));
    fetcher.fetch();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 2, 15000);
    QCOMPARE(recorder.events,
             (QStringList{QStringLiteral("started"),
                          answered ? QStringLiteral("done:inside") : QStringLiteral("failed")}));

    const QList<HttpFixtureRequest> requests = named.server.requests(QStringLiteral("/secret"));
    QVERIFY(!requests.isEmpty());
    // Nothing is sent before the challenge, and an unanswered one gets nothing.
    QVERIFY(!requests.first().hasHeader("Authorization"));
    // Looking at each request also rules out credentials sent on a later attempt.
    if (!answered) {
        for (const HttpFixtureRequest &request : requests)
            QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(log.contains(QStringLiteral("WARN"),
                             QStringLiteral("Not answering the authentication challenge of ") + host.toLower()));
    }
    QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("Authentication required")));
    // The client's credentials never reach the log.
    for (const QString &message : log.messages()) {
        QVERIFY2(!message.contains(machinePassword), qPrintable(message));
        QVERIFY2(!message.contains(machineUser), qPrintable(message));
    }
}

// The environment's bases count by scheme, host and port; the local site is
// plain http by design and only its own port counts.
void TestNetworkHelper::credentialAddresses_data()
{
    QTest::addColumn<QByteArray>("marker"); // the content of "Base.txt"; empty for none
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");

    // Stays empty, which credentialAddresses takes as the sign to write no marker file.
    const QByteArray live;
    const QByteArray local = DevLocalFixture::kMarker;
    QTest::newRow("live base") << live << "https://live.velmorworks.com/ui/index.html" << true;
    // Port 443 is the default for https, so naming it must give the same result as leaving it out.
    // The upper-case host shows that letter case does not count either.
    QTest::newRow("live base, default port named") << live << "https://LIVE.velmorworks.com:443/x" << true;
    QTest::newRow("live host over plain http") << live << "http://live.velmorworks.com/ui/" << false;
    QTest::newRow("live host on another port") << live << "https://live.velmorworks.com:8443/ui/" << false;
    QTest::newRow("live host over ftp") << live << "ftp://live.velmorworks.com/ui/" << false;
    QTest::newRow("local base") << local << "http://127.0.0.1/vlx-config/gamelist.json" << true;
    QTest::newRow("local base, default port named") << local << "http://127.0.0.1:80/ui/" << true;
    QTest::newRow("local host on another port") << local << "http://127.0.0.1:8080/ui/" << false;
    QTest::newRow("local host over https") << local << "https://127.0.0.1/ui/" << false;
    // The marker replaces the live base and does not add a second one.
    QTest::newRow("live base under the local site") << local << "https://live.velmorworks.com/ui/" << false;
}

void TestNetworkHelper::credentialAddresses()
{
    QFETCH(QByteArray, marker);
    QFETCH(QString, address);
    QFETCH(bool, allowed);
    const QString markerPath = QDir::current().filePath(QStringLiteral("Base.txt"));
    // The guard runs even when a QVERIFY leaves the function early. A marker left behind would
    // move the following rows, and repeatedInitAnswersOnce after them, to the local site.
    const auto removeMarker = qScopeGuard([&markerPath] { QFile::remove(markerPath); });
    if (!marker.isEmpty()) {
        // The inner block closes the file, and so flushes it, before isAllowed is asked.
        QFile file(markerPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(marker), qint64(marker.size()));
    }
    QCOMPARE(HttpAuthHosts::instance().isAllowed(QUrl(address)), allowed);
}

// Calling init() three times must not leave three handlers on the authentication signal. If each
// call added one, the single challenge would be logged three times. The null credentials make the
// fetcher use the machine's pair, which the server demands.
void TestNetworkHelper::repeatedInitAnswersOnce()
{
    // The front-end base itself: only its scheme, host and port get the credentials.
    const QString address = QUrl(Settings::instance()->getUiBaseUrl()).resolved(QUrl("/secret")).toString();
    NamedServer named;
    QVERIFY(named.start(m_identities.value("challenged")));
    named.server.route(QStringLiteral("/secret"),
                       HttpFixtureResponse::ok("inside").requireBasicAuth(machineUser.toUtf8(),
                                                                          machinePassword.toUtf8()));
    ApplicationProxy proxy(named.relay->proxy());

    LogCapture log;
    FileFetcherHttp fetcher;
    // Created before fetch(), so that the signal is counted whenever it arrives; a failed transfer
    // ends in a timeout here.
    QSignalSpy done(&fetcher, &FileFetcherHttp::done);
    for (int i = 0; i < 3; ++i)
        fetcher.init(address, QString(), QString());
    fetcher.fetch();
    QVERIFY(done.wait(15000));
    // count() compares whole messages, so other lines that merely contain these words are not
    // counted.
    QCOMPARE(log.messages().count(QStringLiteral("Authentication required")), 1);
}

// Supplies main() and the application object whose event loop the waits above need. The moc output
// is included after it because the Q_OBJECT class is declared in a source file and not in a
// header.
QTEST_MAIN(TestNetworkHelper)
#include "tst_networkhelper.moc"
