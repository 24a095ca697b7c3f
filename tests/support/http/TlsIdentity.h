#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace TestSupport {

// A certificate, the chain sent after it (without the root) and its private
// key, plus the PEM files they were read from, for tools such as curl.
struct TlsIdentity
{
    QSslCertificate certificate;
    QList<QSslCertificate> chain;
    QSslKey key;
    QString certificateFile;
    QString keyFile;

    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

} // namespace TestSupport
