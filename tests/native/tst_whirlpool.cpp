/*
 * Checks the digests of WhirlpoolHasher against published values, against Hasher on the same bytes
 * and, for files, against the same bytes in memory. It then checks that a native probe program and
 * the client's BaseMarker read the same environment from one marker file. initTestCase() has to
 * set up the crypto library before the rows that go through Hasher. digestOf() serves as the
 * reference wherever a hasher is reused, fed from a file or made to fail.
 */
#include "DeveloperSwitch.h"
#include "HexText.h"
#include "MyException.h"
#include "WhirlpoolHasher.h"
#include "core/Hasher.h"
#include "settings/BaseMarker.h"
#include "settings/ClientStartup.h"
#include "support/processes/ProcessFixtures.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <gcrypt.h>

#include <string>

// Qt Test keeps row values as QVariant, so std::string has to be a known metatype before it can be
// a column. The macro must stand outside any namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

std::string digestOf(const std::string &bytes)
{
    WhirlpoolHasher hasher(0);
    hasher.update(bytes);
    return hexText(hasher.digest());
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

class WhirlpoolTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(ClientStartup::initCrypto()); }

    // The published digests, and libgcrypt's on the same bytes.
    void publishedDigests_data()
    {
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<std::string>("expected");
        QTest::newRow("empty") << std::string()
                               << std::string("19FA61D75522A4669B44E39C1D2E1726C530232130D407F89AFEE0964997F7A7"
                                              "3E83BE698B288FEBCF88E3E03C4F0757EA8964E59B63D93708B138CC42A66EB3");
        QTest::newRow("abc") << std::string("abc")
                             << std::string("4E2448A4C6F486BB16B6562C73B4020BF3043E3A731BCE721AE1B303D97E6D4C"
                                            "7181EEBDB6C57E277D0E34957114CBD6C797FC9D95D8B582D225292076D4EEF5");
        // 43 bytes plus one padding byte and the 32-byte length field make 76, more than one
        // 64-byte block, so here the padding runs over into a second block. The 3 bytes of abc
        // need 36 and fit in one.
        QTest::newRow("fox") << std::string("The quick brown fox jumps over the lazy dog")
                             << std::string("B97DE512E91E3828B40D2B0FDCE9CEB3C4A71F9BEA8D88E75C4FA854DF36725F"
                                            "D2B52EB6544EDCACD6F8BEDDFEA403CB55AE31F03AD62A5EF54E42EE82C3FB35");
        QTest::newRow("a million a") << std::string(1000000, 'a')
                                     << std::string("0C99005BEB57EFF50A7CF005560DDF5D29057FD86B20BFD62DECA0F1CCEA4AF5"
                                                    "1FC15490EDDC47AF32BB2B66C34FF9AD8C6008AD677F77126953B226E4ED8B01");
    }
    void publishedDigests()
    {
        QFETCH(std::string, bytes);
        QFETCH(std::string, expected);
        QCOMPARE(digestOf(bytes), expected);
        QCOMPARE(Hasher::toHex(Hasher::hashString(bytes, GCRY_MD_WHIRLPOOL)), expected);
    }

    // digest() also ends the message: the second call returns the digest of no bytes, not that of
    // abc again. fileDigests() relies on this when it hashes twice with one hasher.
    void digestStartsAfresh()
    {
        WhirlpoolHasher hasher(0);
        hasher.update("abc", 3);
        QCOMPARE(hexText(hasher.digest()), digestOf("abc"));
        QCOMPARE(hexText(hasher.digest()), digestOf(""));
    }

    // Whole and partial blocks of the file reader digest as the bytes do.
    void fileDigests_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one block") << 1024;
        QTest::newRow("three blocks") << 3072;
        // 5000 is four blocks of 1024 and a rest of 904 bytes, so the last block is a partial one.
        QTest::newRow("blocks and a part") << 5000;
    }
    void fileDigests()
    {
        QFETCH(int, size);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        std::string bytes;
        // The i / 251 term keeps the 1024-byte blocks apart. Byte 0 is 0, while byte 1024 is 7168
        // + 4, which is 4 as a char. With i * 7 alone the blocks would be equal, and a repeated or
        // swapped one would go unseen.
        for (int i = 0; i < size; ++i)
            bytes += char(i * 7 + i / 251);
        // The name is not pure ASCII, so both the wide and the narrow hashFile() have to carry it
        // through correctly.
        const QString path = folder.filePath(QStringLiteral("dätei.bin"));
        QVERIFY(writeFile(path, QByteArray::fromStdString(bytes)));
        WhirlpoolHasher hasher(0);
        hasher.hashFile(path.toStdWString());
        QCOMPARE(hexText(hasher.digest()), digestOf(bytes));
        hasher.hashFile(path.toStdString());
        QCOMPARE(hexText(hasher.digest()), digestOf(bytes));
    }

    void failuresThrow()
    {
        try {
            WhirlpoolHasher hasher(1);
            QFAIL("no exception");
        } catch (const MyException &exception) {
            QCOMPARE(exception.code, NotImplemented.code);
            QVERIFY(exception.describe().rfind("Exception ffff0001 at line ", 0) == 0);
            QVERIFY(QByteArray::fromStdString(exception.describe())
                        .endsWith("Not implemented yet(Hashing algorithm 1)"));
        }
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        WhirlpoolHasher hasher(0);
        // These bytes go in before both failing calls, and the last comparison shows that neither
        // the failed open nor the failed read changed or dropped them.
        hasher.update(std::string("abc"));
        const std::string missing = folder.filePath(QStringLiteral("missing")).toStdString();
        try {
            hasher.hashFile(missing);
            QFAIL("no exception");
        } catch (const MyException &exception) {
            QCOMPARE(exception.code, SeriousError.code);
            QCOMPARE(exception.message, "Failed to open file '" + missing + "' for hashing");
        }
        // A folder opens but cannot be read: the bytes fed before stay.
        QVERIFY_EXCEPTION_THROWN(hasher.hashFile(folder.path().toStdString()), MyException);
        QCOMPARE(hexText(hasher.digest()), digestOf("abc"));
    }

    // One marker file selects the same environment in the client and here.
    void developerSwitchAgreesWithTheClient_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("environment");
        const char *names[] = {"DEVJA", "DEV", "DEV2", "QA", "QA2", "DEVLOCAL"};
        // Numbers run from 1 for DEVJA to 6 for DEVLOCAL; 0 stands for no match, which the client
        // shows as LIVE.
        for (int i = 0; i < 6; ++i) {
            QTest::newRow(names[i]) << QByteArray("Velmorine Live environment ") + names[i] + '\n' << i + 1
                                    << QString::fromLatin1(names[i]);
        }
        // The text of the QA row without its newline no longer matches, because the line end is
        // part of the hashed content.
        QTest::newRow("without line end") << QByteArray("Velmorine Live environment QA") << 0
                                          << QStringLiteral("LIVE");
        QTest::newRow("other text") << QByteArray("anything\n") << 0 << QStringLiteral("LIVE");
        QTest::newRow("empty") << QByteArray() << 0 << QStringLiteral("LIVE");
    }
    void developerSwitchAgreesWithTheClient()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, number);
        QFETCH(QString, environment);
        ProcessFixtures::SharedProgramFolder folder;
        QVERIFY(folder.isValid());
        const QString program = folder.copy(QStringLiteral("native_probe"), QStringLiteral("probe"));
        const QString marker = QFileInfo(program).absolutePath() + QStringLiteral("/Base.txt");
        QVERIFY(writeFile(marker, content));
        QCOMPARE(probe(program).value(0), QString::number(number));

        const std::string clientText = BaseMarker::masked(
            Hasher::toHex(Hasher::hashFile(marker.toStdString(), GCRY_MD_WHIRLPOOL)));
        QCOMPARE(QString::fromLatin1(BaseMarker::label(BaseMarker::environmentOf(clientText))), environment);
    }

    void developerSwitchWithoutAMarkerFile()
    {
        ProcessFixtures::SharedProgramFolder folder;
        QVERIFY(folder.isValid());
        const QString program = folder.copy(QStringLiteral("native_probe"), QStringLiteral("probe"));
        const QFileInfo info(program);
        QCOMPARE(probe(program), (QStringList{QStringLiteral("0"), info.absolutePath(), QStringLiteral("probe")}));
        // A folder with the marker's name exists but cannot be read as a file, and must count as
        // no marker.
        QVERIFY(QDir(info.absolutePath()).mkdir(QStringLiteral("Base.txt")));
        QCOMPARE(probe(program).value(0), QStringLiteral("0"));
    }

private:
    // Runs the program and returns its output lines: the number, its folder and its name. When it
    // does not start, takes over 60 seconds or exits with an error, the single line returned
    // carries its error output, so the caller's comparison shows the cause.
    static QStringList probe(const QString &program)
    {
        QProcess process;
        process.start(program, QStringList());
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return {QStringLiteral("failed: ") + QString::fromLocal8Bit(process.readAllStandardError())};
        return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

QTEST_GUILESS_MAIN(WhirlpoolTest)
#include "tst_whirlpool.moc"
