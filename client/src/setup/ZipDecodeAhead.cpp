#include "setup/ZipDecodeAhead.h"

#include "setup/ZipCentralDirectory.h"
#include "setup/ZipEntryReader.h"

#include <memory>

namespace {

// At most this many pieces of at most this size wait to be written, and at
// most this many bytes of them: the memory does not grow with the archive.
// Few bytes, so that a piece is still in the processor's cache when it is
// written (with 16 pieces of 256 KiB the copy into the page cache read every
// piece from memory again, and took a third of a one-core run); many pieces,
// so that the small entries of a patch of many files decode far ahead.
constexpr int kPieceCount = 32;
constexpr qint64 kPieceSize = 131072;
constexpr qint64 kBytesAhead = 4 * kPieceSize;
// The decoding resumes once half the pieces and half the bytes are free
// again, and a waiting writer wakes once half of either waits or an entry's
// last piece has come, not at each piece: a wake-up per piece (two futex
// calls and a switch) cost what the overlap wins.
constexpr int kResumeAt = kPieceCount / 2;

} // namespace

ZipDecodeAhead::ZipDecodeAhead(const ZipSource &source, const QByteArray &password, int firstIndex)
{
    m_source.openSameAs(source);
    m_thread = std::thread([this, password, firstIndex] { run(password, firstIndex); });
}

ZipDecodeAhead::~ZipDecodeAhead()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_bufferFree.notify_all();
    m_thread.join();
}

std::optional<ZipDecodeAhead::Piece> ZipDecodeAhead::take()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A writer that has caught up waits for several pieces, then takes them
    // one after the other.
    if (m_pieces.empty()) {
        m_taking = true;
        m_pieceReady.wait(lock, [this] { return worthTaking() || m_ended; });
        m_taking = false;
    }
    if (m_pieces.empty())
        return std::nullopt;
    Piece piece = std::move(m_pieces.front());
    m_pieces.pop_front();
    m_queuedBytes -= piece.length;
    if (piece.result != Zip::MoreData)
        --m_entryEnds;
    return piece;
}

void ZipDecodeAhead::giveBack(Piece &&piece)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(std::move(piece.bytes));
        wake = m_waitingForBuffer && mayResume();
    }
    if (wake)
        m_bufferFree.notify_one();
}

bool ZipDecodeAhead::acquire(QByteArray *buffer)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_free.empty() && m_buffersMade < kPieceCount && m_queuedBytes < kBytesAhead && !m_stopped) {
        ++m_buffersMade;
        lock.unlock();
        buffer->resize(int(kPieceSize));
        return true;
    }
    if (m_free.empty() || m_queuedBytes >= kBytesAhead) {
        // Every buffer, or every byte allowed, waits to be written.
        m_waitingForBuffer = true;
        m_bufferFree.wait(lock, [this] { return m_stopped || mayResume(); });
        m_waitingForBuffer = false;
    }
    if (m_stopped)
        return false;
    if (m_free.empty()) {
        ++m_buffersMade;
        lock.unlock();
        buffer->resize(int(kPieceSize));
        return true;
    }
    *buffer = std::move(m_free.back());
    m_free.pop_back();
    return true;
}

bool ZipDecodeAhead::worthTaking() const
{
    return int(m_pieces.size()) >= kResumeAt || m_queuedBytes >= kBytesAhead / 2 || m_entryEnds > 0;
}

bool ZipDecodeAhead::mayResume() const
{
    if (m_pieces.empty())
        return true;
    const int available = int(m_free.size()) + kPieceCount - m_buffersMade;
    return available >= kResumeAt && m_queuedBytes <= kBytesAhead / 2;
}

void ZipDecodeAhead::push(Piece &&piece)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (piece.result != Zip::MoreData)
            ++m_entryEnds;
        m_queuedBytes += piece.length;
        m_pieces.push_back(std::move(piece));
        wake = m_taking && worthTaking();
    }
    if (wake)
        m_pieceReady.notify_one();
}

void ZipDecodeAhead::run(const QByteArray &password, int firstIndex)
{
    ZipCentralDirectory directory(m_source);
    const bool opened = directory.open();
    std::unique_ptr<ZipEntryReader> entry;
    for (int index = firstIndex; opened && index < directory.entryCount(); ++index) {
        ZipLocalLayout layout;
        const bool found = directory.moveTo(index);
        if (found && directory.current().unpackedSize >= kLargeEntry)
            break;
        if (!found || !directory.checkLocalHeader(&layout)) {
            // As extraction answers an entry it cannot open for its data.
            push({index, QByteArray(), 0, Zip::FlateError});
            break;
        }
        if (entry)
            entry->restart(directory.current(), layout.dataPosition);
        else
            entry = std::make_unique<ZipEntryReader>(m_source, directory.current(), layout.dataPosition, password);
        ZipResult result = Zip::MoreData;
        while (result == Zip::MoreData) {
            Piece piece{index, QByteArray(), 0, Zip::MoreData};
            if (!acquire(&piece.bytes))
                break;
            ZipEntryReader::Status status;
            piece.length = entry->read(piece.bytes.data(), kPieceSize, &status);
            if (status == ZipEntryReader::Status::WrongPassword)
                result = Zip::PasswordRequired;
            else if (status == ZipEntryReader::Status::Failed)
                result = Zip::FlateError;
            else if (status == ZipEntryReader::Status::End)
                result = Zip::Success;
            else if (piece.length == 0)
                result = Zip::FlateError;
            piece.result = result;
            push(std::move(piece));
        }
        if (result != Zip::Success)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
    }
    m_pieceReady.notify_all();
}
