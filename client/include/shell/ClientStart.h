#pragma once

#include <QByteArray>
#include <QString>

class VelmorineLive;

// The client's run from process start to process end: runtime checks,
// application identity, logging, raising a client that runs already, the
// command line, working folder, locale and translator, then one of four
// roads (the web site, the hand-over to the launcher, a second start, the
// first instance with its window and event loop).
class ClientStart final
{
public:
    // The process's exit code; an exception that nothing handled is logged
    // and passed on.
    static int run(int &argc, char **argv);

    // Delivers the command text to the main window of a client that runs
    // already, which handles it and comes to the front. Waits for that, but
    // not for ever: a client that hangs must not hold up every later start.
    // True when a running client has handled the text.
    static bool raiseRunningInstance(const QByteArray &command);

    // Lets later starts reach the window: each text they send goes to
    // VelmorineLive::handleInstanceCommand, then the window comes to the front
    // (a hidden one stays hidden).
    static void listenForInstanceCommands(VelmorineLive &window);

    // Opens a web address (http or https) in the user's browser.
    static void openInBrowser(const QString &address);

    // Asks the install of the game to start it; false when no install has the
    // identifier.
    static bool startGameByIdentifier(const QString &identifier);

    // The socket name of the instance messages, apart from other channels.
    static QString instanceSocketName();
};
