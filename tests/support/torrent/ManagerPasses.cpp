/*
 * Counts the matching log lines at the call and waits for that many plus count: with 5 captured
 * and count 2, it waits for the seventh.
 */
#include "support/torrent/ManagerPasses.h"

#include "support/logs/LogCapture.h"

#include <QtTest>

namespace TestSupport {

bool managerPassesRun(const LogCapture &log, int count)
{
    const auto passes = [&log] {
        return log.leveledMessages(QStringLiteral("TorrentManager"))
            .filter(QStringLiteral("TRACE Connection count: "))
            .size();
    };
    const int before = passes();
    return QTest::qWaitFor([&] { return passes() >= before + count; }, 30000);
}

} // namespace TestSupport
