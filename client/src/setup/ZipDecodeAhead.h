#pragma once

#include "setup/ZipReader.h"
#include "setup/ZipSource.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Decodes the entries of an open archive on a thread of its own,
// in index order from a first entry on and a bounded number of pieces ahead
// of the entry being written, so that inflating the next entries and writing
// this one overlap. The pieces of an entry are what its extraction would have
// read itself: its bytes in order, then its end (complete; the taker checks
// the CRC of what it took) or its failure, which ends the decoding. The
// decoding also ends before an entry of kLargeEntry bytes or more, which its
// writer decodes best itself: handing its pieces from one processor's cache
// to another's costs more than the overlap wins.
class ZipDecodeAhead final
{
public:
    static constexpr quint32 kLargeEntry = 1u << 20;

    struct Piece
    {
        int index = -1;
        QByteArray bytes;
        qint64 length = 0;
        // MoreData before the entry's last piece, Success with it, or the
        // result that ended the entry.
        ZipResult result = Zip::MoreData;
    };

    // Reads what `source` reads, which must stay open while this lives.
    ZipDecodeAhead(const ZipSource &source, const QByteArray &password, int firstIndex);
    ~ZipDecodeAhead();
    ZipDecodeAhead(const ZipDecodeAhead &) = delete;
    ZipDecodeAhead &operator=(const ZipDecodeAhead &) = delete;

    // The next piece in order, waiting for it; none once the decoding has
    // ended and every piece was taken.
    std::optional<Piece> take();
    // Hands a taken piece's buffer back for another.
    void giveBack(Piece &&piece);

private:
    void run(const QByteArray &password, int firstIndex);
    // A free buffer, waiting for one; false when stopped.
    bool acquire(QByteArray *buffer);
    void push(Piece &&piece);
    // Whether a decoding that waits for a buffer goes on; under the lock.
    bool mayResume() const;
    // Whether a writer that waits for pieces goes on; under the lock.
    bool worthTaking() const;

    ZipSource m_source;
    std::mutex m_mutex;
    std::condition_variable m_pieceReady;
    std::condition_variable m_bufferFree;
    std::deque<Piece> m_pieces;
    // Queued pieces that end an entry, and the bytes queued.
    int m_entryEnds = 0;
    qint64 m_queuedBytes = 0;
    std::vector<QByteArray> m_free;
    int m_buffersMade = 0;
    bool m_taking = false;
    bool m_waitingForBuffer = false;
    bool m_ended = false;
    bool m_stopped = false;
    std::thread m_thread;
};
