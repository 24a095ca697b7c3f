#include "shell/VelmorineLiveView.h"

#include "core/JSLogger.h"
#include "shell/BrowseFolderHelper.h"
#include "shell/DesktopLauncher.h"
#include "shell/VelmorineLive.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFileDialog>
#include <QUrl>

namespace {

// What the page reads as the desktop's answer: above 32 when the address was
// opened.
constexpr int kOpened = 42;
constexpr int kNotOpened = 0;

// The scheme exactly as written: QUrl would also take "HTTP" and the like.
bool hasWebScheme(const QString &text)
{
    return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
}

} // namespace

QString VelmorineLiveView::openFileDialog(const QString &strTitle, bool bModal)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("openFileDialog");
    // Only native separators become "/": "\" is a file-name character here.
    const QString chosen = QDir::fromNativeSeparators(
        browseFolder(strTitle, bModal ? m_pMainWindow : nullptr, QString(), QString()));
    LOG_TRACE("openFileDialog done %1", chosen);
    return chosen;
}

QString VelmorineLiveView::dirSelectDialogue(const QString &caption, const QString &basedir)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("dirSelectDialogue");
    return QFileDialog::getExistingDirectory(m_pMainWindow, caption, basedir,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
}

int VelmorineLiveView::browserURL(const QString &url)
{
    if (!hasWebScheme(url))
        return kNotOpened;
    return DesktopLauncher::openWebAddress(QUrl(url, QUrl::StrictMode)) ? kOpened : kNotOpened;
}

void VelmorineLiveView::debug(const QString &line)
{
    // The page's "Logging" object keeps no state of its own, so until the
    // view has made it a passing one writes the same record.
    Logging::JSLogger passing;
    Logging::JSLogger *logger = m_pLogger ? m_pLogger : &passing;
    // A negative line writes the record without a source position.
    logger->log(QStringLiteral("DEBUG"), line, QVariantList(), QString(), -1);
}

void VelmorineLiveView::setLocale(const QString &loc)
{
    m_pMainWindow->setLocale(loc);
}

void VelmorineLiveView::restart()
{
    m_pMainWindow->restart();
}

void VelmorineLiveView::setBypassCacheOnNextLoad(bool bypassCache)
{
    m_bBypassCacheOnNextLoad = bypassCache;
}
