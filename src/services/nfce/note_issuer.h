#pragma once

#include "services/nfce/a1_certificate.h"
#include "services/nfce/note_builder.h"

#include <QByteArray>
#include <QString>

namespace balcor::nfce {

/// A note ready to leave the program: signed, its signature checked, infNFeSupl in place.
struct IssuedNote
{
    QString accessKey;
    QByteArray xml;
    QString qrCode; ///< the whole QR text (address and parameter)
    int tpAmb = 2;
    int tpEmis = 1;
};

/// Makes the note of a sale from end to end: builds it, signs infNFe, verifies the signature,
/// adds the QR code. The pieces are the builder, XmlSigner and QrCode; this is their one order.
class NoteIssuer
{
public:
    NoteIssuer() = delete;

    /// Raises NoteError (the data), SignatureError or CertificateError.
    static IssuedNote issue(Sale &sale, const Unit &unit, const ProductList &catalogue,
                            const Settings &settings, const NoteRequest &request,
                            const A1Certificate &certificate);
};

} // namespace balcor::nfce
