#include "setup/ZipSource.h"

#include <cstring>

ZipResult ZipSource::openFile(const QString &path)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Zip::CannotOpenFile;
    m_total = m_file.size();
    return Zip::Success;
}

ZipResult ZipSource::openHandle(int fd)
{
    if (!m_file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        return Zip::CannotOpenFile;
    // A pipe or terminal has no position to come back to.
    if (m_file.isSequential()) {
        m_file.close();
        return Zip::Unseekable;
    }
    m_startOffset = m_file.pos();
    m_total = m_file.size();
    return Zip::Success;
}

void ZipSource::openMemory(const char *data, qint64 length)
{
    m_memory = data;
    m_total = qMax<qint64>(0, length);
}

qint64 ZipSource::size() const
{
    return qMax<qint64>(0, m_total - m_startOffset);
}

bool ZipSource::read(qint64 position, char *buffer, qint64 length)
{
    if (position < 0 || length < 0 || length > size() || position > size() - length)
        return false;
    const qint64 absolute = m_startOffset + position;
    if (m_memory) {
        std::memcpy(buffer, m_memory + absolute, size_t(length));
        return true;
    }
    if (!m_file.seek(absolute))
        return false;
    qint64 done = 0;
    while (done < length) {
        const qint64 got = m_file.read(buffer + done, length - done);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}
