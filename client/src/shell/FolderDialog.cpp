/*
 * Builds a directory-only chooser and confines it to a canonical root path. Entering a folder and
 * accepting one both go through the same containment test, and a failure sends the view back to
 * the root. With no root set, the test passes everything.
 */
#include "shell/FolderDialog.h"

#include <QFileInfo>
#include <QUrl>

FolderDialog::FolderDialog(QWidget *parent, const QString &title) : QFileDialog(parent, title)
{
    // The desktop's own dialog could not be held to a root folder.
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::Directory);
    // After the mode, which resets it.
    setOption(QFileDialog::ShowDirsOnly);
    setAcceptMode(QFileDialog::AcceptOpen);
    connect(this, &QFileDialog::directoryEntered, this, &FolderDialog::keepInsideRoot);
}

void FolderDialog::setRootFolder(const QString &folder)
{
    const QFileInfo info(folder);
    m_root = info.isDir() ? info.canonicalFilePath() : QString();
    if (m_root.isEmpty())
        return;
    // No way out through the side bar or the history.
    setSidebarUrls({QUrl::fromLocalFile(m_root)});
    setHistory({});
    setDirectory(m_root);
}

bool FolderDialog::isInsideRoot(const QString &path) const
{
    if (m_root.isEmpty())
        return true;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // A path that does not exist has no canonical form and counts as outside.
    if (canonical.isEmpty())
        return false;
    // The trailing slash keeps siblings out: with root /data/games, /data/games2 fails, while a
    // root of / is not doubled to //.
    const QString prefix = m_root.endsWith(QLatin1Char('/')) ? m_root : m_root + QLatin1Char('/');
    return canonical == m_root || canonical.startsWith(prefix);
}

void FolderDialog::accept()
{
    const QStringList chosen = selectedFiles();
    if (!chosen.isEmpty() && !isInsideRoot(chosen.first())) {
        setDirectory(m_root);
        return;
    }
    QFileDialog::accept();
}

void FolderDialog::keepInsideRoot(const QString &folder)
{
    if (!isInsideRoot(folder))
        setDirectory(m_root);
}
