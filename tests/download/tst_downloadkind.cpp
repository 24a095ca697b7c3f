#include "download/DownloadKind.h"
#include "download/DownloadRepository.h"
#include "settings/Settings.h"
#include "support/client/ClientSetUp.h"

#include <QTemporaryDir>
#include <QtTest>

// The table of download kinds: one row here for each kind.
class TestDownloadKind : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
    }

    // Each kind: the source number the catalogue knows it by (0 for the
    // client's own download, which no source names), the class it makes,
    // the downloader it names, the whole its progress is reported in, and
    // the setup file an address leaves in the download folder, and the
    // folder its downloads make for the game.
    void kinds_data()
    {
        QTest::addColumn<int>("catalogueType");
        QTest::addColumn<Download::Type>("type");
        QTest::addColumn<QString>("downloader");
        QTest::addColumn<qint64>("trackerScale");
        QTest::addColumn<bool>("leavesSetupFile");
        // Below the download folder; "" for none.
        QTest::addColumn<QString>("gameFolder");

        // Its file lies in the download folder itself, which is the user's.
        QTest::newRow("HTTP") << 0 << Download::HTTP << "" << qint64(0) << true << "";
        QTest::newRow("1: external over HTTP") << 1 << Download::EXTERNAL << "Hydrafetch" << qint64(10000) << false
                                               << "setup_src";
        QTest::newRow("2: torrent") << 2 << Download::TORRENT << "TorrentDownloader" << qint64(10000) << false
                                    << "kind2_GBR_eng";
        QTest::newRow("3: external") << 3 << Download::EXTERNAL << "Hydrafetch" << qint64(10000) << false
                                     << "setup_src";
    }
    void kinds()
    {
        QFETCH(int, catalogueType);
        QFETCH(Download::Type, type);
        QFETCH(QString, downloader);
        QFETCH(qint64, trackerScale);
        QFETCH(bool, leavesSetupFile);
        QFETCH(QString, gameFolder);

        const DownloadKind *kind = catalogueType == 0 ? &DownloadKind::of(Download::HTTP)
                                                      : DownloadKind::forCatalogueType(catalogueType);
        QVERIFY(kind);
        QCOMPARE(kind->type, type);
        QCOMPARE(kind->downloaderName, downloader);
        QCOMPARE(kind->torrent, type == Download::TORRENT);
        QCOMPARE(kind->trackerScale, trackerScale);
        // A kind of a library above the table has its functions provided.
        QCOMPARE(kind->readSource != nullptr, catalogueType != 0);
        QVERIFY(kind->create);
        // Only the kind that keeps its file in the download folder leaves one
        // there; a downloader's source name or a torrent reference names none.
        const QString address = type == Download::TORRENT ? QStringLiteral("game|0123|http://dl.example/g/setup.exe")
                                                          : QStringLiteral("http://dl.example/g/setup.exe");
        QCOMPARE(kind->leftOverSetupFile(address),
                 leavesSetupFile ? Settings::instance()->getDownloadDir() + QStringLiteral("/setup.exe.tmp") : QString());

        const QString identifier = QStringLiteral("kind%1").arg(catalogueType);
        const QString expectedFolder =
            gameFolder.isEmpty() ? QString() : Settings::instance()->getDownloadDir() + QLatin1Char('/') + gameFolder;
        QCOMPARE(kind->gameFolder(identifier, type == Download::TORRENT ? address : QStringLiteral("setup_src")),
                 expectedFolder);
        // A name that is no single folder names none.
        QCOMPARE(kind->gameFolder(QStringLiteral("../up"), QStringLiteral("../up")), QString());

        // A torrent download opens the session on its fixed ports.
        if (type == Download::TORRENT)
            return;
        Download *download = kind->create(QStringLiteral("setup_src"), identifier);
        QVERIFY(download);
        QCOMPARE(download->getDownloadType(), type);
        QCOMPARE(DownloadRepository::instance()->remove(identifier), download);
        delete download;
    }

    // Numbers no kind has, among them the 0 of the kind no source names.
    void unknownNumbers_data()
    {
        QTest::addColumn<qint64>("catalogueType");
        QTest::newRow("0") << qint64(0);
        QTest::newRow("4") << qint64(4);
        QTest::newRow("negative") << qint64(-1);
    }
    void unknownNumbers()
    {
        QFETCH(qint64, catalogueType);
        QCOMPARE(DownloadKind::forCatalogueType(catalogueType), nullptr);
    }

private:
    QTemporaryDir m_workDir;
};

QTEST_MAIN(TestDownloadKind)
#include "tst_downloadkind.moc"
