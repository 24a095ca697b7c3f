#pragma once

#include <QString>

// The first variable token ("{" + one or more characters other than braces +
// "}") of the text at or after position from, or an empty text.
QString findVariableToken(const QString &text, int from);

// "1.2.3" as 100020003: one to four dot-separated numbers, each weighted by a
// power of 10000. Any other form gives 0; a part that is no number counts 0.
qint64 versionTextToNumber(const QString &text);
