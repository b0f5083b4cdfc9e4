#pragma once

#include "models/unit.h"
#include "services/nfce/a1_certificate.h"
#include "services/nfce/note_builder.h"
#include "services/settings.h"

#include <QByteArray>
#include <QString>

namespace balcor::nfce {

/// The NFC-e QR code (versions 2 and 3) and the infNFeSupl that carries it.
class QrCode
{
public:
    QrCode() = delete;

    /// São Paulo's QR code and consultation addresses for the environment, unless the settings
    /// name others.
    static QString baseUrl(const Settings &settings, int tpAmb);
    static QString consultUrl(const Settings &settings, int tpAmb);

    /// The text after "?p=". Version 2 uses the unit's CSC (cscId, cscToken); an offline note's
    /// also the signature's DigestValue text. Version 3 online is the key, version and
    /// environment; offline it ends in an RSA-SHA1 signature with the A1 key. Raises NoteError
    /// naming the missing CSC field, std::invalid_argument for another version.
    static QString parameter(const BuiltNote &note, const QByteArray &digestValue, const Unit &unit,
                             int version, const A1Certificate &certificate);

    /// SHA-1 of the text, upper-case hex (the version 2 hash).
    static QString sha1Hex(const QByteArray &text);

    /// The signed note with infNFeSupl placed between infNFe and Signature (outside the signed
    /// part, so the signature still holds). Raises std::invalid_argument when the document has
    /// no Signature to place it before.
    static QByteArray withSupplement(const QByteArray &signedNote, const QString &qrCode,
                                     const QString &urlChave);
};

} // namespace balcor::nfce
