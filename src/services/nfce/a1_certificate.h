#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace balcor::nfce {

/// A certificate file that cannot be used; what() is the Portuguese text for the installer.
class CertificateError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    QString message() const { return QString::fromUtf8(what()); }
};

/// Whether a certificate may sign this unit's notes, and what to tell the installer.
struct CertificateCheck
{
    bool accepted = false;
    /// Why it is refused, one sentence each (empty when accepted).
    QStringList problems;
    /// Said even when accepted: the certificate expires within 30 days.
    QString warning;
};

/// The shop's A1 certificate (ICP-Brasil e-CNPJ): its certificate, private key and CA chain, read
/// from a PKCS#12 file with its password. Copies share the same OpenSSL objects.
class A1Certificate
{
public:
    /// Reads a .pfx/.p12, including files encrypted with RC2-40 as Windows exports them. Raises
    /// CertificateError on a wrong password, a damaged file, or a file without a key or
    /// certificate.
    static A1Certificate fromPkcs12(const QByteArray &pkcs12, const QByteArray &password);

    /// The subject in one line ("CN=..., O=...").
    QString subject() const;
    /// The CNPJ the certificate is issued to (ICP-Brasil otherName 2.16.76.1.3.3, else the
    /// digits after the last ':' of the common name); empty when it names none.
    QString cnpj() const;
    QDateTime notBefore() const;
    QDateTime notAfter() const;
    /// Whether the file's private key belongs to its certificate.
    bool keyMatches() const;
    /// The certificate in DER (for KeyInfo) and PEM, and the key in PEM (unencrypted, for the
    /// TLS client configuration in memory: never written anywhere).
    QByteArray certificateDer() const;
    QByteArray certificatePem() const;
    QByteArray privateKeyPem() const;
    /// The CA certificates the file carries, PEM.
    QByteArray chainPem() const;

    /// Checks it for the unit whose CNPJ is `unitCnpj` at `now`: in its validity period, a
    /// matching RSA key, a CNPJ with the unit's base (first 8 characters). Warns from 30 days
    /// before it expires.
    CertificateCheck check(const QString &unitCnpj, const QDateTime &now) const;

    /// RSA-SHA1 (PKCS #1 v1.5) signature of `data` with the private key. Raises CertificateError.
    QByteArray signSha1(const QByteArray &data) const;

    X509 *x509() const;
    EVP_PKEY *privateKey() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

/// Loads OpenSSL's "legacy" provider beside "default", once, so that RC2-40 PKCS#12 files can be
/// read. Called before any PKCS#12 is read; safe to call again.
void loadOpenSslProviders();

} // namespace balcor::nfce
