#include "InstallerDigest.h"

#include "HexText.h"
#include "WhirlpoolHasher.h"
#include "platform/FileAccess.h"

#include <QCryptographicHash>

namespace {

constexpr int kWideDigestChars = 128;  // Whirlpool, SHA-512
constexpr int kNarrowDigestChars = 64; // SHA-256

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
    const bool read = Platform::readBlocks(fd, [&](const char *data, std::size_t length) {
        if (wide)
            whirlpool.update(data, length);
        sha.addData(data, int(length));
        return true;
    });
    if (!read)
        return false;
    if (sha.result().toHex().toUpper() == m_text)
        return true;
    return wide && QByteArray::fromStdString(hexText(whirlpool.digest())) == m_text;
}
