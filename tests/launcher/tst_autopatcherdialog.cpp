#include "AutoPatcherDialog.h"
#include "platform/ProgramNames.h"
#include "platform/RegistryStore.h"
#include "support/registry/ClientRegistry.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/locale/MapTranslator.h"
#include "support/http/PrivateNetwork.h"
#include "support/http/TestCertificates.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

using TestSupport::HttpFixtureRequest;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::PrivateNetwork;

namespace {

// A digest that no download matches.
const QByteArray kHashLine = "hash: " + QByteArray(64, '0') + "\n";
const QByteArray kNewerScript = "url: https://live.velmorworks.com/UpdateSetup\nversion: 2.0.6\n" + kHashLine;

} // namespace

// The update dialog offscreen, in this process. Without a marker file the
// self-update asks the live update server, whose name this test's own mount
// namespace maps to its server on port 443 of a private network, with a
// certificate of a test authority that only this process trusts.
class AutoPatcherDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            return;
        QVERIFY(PrivateNetwork::mapToLoopback({QStringLiteral("live.velmorworks.com")}, m_hostsFolder.path()));
        QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorText()));
        // Also for installer addresses that name the machine by its number.
        QVERIFY(m_certificates.issue(QStringLiteral("live"), QStringLiteral("/CN=live.velmorworks.com"),
                                     QStringLiteral("DNS:live.velmorworks.com,IP:127.0.0.1"), false, &m_liveIdentity));
        m_certificates.trustCaByDefault();
    }
    void init()
    {
        ClientRegistry::clear();
        QVERIFY(m_installFolder.isValid());
        ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), m_installFolder.path());
        ClientRegistry::machineStore().setValue(QStringLiteral("AppVersion"), QStringLiteral("2.0.5"));
        ClientRegistry::machineStore().sync();
        QFile::remove(m_installFolder.filePath(Platform::ProgramNames::updateSetup()));
    }
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void form()
    {
        AutoPatcherDialog dialog(nullptr, Qt::FramelessWindowHint);
        QCOMPARE(dialog.objectName(), QStringLiteral("AutoPatcherDialog"));
        QCOMPARE(dialog.size(), QSize(290, 74));
        QVERIFY(dialog.findChild<QFrame *>(QStringLiteral("centralWidget")));
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("Logo")));
        QCOMPARE(QPixmap(QStringLiteral(":/VelmorineLive/logo")).size(), QSize(51, 52));
    }

    // The dialog follows the application's direction, which a right-to-left
    // locale sets.
    void mirrored()
    {
        QApplication::setLayoutDirection(Qt::RightToLeft);
        AutoPatcherDialog dialog(nullptr, Qt::FramelessWindowHint);
        const Qt::LayoutDirection direction =
            dialog.findChild<QFrame *>(QStringLiteral("centralWidget"))->layoutDirection();
        QApplication::setLayoutDirection(Qt::LeftToRight);
        QCOMPARE(direction, Qt::RightToLeft);
    }

    // The first text is the checking key, translated and upper-cased by the
    // default locale's rules, over a busy bar.
    void firstText_data()
    {
        QTest::addColumn<QString>("translation"); // null: none installed
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("shown");
        QTest::newRow("untranslated") << QString() << QLocale::c() << "STATE_CHECKINGFORPATCH_UC";
        QTest::newRow("translated") << "checking for update" << QLocale::c() << "CHECKING FOR UPDATE";
        QTest::newRow("Turkish rules") << QString::fromUtf8("güncelleme kontrol ediliyor")
                                       << QLocale(QLocale::Turkish, QLocale::Turkey)
                                       << QString::fromUtf8("GÜNCELLEME KONTROL EDİLİYOR");
    }
    void firstText()
    {
        QFETCH(QString, translation);
        QFETCH(QLocale, locale);
        QFETCH(QString, shown);
        MapTranslator translator;
        if (!translation.isNull()) {
            translator.add(QString(), QStringLiteral("state_checkingforpatch_uc"), translation);
            QVERIFY(QCoreApplication::installTranslator(&translator));
        }
        QLocale::setDefault(locale);
        AutoPatcherDialog dialog(nullptr, Qt::FramelessWindowHint);
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(label(dialog)->text(), shown);
        QCOMPARE(bar(dialog)->maximum(), 0);
        QCOMPARE(bar(dialog)->value(), -1);
    }

    void progress_data()
    {
        QTest::addColumn<float>("fraction");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("value");
        QTest::newRow("0.555") << 0.555f << 100 << 55;
        QTest::newRow("0.999") << 0.999f << 100 << 99;
        QTest::newRow("1") << 1.0f << 100 << 100;
        QTest::newRow("0") << 0.0f << 100 << 0;
        QTest::newRow("-0.01") << -0.01f << 0 << -1;
        QTest::newRow("-1") << -1.0f << 0 << -1;
    }
    void progress()
    {
        QFETCH(float, fraction);
        QFETCH(int, maximum);
        QFETCH(int, value);
        AutoPatcherDialog dialog(nullptr, Qt::FramelessWindowHint);
        dialog.progress(QStringLiteral("state_downloading_uc"), 0.5f);
        dialog.progress(QStringLiteral("state_downloading_uc"), fraction);
        QCOMPARE(label(dialog)->text(), QStringLiteral("STATE_DOWNLOADING_UC"));
        QCOMPARE(bar(dialog)->maximum(), maximum);
        QCOMPARE(bar(dialog)->value(), value);
    }

    // No update due: the dialog decides on a later tick than the one that
    // sent the request, and closes once.
    void closesWhenDone()
    {
        if (!PrivateNetwork::inside())
            QSKIP("private network and mount namespaces need root");
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok("url: http://live.velmorworks.com/x\nversion: 2.0.5\n"));
        QVERIFY(listenLive(server));
        LogCapture log;
        AutoPatcherDialog dialog(nullptr, Qt::FramelessWindowHint);
        QCOMPARE(dialog.exec(), 0);
        QCOMPARE(log.leveledMessages(QStringLiteral("AutoPatcherDialog"))
                     .filter(QStringLiteral("Patcher complete. Closing dialog.")),
                 QStringList{QStringLiteral("INFO Patcher complete. Closing dialog.")});
        QVERIFY(log.leveledMessages(QStringLiteral("AutoPatcherDialog"))
                    .filter(QStringLiteral("TRACE AutoPatcherDialog::iterate()"))
                    .size()
                >= 2);
        QCOMPARE(label(dialog)->text(), QStringLiteral("STATE_STARTING_UC"));
        QCOMPARE(bar(dialog)->value(), 100);
        QVERIFY(!dialog.autoPatch().patchingStarted());
        QCOMPARE(server.requests().size(), 1);
    }

    // Escape while the installer downloads ends the dialog; nothing starts.
    void escapeDuringDownload()
    {
        if (!PrivateNetwork::inside())
            QSKIP("private network and mount namespaces need root");
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(kNewerScript));
        server.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::pattern(64 << 20).pace(16 << 10, 50));
        QVERIFY(listenLive(server));
        auto *dialog = new AutoPatcherDialog(nullptr, Qt::FramelessWindowHint);
        bool downloading = false;
        connect(&dialog->autoPatch(), &AutoPatch::progress, dialog, [&](const QString &state) {
            if (state != QLatin1String("state_downloading_uc") || downloading)
                return;
            downloading = true;
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        QCOMPARE(dialog->exec(), int(QDialog::Rejected));
        QVERIFY(downloading);
        QVERIFY(!dialog->autoPatch().patchingStarted());
        delete dialog;
        QVERIFY(!QFileInfo(m_installFolder.filePath(Platform::ProgramNames::updateSetup())).isExecutable());
    }

    // An owner may delete the self-update from inside its report.
    void ownerDeletesOnReport_data()
    {
        QTest::addColumn<QByteArray>("script"); // empty: the script is refused
        QTest::addColumn<QString>("deleteAt");
        QTest::newRow("script failed") << QByteArray() << "state_downloadfailed_uc";
        QTest::newRow("no update") << QByteArray("url: http://live.velmorworks.com/x\nversion: 1\n")
                                   << "state_starting_uc";
        QTest::newRow("downloading") << kNewerScript << "state_downloading_uc";
        QTest::newRow("download failed")
            << QByteArray("url: https://live.velmorworks.com/gone\nversion: 3.0.0\n" + kHashLine) << "state_patchfailed_uc";
    }
    void ownerDeletesOnReport()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, deleteAt);
        if (!PrivateNetwork::inside())
            QSKIP("private network and mount namespaces need root");
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, script.isEmpty() ? HttpFixtureResponse::status(500)
                                                   : HttpFixtureResponse::ok(script));
        server.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::pattern(4 << 20));
        QVERIFY(listenLive(server));
        QPointer<AutoPatch> autoPatch = new AutoPatch;
        QStringList states;
        connect(autoPatch, &AutoPatch::progress, autoPatch, [&](const QString &state) {
            states.append(state);
            if (state == deleteAt)
                delete autoPatch;
        });
        QElapsedTimer clock;
        clock.start();
        while (autoPatch && !autoPatch->iterate() && clock.elapsed() < 60000) {
        }
        QVERIFY(!autoPatch);
        QCOMPARE(states.last(), deleteAt);
    }

    // The dialog's owner may delete it from a report of its self-update.
    void ownerDeletesDialogOnReport()
    {
        if (!PrivateNetwork::inside())
            QSKIP("private network and mount namespaces need root");
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::status(500));
        QVERIFY(listenLive(server));
        LogCapture log;
        QPointer<AutoPatcherDialog> dialog = new AutoPatcherDialog(nullptr, Qt::FramelessWindowHint);
        connect(&dialog->autoPatch(), &AutoPatch::progress, [&dialog] { delete dialog; });
        QCOMPARE(dialog->exec(), int(QDialog::Rejected));
        QVERIFY(!dialog);
        QVERIFY(!log.contains(QStringLiteral("Patcher complete. Closing dialog.")));
    }

    // An https installer address is fetched over TLS on port 443, whatever
    // port it names, and its bytes are checked like any download.
    void httpsInstaller()
    {
        if (!PrivateNetwork::inside())
            QSKIP("private network and mount namespaces need root");
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath,
                     HttpFixtureResponse::ok("url: https://127.0.0.1:8443/UpdateSetup?a=b\nversion: 2.0.6\n" + kHashLine));
        server.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::pattern(100000));
        QVERIFY(listenLive(server));

        LogCapture log;
        AutoPatch autoPatch;
        QStringList states;
        connect(&autoPatch, &AutoPatch::progress, [&states](const QString &state) { states.append(state); });
        QVERIFY(QTest::qWaitFor([&autoPatch] { return autoPatch.iterate(); }, 60000));
        const QList<HttpFixtureRequest> requests = server.requests(DevLocalFixture::kInstallerPath);
        QCOMPARE(requests.size(), 1);
        QVERIFY(requests.first().secure);
        QCOMPARE(requests.first().target, DevLocalFixture::kInstallerPath.toUtf8());
        QCOMPARE(server.requests().size(), 2);
        // Pattern bytes do not give the script's digest: removed, not run.
        QVERIFY(log.contains(QStringLiteral("Update refused: the update installer's digest does not match the script's \"hash\"")));
        QVERIFY(!QFile::exists(m_installFolder.filePath(Platform::ProgramNames::updateSetup())));
        QCOMPARE(states.last(), QStringLiteral("state_patchfailed_uc"));
        QVERIFY(!autoPatch.patchingStarted());
    }

    // Each failure of the update logs its reason once; the hostile script
    // servers end at the script's one deadline (shortened here to 2 s, the
    // body's window to 3 s), and the launcher goes on to the client.
    void failureReasons_data()
    {
        QTest::addColumn<QString>("server"); // "trusted", "self-signed" or "silent" (TLS never answered)
        QTest::addColumn<HttpFixtureResponse>("script");
        QTest::addColumn<HttpFixtureResponse>("installer");
        QTest::addColumn<bool>("othersMayWrite"); // the installation folder is writable by others
        QTest::addColumn<QString>("line");        // level and the message's start; @FOLDER@ the folder
        QTest::addColumn<QString>("lastState");
        // Only the rows about lateness shorten the limits; the others must
        // end for their own reason however slow the machine.
        QTest::addColumn<bool>("timeLimited");
        const auto newer = HttpFixtureResponse::ok(kNewerScript);
        const auto installer = HttpFixtureResponse::pattern(1000);
        const QString checkFailed = QStringLiteral("state_downloadfailed_uc");
        const QString patchFailed = QStringLiteral("state_patchfailed_uc");
        // The head limit and the script's deadline fall together: either names the reason.
        const QString late = QStringLiteral("WARN Update check failed: ");
        QTest::newRow("script: certificate refused")
            << "self-signed" << newer << installer << false << "WARN Update check failed: certificate refused: "
            << checkFailed << false;
        QTest::newRow("script: redirect from https to http")
            << "trusted" << HttpFixtureResponse::redirect("http://live.velmorworks.com/x") << installer << false
            << "WARN Update check failed: refused redirect from https to http" << checkFailed << false;
        QTest::newRow("installer: redirect from https to http")
            << "trusted" << newer << HttpFixtureResponse::redirect("http://live.velmorworks.com/UpdateSetup") << false
            << "WARN Update download failed: refused redirect from https to http" << patchFailed << false;
        QTest::newRow("installer: file address")
            << "trusted" << HttpFixtureResponse::ok("url: file:///bin/sh\nversion: 2.0.6\n" + kHashLine) << installer
            << false << "WARN Update refused: the installer address's scheme \"file\" is neither http nor https"
            << patchFailed << false;
        // Nothing is fetched or started from such a folder, the client neither.
        QTest::newRow("installation folder others may write")
            << "trusted" << newer << installer << true
            << "ERROR Nothing started: the installation folder @FOLDER@ is no folder or other users may write in it"
            << "state_startrefused_uc" << false;
        QTest::newRow("script: head one byte a second")
            << "trusted" << HttpFixtureResponse::ok(kNewerScript).paceHead(1, 1000) << installer << false << late
            << checkFailed << true;
        QTest::newRow("script: body one byte per 5 s")
            << "trusted" << HttpFixtureResponse::ok(kNewerScript).pace(1, 5000) << installer << false << late
            << checkFailed << true;
        QTest::newRow("script: TLS accepted, no handshake")
            << "silent" << newer << installer << false << late << checkFailed << true;
    }
    void failureReasons()
    {
        QFETCH(QString, server);
        QFETCH(HttpFixtureResponse, script);
        QFETCH(HttpFixtureResponse, installer);
        QFETCH(bool, othersMayWrite);
        QFETCH(QString, line);
        QFETCH(QString, lastState);
        QFETCH(bool, timeLimited);
        if (!PrivateNetwork::inside())
            QSKIP("private network and mount namespaces need root");
        HttpFixtureServer fixture;
        QTcpServer silentTls;
        fixture.route(DevLocalFixture::kScriptPath, script);
        fixture.route(DevLocalFixture::kInstallerPath, installer);
        if (server == QLatin1String("silent")) {
            QVERIFY(silentTls.listen(QHostAddress::LocalHost, 443));
        } else {
            fixture.setTlsIdentity(server == QLatin1String("trusted") ? m_liveIdentity : m_certificates.selfSigned());
            QVERIFY(fixture.listen(HttpFixtureServer::Thread::Own, 443));
        }
        const QFileDevice::Permissions permissions = QFile::permissions(m_installFolder.path());
        if (othersMayWrite)
            QVERIFY(QFile::setPermissions(m_installFolder.path(), permissions | QFileDevice::WriteOther));
        const auto restore = qScopeGuard([&] { QFile::setPermissions(m_installFolder.path(), permissions); });

        LogCapture log;
        qputenv("VLX_TEST_FETCH_LIMITS_MS", timeLimited ? "2000,3000" : "60000,60000");
        AutoPatch autoPatch;
        qunsetenv("VLX_TEST_FETCH_LIMITS_MS");
        QStringList states;
        connect(&autoPatch, &AutoPatch::progress, [&states](const QString &state) { states.append(state); });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(QTest::qWaitFor([&autoPatch] { return autoPatch.iterate(); }, 60000));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(states.last(), lastState);
        QVERIFY(!autoPatch.patchingStarted());
        const QString expected = QString(line).replace(QStringLiteral("@FOLDER@"), m_installFolder.path());
        QStringList found;
        for (const LogCapture::Line &written : log.lines()) {
            const QString leveled = written.level + QLatin1Char(' ') + written.message;
            if (leveled.startsWith(expected))
                found.append(leveled);
        }
        QVERIFY2(found.size() == 1, qPrintable(log.messages().join(QLatin1Char('\n'))));
    }

private:
    static QLabel *label(const AutoPatcherDialog &dialog)
    {
        return dialog.findChild<QLabel *>(QStringLiteral("StateLabel"));
    }
    static QProgressBar *bar(const AutoPatcherDialog &dialog)
    {
        return dialog.findChild<QProgressBar *>(QStringLiteral("ProgressBar"));
    }

    bool listenLive(HttpFixtureServer &server)
    {
        server.setTlsIdentity(m_liveIdentity);
        return server.listen(HttpFixtureServer::Thread::Own, 443);
    }

    QTemporaryDir m_hostsFolder;
    QTemporaryDir m_installFolder;
    TestSupport::TestCertificates m_certificates;
    TestSupport::TlsIdentity m_liveIdentity;
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (!PrivateNetwork::inside() && PrivateNetwork::available())
        return PrivateNetwork::rerunInside(app, PrivateNetwork::Scope::NetworkMountsAndProcesses);
    Q_INIT_RESOURCE(launcher);
    AutoPatcherDialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_autopatcherdialog.moc"
