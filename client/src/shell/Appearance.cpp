/*
 * Registers the font files under the resources folder with Qt and applies a style sheet to the
 * whole application; both steps work on the QApplication, which must exist first.
 */
#include "shell/Appearance.h"

#include "settings/Settings.h"
#include "utils/Logging.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>

namespace Appearance {

// Searches subfolders too and returns the number of matching files found, 0 when the folder is
// missing or holds none.
int loadFonts(log4cxx::Logger *logger)
{
    // Qt matches the name filter without regard to case, as Windows does.
    QDirIterator files(Settings::instance()->getResourcesDir() + QStringLiteral("/fonts"),
                       {QStringLiteral("*.ttf")}, QDir::Files | QDir::Readable,
                       QDirIterator::Subdirectories);
    int count = 0;
    while (files.hasNext()) {
        QFontDatabase::addApplicationFont(files.next());
        ++count;
    }
    VLX_LOG(logger, INFO, "Added %1 fonts to the internal font database.", count);
    return count;
}

bool loadSkin(log4cxx::Logger *logger)
{
    // The direction is read once, here, so it must be set before this call; a later change needs
    // another call to switch sheets.
    const QString path = QStringLiteral(":/skin")
                         + (QApplication::layoutDirection() == Qt::RightToLeft
                                ? QStringLiteral("/application-rtl.css")
                                : QStringLiteral("/application.css"));
    VLX_LOG(logger, TRACE, "Loading skin from file %1", path);
    QFile skin(path);
    // On failure the sheet already in force stays.
    if (!skin.open(QIODevice::ReadOnly)) {
        VLX_LOG(logger, ERROR, "Failed to load skin '%1'", path);
        return false;
    }
    // The sheet ends at its first zero byte, if it has one.
    const QByteArray bytes = skin.readAll();
    // Replaces the previous application sheet as a whole; an empty file clears it.
    qApp->setStyleSheet(QString::fromUtf8(bytes.constData()));
    skin.close();
    VLX_LOG(logger, INFO, "Loaded skin from file %1", path);
    return true;
}

} // namespace Appearance
