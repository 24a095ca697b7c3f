/*
 * Builds a main window from its form and then its frame, and lets a test look up the frame's
 * widgets by object name and replace the size hint.
 */
#include "support/shell/TestMainWindow.h"

TestMainWindow::TestMainWindow(const QString &objectName)
{
    setObjectName(objectName);
    m_form.setupUi(this);
    setupWindowFrame();
}

TestMainWindow::~TestMainWindow() = default;

QWidget *TestMainWindow::furniture(const char *objectName) const
{
    return findChild<QWidget *>(QLatin1String(objectName));
}

QSize TestMainWindow::sizeHint() const
{
    return m_sizeHint.value_or(MainWindow::sizeHint());
}
