#pragma once

#include <QObject>

#include <atomic>

namespace TestSupport {

// A control a test opens and closes: an answer held at a gate (see
// HttpFixtureResponse::holdAt) sends no body byte from its holding byte on
// while the gate is closed, and goes on once it opens. Open at first; may be
// used from any thread.
//
//     auto gate = std::make_shared<HttpFixtureGate>();
//     server.route("/big", HttpFixtureResponse::pattern(64 << 20).holdAt(1 << 20, gate));
//     gate->close();
//     ... the client holds 1 MiB; act on it ...
//     gate->open();
class HttpFixtureGate final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpFixtureGate)

public:
    HttpFixtureGate() = default;

    bool isOpen() const;
    void close();
    void open();

signals:
    // Queued to the connections that wait, on the server's thread.
    void opened();

private:
    std::atomic<bool> m_open{true};
};

} // namespace TestSupport
