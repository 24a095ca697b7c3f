#pragma once

#include "Widgets/MainWindow.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class Download;
class Install;
class QAction;
class QCloseEvent;
class QIcon;
class QMenu;
class QMouseEvent;
class QShowEvent;
class VelmorineLiveView;

namespace Platform {
class TaskbarList;
}

// The client's one top-level window: the frameless window with the web view
// as its content, the tray icon and the taskbar button's progress. It wires
// the repositories' installs and downloads to the view, decides what closing,
// quitting, restarting and a change of language do, and handles the commands
// that later client starts send it. The page reaches it as "MainWindow": the
// signals, slots and invokable methods below, in this order, are part of the
// page's interface.
class VelmorineLive final : public MainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VelmorineLive)

public:
    explicit VelmorineLive(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~VelmorineLive() override;

    // Wires the repositories, builds the form, the view and the tray icon and
    // applies the stored window state; called once, before the repositories
    // are filled.
    void init();

    QSize sizeHint() const override;

    // True when the user agrees to end, or when nothing runs.
    bool confirmQuit();

    // A command text another client start delivered ("window:popup",
    // "exec:<game id>", ...); true when it counts as handled.
    bool handleInstanceCommand(const QString &command);

    VelmorineLiveView *webView() const { return view; }

signals:
    void closeRequest();
    void error(QString);
    void widgetClicked(QWidget *widget);

public slots:
    void onDownloadAdded(Install *inst);
    void onDownloadRemoved(Install *inst);
    void onInstallAdded(Install *pInst);
    void onInstallRemoved(Install *pInst);
    void onDownloadAddedD(Download *d);
    void onDownloadRemovedD(Download *d);
    void updateResumePauseTrayOptions();
    void onDestruct();
    void restart();
    void setLocale(const QString &loc);
    void restoreFromSystemTray();
    void minimizeToSystemTray();
    void createTaskbarList();
    void showTrayMessage(const QString &title, const QString &msg,
                         QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                         int timeout = 5000);
    void showMsgBox(const QString &strMsg, QMessageBox::Icon icon = QMessageBox::Information,
                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                    QMessageBox::StandardButton *out_button = nullptr,
                    bool bShowOnlyInDebug = false,
                    const QString &strTitle = QStringLiteral("Velmorine Live"),
                    QIcon *windowIcon = nullptr);

private slots:
    void toggleDownloads();
    void onGameListInitDone();
    void onCloseRequest();
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    void quit();

public:
    Q_INVOKABLE void setGlobalProgress(const QString &state, int current = -1, int total = -1);

    // Progress on the taskbar button: stateIndex 0 (none) to 4 (paused).
    void applyTaskbarProgress(int stateIndex, int current, int total);

    // Tests only: balloons go to the sink in place of the tray icon; an empty
    // sink gives them back to the icon.
    using TrayMessageSink = std::function<void(const QString &title, const QString &msg,
                                               QSystemTrayIcon::MessageIcon icon, int timeout)>;
    static void setTrayMessageSink(TrayMessageSink sink);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void loadFonts();
    void loadSkin();
    void createTrayIcon();
    // One question of confirmQuit: false only when the answer is No.
    bool askToQuit(const QString &question);
    // The end of a confirmed quit: the window and the tray icon go at once,
    // the event loop ends shortly after.
    void quitWithoutAsking();
    // Its test builds the tray without the rest of init.
    friend class TestTrayIcon;

    VelmorineLiveView *view = nullptr;
    // Null again when the pressed child is deleted before the release.
    QPointer<QWidget> pressedWidget;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    QAction *quitAction = nullptr;
    QAction *minimizeAction = nullptr;
    QAction *restoreAction = nullptr;
    QAction *pauseResumeAction = nullptr;
    std::unique_ptr<Platform::TaskbarList> taskbarList;
    // Set when the application's event loop ends.
    bool m_bQuitting = false;
};
