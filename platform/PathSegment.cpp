/*
 * Checks whether a name can be one path component, or rewrites it into one. Both directions test
 * for the same characters, so a rewritten name passes the check.
 */
#include "platform/PathSegment.h"

#include <algorithm>

namespace Platform {

bool isPlainPathSegment(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up would otherwise be negative and count as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '/' || c == '\\';
    });
}

bool isPlainPathSegment(const QString &name)
{
    const QByteArray bytes = name.toUtf8();
    return isPlainPathSegment(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

QString toPlainPathSegment(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("_");
    QString plain = name;
    // Replaced one for one, so different names can meet: "a/b" and "a\b" both become "a_b".
    for (QChar &c : plain) {
        const ushort code = c.unicode();
        if (code < 0x20 || code == 0x7f || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            c = QLatin1Char('_');
    }
    return plain;
}

} // namespace Platform
