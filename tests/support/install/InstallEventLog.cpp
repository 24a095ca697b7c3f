/*
 * Connects to the signals of one install and turns each into a line of text in a shared list, so
 * that a test can compare the whole sequence at once. Signals with a text carry it after the name;
 * the others leave the name alone. Using the log as context object ends the connections when it is
 * destroyed, so no handler writes to a list that is gone.
 */
#include "support/install/InstallEventLog.h"

#include "install/Install.h"

InstallEventLog::InstallEventLog(Install &install)
{
    connect(&install, &Install::stateChanged, this,
            [this](QObject *, const QString &from, const QString &to) { events << from + "->" + to; });
    connect(&install, &Install::downloadStarted, this, [this] { events << "downloadStarted"; });
    connect(&install, &Install::downloadDone, this, [this] { events << "downloadDone"; });
    connect(&install, &Install::downloadFailed, this,
            [this](QObject *, const QString &text) { events << "downloadFailed " + text; });
    connect(&install, &Install::installStarted, this, [this] { events << "installStarted"; });
    connect(&install, &Install::installDone, this, [this] { events << "installDone"; });
    connect(&install, &Install::gameStarted, this, [this] { events << "gameStarted"; });
    connect(&install, &Install::gameExited, this, [this] { events << "gameExited"; });
    connect(&install, &Install::requestShowWindow, this, [this] { events << "requestShowWindow"; });
    connect(&install, &Install::requestWebPage, this,
            [this](QObject *, const QString &page) { events << "requestWebPage " + page; });
    connect(&install, &Install::error, this, [this](const QString &text) { events << "error " + text; });
    connect(&install, &Install::trayMessage, this,
            [this](const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms) {
                // The icon is logged as its enum number: title "A", text "B", a warning and 5000
                // ms give "tray A|B|2|5000".
                events << QStringLiteral("tray %1|%2|%3|%4").arg(title, text).arg(int(icon)).arg(ms);
            });
}
