#pragma once

#include <QByteArray>

#include <string>

// The digest that the update script publishes for its installer, as
// hexadecimal text in either letter case: 128 characters are the Whirlpool
// text form or SHA-512, 64 characters SHA-256.
class InstallerDigest final
{
public:
    enum class Form { Missing, Malformed, Valid };

    explicit InstallerDigest(const std::string &text);

    Form form() const { return m_form; }
    // True only for a valid digest that the open file's bytes, from its
    // start, give; false too when the file cannot be read.
    bool matches(int fd) const;

private:
    QByteArray m_text; // upper case
    Form m_form;
};
