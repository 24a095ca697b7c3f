#include "shell/BrowseFolderHelper.h"

#include "shell/FolderDialog.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QDir>
#include <QFileInfo>

namespace {

Logging::NamedLogger browseLogger("BrowseFolderHelper");

// Opens the dialog in the start folder's parent with the start folder
// selected, or in the start folder itself when its parent lies above the root
// folder. A start folder that is missing opens its parent when that exists;
// one outside the root folder is passed over.
void openAt(FolderDialog &dialog, const QString &startFolder)
{
    const QFileInfo start(QDir::cleanPath(startFolder));
    const QString startPath = start.absoluteFilePath();
    const QString parentPath = start.absolutePath();
    const bool parentUsable = !start.isRoot() && QFileInfo(parentPath).isDir() && dialog.isInsideRoot(parentPath);
    if (start.isDir() && dialog.isInsideRoot(startPath)) {
        if (!parentUsable) {
            dialog.setDirectory(startPath);
            return;
        }
        dialog.setDirectory(parentPath);
        dialog.selectFile(start.fileName());
    } else if (!start.exists() && parentUsable) {
        dialog.setDirectory(parentPath);
    }
}

} // namespace

QString browseFolder(QString strTitle, QWidget *parent, QString startFolder, QString rootFolder)
{
    LOGN_TRACE(browseLogger, "browseFolder");
    LOGN_TRACE(browseLogger, "sTitle XXXX: %1", strTitle);
    FolderDialog dialog(parent, strTitle);
    if (parent)
        dialog.setWindowModality(Qt::WindowModal);
    if (!rootFolder.isEmpty())
        dialog.setRootFolder(rootFolder);
    if (!startFolder.isEmpty())
        openAt(dialog, startFolder);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}
