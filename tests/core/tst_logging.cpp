#include "utils/Logging.h"

#include <QtTest>

#include <log4cxx/mdc.h>

class TestLogging : public QObject
{
    Q_OBJECT
private slots:
    void formatsPointer() { QCOMPARE(Logging::pointerText(nullptr), QStringLiteral("0x   0")); }

    void sourceLocation_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("line");
        QTest::addColumn<QByteArray>("lineText");
        QTest::newRow("plain") << QByteArray("/src/a.cpp") << 42 << QByteArray("42");
        QTest::newRow("non-ASCII name") << QByteArray("/src/\xC3\xA4.cpp") << 7 << QByteArray("7");
        QTest::newRow("no line") << QByteArray("b.cpp") << -1 << QByteArray();
    }

    // Each statement overwrites the thread's entries, also after earlier ones.
    void sourceLocation()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, line);
        QFETCH(QByteArray, lineText);
        Logging::putSourceLocation("/earlier/file.cpp", 123456);
        Logging::putSourceLocation(file.constData(), line);
        QCOMPARE(QByteArray::fromStdString(log4cxx::MDC::get("__FILE__")), file);
        QCOMPARE(QByteArray::fromStdString(log4cxx::MDC::get("__LINE__")), lineText);
    }
};

QTEST_MAIN(TestLogging)
#include "tst_logging.moc"
