/*
 * Drives the openssl command line to build a small certificate authority and the certificates it
 * signs, all in one temporary folder. create() writes the files the authority works from, makes
 * and loads its certificate, and then issues the standard set. Each issued certificate goes
 * through a key and request, a signature and a load into a TlsIdentity; self-signed ones skip the
 * signature by the authority. The steps share the folder and find each other's output by name, so
 * create() must succeed before issue() or trustCaByDefault() is used.
 */
#include "support/http/TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

namespace TestSupport {

namespace {

// The keys are left unencrypted (-nodes), so neither openssl nor the loader needs a passphrase.
const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                           QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
const QString loopbackNames = QStringLiteral("IP:127.0.0.1,DNS:localhost");
const QStringList days = {QStringLiteral("-days"), QStringLiteral("30")};
const QStringList year2020 = {QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"),
                              QStringLiteral("-enddate"), QStringLiteral("20201231000000Z")};

// Used for the authority's own certificate as well as for the self-signed ones; both last 30 days.
QStringList selfSignedRequest()
{
    return QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new")} + ecKey + days;
}

// The minimal set-up that "openssl ca" needs; it alone can back-date a
// certificate, which the expired one requires.
const char caConfig[] = R"([ca]
default_ca = testca
[testca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
organizationName = optional
)";

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

} // namespace

TestCertificates::TestCertificates() = default;

bool TestCertificates::openssl(const QStringList &arguments)
{
    QProcess process;
    // The file names in the arguments are relative and resolve against the temporary folder.
    process.setWorkingDirectory(m_dir.path());
    // openssl reports errors on standard error; merging the channels brings them into the error
    // text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // Also false when openssl cannot be started or takes longer than 30 seconds.
    const bool finished = process.waitForFinished(30000);
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    // Both values go into a single arg() call, so a percent sign in the arguments is not taken for
    // a placeholder.
    m_error = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')),
                                                    QString::fromLocal8Bit(process.readAll()));
    return false;
}

bool TestCertificates::makeKeyAndRequest(const QString &name, const QString &subject)
{
    // Giving the subject here keeps openssl from asking for it.
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-new")} + ecKey
                   + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                 QStringLiteral("-out"), name + QStringLiteral(".csr"),
                                 QStringLiteral("-subj"), subject});
}

bool TestCertificates::signByCa(const QString &name, const QString &altNames,
                                const QStringList &validity)
{
    const QString extensions = name + QStringLiteral(".ext");
    // The configuration copies no extensions from a request, so the names and uses must come from
    // this file at signing time. Without it the certificate would carry no alternative names.
    const QByteArray text = "subjectAltName=" + altNames.toLatin1()
        + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
          "extendedKeyUsage=serverAuth\n";
    if (!writeFile(path(extensions), text)) {
        m_error = QStringLiteral("cannot write ") + extensions;
        return false;
    }
    // -batch signs without asking for confirmation, and -notext leaves the readable dump out of
    // the PEM file.
    return openssl(QStringList{QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
                               QStringLiteral("-config"), QStringLiteral("ca.cnf"),
                               QStringLiteral("-cert"), QStringLiteral("ca.pem"),
                               QStringLiteral("-keyfile"), QStringLiteral("ca.key"),
                               QStringLiteral("-extfile"), extensions,
                               QStringLiteral("-in"), name + QStringLiteral(".csr"),
                               QStringLiteral("-out"), name + QStringLiteral(".pem")}
                   + validity);
}

// Reads back the name's .pem and .key files. The paths are filled in before anything is opened, so
// they are set even when the load fails; only a true result means the identity can be used.
bool TestCertificates::load(const QString &name, TlsIdentity *identity, bool chainedToCa)
{
    identity->certificateFile = path(name + QStringLiteral(".pem"));
    identity->keyFile = path(name + QStringLiteral(".key"));
    QFile certificate(identity->certificateFile);
    QFile key(identity->keyFile);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read ") + name;
        return false;
    }
    identity->certificate = QSslCertificate(&certificate, QSsl::Pem);
    // The algorithm has to be named and must match the kind of key that ecKey asks for, or the key
    // comes out null.
    identity->key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
    // The chain is copied from m_ca, so the authority has to be loaded before any certificate it
    // signs.
    if (chainedToCa)
        identity->chain = {m_ca.certificate};
    if (identity->isNull())
        m_error = QStringLiteral("cannot load ") + name;
    return !identity->isNull();
}

bool TestCertificates::create()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    return writeFile(path(QStringLiteral("ca.cnf")), caConfig)
        && writeFile(path(QStringLiteral("index.txt")), QByteArray())
        && writeFile(path(QStringLiteral("serial")), "1000\n")
        && openssl(selfSignedRequest()
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                 QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=VLX Test CA"),
                                 QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                 QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && load(QStringLiteral("ca"), &m_ca, false)
        && issue(QStringLiteral("leaf"), QStringLiteral("/CN=127.0.0.1"), loopbackNames, false, &m_leaf)
        && issue(QStringLiteral("wildcard"), QStringLiteral("/CN=*.vlx.test"), QStringLiteral("DNS:*.vlx.test"),
                 false, &m_wildcard)
        && issue(QStringLiteral("expired"), QStringLiteral("/CN=127.0.0.1"), loopbackNames, true, &m_expired)
        && issueSelfSigned(QStringLiteral("self"), QStringLiteral("/CN=127.0.0.1"), loopbackNames, &m_selfSigned);
}

// The name becomes the base of the files, so reusing one such as "leaf" overwrites the files an
// earlier identity points to. The subject needs a CN, which the authority's policy demands; O may
// be left out.
bool TestCertificates::issue(const QString &name, const QString &subject, const QString &altNames, bool expired,
                             TlsIdentity *identity)
{
    return makeKeyAndRequest(name, subject) && signByCa(name, altNames, expired ? year2020 : days)
        && load(name, identity, true);
}

bool TestCertificates::issueSelfSigned(const QString &name, const QString &subject, const QString &altNames,
                                       TlsIdentity *identity)
{
    // Takes the alternative names directly with -addext, as there is no separate signing step, and
    // needs none of the authority's files. The chain stays as the caller passed it.
    return openssl(selfSignedRequest()
                   + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                 QStringLiteral("-out"), name + QStringLiteral(".pem"),
                                 QStringLiteral("-subj"), subject,
                                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + altNames})
        && load(name, identity, false);
}

void TestCertificates::trustCaByDefault() const
{
    // This is a copy, so the change takes effect only when it is set back; authorities already in
    // it are kept.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(m_ca.certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace TestSupport
