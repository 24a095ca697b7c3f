#include "network/NetworkHelper.h"

#include "network/HostPattern.h"
#include "network/HttpAuthHosts.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QNetworkReply>
#include <QSslCertificate>

namespace {

// A certificate may name several; the first is the one it goes by.
QString firstCommonName(const QSslCertificate &certificate)
{
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? QString() : names.first();
}

QString joinedSubjectInfo(const QSslCertificate &certificate, QSslCertificate::SubjectInfo field)
{
    return certificate.subjectInfo(field).join(QStringLiteral(", "));
}

} // namespace

QString describeCertificate(const QSslCertificate &certificate)
{
    // One substitution pass: a name holding "%3" stays as it is.
    return QStringLiteral("%1 (%2; %4 - %5) [SHA-1 Fingerprint: %3]")
        .arg(joinedSubjectInfo(certificate, QSslCertificate::CommonName),
             joinedSubjectInfo(certificate, QSslCertificate::Organization),
             QString::fromLatin1(certificate.digest(QCryptographicHash::Sha1).toHex()),
             certificate.effectiveDate().date().toString(Qt::ISODate),
             certificate.expiryDate().date().toString(Qt::ISODate));
}

NetworkHelper::NetworkHelper(QObject *parent)
    : QObject(parent)
{
}

NetworkHelper::~NetworkHelper() = default;

void NetworkHelper::useWhitelists(const HostWhitelist *hosts, const CertificateWhitelist *certificates)
{
    m_hostWhitelist = hosts;
    m_certificateWhitelist = certificates;
}

const NetworkHelper::HostWhitelist &NetworkHelper::hostWhitelist() const
{
    return m_hostWhitelist ? *m_hostWhitelist : Settings::instance()->getSslHostWhitelist();
}

const NetworkHelper::CertificateWhitelist &NetworkHelper::certificateWhitelist() const
{
    return m_certificateWhitelist ? *m_certificateWhitelist : Settings::instance()->getSslCertificateWhitelist();
}

QList<QSslError> NetworkHelper::whitelistedErrorsForHost(const QString &host) const
{
    QList<QSslError> errors;
    for (const QList<QSslError> &entry : hostPatternValues(host, hostWhitelist()))
        errors.append(entry);
    return errors;
}

QSet<QSslError::SslError> NetworkHelper::whitelistedErrorsForCommonName(const QString &commonName) const
{
    return certificateWhitelist().value(commonName);
}

void NetworkHelper::onSSLErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString host = reply->url().host();
    const QList<QSslError> hostErrors = whitelistedErrorsForHost(host);
    QList<QSslError> ignored;
    for (const QSslError &error : errors) {
        bool passes = hostErrors.contains(error);
        if (!passes) {
            // A name entry excuses its codes only on the hosts it names: a
            // certificate issued for the client's servers proves nothing
            // about any other host.
            const QString commonName = firstCommonName(error.certificate());
            passes = whitelistedErrorsForCommonName(commonName).contains(error.error())
                && hostMatchesPattern(host, commonName);
        }
        const QString certificate = describeCertificate(error.certificate());
        if (passes) {
            ignored.append(error);
            LOG_WARN("Ignoring SSL error: %1\nHost: %2\nCertificate: %3", error.errorString(), host, certificate);
        } else {
            LOG_ERROR("SSL error occurred: %1\nHost: %2\nCertificate: %3", error.errorString(), host, certificate);
        }
    }
    reply->ignoreSslErrors(ignored);
}

void NetworkHelper::onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Authentication required");
    // The fixed credentials are the client's own; a challenge from any other
    // site, or from the same host on another scheme or port, gets no answer
    // and the request fails as unauthorised.
    if ((user.isNull() || password.isNull()) && !HttpAuthHosts::instance().isAllowed(reply->url())) {
        LOG_WARN("Not answering the authentication challenge of %1", reply->url().host());
        return;
    }
    Settings *settings = Settings::instance();
    authenticator->setUser(user.isNull() ? settings->getHttpAuthUser() : user);
    authenticator->setPassword(password.isNull() ? settings->getHttpAuthPassword() : password);
}
