#include "utils/LogFileAppender.h"

#include "platform/PrivateFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Logging {

namespace {

QString filePath(const log4cxx::FileAppender &appender)
{
    return QString::fromStdString(appender.getFile());
}

} // namespace

void LogFileAppender::activateOptions(log4cxx::helpers::Pool &pool)
{
    setAppend(true);
    // The log tells what the user does and when; the library would make the
    // file with the folder's default ACL, and follow a link in its place.
    if (!Platform::makeFilePrivate(getFile())) {
        std::fprintf(stderr, "Not logging to %s: it cannot be made this user's alone: %s\n", getFile().c_str(),
                     std::strerror(errno));
        return;
    }
    const QFileInfo file(filePath(*this));
    m_ownStart = file.isFile() ? file.size() : 0;
    log4cxx::FileAppender::activateOptions(pool);
}

void LogFileAppender::dropEarlierRuns()
{
    m_dropRequested = true;
}

// Runs under the appender's lock, so no line of this process comes between.
void LogFileAppender::subAppend(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &pool)
{
    if (m_dropRequested.exchange(false) && m_ownStart > 0) {
        // The appender's own descriptor appends, so its next line follows
        // whatever this leaves in the file.
        QFile file(filePath(*this));
        if (QFileInfo(file).isFile() && file.open(QIODevice::ReadWrite) && file.seek(m_ownStart)) {
            const QByteArray own = file.readAll();
            if (file.resize(0) && file.seek(0))
                file.write(own);
        }
        m_ownStart = 0;
    }
    log4cxx::FileAppender::subAppend(event, pool);
}

} // namespace Logging
