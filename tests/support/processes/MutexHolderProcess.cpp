/*
 * Runs the mutex_holder program through LineProcess and keeps the fields of its first line for
 * ready().
 */
#include "support/processes/MutexHolderProcess.h"
#include "support/base/TestPrograms.h"

#include <QTest>

MutexHolderProcess::MutexHolderProcess(const QString &name, const QStringList &options)
    : m_name(name)
    , m_options(options)
{
}

bool MutexHolderProcess::start()
{
    if (!m_process.start(TestSupport::TestPrograms::path(QStringLiteral("mutex_holder")), QStringList{m_name} + m_options))
        return false;
    // "ready key=NoError" stores "NoError" under "key". A timeout yields an empty line, which
    // fails the check below.
    const QStringList words = QString::fromUtf8(m_process.readLine()).split(QLatin1Char(' '));
    if (words.value(0) != QLatin1String("ready"))
        return false;
    m_ready = LineProcess::fields(words.mid(1));
    return true;
}

QString MutexHolderProcess::ready(const QString &field) const
{
    return m_ready.value(field);
}

QString MutexHolderProcess::testName()
{
    // Function "locks" with row "plain" gives "locks/plain"; without a data row the part after the
    // slash is empty.
    return QStringLiteral("%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction()),
                                       QString::fromLatin1(QTest::currentDataTag()));
}

QString MutexHolderProcess::createdElsewhere(const QString &name)
{
    // The probe is killed on return by LineProcess's destructor, after its answer has been read.
    MutexHolderProcess probe(name);
    if (!probe.start())
        return QStringLiteral("(mutex_holder did not start)");
    return probe.ready(QStringLiteral("key"));
}
