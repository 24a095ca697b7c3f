
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include "support/base/TestPrograms.h"

namespace TestSupport {

namespace {

// "<target>=<file>" lines, written by vlx_add_test beside the test.
QHash<QString, QString> declaredPrograms(const QString &listPath)
{
    QHash<QString, QString> programs;
    QFile list(listPath);
    if (!list.open(QIODevice::ReadOnly))
        qFatal("%s: cannot read the test's list of programs (%s)", qPrintable(listPath),
               qPrintable(list.errorString()));
    for (const QByteArray &line : list.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            programs.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }
    return programs;
}

} // namespace

QString TestPrograms::path(const QString &target)
{
    // Read through /proc, so that a path can be taken before the test's
    // application object exists (a constant of the test file).
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QString listPath = self + QStringLiteral(".programs");
    if (!QFile::exists(listPath)) {
        // A fixture program (the demo's publisher) uses the programs its
        // tests named: the other fixture programs beside it, the product's in
        // the build's program folder.
        const QString beside = QFileInfo(self).path() + QLatin1Char('/') + target;
        return QFile::exists(beside) ? beside : QStringLiteral(VLX_PROGRAM_DIR "/") + target;
    }
    static const QHash<QString, QString> programs = declaredPrograms(listPath);
    const auto found = programs.constFind(target);
    if (found == programs.constEnd())
        qFatal("The test runs the program \"%s\", which its vlx_add_test line in tests/<folder>/CMakeLists.txt "
               "does not name: add it after PROGRAMS.", qPrintable(target));
    return found.value();
}

} // namespace TestSupport
