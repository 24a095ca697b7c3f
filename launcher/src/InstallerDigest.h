#pragma once

#include "WhirlpoolHasher.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstddef>
#include <string>

// The digest that the update script publishes for its installer, as
// hexadecimal text in either letter case: 128 characters are the Whirlpool
// text form or SHA-512, 64 characters SHA-256. The file's bytes are added as
// they are read, so that the copy that runs is hashed as it is made.
class InstallerDigest final
{
public:
    enum class Form { Missing, Malformed, Valid };

    explicit InstallerDigest(const std::string &text);

    Form form() const { return m_form; }
    // The file's next bytes.
    void add(const char *data, std::size_t length);
    // True only for a valid digest that the bytes added, from the file's
    // start, give. Asked once: the digests start afresh.
    bool matches();

private:
    QByteArray m_text; // upper case
    Form m_form;
    bool m_wide = false;
    WhirlpoolHasher m_whirlpool{0};
    QCryptographicHash m_sha{QCryptographicHash::Sha256};
};
