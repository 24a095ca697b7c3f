#pragma once

#include "setup/ZipReader.h"

#include <QFile>
#include <QtGlobal>

// The bytes under an archive: a file opened by name, a descriptor of the
// caller's, or a block of memory. Positions count from the start offset (the
// descriptor's position when it was handed over) until the archive has been
// recognised; from then on they are absolute.
class ZipSource final
{
public:
    ZipSource() = default;
    ZipSource(const ZipSource &) = delete;
    ZipSource &operator=(const ZipSource &) = delete;

    ZipResult openFile(const QString &path);
    ZipResult openHandle(int fd);
    void openMemory(const char *data, qint64 length);

    // Reads what `other` reads, from the same descriptor or memory, which
    // `other` keeps open; a read of either never moves the other's.
    void openSameAs(const ZipSource &other);
    // Bytes from the start offset to the end.
    qint64 size() const;
    // Exactly `length` bytes at `position`, else false: a field beyond the
    // end fails like a read error. Small reads of a file are served from
    // read-ahead windows.
    bool read(qint64 position, char *buffer, qint64 length);
    qint64 startOffset() const { return m_startOffset; }
    void dropStartOffset() { m_startOffset = 0; }

private:
    // A span of the file read ahead.
    struct Window
    {
        QByteArray bytes;
        qint64 start = 0;
        qint64 length = 0;
        quint64 lastUse = 0;
    };

    bool readFile(qint64 absolute, char *buffer, qint64 length);
    const Window *windowFor(qint64 absolute, qint64 length);

    QFile m_file;
    // Two windows: the walk over the central directory and the walk over
    // the entries' headers and small data each keep one, where a single one
    // would be read again at every turn between them.
    Window m_windows[2];
    quint64 m_reads = 0;
    const char *m_memory = nullptr;
    // The archive is taken not to change while it is read.
    qint64 m_total = 0;
    qint64 m_startOffset = 0;
};
