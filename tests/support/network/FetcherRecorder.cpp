/*
 * Turns a fetcher's signals into strings in one list, in the order they arrive, and lets a test
 * wait until that list shows enough finished transfers.
 */
#include "support/network/FetcherRecorder.h"

#include "network/FileFetcherHttp.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>

namespace TestSupport {

FetcherRecorder::FetcherRecorder(FileFetcherHttp *fetcher)
{
    connect(fetcher, &FileFetcherHttp::started, this, [this] { events << QStringLiteral("started"); });
    connect(fetcher, &FileFetcherHttp::done, this,
            [this](const QByteArray &body) { events << QStringLiteral("done:") + QString::fromLatin1(body); });
    connect(fetcher, &FileFetcherHttp::failed, this, [this] { events << QStringLiteral("failed"); });
    connect(fetcher, &FileFetcherHttp::error, this,
            [this](const QString &message) { events << QStringLiteral("error:") + message; });
}

bool FetcherRecorder::waitForEnd(int ends)
{
    // Only "done:" and "failed" entries count as ends: "started", "error:x", "failed" is one end.
    // The anchors keep an entry such as "error:failed" from counting.
    const auto ended = [this] {
        return events.filter(QRegularExpression(QStringLiteral("^(done:.*|failed)$"))).size();
    };
    (void)QTest::qWaitFor([&] { return ended() >= ends; }, 15000);
    // The second pass delivers reports that were posted during the first.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return ended() >= ends;
}

} // namespace TestSupport
