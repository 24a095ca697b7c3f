#pragma once

#include <QFileDialog>

// The non-native dialog that chooses one file-system folder, and can be held
// to a root folder: navigating above it leads back to it, and a folder outside
// it (typed in, or reached through a link) is not accepted.
class FolderDialog final : public QFileDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FolderDialog)

public:
    FolderDialog(QWidget *parent, const QString &title);
    ~FolderDialog() override = default;

    // A folder that does not exist confines nothing.
    void setRootFolder(const QString &folder);
    bool isInsideRoot(const QString &path) const;

    void accept() override;

private:
    void keepInsideRoot(const QString &folder);

    // Canonical, so that links cannot lead around it; empty for none.
    QString m_root;
};
