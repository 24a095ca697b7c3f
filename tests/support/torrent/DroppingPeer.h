#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

namespace TestSupport {

// A BitTorrent peer of the test's own that calls the client from a loopback
// address of its choice and ends its connection at one step: with half its
// handshake sent, right after the handshakes, or in the middle of a block it
// sends (it claims every piece, unchokes the client and answers its first
// request with half a block). From 127.0.0.1, where the seeders of the tests
// live, its connection is a second one from an address that has one.
//
//     DroppingPeer peer(DroppingPeer::Step::HalfBlock, QHostAddress("127.0.0.2"), infoHash, pieces);
//     peer.connectTo(6881);
//     QTRY_VERIFY(peer.ended() && !peer.droppedByClient());
class DroppingPeer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DroppingPeer)

public:
    enum class Step { HalfHandshake, Handshake, HalfBlock };

    // infoHash: the torrent's 20-byte v1 info-hash; pieces: its piece count.
    DroppingPeer(Step step, const QHostAddress &from, const QByteArray &infoHash, int pieces);

    void connectTo(quint16 port);
    // The connection has ended, by this side or by the client.
    bool ended() const { return m_ended; }
    // It ended before this side's step: the client closed it without
    // answering the handshake or, for HalfBlock, asking for a block.
    bool droppedByClient() const { return m_ended && !m_droppedAtStep; }

private:
    void onConnected();
    void onReadyRead();
    // Reads the client's messages after its handshake; true once it asked for a block.
    bool requestReceived();
    void dropAfterWriting(const QByteArray &bytes);

    Step m_step;
    QHostAddress m_from;
    QByteArray m_infoHash;
    int m_pieces;
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_handshakeReceived = false;
    bool m_droppedAtStep = false;
    bool m_ended = false;
};

} // namespace TestSupport
