#pragma once

#include <functional>

class QUrl;

// Hands web addresses to the user's default browser. Only valid http and
// https addresses with a host go on: for anything else the desktop would open
// a file or start whatever handler the scheme names.
class DesktopLauncher final
{
public:
    using Opener = std::function<bool(const QUrl &)>;

    DesktopLauncher() = delete;

    // True when the desktop took the address.
    static bool openWebAddress(const QUrl &url);

    // Tests receive the addresses in place of the desktop; an empty opener
    // gives the desktop back.
    static void setOpenerForTests(Opener opener);
};
