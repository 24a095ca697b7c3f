#pragma once

namespace Platform {

// How a child's end tells that others ended it.
class OutsideEnd final
{
public:
    // The signal by which others ended a child, 0 for none of theirs: a task
    // manager or a session that ends (SIGTERM, SIGINT, SIGHUP; a child that
    // takes them saves its records and exits with 128 + signal), or the
    // out-of-memory killer (SIGKILL). A crash (SIGSEGV, SIGABRT …) is none.
    // killedBy is the signal that ended the child, 0 when it exited.
    static int signalOf(int exitCode, int killedBy);
};

} // namespace Platform
