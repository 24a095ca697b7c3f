/*
 * Runs the window's system tray icon, its menu, tray notifications and the progress shown on the
 * taskbar button. One menu entry serves for both pause and resume: the counts in
 * DownloadRepository decide its label and what a click does. Notifications pass through one
 * function, which a process-wide sink can take over from the icon. Taskbar progress has no effect
 * until the taskbar list has been created, so that call must come before any progress report.
 */
#include "shell/VelmorineLive.h"

#include "download/DownloadRepository.h"
#include "platform/TaskbarList.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QStringList>

namespace {

// A static inside a function is built on first use, so it does not depend on the start-up order of
// other statics. The reference lets the setter replace the one shared sink.
VelmorineLive::TrayMessageSink &trayMessageSink()
{
    static VelmorineLive::TrayMessageSink sink;
    return sink;
}

// The taskbar's flag for each state index; any other index shows no progress.
int taskbarFlag(int stateIndex)
{
    // Slot 0 only fills the table so that a state index can be used directly: 3 gives 4, while -1,
    // 0 and 5 fail the range check and give 0.
    static const int flags[] = {0, 1, 2, 4, 8};
    return stateIndex >= 1 && stateIndex <= 4 ? flags[stateIndex] : 0;
}

} // namespace

void VelmorineLive::createTrayIcon()
{
    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/VelmorineLive/appicon")), this);
    trayIcon->setVisible(true);
    trayIcon->setToolTip(tr("velmorine_live"));

    // The actions belong to the window, since QMenu::addAction does not take ownership of an
    // existing action.
    quitAction = new QAction(tr("quit"), this);
    minimizeAction = new QAction(tr("minimize"), this);
    restoreAction = new QAction(tr("restore"), this);
    LOG_TRACE("TranslatePauseMenu");
    // The label starts as pause whatever the counts are; updateResumePauseTrayOptions sets the
    // right one later.
    pauseResumeAction = new QAction(tr("pause_downloads"), this);
    LOG_TRACE("done TranslatePauseMenu");

    trayMenu = new QMenu(this);
    trayMenu->addAction(pauseResumeAction);
    trayMenu->addSeparator();
    trayMenu->addAction(restoreAction);
    trayMenu->addAction(minimizeAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);
    trayIcon->setContextMenu(trayMenu);

    connect(trayIcon, &QSystemTrayIcon::activated, this, &VelmorineLive::trayActivated);
    connect(pauseResumeAction, &QAction::triggered, this, &VelmorineLive::toggleDownloads);
    connect(restoreAction, &QAction::triggered, this, &VelmorineLive::restoreFromSystemTray);
    connect(minimizeAction, &QAction::triggered, this, &VelmorineLive::minimizeToSystemTray);
    connect(quitAction, &QAction::triggered, this, &VelmorineLive::quit);
}

// A plain click restores the window. A request for the menu first refreshes the pause/resume
// entry, as the counts may have changed since. Other reasons, such as a double click, do nothing
// here.
void VelmorineLive::trayActivated(QSystemTrayIcon::ActivationReason reason)
{
    LOG_DEBUG("trayActivated");
    if (reason == QSystemTrayIcon::Trigger) {
        restoreFromSystemTray();
    } else if (reason == QSystemTrayIcon::Context) {
        LOG_DEBUG("trayMenuActivated menu");
        updateResumePauseTrayOptions();
    }
}

// One running download is enough to offer pause: 1 running of 5 shows pause, 0 of 5 shows resume,
// and 0 of 0 disables the entry with its old text.
void VelmorineLive::updateResumePauseTrayOptions()
{
    if (!pauseResumeAction)
        return;
    DownloadRepository *downloads = DownloadRepository::instance();
    const int running = downloads->getNrOfRunningDownloads();
    const int total = downloads->count();
    if (running >= 1) {
        LOG_DEBUG("Showing pause downloads\n");
        pauseResumeAction->setText(tr("pause_downloads"));
        pauseResumeAction->setEnabled(true);
    } else if (total >= 1) {
        LOG_DEBUG("Showing resume downloads\n");
        pauseResumeAction->setText(tr("resume_downloads"));
        pauseResumeAction->setEnabled(true);
    } else {
        LOG_DEBUG("Not showing pause/resume downloads\n");
        pauseResumeAction->setEnabled(false);
    }
}

