#pragma once

// Our side of a download benchmark as a process of its own, started cold for
// its round: the client's start-up steps, then one download run by the event
// loop to its end, as the client runs it.
#include "download/Download.h"
#include "settings/ClientStartup.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

// The client's steps before anything reads a setting or takes a digest;
// false when the crypto library is too old.
inline bool startLikeTheClient()
{
    ClientStartup::keepTransferBuffersInHeap();
    if (!ClientStartup::initCrypto())
        return false;
    ClientStartup::applyIdentity();
    return true;
}

// Starts the download and runs the event loop until it is done (exit code
// 0) or has failed (1); a download still running after deadlineMs ends the
// process with 1 too. The ends are queued, so that one reported from within
// start() still ends the loop.
inline int runToItsEnd(Download *download, int deadlineMs)
{
    QCoreApplication *app = QCoreApplication::instance();
    QObject::connect(download, &Download::downloadDone, app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QObject::connect(download, &Download::downloadFailed, app, [] { QCoreApplication::exit(1); },
                     Qt::QueuedConnection);
    QTimer::singleShot(deadlineMs, app, [deadlineMs] {
        std::fprintf(stderr, "the download ran past %d s\n", deadlineMs / 1000);
        QCoreApplication::exit(1);
    });
    download->start();
    return QCoreApplication::exec();
}
