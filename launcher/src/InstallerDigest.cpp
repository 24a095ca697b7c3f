/*
 * Checks a file against a published digest whose length picks the algorithms. The constructor
 * normalises and classes the text, add hashes the bytes as they arrive, and matches compares at
 * the end. Since 128 characters do not tell Whirlpool from SHA-512, both run and either may match.
 */
#include "InstallerDigest.h"

#include "HexText.h"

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

// The initialisers rely on the header's field order: m_text before m_wide, and m_wide before
// m_sha.
InstallerDigest::InstallerDigest(const std::string &text)
    : m_text(QByteArray::fromStdString(text).trimmed().toUpper())
    , m_wide(m_text.size() == kWideDigestChars)
    , m_sha(m_wide ? QCryptographicHash::Sha512 : QCryptographicHash::Sha256)
{
    if (m_text.isEmpty())
        m_form = Form::Missing;
    else if ((m_text.size() == kWideDigestChars || m_text.size() == kNarrowDigestChars) && isHex(m_text))
        m_form = Form::Valid;
    else
        m_form = Form::Malformed;
}

void InstallerDigest::add(const char *data, std::size_t length)
{
    // One read feeds both digests of the wide form.
    if (m_wide)
        m_whirlpool.update(data, length);
    m_sha.addData(data, int(length));
}

bool InstallerDigest::matches()
{
    if (m_form != Form::Valid)
        return false;
    // toHex gives lower case, while m_text is upper case.
    if (m_sha.result().toHex().toUpper() == m_text)
        return true;
    return m_wide && QByteArray::fromStdString(hexText(m_whirlpool.digest())) == m_text;
}
