/*
 * Compiles a locale into a temporary folder with localedef, then offers it in two ways: apply()
 * switches this process over through LOCPATH and setlocale(), while environment() gives a child
 * the same choice through two variables. The constructor's outcome decides whether apply() does
 * anything, and the destructor undoes only what apply() began.
 */
#include "support/locale/CommaLocale.h"

#include <QProcess>

#include <clocale>

namespace {

const char kName[] = "de_DE.UTF-8";

} // namespace

CommaLocale::CommaLocale()
{
    if (!m_folder.isValid())
        return;
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"),
                    {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                     QStringLiteral("UTF-8"), m_folder.filePath(QString::fromLatin1(kName))});
    // When localedef cannot be started, waitForFinished() returns false as well, so a missing tool
    // also leaves the object invalid.
    m_valid = localedef.waitForFinished(120000) && localedef.exitStatus() == QProcess::NormalExit
        && localedef.exitCode() == 0;
}

CommaLocale::~CommaLocale()
{
    if (!m_applied)
        return;
    std::setlocale(LC_ALL, "C");
    if (m_hadLocalePath)
        qputenv("LOCPATH", m_localePath);
    else
        qunsetenv("LOCPATH");
}

bool CommaLocale::isValid() const
{
    return m_valid;
}

bool CommaLocale::apply()
{
    if (!m_valid)
        return false;
    // Only the first call saves LOCPATH; a second would record the temporary folder as the value
    // to restore.
    if (!m_applied) {
        // Kept apart from the value, since an unset variable and an empty one both read as empty.
        m_hadLocalePath = qEnvironmentVariableIsSet("LOCPATH");
        m_localePath = qgetenv("LOCPATH");
        m_applied = true;
    }
    // Must come before setlocale(), which looks in LOCPATH for the compiled locale.
    qputenv("LOCPATH", m_folder.path().toLocal8Bit());
    return std::setlocale(LC_ALL, kName) != nullptr;
}

QProcessEnvironment CommaLocale::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LOCPATH"), m_folder.path());
    environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(kName));
    return environment;
}
