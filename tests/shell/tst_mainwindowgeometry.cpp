#include "support/base/TestPrograms.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <cstdio>

namespace {

const QString kGeometryProgram = TestSupport::TestPrograms::path(QStringLiteral("mainwindow_geometry"));
const QString kRestoreProgram = TestSupport::TestPrograms::path(QStringLiteral("mainwindow_restore"));
const QString kSmallScreenProgram = TestSupport::TestPrograms::path(QStringLiteral("mainwindow_smallscreen"));

// Runs a QtTest fixture program on an Xvfb server of its own with one screen
// (1600 x 1000 unless told); true when all its checks passed.
bool passesUnderXvfb(const QString &program, const QString &screen = QStringLiteral("1600x1000"))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const QStringList arguments{QStringLiteral("-a"), QStringLiteral("-s"),
                                QStringLiteral("-screen 0 %1x24").arg(screen), program};
    QByteArray output;
    int exitCode = -1;
    // Two runs of "xvfb-run -a" at once can pick the same display; the
    // loser's server does not start, and a second try finds another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QProcess run;
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("xvfb-run"), arguments);
        if (!run.waitForFinished(240000))
            return false;
        output = run.readAll();
        exitCode = run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
        if (!output.contains("Xvfb failed to start"))
            break;
    }
    // The whole report, since a failure message is cut short.
    const bool passed = exitCode == 0 && output.contains(" 0 failed");
    if (!passed)
        std::fwrite(output.constData(), 1, size_t(output.size()), stderr);
    return passed;
}

} // namespace

// The window on a real X server: its exact geometry without a window manager
// (every geometry a window asks for is the one it gets), its way back from
// minimized under one, and its start on a screen smaller than it was left on. The checks run in fixture programs under Xvfb.
class TestMainWindowGeometry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
            QSKIP("xvfb-run is not installed");
    }

    void underXvfb() { QVERIFY(passesUnderXvfb(kGeometryProgram)); }

    void restoredUnderAWindowManager() { QVERIFY(passesUnderXvfb(kRestoreProgram)); }

    // Left on a larger screen, the window opens inside a 1024 x 768 one.
    void fittedIntoASmallerScreen() { QVERIFY(passesUnderXvfb(kSmallScreenProgram, QStringLiteral("1024x768"))); }
};

QTEST_GUILESS_MAIN(TestMainWindowGeometry)
#include "tst_mainwindowgeometry.moc"
