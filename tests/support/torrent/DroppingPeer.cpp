/*
 * Plays a peer that breaks off at a chosen step, driven by the socket's signals. Once connected it
 * sends its handshake, or half of it; onReadyRead() then gathers the client's bytes in one buffer,
 * takes the handshake off the front and looks for a block request. m_droppedAtStep is set before
 * each deliberate close, so an end without it is the client's doing.
 */
#include "support/torrent/DroppingPeer.h"

#include <QRandomGenerator>
#include <QtEndian>

namespace TestSupport {

namespace {

// One length byte, 19 of protocol name, 8 reserved, 20 of info-hash and 20 of peer id.
constexpr int kHandshakeSize = 68;
// Message ids.
constexpr char kUnchoke = 1;
constexpr char kBitfield = 5;
constexpr char kRequest = 6;
constexpr char kPiece = 7;

QByteArray handshake(const QByteArray &infoHash)
{
    QByteArray peerId("-DP0001-");
    while (peerId.size() < 20)
        peerId.append(char('a' + QRandomGenerator::global()->bounded(26)));
    // No extension bits: the client sends plain messages only.
    return QByteArray("\x13" "BitTorrent protocol") + QByteArray(8, '\0') + infoHash + peerId;
}

// The length prefix counts the id and the payload but not itself: a two-byte bitfield is announced
// as 3.
QByteArray message(char id, const QByteArray &payload)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(payload.size() + 1), bytes.data());
    return bytes + id + payload;
}

// One bit for each piece, highest bit first: 10 pieces take two bytes, ff and c0.
QByteArray everyPiece(int pieces)
{
    QByteArray bits((pieces + 7) / 8, '\xff');
    // The spare bits of the last byte stay clear, as the protocol asks.
    if (pieces % 8)
        bits[bits.size() - 1] = char(0xff << (8 - pieces % 8));
    return bits;
}

} // namespace

DroppingPeer::DroppingPeer(Step step, const QHostAddress &from, const QByteArray &infoHash, int pieces)
    : m_step(step), m_from(from), m_infoHash(infoHash), m_pieces(pieces)
{
    connect(&m_socket, &QTcpSocket::connected, this, &DroppingPeer::onConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &DroppingPeer::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] { m_ended = true; });
    // A refused connection never reaches disconnected(), so an error counts as an end too.
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this] { m_ended = true; });
}

void DroppingPeer::connectTo(quint16 port)
{
    // Binding first fixes the address the client sees as the caller's.
    m_socket.bind(m_from);
    m_socket.connectToHost(QHostAddress::LocalHost, port);
}

void DroppingPeer::onConnected()
{
    const QByteArray ours = handshake(m_infoHash);
    if (m_step == Step::HalfHandshake) {
        m_droppedAtStep = true;
        dropAfterWriting(ours.left(kHandshakeSize / 2));
        return;
    }
    m_socket.write(ours);
}

void DroppingPeer::onReadyRead()
{
    if (m_droppedAtStep)
        return;
    m_received += m_socket.readAll();
    if (!m_handshakeReceived) {
        // TCP may deliver the handshake in parts, so wait until all of it is there.
        if (m_received.size() < kHandshakeSize)
            return;
        m_handshakeReceived = true;
        m_received.remove(0, kHandshakeSize);
        if (m_step == Step::Handshake) {
            m_droppedAtStep = true;
            m_socket.disconnectFromHost();
            return;
        }
        // Bytes that came along with the handshake stay in the buffer and are looked at below in
        // the same call.
        m_socket.write(message(kBitfield, everyPiece(m_pieces)) + message(kUnchoke, {}));
    }
    if (!requestReceived())
        return;
    // The piece message announces a whole block; half of it comes.
    const QByteArray request = m_received.mid(5, 12);
    // The 12 bytes after length and id are piece index, offset and block length, four bytes each,
    // big-endian.
    const quint32 length = qFromBigEndian<quint32>(request.constData() + 8);
    QByteArray header(4, '\0');
    // Nine bytes stand for the id, index and offset. A request for 16384 bytes is announced as
    // 16393, and 8192 bytes of data follow.
    qToBigEndian<quint32>(9 + length, header.data());
    m_droppedAtStep = true;
    dropAfterWriting(header + kPiece + request.left(8) + QByteArray(int(length / 2), '\x5a'));
}

// Drops whole messages from the front of the buffer until a request stands there, and leaves that
// one for the caller to read. An incomplete message waits for more bytes; a keep-alive has length
// 0 and goes as four bytes.
bool DroppingPeer::requestReceived()
{
    while (m_received.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(m_received.constData());
        if (quint32(m_received.size()) < 4 + length)
            return false;
        // An id and three four-byte fields make 13.
        if (length == 13 && m_received.at(4) == kRequest)
            return true;
        m_received.remove(0, int(4 + length));
    }
    return false;
}

void DroppingPeer::dropAfterWriting(const QByteArray &bytes)
{
    m_socket.write(bytes);
    // Closes once the bytes are out.
    m_socket.disconnectFromHost();
}

} // namespace TestSupport
