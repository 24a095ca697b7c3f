/*
 * Finds the first braced token in a text, and turns a dotted version text into one number that can
 * be compared, with 0 for a text without one to three dots.
 */
#include "catalogue/CatalogueFunctions.h"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <limits>

QString findVariableToken(const QString &text, int from)
{
    static const QRegularExpression token(QStringLiteral("\\{[^\\{\\}]+\\}"));
    return token.match(text, from).captured();
}

qint64 versionTextToNumber(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const int dots = text.count(QLatin1Char('.'));
    if (dots < 1 || dots > 3)
        return 0;

    const QStringList parts = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    // Past the 64-bit range a part and the sum stay at the limit rather than
    // wrapping.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    qint64 sum = 0;
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        const qulonglong value = parts.at(i).toULongLong(&ok);
        if (!ok)
            continue;
        // Each part weighs 10000 times the one after it: "1.2.3" gives 1 * 100000000 + 2 * 10000 +
        // 3 = 100020003.
        const double weighted = double(value) * std::pow(10000.0, parts.size() - 1 - i);
        const qint64 part = weighted >= double(kMax) ? kMax : qint64(weighted);
        if (__builtin_add_overflow(sum, part, &sum))
            return kMax;
    }
    return sum;
}
