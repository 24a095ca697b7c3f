// One start of the client's settings, as the client's start-up does it:
// identity and libgcrypt, the command line into the command-line store, the
// working folder ("-workdir" value, else the program's folder) made current,
// then Settings::setWorkingDirectory. A second call follows with the folder
// given by "--again" (if any), which must change nothing.
//
// Prints one JSON object: the results of both calls, the working folder
// afterwards, and the two SSL-error whitelists.
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslError>

#include <algorithm>
#include <cstdio>

namespace {

QJsonObject hostWhitelist(const Settings &settings)
{
    QJsonObject hosts;
    const auto &whitelist = settings.getSslHostWhitelist();
    for (auto it = whitelist.begin(); it != whitelist.end(); ++it) {
        QJsonArray errors;
        for (const QSslError &error : it.value())
            errors.append(QJsonObject{{QStringLiteral("code"), int(error.error())},
                                      {QStringLiteral("nullCertificate"), error.certificate().isNull()}});
        hosts.insert(it.key(), errors);
    }
    return hosts;
}

QJsonObject certificateWhitelist(const Settings &settings)
{
    QJsonObject names;
    const auto &whitelist = settings.getSslCertificateWhitelist();
    for (auto it = whitelist.begin(); it != whitelist.end(); ++it) {
        QList<int> codes;
        for (QSslError::SslError code : it.value())
            codes.append(int(code));
        std::sort(codes.begin(), codes.end());
        QJsonArray array;
        for (int code : codes)
            array.append(code);
        names.insert(it.key(), array);
    }
    return names;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!ClientStartup::initCrypto())
        return -1;
    ClientStartup::applyIdentity();

    StartupArgsMgr *args = StartupArgsMgr::instance();
    args->parse(app.arguments());
    QString workDir = args->getWorkDir();
    if (workDir.isEmpty())
        workDir = QCoreApplication::applicationDirPath();
    QDir::setCurrent(workDir);

    Settings *settings = Settings::instance();
    QJsonObject report;
    report.insert(QStringLiteral("first"), settings->setWorkingDirectory(workDir));
    if (args->has("--again"))
        report.insert(QStringLiteral("again"), settings->setWorkingDirectory(args->value("--again")));
    report.insert(QStringLiteral("workingDir"), settings->getWorkingDir());
    report.insert(QStringLiteral("applicationName"), QCoreApplication::applicationName());
    report.insert(QStringLiteral("sslHostWhitelist"), hostWhitelist(*settings));
    report.insert(QStringLiteral("sslCertificateWhitelist"), certificateWhitelist(*settings));
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
