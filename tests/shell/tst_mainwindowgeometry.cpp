#include "support/base/TestPrograms.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <cstdio>

namespace {

const QString kProgram = TestSupport::TestPrograms::path(QStringLiteral("mainwindow_geometry"));

} // namespace

// The window's exact geometry needs a real X server without a window manager:
// the checks run in a fixture program under Xvfb, on a screen of our size.
class TestMainWindowGeometry : public QObject
{
    Q_OBJECT

private slots:
    void underXvfb()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
            QSKIP("xvfb-run is not installed");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const QStringList arguments{QStringLiteral("-a"), QStringLiteral("-s"),
                                    QStringLiteral("-screen 0 1600x1000x24"), kProgram};
        QByteArray output;
        int exitCode = -1;
        // Two runs of "xvfb-run -a" at once can pick the same display; the
        // loser's server does not start, and a second try finds another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            QProcess run;
            run.setProcessEnvironment(environment);
            run.setProcessChannelMode(QProcess::MergedChannels);
            run.start(QStringLiteral("xvfb-run"), arguments);
            QVERIFY(run.waitForFinished(240000));
            output = run.readAll();
            exitCode = run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
            if (!output.contains("Xvfb failed to start"))
                break;
        }
        // The whole report, since a failure message is cut short.
        const bool passed = exitCode == 0 && output.contains(" 0 failed");
        if (!passed)
            std::fwrite(output.constData(), 1, size_t(output.size()), stderr);
        QVERIFY(passed);
    }
};

QTEST_GUILESS_MAIN(TestMainWindowGeometry)
#include "support/base/TestPrograms.h"
#include "tst_mainwindowgeometry.moc"
