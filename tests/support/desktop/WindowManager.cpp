/*
 * Writes a twm configuration into the given folder and starts twm with it, giving up when the file
 * cannot be opened.
 */
#include "support/desktop/WindowManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace TestSupport {

bool startWindowManager(QProcess &twm, const QString &folder, QProcessEnvironment environment)
{
    QFile config(QDir(folder).filePath(QStringLiteral("twmrc")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write("NoTitle\nBorderWidth 0\nRandomPlacement\nUsePPosition \"on\"\nIconifyByUnmapping\n");
    // The one font Xvfb has, in a locale it covers.
    for (const char *use : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"})
        config.write(QByteArray(use) + " \"fixed\"\n");
    // Closing flushes the text to disk before twm reads it.
    config.close();
    // Overrides any LC_ALL passed in; the environment is a copy, so the caller's own stays
    // unchanged.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    twm.setProcessEnvironment(environment);
    twm.start(QStringLiteral("twm"), {QStringLiteral("-f"), config.fileName()});
    return twm.waitForStarted();
}

} // namespace TestSupport
