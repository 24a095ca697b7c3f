#include "setup/ZipSource.h"

#include "platform/FileAccess.h"

#include <cstring>

namespace {

// Headers, names and the data of small entries come from these windows;
// larger reads go to the file directly.
constexpr qint64 kWindowSize = 65536;
constexpr qint64 kLargestWindowedRead = 16384;

} // namespace

ZipResult ZipSource::openFile(const QString &path)
{
    // Kept only when it is a regular file, opened without waiting: the open
    // of a FIFO under the archive's name would wait for a writer for good,
    // and the thread with it.
    const int fd = Platform::openRegularDescriptor(QFile::encodeName(path).toStdString(), Platform::FileOpening::Read);
    if (fd < 0)
        return Zip::CannotOpenFile;
    if (!m_file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        Platform::closeDescriptor(fd);
        return Zip::CannotOpenFile;
    }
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

void ZipSource::openSameAs(const ZipSource &other)
{
    m_memory = other.m_memory;
    m_total = other.m_total;
    m_startOffset = other.m_startOffset;
    if (!m_memory && other.m_file.isOpen())
        m_file.open(other.m_file.handle(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle);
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
    if (length >= kLargestWindowedRead)
        return readFile(absolute, buffer, length);
    const Window *window = windowFor(absolute, length);
    if (!window)
        return false;
    std::memcpy(buffer, window->bytes.constData() + (absolute - window->start), size_t(length));
    return true;
}

const ZipSource::Window *ZipSource::windowFor(qint64 absolute, qint64 length)
{
    ++m_reads;
    Window *oldest = &m_windows[0];
    for (Window &window : m_windows) {
        if (absolute >= window.start && absolute + length <= window.start + window.length) {
            window.lastUse = m_reads;
            return &window;
        }
        if (window.lastUse < oldest->lastUse)
            oldest = &window;
    }
    if (oldest->bytes.isEmpty())
        oldest->bytes.resize(kWindowSize);
    // The window ends at the end of the file; the read itself is in range.
    const qint64 fill = qMin(kWindowSize, m_total - absolute);
    oldest->length = 0;
    if (!readFile(absolute, oldest->bytes.data(), fill))
        return nullptr;
    oldest->start = absolute;
    oldest->length = fill;
    oldest->lastUse = m_reads;
    return oldest;
}

bool ZipSource::readFile(qint64 absolute, char *buffer, qint64 length)
{
    return Platform::readAt(m_file.handle(), absolute, buffer, length);
}