// Decides from fresh counts, not from the label, so an outdated label cannot turn a pause into a
// resume.
void VelmorineLive::toggleDownloads()
{
    Logging::NDC ndc(QStringLiteral("toggleDownloads"));
    DownloadRepository *downloads = DownloadRepository::instance();
    LOG_TRACE("counting downloads");
    const int total = downloads->count();
    LOG_DEBUG("counted %1 downloads", total);
    if (total < 1)
        return;
    LOG_TRACE("counting running downloads");
    const int running = downloads->getNrOfRunningDownloads();
    LOG_DEBUG("counted %1 running downloads", running);

    const int messageTimeout = 10000;
    if (running >= 1) {
        LOG_INFO("Pausing all downloads");
        downloads->pauseAll(QStringLiteral("TrayMenu"));
        pauseResumeAction->setText(tr("resume_downloads"));
        showTrayMessage(tr("paused"), tr("all_downloads_are_now_paused"), QSystemTrayIcon::Information,
                        messageTimeout);
        return;
    }

    LOG_INFO("Resuming all downloads");
    // An empty reason resumes every paused download, whoever paused it.
    const int resumed = downloads->resumeAll(QString());
    LOG_DEBUG("Resumed all %1 downloads", resumed);
    // Nothing was resumed, so the label is left alone and the entry can be tried again.
    if (resumed < 1) {
        showTrayMessage(tr("failed_resume"), tr("no_downloads_were_successfully_resumed"),
                        QSystemTrayIcon::Critical, messageTimeout);
        return;
    }
    pauseResumeAction->setText(tr("pause_downloads"));
    // The total was counted before the resume. With 5 downloads, 5 resumed gives the plain message
    // and 2 resumed gives the warning "2 of 5"; a result above the total shows no message.
    if (resumed == total) {
        showTrayMessage(tr("resumed"),
                        tr("all_0s0_downloads_were_resumed")
                            .replace(QStringLiteral("0s0"), QString::number(total)),
                        QSystemTrayIcon::Information, messageTimeout);
    } else if (resumed < total) {
        showTrayMessage(tr("resumed"),
                        tr("0s0_of_0s1_downloads_were_successfully_resumed")
                            .replace(QStringLiteral("0s0"), QString::number(resumed))
                            .replace(QStringLiteral("0s1"), QString::number(total)),
                        QSystemTrayIcon::Warning, messageTimeout);
    }
}

// The sink comes first, then the icon; with neither, the message is dropped.
void VelmorineLive::showTrayMessage(const QString &title, const QString &msg,
                                    QSystemTrayIcon::MessageIcon icon, int timeout)
{
    if (trayMessageSink())
        trayMessageSink()(title, msg, icon, timeout);
    else if (trayIcon)
        trayIcon->showMessage(title, msg, icon, timeout);
}

// Setting an empty sink gives the messages back to the tray icon.
void VelmorineLive::setTrayMessageSink(TrayMessageSink sink)
{
    trayMessageSink() = std::move(sink);
}

// May be called repeatedly: an existing list is kept, and after a failed creation the next call
// tries again.
void VelmorineLive::createTaskbarList()
{
    if (taskbarList)
        return;
    LOG_INFO("Creating ITaskbarList");
    taskbarList = Platform::TaskbarList::create();
    if (!taskbarList)
        LOG_ERROR("Creation of ITaskbarList failed");
}

void VelmorineLive::setGlobalProgress(const QString &state, int current, int total)
{
    // The order must match the flags in taskbarFlag, whose index is one higher than the position
    // here.
    static const QStringList states{QStringLiteral("indeterminate"), QStringLiteral("normal"),
                                    QStringLiteral("error"), QStringLiteral("paused")};
    // An unknown name gives -1 + 1 = 0, which clears the progress. "Paused" is lowered, found at
    // 3, and becomes index 4 with flag 8.
    applyTaskbarProgress(states.indexOf(state.toLower()) + 1, current, total);
}

void VelmorineLive::applyTaskbarProgress(int stateIndex, int current, int total)
{
    if (!taskbarList)
        return;
    taskbarList->setProgressState(this, taskbarFlag(stateIndex));
    // The range check comes before the casts because a negative int would turn into a huge
    // quint64. A bad pair such as 7 of 5 still changes the state but leaves the value as it was.
    if (stateIndex != 0 && current >= 0 && total >= 0 && current <= total)
        taskbarList->setProgressValue(this, quint64(current), quint64(total));
}
