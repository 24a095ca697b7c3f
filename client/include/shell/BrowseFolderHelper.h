#pragma once

#include <QString>

class QWidget;

// Lets the user choose a folder in a dialog modal to parent (or to the whole
// application when there is none) and returns its path with "/" separators,
// or an empty text when the user cancels. The dialog opens in the parent of
// startFolder with startFolder selected; a rootFolder holds the dialog to
// that folder and what lies under it. Both may be empty.
QString browseFolder(QString strTitle, QWidget *parent, QString startFolder, QString rootFolder);
