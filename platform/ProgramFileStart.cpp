/*
 * Records a program file's device, inode and kind from its open descriptor, then starts it by
 * descriptor or, for a script, by path. The constructor's findings feed both refusal, asked before
 * the fork, and exec, which repeats the path check in the child just before the start.
 */
#include "platform/ProgramFileStart.h"

#include "platform/FileAccess.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

ProgramFileStart::ProgramFileStart(int program, const QString &path)
    : m_program(program)
{
    // An empty path is kept empty, since making it absolute could name a folder; stat then fails
    // and a script is refused.
    if (!path.isEmpty())
        m_path = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    struct stat info {};
    if (::fstat(program, &info) != 0) {
        m_error = errno;
        return;
    }
    m_device = info.st_dev;
    m_inode = info.st_ino;
    char start[2] = {};
    m_script = readAt(program, 0, start, sizeof start) && start[0] == '#' && start[1] == '!';
}

QString ProgramFileStart::refusal() const
{
    if (m_error != 0)
        return QString::fromLocal8Bit(std::strerror(m_error));
    if (!m_script || pathLeadsToFile())
        return QString();
    return errno == ESTALE ? QStringLiteral("its path no longer leads to the file checked")
                           : QString::fromLocal8Bit(std::strerror(errno));
}

bool ProgramFileStart::pathLeadsToFile() const
{
    struct stat info {};
    if (::stat(m_path.constData(), &info) != 0)
        return false;
    if (info.st_dev == m_device && info.st_ino == m_inode)
        return true;
    // Here stat succeeded and left no error of its own, so errno is set for refusal and exec's
    // caller to read.
    errno = ESTALE;
    return false;
}

void ProgramFileStart::exec(char *const argv[], char *const environment[]) const
{
    m_inherited.limitToStandardThree();
    if (m_error != 0) {
        errno = m_error;
        return;
    }
    if (!m_script)
        ::execveat(m_program, "", argv, environment, AT_EMPTY_PATH);
    else if (pathLeadsToFile())
        ::execve(m_path.constData(), argv, environment);
}

} // namespace Platform
