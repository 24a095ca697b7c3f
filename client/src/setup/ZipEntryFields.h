#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct ZipEntryInfo;

// How the stored fields of an entry become what callers see of it.
namespace ZipEntryFields {

// The stored UTF-8 name, with drive prefixes, leading separators and the
// text up to each parent step ("\..\", "\../", "/../", "/..\") dropped.
QString cleanName(const QByteArray &stored);
// Whether any segment of the name, "\" and "/" both separating, is "..".
bool hasParentStep(const QString &name);
// Windows attribute bits from the host system (high byte of version made
// by) and the external attributes.
quint32 attributes(quint16 versionMadeBy, quint32 externalAttributes);
// A DOS date and time (time in the low half), read as local time, as a
// Windows file time in UTC; 0 for a date or time that does not exist.
quint64 dosTimeToFileTime(quint32 dosDateTime);
// Takes the times of the first "UT" block of the local extra field.
void applyTimeStamps(const QByteArray &extra, ZipEntryInfo *entry);

} // namespace ZipEntryFields
