#pragma once

#include <QByteArray>
#include <QString>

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
    // True only for a valid digest that the file's bytes give; false too when
    // the file cannot be read.
    bool matches(const QString &path) const;

private:
    QByteArray m_text; // upper case
    Form m_form;
};
