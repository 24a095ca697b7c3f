/*
 * Turns the program's arguments into a key and value map and works out which game to start, from
 * "-start" or from the name of the installer that brought the client. parse fills the map, the
 * joined text and the game fields in one pass and hands the list to Settings. Some getters read
 * the map and others the raw list, which matters after setArgs, as that replaces the list and the
 * text only.
 */
#include "settings/StartupArgsMgr.h"

#include "settings/Settings.h"
#include "utils/Logging.h"

#include <algorithm>

namespace {

std::string keyOf(const QString &text)
{
    return text.toUtf8().toStdString();
}

QString textOf(const std::string &key)
{
    return QString::fromUtf8(key.data(), int(key.size()));
}

// Several prefixes may lead to one game: "ECR" and "Embercrown" both give "Embercrown".
struct InstallerPrefix
{
    const char *prefix;
    const char *gameId;
};

// File-name prefixes of the client installers, compared ignoring case.
constexpr InstallerPrefix kInstallerPrefixes[] = {
    {"Lumenfall", "Lumenfall"},
    {"Tidereach", "Tidereach"},
    {"Zephra", "Zephra"},
    {"ECR", "Embercrown"},
    {"Embercrown", "Embercrown"},
};

constexpr int kGameCodeLength = 4;

// The bound of 128 is needed because isLetterOrNumber also accepts letters and digits of other
// scripts.
bool isAsciiLetterOrDigit(QChar ch)
{
    return ch.unicode() < 128 && ch.isLetterOrNumber();
}

} // namespace

// Made at the first call and not deleted, so the pointer stays usable until the process ends.
StartupArgsMgr *StartupArgsMgr::instance()
{
    static StartupArgsMgr *store = new StartupArgsMgr;
    return store;
}

StartupArgsMgr::StartupArgsMgr() = default;
StartupArgsMgr::~StartupArgsMgr() = default;

// The store's context is never pushed: its lines belong to the start-up.
void StartupArgsMgr::parse(const QStringList &args)
{
    arguments = args;
    LOG_TRACE("Processing %1 arguments", args.size());
    commandLine.clear();
    std::string index;
    for (const QString &argument : args) {
        LOG_TRACE("Processing argument '%1' index is '%2'", argument, textOf(index));
        // An option takes the next element as its value; that element is
        // still looked at as an argument of its own.
        if (!index.empty()) {
            LOG_TRACE("Adding value for index '%1'", textOf(index));
            Q_ASSERT(map.find(index) != map.end());
            // With "-first -start abc", "-first" gets the value "-start", and "-start" then gets
            // "abc".
            map[index] = argument;
            index.clear();
        }
        commandLine += argument + QLatin1Char(' ');
        const int equals = argument.indexOf(QLatin1Char('='));
        // Splits at the first "=", so "a=b=c" stores "b=c" under "a". A text that begins with "="
        // has no key and is not split.
        if (equals >= 1) {
            map[keyOf(argument.left(equals))] = argument.mid(equals + 1);
        } else if (argument.startsWith(QLatin1Char('-')) || argument.startsWith(QLatin1Char('/'))) {
            // "/first" and "-first" become the same key, "-first".
            const QString key = QLatin1Char('-') + argument.mid(1);
            LOG_TRACE("Processing hyphenated argument '%1'", key);
            index = keyOf(key);
            // Entered with no value yet, so that has() finds an option that ends the line.
            map[index] = QString();
            LOG_TRACE("Set index to '%1'", key);
        }
    }
    commandLine.chop(1);
    startGameStarted = false;
    Settings::instance()->setStartupArgs(arguments);
    // The key has no hyphen, so only the form "install=<path>" reaches it.
    const QString installer = value("install");
    if (!installer.isEmpty())
        parseInstallFileName(installer);
    // Comes after the installer's name, so a "-start" option wins over the game found there.
    if (has("-start"))
        startGameId = value("-start");
}

// A missing key and an option without a value both give an empty text; has() tells them apart.
QString StartupArgsMgr::value(const std::string &key) const
{
    const auto found = map.find(key);
    return found == map.end() ? QString() : found->second;
}

bool StartupArgsMgr::has(const std::string &key) const
{
    return map.find(key) != map.end();
}

// Needs the exact spelling, a place after the first element and an element behind it.
QString StartupArgsMgr::getWorkDir() const
{
    const int at = arguments.indexOf(QStringLiteral("-workdir"));
    if (at <= 0 || at + 1 >= arguments.size())
        return QString();
    return arguments.at(at + 1);
}

bool StartupArgsMgr::isAutostart() const
{
    return arguments.contains(QStringLiteral("-autostart"));
}

QString StartupArgsMgr::getStartGameId() const
{
    return startGameId;
}

QString StartupArgsMgr::getStartGameCode() const
{
    return startGameCode;
}

bool StartupArgsMgr::isStartGameStarted() const
{
    return startGameStarted;
}

void StartupArgsMgr::setStartGameStarted(bool started)
{
    startGameStarted = started;
}

void StartupArgsMgr::setArgs(const QString &text)
{
    commandLine = text;
    arguments = text.split(QLatin1Char(' '));
    startGameStarted = false;
    Settings::instance()->setStartupArgs(arguments);
}

// The installer may be named with either separator; the file name alone
// tells the game.
void StartupArgsMgr::parseInstallFileName(const QString &path)
{
    const int cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    const QString fileName = path.mid(cut + 1);
    startGameId.clear();
    // "ECR_setup_ab12.exe" has the prefix "ECR", so the game is "Embercrown", and the four
    // characters after the last underscore give the code "ab12".
    const QString prefix = fileName.section(QLatin1Char('_'), 0, 0);
    for (const InstallerPrefix &entry : kInstallerPrefixes) {
        if (prefix.compare(QLatin1String(entry.prefix), Qt::CaseInsensitive) == 0) {
            startGameId = QLatin1String(entry.gameId);
            break;
        }
    }
    const int lastUnderscore = fileName.lastIndexOf(QLatin1Char('_'));
    QString code = lastUnderscore < 0 ? fileName.left(kGameCodeLength)
                                      : fileName.mid(lastUnderscore + 1, kGameCodeLength);
    // A short last part lets the extension in: "ECR_a.exe" gives "a.ex", and the dot clears it.
    if (!std::all_of(code.cbegin(), code.cend(), isAsciiLetterOrDigit))
        code.clear();
    startGameCode = code;
}
