#include "platform/ProcessTable.h"
#include "platform/ProgramNames.h"
#include "support/registry/ClientRegistry.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PrivateNetwork.h"
#include "support/processes/ProcessFixtures.h"
#include "support/http/TestCertificates.h"

#include <QJsonArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

using namespace ProcessFixtures;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::PrivateNetwork;

namespace {

const QString kMarkerPath = QStringLiteral("/vlx/rollback.txt");
const QByteArray kRollbackMarker = "Velmorine Live rollback\n";
const QString kDownloadHost = QStringLiteral("download.velmorworks.com");
// The marker's deadline for this test, through the fixture program's seam.
constexpr int kShortDeadlineMs = 5000;

} // namespace

// The launcher's last steps run as a program of their own (a rollback ends
// it), beside a client stand-in and without a recorded installation folder.
// The download server's fixed name resolves to this test's servers: on port
// 443 with a certificate of a test authority that only this test's mount
// namespace trusts, and a stand-in on port 80 that offers the marker in the
// clear. The clients to end are this test's alone: the test runs in network,
// mount and process namespaces of its own.
class RollbackCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            QSKIP("private network, mount and process namespaces need root");
        QVERIFY(m_namespaceFiles.isValid());
        QVERIFY(PrivateNetwork::mapToLoopback({kDownloadHost}, m_namespaceFiles.path()));
        QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorText()));
        QVERIFY(m_certificates.issue(QStringLiteral("download"), QStringLiteral("/CN=") + kDownloadHost,
                                     QStringLiteral("DNS:") + kDownloadHost, false, &m_identity));
        QVERIFY(PrivateNetwork::trustOnlyAuthority(m_certificates.ca().certificateFile, m_namespaceFiles.path()));
        QVERIFY(m_programs.isValid());
        m_launcher = m_programs.copy(QStringLiteral("launcher_start"), QStringLiteral("launcher_start"));
        // Warnings and worse reach standard error.
        QFile logSettings(QFileInfo(m_launcher).absolutePath() + QStringLiteral("/log.conf"));
        QVERIFY(logSettings.open(QIODevice::WriteOnly));
        logSettings.write("threshold = warn\n");
        logSettings.close();
        m_client = m_programs.copy(QStringLiteral("fake_game"), Platform::ProgramNames::client());
        m_installer = m_programs.copy(QStringLiteral("fake_installer"), QStringLiteral("rollback installer"));
    }
    void init() { ClientRegistry::clear(); }

    void rollback_data()
    {
        QTest::addColumn<QByteArray>("marker"); // null: no server on port 443
        QTest::addColumn<QString>("server");    // "trusted", "head trickled" (a byte every 2 s),
                                                // "body trickled" (a byte every 5 s), "self-signed",
                                                // "silent" (TLS accepted, never answered)
        QTest::addColumn<bool>("withCommand");
        QTest::addColumn<int>("markerRequests");
        QTest::addColumn<bool>("rolledBack");
        QTest::addColumn<QString>("warning"); // the one line the check writes; empty: none
        QTest::newRow("match") << kRollbackMarker << "trusted" << true << 1 << true << "";
        QTest::newRow("mismatch") << QByteArray("Velmorine Live rollback") << "trusted" << true << 1 << false << "";
        QTest::newRow("only the plain stand-in") << QByteArray() << "trusted" << true << 0 << false << "";
        QTest::newRow("empty argument") << kRollbackMarker << "trusted" << false << 0 << false << "";
        QTest::newRow("match, head trickled past the deadline") << kRollbackMarker << "head trickled" << true << 1
                                                                << false << "";
        QTest::newRow("match, body trickled past the deadline") << kRollbackMarker << "body trickled" << true << 1
                                                                << false << "";
        QTest::newRow("TLS accepted, no handshake") << kRollbackMarker << "silent" << true << 0 << false << "";
        QTest::newRow("certificate refused") << kRollbackMarker << "self-signed" << true << 0 << false
                                             << "Rollback marker not fetched: certificate refused: ";
    }
    void rollback()
    {
        QFETCH(QByteArray, marker);
        QFETCH(QString, server);
        QFETCH(bool, withCommand);
        QFETCH(int, markerRequests);
        QFETCH(bool, rolledBack);
        QFETCH(QString, warning);
        const bool trickled = server.endsWith(QLatin1String("trickled")) || server == QLatin1String("silent");
        // Whatever the secure server says, the marker in the clear changes nothing.
        HttpFixtureServer standIn;
        standIn.route(kMarkerPath, HttpFixtureResponse::ok(kRollbackMarker));
        QVERIFY(standIn.listen(HttpFixtureServer::Thread::Own, 80));
        HttpFixtureServer secure;
        QTcpServer silentTls;
        if (server == QLatin1String("silent")) {
            QVERIFY(silentTls.listen(QHostAddress::Any, 443));
        } else if (!marker.isNull()) {
            secure.setTlsIdentity(server == QLatin1String("self-signed") ? m_certificates.selfSigned() : m_identity);
            HttpFixtureResponse answer = HttpFixtureResponse::ok(marker);
            if (server == QLatin1String("head trickled"))
                answer.paceHead(1, 2000);
            else if (server == QLatin1String("body trickled"))
                answer.pace(1, 5000);
            secure.route(kMarkerPath, answer);
            QVERIFY(secure.listen(HttpFixtureServer::Thread::Own, 443));
        }

        // Running clients: this user's, another user's and one named in other letter case.
        SharedProgramFolder running;
        QVERIFY(running.isValid());
        const QString clientName = Platform::ProgramNames::client();
        const QString client = running.copy(QStringLiteral("victim"), clientName);
        const QString otherCase = running.copy(QStringLiteral("victim"), clientName.toUpper());
        ProcessGuard guard;
        const qint64 own = guard.start(client);
        const qint64 foreign = guard.start(client, {}, kOtherUid);
        const qint64 upper = guard.start(otherCase);
        QVERIFY(waitForName(own, clientName));
        QVERIFY(waitForName(foreign, clientName));
        QVERIFY(waitForName(upper, clientName.toUpper()));

        QTemporaryDir records;
        QVERIFY(records.isValid());
        const QString installerRecord = records.filePath(QStringLiteral("installer.json"));
        const QString clientRecord = records.filePath(QStringLiteral("client.json"));
        // A command line: quoted words stay whole, and nothing reaches a shell.
        const QString command = withCommand
            ? QStringLiteral("\"%1\" --record \"%2\" \"a b\" ;x").arg(m_installer, installerRecord)
            : QString();
        QProcess launcher;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VLX_GAME_RECORD"), clientRecord);
        environment.insert(QStringLiteral("VLX_MARKER_DEADLINE_MS"), QString::number(kShortDeadlineMs));
        launcher.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        launcher.start(m_launcher, {command, QStringLiteral("-second"), QStringLiteral("third one")});
        QVERIFY(launcher.waitForFinished(120000));
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(standIn.requests().size(), 0);
        QCOMPARE(secure.requests(kMarkerPath).size(), markerRequests);
        if (markerRequests > 0) {
            QVERIFY(secure.requests(kMarkerPath).first().secure);
            QCOMPARE(secure.requests(kMarkerPath).first().header("Host"), kDownloadHost.toUtf8());
        }
        // The head would take minutes: the fetch ends at its deadline, well
        // before the product's own 30 s.
        if (trickled)
            QVERIFY2(elapsed >= kShortDeadlineMs && elapsed < 25000, qPrintable(QString::number(elapsed)));
        // The check says nothing but why a server's certificate was refused.
        const QStringList written = QString::fromUtf8(launcher.readAllStandardError()).split(QLatin1Char('\n'),
                                                                                           Qt::SkipEmptyParts);
        if (warning.isEmpty()) {
            QVERIFY2(written.isEmpty(), qPrintable(written.join(QLatin1Char('\n'))));
        } else {
            QCOMPARE(written.size(), 1);
            QVERIFY2(written.first().contains(QStringLiteral(" WARN ")) && written.first().contains(warning),
                     qPrintable(written.first()));
        }

        if (rolledBack) {
            QVERIFY(launcher.readAllStandardOutput().isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(installerRecord), 15000);
            QCOMPARE(readRecord(installerRecord).value(QStringLiteral("arguments")).toArray(),
                     QJsonArray({"--record", installerRecord, "a b", ";x"}));
            QVERIFY(waitUntilEnded(own));
            QVERIFY(!QFile::exists(clientRecord));
        } else {
            QCOMPARE(launcher.readAllStandardOutput(), QByteArray("went on\n"));
            // Without "InstallDir" the client beside the launcher starts.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(clientRecord), 15000);
            const QJsonObject started = readRecord(clientRecord);
            QCOMPARE(started.value(QStringLiteral("program")).toString(), m_client);
            QCOMPARE(started.value(QStringLiteral("arguments")).toArray(),
                     QJsonArray({"/noautopatch", "-second", "third one"}));
            QVERIFY(Platform::ProcessTable::isAlive(quint32(own)));
            QVERIFY(!QFile::exists(installerRecord));
        }
        QVERIFY(Platform::ProcessTable::isAlive(quint32(foreign)));
        QVERIFY(Platform::ProcessTable::isAlive(quint32(upper)));
    }

private:
    QTemporaryDir m_namespaceFiles;
    TestSupport::TestCertificates m_certificates;
    TestSupport::TlsIdentity m_identity;
    SharedProgramFolder m_programs;
    QString m_launcher;
    QString m_client;
    QString m_installer;
};

VLX_PRIVATE_SCOPE_TEST_MAIN(RollbackCheckTest, TestSupport::PrivateNetwork::Scope::NetworkMountsAndProcesses)
#include "tst_rollbackcheck.moc"
