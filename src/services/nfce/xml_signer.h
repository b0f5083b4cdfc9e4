#pragma once

#include "services/nfce/a1_certificate.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace balcor::nfce {

/// A signature that could not be made, or a document whose signature does not hold.
class SignatureError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// What a signature check found: the digest of the referenced element and the certificate that
/// signed, in DER.
struct VerifiedSignature
{
    QByteArray digestValue; ///< the text of DigestValue (Base64)
    QByteArray certificateDer;
};

/// Enveloped XML signatures as the NF-e standard wants them: inclusive C14N 1.0 (libxml2),
/// RSA-SHA1 and SHA-1 (OpenSSL), the enveloped-signature and C14N transforms, a Reference to the
/// element's Id, the certificate in KeyInfo; the Signature as the last child of the root, with
/// no whitespace inside it and Base64 on one line.
class XmlSigner
{
public:
    XmlSigner() = delete;

    /// Signs the element `referenceName` (a child of the root: infNFe, infEvento) of the
    /// document `xml` (UTF-8, no whitespace between tags) with the certificate's key, then makes
    /// verify()'s checks on the parse of the document it returns (their findings go to `checked`
    /// when given); the document is parsed once for both. Returns the document with its
    /// Signature, text around it unchanged. Raises SignatureError.
    static QByteArray sign(const QByteArray &xml, const char *referenceName,
                           const A1Certificate &certificate, VerifiedSignature *checked = nullptr);

    /// Checks the last Signature child of the root: the algorithms above, the digest of the
    /// element its Reference names, and the signature value with the certificate of KeyInfo.
    /// Raises SignatureError saying what does not hold.
    static VerifiedSignature verify(const QByteArray &signedXml);

    /// Inclusive C14N 1.0 (no comments) of the element of `xml` whose Id attribute is `id`; for
    /// tests and tools. Raises SignatureError.
    static QByteArray canonicalElement(const QByteArray &xml, const QString &id);
};

} // namespace balcor::nfce
