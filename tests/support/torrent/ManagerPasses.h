#pragma once

class LogCapture;

namespace TestSupport {

// Waits (up to 30 s) until the torrent manager's timer has run its alert and
// statistics passes `count` more times, each seen by its TRACE "Connection
// count" line in the capture; the first may have begun before the call.
// What a pass would have done by then is done: a test checks afterwards that
// something did not happen.
bool managerPassesRun(const LogCapture &log, int count);

} // namespace TestSupport
