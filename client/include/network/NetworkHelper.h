#pragma once

#include "utils/ObjectContext.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslError>
#include <QString>

class QAuthenticator;
class QNetworkReply;
class QSslCertificate;

// Answers the certificate errors and authentication challenges of one network
// access manager, to whose signals its owner connects it: errors that the
// client's SSL-error whitelists allow are ignored, every other one fails the
// request; challenges get the owner's credentials or the client's fixed ones.
class NetworkHelper final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkHelper)

public:
    using HostWhitelist = QHash<QString, QList<QSslError>>;
    using CertificateWhitelist = QHash<QString, QSet<QSslError::SslError>>;

    explicit NetworkHelper(QObject *parent = nullptr);
    ~NetworkHelper() override;

    // The owner names the context its log lines carry.
    Logging::ObjectContext &logContext() { return m_logContext; }

    // Every entry of the host whitelist that applies to the host, in one list.
    QList<QSslError> whitelistedErrorsForHost(const QString &host) const;
    // The codes the certificate whitelist holds under exactly that name.
    QSet<QSslError::SslError> whitelistedErrorsForCommonName(const QString &commonName) const;

    // For tests only: tables read in place of the client's settings. The
    // product always reads the settings' tables.
    void useWhitelists(const HostWhitelist *hosts, const CertificateWhitelist *certificates);

    // The credentials to answer with; a null text selects the client's fixed
    // one, which only the client's own servers are given.
    QString user;
    QString password;

public slots:
    void onSSLErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);

private:
    const HostWhitelist &hostWhitelist() const;
    const CertificateWhitelist &certificateWhitelist() const;

    Logging::ObjectContext m_logContext;
    const HostWhitelist *m_hostWhitelist = nullptr;
    const CertificateWhitelist *m_certificateWhitelist = nullptr;
};

// One line naming a certificate for the log: common name, organisation,
// validity and SHA-1 fingerprint.
QString describeCertificate(const QSslCertificate &certificate);
