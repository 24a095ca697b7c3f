#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace TestSupport {

// Deterministic bytes that depend on their offset, for large bodies: a test
// checks any slice of a download (a resumed tail, say) without keeping the
// whole expected content in memory, and a wrongly placed slice never matches.
namespace PatternData {

char byteAt(qint64 offset);
QByteArray bytes(qint64 offset, qint64 length);
// Writes `size` pattern bytes to `path` in large blocks; false when it cannot.
bool writeFile(const QString &path, qint64 size);
// Whether the file holds exactly `size` pattern bytes.
bool fileMatches(const QString &path, qint64 size);

} // namespace PatternData

// A read-only, seekable device of `size` pattern bytes, generated as read.
class PatternDevice final : public QIODevice
{
public:
    explicit PatternDevice(qint64 size);

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const qint64 m_size;
};

} // namespace TestSupport
