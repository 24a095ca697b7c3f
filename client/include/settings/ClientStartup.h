#pragma once

#include <QString>

// The steps of the client's start-up that must come before anything reads a
// setting, takes a digest or draws random bytes. The client's main calls
// keepTransferBuffersInHeap() first, then initCrypto() (ending with exit code
// -1 when it fails), then applyIdentity().
class ClientStartup final
{
public:
    // "2.0.5": the client's own version, also the default of "AppVersion".
    static QString applicationVersion();

    // Organisation, application name and version, and the registry stand-in
    // as the home of every QSettings made later.
    static void applyIdentity();

    // Starts libgcrypt: version check against 1.5.0, no secure memory,
    // initialisation finished. False when the library is too old.
    static bool initCrypto();

    // Keeps the buffers of a running HTTP download in the heap, reused from
    // block to block, instead of mapped anew and handed back to the system
    // for every block read from the network.
    static void keepTransferBuffersInHeap();
};
