/*
 * Checks Hasher's Whirlpool digests against fixed values and against Crypto++ as a second
 * implementation. The same bytes go in as one string, as a series of writes or as a file, and each
 * way must give the same digest, compared as upper-case hex. initTestCase() sets up the crypto
 * library before any digest is taken. Paths that may fail to open or never end are hashed in a
 * child program through runProbe(), so that a process that ends or hangs is not the test itself.
 */
#include "core/Hasher.h"
#include "platform/ProgramIdentity.h"
#include "settings/ClientStartup.h"
#include "support/base/TestPrograms.h"
#include "support/http/PatternData.h"
#include "support/processes/ProcessFixtures.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cryptopp/whrlpool.h>
#include <gcrypt.h>

#include <fstream>

#include <sys/stat.h>

Q_DECLARE_METATYPE(std::string)

namespace {

// Returned as a QByteArray, which Qt Test can print when a comparison fails.
QByteArray hexOf(const std::string &digest)
{
    return QByteArray::fromStdString(Hasher::toHex(digest));
}

QByteArray whirlpoolHex(const std::string &data)
{
    return hexOf(Hasher::hashString(data, GCRY_MD_WHIRLPOOL));
}

// The same digest from an independent implementation.
QByteArray peerWhirlpoolHex(const std::string &data)
{
    CryptoPP::Whirlpool whirlpool;
    // The string is given its full size first, because CalculateDigest() writes DIGESTSIZE bytes
    // straight into its buffer.
    std::string digest(CryptoPP::Whirlpool::DIGESTSIZE, '\0');
    whirlpool.CalculateDigest(reinterpret_cast<CryptoPP::byte *>(&digest[0]),
                              reinterpret_cast<const CryptoPP::byte *>(data.data()), data.size());
    // Qt writes hex in lower case and Hasher::toHex() in upper case, so the text is raised before
    // the two are compared.
    return QByteArray::fromStdString(digest).toHex().toUpper();
}

// Writes the bytes under a UTF-8 name given as raw bytes, so that the file
// system sees exactly those bytes whatever the locale.
void writeRaw(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    QVERIFY(file.good());
}

// Runs the digest of a file in a child process, since a failed open ends
// the process that takes it.
ProcessFixtures::ProgramRun runProbe(const QString &path)
{
    ProcessFixtures::ProgramRun run =
        ProcessFixtures::runToEnd(TestSupport::TestPrograms::path(QStringLiteral("hasher_probe")), {path});
    // Without the surrounding white space the output can be compared directly with a hex digest,
    // or tested for being empty.
    run.output = run.output.trimmed();
    return run;
}

} // namespace

class TestHasher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void publishedVectors_data();
    void publishedVectors();
    void piecewiseWritesMatchPeer_data();
    void piecewiseWritesMatchPeer();
    void toHex_data();
    void toHex();
    void files_data();
    void files();
    void unopenableFileEndsProcess_data();
    void unopenableFileEndsProcess();
    void failingReadsEnd();
    void textOf2GiBAndMore();
};

void TestHasher::initTestCase()
{
    Platform::ProgramIdentity::apply();
    // If this fails, Qt Test skips all the test functions.
    QVERIFY(ClientStartup::initCrypto());
}

void TestHasher::publishedVectors_data()
{
    QTest::addColumn<std::string>("message");
    QTest::addColumn<QByteArray>("digest");

    QTest::newRow("empty") << std::string()
                           << QByteArray("19FA61D75522A4669B44E39C1D2E1726C530232130D407F89AFEE0964"
                                         "997F7A73E83BE698B288FEBCF88E3E03C4F0757EA8964E59B63D937"
                                         "08B138CC42A66EB3");
    QTest::newRow("abc") << std::string("abc")
                         << QByteArray("4E2448A4C6F486BB16B6562C73B4020BF3043E3A731BCE721AE1B303D9"
                                       "7E6D4C7181EEBDB6C57E277D0E34957114CBD6C797FC9D95D8B582D22"
                                       "5292076D4EEF5");
    QTest::newRow("quick brown fox")
        << std::string("The quick brown fox jumps over the lazy dog")
        << QByteArray("B97DE512E91E3828B40D2B0FDCE9CEB3C4A71F9BEA8D88E75C4FA854DF36725FD2B52EB65"
                      "44EDCACD6F8BEDDFEA403CB55AE31F03AD62A5EF54E42EE82C3FB35");
}

void TestHasher::publishedVectors()
{
    QFETCH(std::string, message);
    QFETCH(QByteArray, digest);
    // hashString() returns the raw digest of 64 bytes, not hex, which would be 128 characters.
    QCOMPARE(Hasher::hashString(message, GCRY_MD_WHIRLPOOL).size(), size_t(64));
    QCOMPARE(whirlpoolHex(message), digest);
    // Checking the peer against the fixed values too is what lets the later tests use it as their
    // reference.
    QCOMPARE(peerWhirlpoolHex(message), digest);
}

void TestHasher::piecewiseWritesMatchPeer_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");

    // Odd pieces cross the 64-byte blocks of the digest at every offset.
    QTest::newRow("one byte at a time") << 200 << 1;
    // The last piece is short in several rows: 1500 is 48 pieces of 31 and a rest of 12, and 4096
    // is 65 pieces of 63 and a rest of 1.
    QTest::newRow("pieces of 31") << 1500 << 31;
    QTest::newRow("pieces of 63") << 4096 << 63;
    QTest::newRow("pieces of 64") << 4096 << 64;
    QTest::newRow("pieces of 65") << 4097 << 65;
    QTest::newRow("one piece") << 100000 << 100000;
}

