#pragma once

#include "Widgets/MainWindow.h"

#include <QSize>

#include <optional>

// A frameless window built the way the client's main window builds itself
// (form, then furniture), with the base's protected members opened to tests
// and a size hint of the test's choosing. The skin, if wanted, is loaded
// before the window is made.
class TestMainWindow final : public MainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TestMainWindow)

public:
    explicit TestMainWindow(const QString &objectName = QStringLiteral("VelmorineLiveWindow"));
    ~TestMainWindow() override;

    using MainWindow::applyWindowState;
    using MainWindow::onDesktopResize;
    using MainWindow::setupWindowFrame;
    using MainWindow::windowStateMap;

    const MainWindowForm &form() const { return m_form; }
    // Null until setupWindowFrame() has run.
    QWidget *furniture(const char *objectName) const;

    // Any size, a negative one too, in place of the window's own hint.
    void setSizeHint(const QSize &hint) { m_sizeHint = hint; }
    QSize sizeHint() const override;

private:
    std::optional<QSize> m_sizeHint;
};
