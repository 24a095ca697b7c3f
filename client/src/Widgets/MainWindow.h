#pragma once

#include "Widgets/MainWindowForm.h"
#include "utils/ObjectContext.h"

#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QVariant>

class QHBoxLayout;
class QLabel;
class QMouseEvent;
class QPushButton;
class QWidget;

// A main window without a system frame that draws its own furniture inside
// its client area: the minimize/maximize/close box, eight frame cells and a
// grip to resize by, move handles the page lays over its title area, its own
// maximized state, and its geometry kept per user under its object name.
//
// A derived window sets up the form on itself, then calls setupWindowFrame()
// and restoreWindowState() before it is shown. The page drives the window
// through the slots, invokable methods and properties below, whose names and
// order are the page's interface.
class MainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)
    Q_PROPERTY(QPoint minMaxClosePosition READ minMaxClosePosition WRITE writeMinMaxClosePosition)
    Q_PROPERTY(bool maximized READ isMaximized WRITE setMaximized)

public:
    explicit MainWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MainWindow() override;

public slots:
    void setMaximized(bool maximize);
    void maximizeWindow();
    void restoreWindow();
    void saveWindowState();
    void restoreWindowState();

protected slots:
    // Refits the window when its own screen changed, or the number of screens.
    void onDesktopResize(int screen = -1);

public:
    // The maximize button's checked state; false before the furniture exists.
    Q_INVOKABLE bool isMaximized() const;
    // A negative coordinate counts from the right (bottom) edge.
    Q_INVOKABLE void setMinMaxClosePosition(int x, int y);
    // Each entry a map of "x"/"left", "y"/"top", "w"/"width", "h"/"height".
    Q_INVOKABLE void setWindowMoveHandles(const QVariantList &handleDims);

    QPoint minMaxClosePosition() const;

protected:
    // Builds the furniture on the form; a second run reuses what exists.
    void setupWindowFrame();
    // "maximized", "windowGeometry" (only when valid) and "screen".
    QVariantHash windowStateMap() const;
    void applyWindowState(const QVariantHash &state);

    bool event(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

    Logging::ObjectContext m_logContext;
    MainWindowForm m_form;

private:
    // How a drag moves each edge of the window.
    struct EdgeFactors
    {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };

    void writeMinMaxClosePosition(const QPoint &position);
    // Puts the box at the stored position in a window of that size.
    void placeMinMaxClose(const QSize &windowSize);
    void placeResizeHandle(const QSize &windowSize);
    void setFurnitureVisible(bool visible);
    EdgeFactors factorsAt(const QPoint &position) const;
    void handleMousePress(const QMouseEvent *event);
    void handleMouseMove(const QMouseEvent *event);
    void handleMouseRelease(const QMouseEvent *event);
    void handleDoubleClick(const QMouseEvent *event);

    QList<QWidget *> m_moveHandles;
    QFrame *m_minMaxClose = nullptr;
    QHBoxLayout *m_minMaxCloseLayout = nullptr;
    int m_minMaxCloseX = 0;
    int m_minMaxCloseY = 0;
    QPushButton *m_minimizeButton = nullptr;
    QPushButton *m_maximizeButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QList<QWidget *> m_resizingSections;
    QLabel *m_resizeHandle = nullptr;
    bool m_dragging = false;
    EdgeFactors m_factors;
    QPoint m_pressPosition;
    QRect m_pressGeometry;
    QRect m_normalGeometry;
};
