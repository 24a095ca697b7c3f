/*
 * Checks copying, moving and growing of a SmallVector with room for one string in place. Lists are
 * built by push_back, so counts of 0, 1 and 5 cover an empty list, one kept inline and one on the
 * heap. Comparing with a list left untouched shows whether a copy or a moved list still holds its
 * elements.
 */
#include "records/SmallVector.h"

#include <QtTest>

#include <string>
#include <utility>

namespace {

using Texts = SmallVector<std::string, 1>;

// Longer than any text kept inside std::string itself, so a copy that shares
// or loses storage shows under the address sanitizer.
std::string text(int index)
{
    return "a text long enough to need storage of its own, number " + std::to_string(index);
}

Texts texts(int count)
{
    Texts list;
    for (int index = 0; index < count; ++index)
        list.push_back(text(index));
    return list;
}

} // namespace

class TestSmallVector : public QObject
{
    Q_OBJECT

private slots:
    void copyAndMove_data();
    void copyAndMove();
    void growWithOwnElement();
};

void TestSmallVector::copyAndMove_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("empty") << 0;
    QTest::newRow("inline") << 1;
    QTest::newRow("on the heap") << 5;
}

void TestSmallVector::copyAndMove()
{
    QFETCH(int, count);
    const Texts original = texts(count);
    QCOMPARE(original.size(), std::size_t(count));
    for (int index = 0; index < count; ++index)
        QCOMPARE(original[std::size_t(index)], text(index));

    Texts copy = original;
    QVERIFY(copy == original);
    copy.push_back("more");
    QVERIFY(copy != original);

    Texts source = original;
    const Texts moved = std::move(source);
    QVERIFY(moved == original);
    // A moved-from list has to be empty and ready for new elements, not merely destructible.
    QVERIFY(source.empty());
    source.push_back("reused");
    QCOMPARE(source.front(), std::string("reused"));

    // The target already holds three elements, which the assignment has to replace, not extend.
    Texts assigned = texts(3);
    assigned = moved;
    QVERIFY(assigned == original);
    Texts target = texts(2);
    target = std::move(assigned);
    QVERIFY(target == original);
    QVERIFY(assigned.empty());
}

// Growing must not drop the element being copied from the old storage.
void TestSmallVector::growWithOwnElement()
{
    Texts list{text(0)};
    for (int round = 0; round < 4; ++round)
        list.push_back(list.front());
    // One first element, four rounds and this call make the six counted below.
    list.emplace_back(list.back());
    QCOMPARE(list.size(), std::size_t(6));
    for (const std::string &element : list)
        QCOMPARE(element, text(0));
}

QTEST_MAIN(TestSmallVector)
#include "tst_smallvector.moc"
