#include "services/nfce/note_issuer.h"

#include "services/nfce/qr_code.h"
#include "services/nfce/xml_signer.h"

namespace balcor::nfce {

IssuedNote NoteIssuer::issue(Sale &sale, const Unit &unit, const ProductList &catalogue,
                             const Settings &settings, const NoteRequest &request,
                             const A1Certificate &certificate)
{
    const BuiltNote built = NoteBuilder::build(sale, unit, catalogue, settings, request);
    VerifiedSignature checked;
    const QByteArray signedNote = XmlSigner::sign(built.xml, "infNFe", certificate, &checked);
    // sign() has checked the signature of exactly these bytes; infNFeSupl goes in after
    // infNFe, outside what was signed.
    const QByteArray digest = checked.digestValue;
    IssuedNote issued;
    issued.accessKey = built.accessKey;
    issued.tpAmb = built.tpAmb;
    issued.tpEmis = built.tpEmis;
    issued.qrCode = QrCode::baseUrl(settings, built.tpAmb) + QStringLiteral("?p=")
            + QrCode::parameter(built, digest, unit, settings.nfceQrCodeVersion, certificate);
    issued.xml = QrCode::withSupplement(signedNote, issued.qrCode,
                                        QrCode::consultUrl(settings, built.tpAmb));
    return issued;
}

} // namespace balcor::nfce
