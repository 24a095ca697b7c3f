// The launcher: keeps one instance, offers the client installation an update
// through the update dialog, then runs the rollback check and starts the
// client. Its only event loop is the dialog's modal one.
#include "AutoPatcherDialog.h"
#include "InstallFolder.h"
#include "StagedInstaller.h"
#include "VLXInstallChecker.h"
#include "WString.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramIdentity.h"
#include "utils/LocaleData.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLocale>
#include <QSettings>
#include <QThread>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

namespace {

Logging::NamedLogger mainLogger("main_cpp");

const QString kResourcesFolder = QStringLiteral("resources");

// Held from the single-instance test until the client has been started: its
// existence marks a running launcher.
Platform::NamedMutex &instanceMutex()
{
    static Platform::NamedMutex mutex;
    return mutex;
}

bool acquireSingleInstance()
{
    Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
    instanceMutex() = Platform::NamedMutex::create(QStringLiteral("VelmorineLivePreExec"), &status);
    if (status == Platform::NamedMutex::Status::Existed) {
        LOGN_INFO(mainLogger, "Already running");
        return false;
    }
    // A mutex that cannot be made at all does not keep the launcher from running.
    return true;
}

void releaseSingleInstance()
{
    instanceMutex().release();
    instanceMutex().close();
}

// Every readable ".ttf" below the fonts folder; refused files count too.
int addFonts()
{
    int count = 0;
    QDirIterator fonts(kResourcesFolder + QStringLiteral("/fonts"), {QStringLiteral("*.ttf")},
                       QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    while (fonts.hasNext()) {
        QFontDatabase::addApplicationFont(fonts.next());
        ++count;
    }
    return count;
}

const QString kTranslationPrefix = QStringLiteral("velive_preexec_");
// The launcher's texts ship in a few languages only; every other locale
// reads them in English rather than as their keys.
const QString kFallbackTranslation = kTranslationPrefix + QStringLiteral("en");

void loadTranslation(QTranslator &translator, const QString &folder, const QString &baseName)
{
    if (translator.load(baseName, folder)) {
        LOGN_INFO(mainLogger, "Loaded translation from file: %1/%2", folder, baseName);
        return;
    }
    if (baseName != kFallbackTranslation) {
        LOGN_INFO(mainLogger, "No translation file \"%1/%2\"; the texts are English", folder, baseName);
        if (translator.load(kFallbackTranslation, folder)) {
            LOGN_INFO(mainLogger, "Loaded translation from file: %1/%2", folder, kFallbackTranslation);
            return;
        }
    }
    LOGN_ERROR(mainLogger, "Loading translation from file \"%1/%2\" failed!", folder, kFallbackTranslation);
}

} // namespace

int main(int argc, char **argv)
{
    Platform::ProgramIdentity::apply();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QThread::currentThread()->setObjectName(QStringLiteral("main"));
    Logging::ensureConfigured();

    if (!acquireSingleInstance())
        return 1;

    Q_INIT_RESOURCE(launcher);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/VelmorineLive/appicon")));
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    LOGN_DEBUG(mainLogger, "Working directory: %1", QDir::currentPath());

    QSettings settings;
    LOGN_INFO(mainLogger, "Added %1 fonts to the internal font database.", addFonts());

    const QString localeText = settings.value(QStringLiteral("MainApp/Locale")).toString();
    if (localeText.isEmpty())
        LOGN_INFO(mainLogger, "Locale: none stored");
    else
        LOGN_INFO(mainLogger, "Locale: %1", localeText);
    const LocaleData locale = LocaleData::fromString(localeText, LocaleData::clientFormat());
    QLocale::setDefault(locale.toQLocale());
    LOGN_DEBUG(mainLogger, "default QLocale: %1", QLocale().bcp47Name());

    // Installed even when loading failed: the dialog then shows the keys.
    QTranslator translator;
    const QString translations = kResourcesFolder + QStringLiteral("/translations");
    // Before the client has stored a locale (a first start) its default names the file.
    const LocaleData translationLocale =
        localeText.isEmpty() ? LocaleData::fromString(LocaleData::clientDefault(), LocaleData::clientFormat()) : locale;
    loadTranslation(translator, translations, kTranslationPrefix + translationLocale.toGlossboxCode(true));
    QCoreApplication::installTranslator(&translator);

    QApplication::setLayoutDirection(QLocale().textDirection());
    LOGN_INFO(mainLogger, "Layout direction: %1", int(QApplication::layoutDirection()));

    // Counted after Qt has taken its own options out of argv.
    std::vector<std::wstring> arguments;
    for (int i = 2; i < argc; ++i)
        arguments.push_back(WString(argv[i]));
    const std::wstring rollbackCommand = argc > 1 ? WString(argv[1]) : WString();

    const VLXInstallChecker checker({});
    // The client and the update installer live in the installation folder:
    // without one there is nothing to start. A broken installation is when a
    // rollback matters most, so its check runs all the same.
    const QString folder = QString::fromStdWString(installFolder());
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        LOGN_ERROR(mainLogger, "The installation folder \"%1\" (\"InstallDir\") is empty or missing: nothing to start",
                   folder);
        const bool rolledBack = checker.runRollbackCheck(rollbackCommand);
        releaseSingleInstance();
        return rolledBack ? 0 : 2;
    }

    // A leftover of an earlier start that was killed, or of a script
    // installer that ran on after it, is needed no more.
    StagedInstaller::removeLeftovers(folder);
    bool startRefused = false;
    if (checker.isClientRunning()) {
        LOGN_INFO(mainLogger, "Not patching running application");
    } else {
        LOGN_INFO(mainLogger, "Attempting autopatch");
        auto dialog = std::make_unique<AutoPatcherDialog>();
        dialog->setWindowFlags(Qt::FramelessWindowHint);
        dialog->exec();
        const bool installerStarted = dialog->autoPatch().patchingStarted();
        startRefused = dialog->autoPatch().startRefused();
        dialog.reset();
        // The installer takes over: no rollback check, no client.
        if (installerStarted)
            return 0;
    }

    // Nothing is started from an installation folder that other users may
    // write in (the ERROR said why): that ends like a broken installation.
    const bool rolledBack = checker.runRollbackCheck(rollbackCommand);
    const bool started = rolledBack || (!startRefused && checker.startClient(std::string(), arguments, false));
    releaseSingleInstance();
    return started ? 0 : 2;
}
