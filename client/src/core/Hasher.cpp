#include "core/Hasher.h"

#include "HexText.h"
#include "platform/FileAccess.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

Logging::NamedLogger hasherLogger("Hasher");

const std::size_t kBlockSize = 1024;
// A stream that fails this many reads in a row without reaching its end will
// not recover; the digest then covers what was read.
const int kMaxFailedReads = 3;

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};

} // namespace

Hasher::Hasher(int algorithm) : m_algorithm(algorithm)
{
    if (gcry_md_open(&m_handle, m_algorithm, 0) != 0) {
        LOGN_FATAL(hasherLogger, "gcry_md_open failed");
        std::exit(1);
    }
}

Hasher::~Hasher()
{
    gcry_md_close(m_handle);
}

void Hasher::write(const void *data, int length)
{
    gcry_md_write(m_handle, data, static_cast<std::size_t>(length));
}

void Hasher::write(const QByteArray &bytes)
{
    write(bytes.constData(), bytes.size());
}

void Hasher::write(const std::string &bytes)
{
    // The length of one write is an int: 2 GiB and more go in pieces.
    constexpr std::size_t piece = std::size_t(1) << 30;
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece)
        write(bytes.data() + offset, static_cast<int>(std::min(piece, bytes.size() - offset)));
}

void Hasher::writeFile(const std::string &path)
{
    const QString qpath = QString::fromStdString(path);
    LOGN_TRACE(hasherLogger, "Set qpath %1 %2", qpath.length(), qpath);

    // Only a regular file has an end to reach: a FIFO would block the open
    // (and the client's GUI thread) for good, a device would never end.
    int openError = 0;
    std::unique_ptr<std::FILE, FileCloser> file(Platform::openRegularFile(
        QFile::encodeName(qpath).toStdString(), Platform::FileOpening::Read, &openError));
    if (!file) {
        LOGN_FATAL(hasherLogger, "Hash file open failed %1 '%2' '%3'", openError,
                   QString::fromStdString(path), qpath);
        std::exit(1);
    }

    char buffer[kBlockSize];
    qint64 total = 0;
    int failedReads = 0;
    while (!std::feof(file.get())) {
        const std::size_t count = std::fread(buffer, 1, kBlockSize, file.get());
        LOGN_TRACE(hasherLogger, "Feeding %1 bytes to hasher", qint64(count));
        total += qint64(count);
        if (count > 0) {
            write(buffer, static_cast<int>(count));
            failedReads = 0;
            continue;
        }
        if (std::feof(file.get()))
            break;
        LOGN_WARN(hasherLogger, "File read error %1", qint64(count));
        if (++failedReads == kMaxFailedReads)
            break;
    }
    file.reset();
    LOGN_TRACE(hasherLogger, "Hashed file %1 with %2 bytes", QString::fromStdString(path), total);
}

std::string Hasher::digest()
{
    gcry_md_ctl(m_handle, GCRYCTL_FINALIZE, nullptr, 0);
    const unsigned char *bytes = gcry_md_read(m_handle, m_algorithm);
    return std::string(reinterpret_cast<const char *>(bytes), gcry_md_get_algo_dlen(m_algorithm));
}

std::string Hasher::hashString(const std::string &data, int algorithm)
{
    LOGN_DEBUG(hasherLogger, "Hashing data size=%1", qint64(data.size()));
    Hasher hasher(algorithm);
    hasher.write(data);
    return hasher.digest();
}

std::string Hasher::hashFile(const std::string &path, int algorithm)
{
    LOGN_DEBUG(hasherLogger, "Hashing file %1", QString::fromStdString(path));
    Hasher hasher(algorithm);
    hasher.writeFile(path);
    return hasher.digest();
}

std::string Hasher::toHex(const std::string &bytes)
{
    return hexText(bytes);
}
