#include "platform/HeapThresholds.h"

#include <QtTest>

#include <cstdlib>
#include <malloc.h>
#include <thread>
#include <vector>

class TestHeapThresholds final : public QObject
{
    Q_OBJECT

private slots:
    void freedBlocksStayInTheThreadsHeap();
};

// As a download's blocks go: a thread other than the main one takes a few
// blocks of 2 MiB and frees them, again and again. With the library's own
// thresholds the first blocks were mapped each of its own, and the later ones
// came from the thread's heap, whose top was given back to the system as soon
// as they were freed. Now they come from the heap and stay there, ready for
// the next blocks.
void TestHeapThresholds::freedBlocksStayInTheThreadsHeap()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("a sanitizer's allocator stands in for the C library's heap");
#endif
    constexpr std::size_t blockBytes = std::size_t(2) << 20;
    constexpr int blocks = 3;
    constexpr int rounds = 3;
    QVERIFY(Platform::setHeapThresholds(std::size_t(4) << 20, std::size_t(16) << 20));
    struct Round
    {
        std::size_t mappedBefore = 0;
        std::size_t mappedWhileHeld = 0;
        std::size_t freeWhileHeld = 0;
        std::size_t freeAfter = 0;
    };
    std::vector<Round> seen(rounds);
    std::thread reader([&seen] {
        for (Round &round : seen) {
            round.mappedBefore = mallinfo2().hblks;
            std::vector<void *> held;
            for (int i = 0; i < blocks; ++i)
                held.push_back(std::calloc(1, blockBytes + 64));
            round.mappedWhileHeld = mallinfo2().hblks;
            round.freeWhileHeld = mallinfo2().fordblks;
            for (void *block : held)
                std::free(block);
            round.freeAfter = mallinfo2().fordblks;
        }
    });
    reader.join();
    for (const Round &round : seen) {
        QCOMPARE(round.mappedWhileHeld, round.mappedBefore);
        QVERIFY2(round.freeAfter >= round.freeWhileHeld + blocks * blockBytes,
                 qPrintable(QStringLiteral("free heap bytes %1 -> %2").arg(round.freeWhileHeld).arg(round.freeAfter)));
    }
}

QTEST_GUILESS_MAIN(TestHeapThresholds)
#include "tst_heapthresholds.moc"