void TestHasher::piecewiseWritesMatchPeer()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    const std::string bytes = TestSupport::PatternData::bytes(0, size).toStdString();

    Hasher hasher(GCRY_MD_WHIRLPOOL);
    for (int offset = 0; offset < size; offset += piece) {
        // At offset 1488 of 1500, with pieces of 31, this takes the 12 bytes that are left and
        // does not read past the end.
        const int length = std::min(piece, size - offset);
        // Every form of write takes its share.
        switch ((offset / piece) % 3) {
        // The offset is always a multiple of the piece, so offsets 0, 31 and 62 pick cases 0, 1
        // and 2, and 93 starts again with 0. A row with a single piece uses only this form.
        case 0:
            hasher.write(bytes.data() + offset, length);
            break;
        case 1:
            hasher.write(QByteArray(bytes.data() + offset, length));
            break;
        default:
            hasher.write(bytes.substr(size_t(offset), size_t(length)));
        }
    }
    const QByteArray expected = peerWhirlpoolHex(bytes);
    QCOMPARE(hexOf(hasher.digest()), expected);
    // The same bytes hashed in one call must agree with the pieces, so where the writes are cut
    // has no influence.
    QCOMPARE(whirlpoolHex(bytes), expected);
}

void TestHasher::toHex_data()
{
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("empty") << std::string() << QByteArray();
    // 0A shows that a leading zero digit is kept. F1 is negative where char is signed and must
    // still give two digits.
    QTest::newRow("0A F1") << std::string("\x0A\xF1") << QByteArray("0AF1");
    std::string all;
    // The loop starts with a zero byte, so the conversion has to go by the string's length and not
    // stop at a terminator.
    for (int value = 0; value < 256; ++value)
        all += char(value);
    QTest::newRow("every byte") << all << QByteArray::fromStdString(all).toHex().toUpper();
}

void TestHasher::toHex()
{
    QFETCH(std::string, bytes);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(Hasher::toHex(bytes)), text);
}

void TestHasher::files_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("empty") << 0 << QByteArray("empty.bin");
    // The sizes end on a multiple of 1024 or between two: 1500 leaves 476 bytes after the first
    // 1024, 2048 leaves none.
    QTest::newRow("one block") << 1024 << QByteArray("block.bin");
    QTest::newRow("block and a part") << 1500 << QByteArray("part.bin");
    QTest::newRow("two blocks") << 2048 << QByteArray("two.bin");
    QTest::newRow("non-ASCII name") << 1500 << QByteArray("\xC3\xA4\xE2\x82\xAC \xE6\x96\x87.bin");
}

void TestHasher::files()
{
    QFETCH(int, size);
    QFETCH(QByteArray, name);
    QTemporaryDir dir;
    // The path is put together from bytes, so the name reaches both writeRaw() and hashFile()
    // without a conversion through QString.
    const std::string path = QFile::encodeName(dir.path()).toStdString() + "/" + name.toStdString();
    const std::string content = TestSupport::PatternData::bytes(0, size).toStdString();
    writeRaw(path, content);

    const std::string digest = Hasher::hashFile(path, GCRY_MD_WHIRLPOOL);
    QCOMPARE(hexOf(digest), whirlpoolHex(content));
    QCOMPARE(hexOf(digest), peerWhirlpoolHex(content));
}

void TestHasher::unopenableFileEndsProcess_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing") << QStringLiteral("missing.bin");
    QTest::newRow("folder") << QStringLiteral("folder");
    // Neither has an end to reach: a FIFO without a writer, a device without end.
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("link to a device") << QStringLiteral("endless");
}

void TestHasher::unopenableFileEndsProcess()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    // Every row builds the same set of entries and then picks one by name. For "missing" nothing
    // is made.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), dir.filePath(QStringLiteral("endless"))));
    writeRaw(QFile::encodeName(dir.filePath(QStringLiteral("present.bin"))).toStdString(), "abc");

    // The probe itself works on a file that opens.
    const ProcessFixtures::ProgramRun present = runProbe(dir.filePath(QStringLiteral("present.bin")));
    QVERIFY(present.finished);
    QCOMPARE(present.exitCode, 0);
    QCOMPARE(present.output, whirlpoolHex("abc"));

    const ProcessFixtures::ProgramRun failed = runProbe(dir.filePath(name));
    // This check comes first because a probe that opened the FIFO or the device could wait or read
    // forever. Exit code 1 with no output then shows that it ended without printing a digest.
    QVERIFY(failed.finished);
    QCOMPARE(failed.exitCode, 1);
    QVERIFY(failed.output.isEmpty());
}

void TestHasher::failingReadsEnd()
{
    // The process's own memory opens, but reading its first page fails
    // every time without reaching an end.
    const ProcessFixtures::ProgramRun result = runProbe(QStringLiteral("/proc/self/mem"));
    QVERIFY2(result.finished, "reading never ended");
    // A failed read counts as the end of the data, so the result is the digest of no bytes with
    // exit code 0. A failed open, in contrast, ends the process with 1.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output, whirlpoolHex(std::string()));
}

void TestHasher::textOf2GiBAndMore()
{
    // Longer than an int counts: libgcrypt takes it in pieces.
    const std::string data((std::size_t(1) << 31) + 1, 'v');
    // The text has 2147483649 bytes, two more than the largest 32-bit int. The peer takes it in
    // one call, so a piece that was lost or taken twice would make the digests differ.
    QCOMPARE(hexOf(Hasher::hashString(data, GCRY_MD_WHIRLPOOL)), peerWhirlpoolHex(data));
}

QTEST_MAIN(TestHasher)
#include "tst_hasher.moc"
