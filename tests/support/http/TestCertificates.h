#pragma once

#include "support/http/TlsIdentity.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace TestSupport {

// Certificates made with the openssl tool at test time, in a temporary folder
// that lives as long as this object:
//  - ca: a test certificate authority (trust it with trustCaByDefault);
//  - leaf: signed by the CA for 127.0.0.1 and localhost;
//  - wildcard: signed by the CA for "*.vlx.test" only, so 127.0.0.1 mismatches;
//  - expired: signed by the CA for 127.0.0.1 and localhost, valid in 2020 only;
//  - selfSigned: for 127.0.0.1 and localhost, signed by its own key.
class TestCertificates final
{
public:
    TestCertificates();

    // Runs openssl; false with errorText() set when any step fails.
    bool create();
    QString errorText() const { return m_error; }

    const TlsIdentity &ca() const { return m_ca; }
    const TlsIdentity &leaf() const { return m_leaf; }
    const TlsIdentity &wildcard() const { return m_wildcard; }
    const TlsIdentity &expired() const { return m_expired; }
    const TlsIdentity &selfSigned() const { return m_selfSigned; }

    // A further certificate for a test's own names: subject as "/CN=a/O=b",
    // alternative names as "DNS:a,IP:b". Signed by the CA, valid for 30 days
    // or, when expired, in 2020 only; or signed by its own key.
    bool issue(const QString &name, const QString &subject, const QString &altNames, bool expired,
               TlsIdentity *identity);
    bool issueSelfSigned(const QString &name, const QString &subject, const QString &altNames,
                         TlsIdentity *identity);

    // Adds the CA to the process's default TLS configuration, which every
    // socket and network access manager made afterwards starts from.
    void trustCaByDefault() const;

private:
    bool openssl(const QStringList &arguments);
    bool makeKeyAndRequest(const QString &name, const QString &subject);
    bool signByCa(const QString &name, const QString &altNames, const QStringList &validity);
    bool load(const QString &name, TlsIdentity *identity, bool chainedToCa);
    QString path(const QString &file) const { return m_dir.filePath(file); }

    QTemporaryDir m_dir;
    QString m_error;
    TlsIdentity m_ca;
    TlsIdentity m_leaf;
    TlsIdentity m_wildcard;
    TlsIdentity m_expired;
    TlsIdentity m_selfSigned;
};

} // namespace TestSupport
