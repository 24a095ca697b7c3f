/*
 * Passes a web address to the desktop's URL handler, or to a substitute opener when tests set one;
 * an address that isWebAddress() rejects returns false before either runs.
 */
#include "shell/DesktopLauncher.h"

#include "network/WebAddress.h"

#include <QDesktopServices>
#include <QUrl>

namespace {

DesktopLauncher::Opener &testOpener()
{
    static DesktopLauncher::Opener opener;
    return opener;
}

} // namespace

bool DesktopLauncher::openWebAddress(const QUrl &url)
{
    if (!isWebAddress(url))
        return false;
    const Opener &opener = testOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

void DesktopLauncher::setOpenerForTests(Opener opener)
{
    testOpener() = std::move(opener);
}
