#pragma once

#include <QByteArray>
#include <QString>

namespace Platform {

// The sending end of the messages between program starts of this user (see
// InstanceMessageServer): delivers one text to the program serving a name and
// waits until its handler has run.
class InstanceMessageSender final
{
public:
    enum class Result {
        Handled,    // the receiver's handler has run
        NotRunning, // nobody serves the name
        Refused,    // the other end is not a process of this user
        TimedOut,   // no answer within the time allowed
        Failed      // the connection broke
    };

    // The byte by which the receiver says that its handler has run.
    static constexpr char HandledReply = '\x06';

    // Sends the text, cut to its first 1023 bytes, and waits at most timeoutMs
    // from the start for the receiver's handler to have run.
    static Result send(const QString &name, const QByteArray &text, int timeoutMs);
};

} // namespace Platform
