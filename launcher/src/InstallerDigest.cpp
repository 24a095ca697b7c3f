#include "InstallerDigest.h"

#include "HexText.h"
#include "WhirlpoolHasher.h"

#include <QCryptographicHash>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWideDigestChars = 128;  // Whirlpool, SHA-512
constexpr int kNarrowDigestChars = 64; // SHA-256
constexpr std::size_t kBlockBytes = 64 * 1024;

bool isHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

InstallerDigest::InstallerDigest(const std::string &text)
    : m_text(QByteArray::fromStdString(text).trimmed().toUpper())
{
    if (m_text.isEmpty())
        m_form = Form::Missing;
    else if ((m_text.size() == kWideDigestChars || m_text.size() == kNarrowDigestChars) && isHex(m_text))
        m_form = Form::Valid;
    else
        m_form = Form::Malformed;
}

bool InstallerDigest::matches(int fd) const
{
    if (m_form != Form::Valid)
        return false;
    const bool wide = m_text.size() == kWideDigestChars;
    // One read feeds both digests of the wide form.
    WhirlpoolHasher whirlpool(0);
    QCryptographicHash sha(wide ? QCryptographicHash::Sha512 : QCryptographicHash::Sha256);
    std::vector<char> block(kBlockBytes);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, block.data(), block.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (wide)
            whirlpool.update(block.data(), std::size_t(got));
        sha.addData(block.data(), int(got));
        at += got;
    }
    if (sha.result().toHex().toUpper() == m_text)
        return true;
    return wide && QByteArray::fromStdString(hexText(whirlpool.digest())) == m_text;
}
