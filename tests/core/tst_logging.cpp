#include "utils/Logging.h"

#include <QtTest>

class TestLogging : public QObject
{
    Q_OBJECT
private slots:
    void formatsPointer() { QCOMPARE(Logging::pointerText(nullptr), QStringLiteral("0x   0")); }
};

QTEST_MAIN(TestLogging)
#include "tst_logging.moc"
