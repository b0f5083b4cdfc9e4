#include "services/nfce/qr_code.h"

#include "services/xml_parser_service.h"

#include <QCryptographicHash>

#include <algorithm>
#include <stdexcept>

namespace balcor::nfce {

using namespace Qt::StringLiterals;

QString QrCode::baseUrl(const Settings &settings, int tpAmb)
{
    if (!settings.nfceQrCodeUrl.isEmpty())
        return settings.nfceQrCodeUrl;
    return tpAmb == 1 ? u"https://www.nfce.fazenda.sp.gov.br/qrcode"_s
                      : u"https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode"_s;
}

QString QrCode::consultUrl(const Settings &settings, int tpAmb)
{
    if (!settings.nfceConsultUrl.isEmpty())
        return settings.nfceConsultUrl;
    return tpAmb == 1 ? u"https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica"_s
                      : u"https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica"_s;
}

QString QrCode::sha1Hex(const QByteArray &text)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().toUpper());
}

QString QrCode::parameter(const BuiltNote &note, const QByteArray &digestValue, const Unit &unit,
                          int version, const A1Certificate &certificate)
{
    const QString day = QString::number(note.day).rightJustified(2, u'0');
    const QString environment = QString::number(note.tpAmb);
    const bool offline = note.tpEmis == 9;
    if (version == 3) {
        QString text = note.accessKey + u"|3|"_s + environment;
        if (!offline)
            return text;
        // The schema's pattern for the consumer's id here is digits only ([0-9]{3,14}): a CNPJ
        // with letters stays in the note's dest and out of the QR code, else the note is refused.
        const bool consumerFits = std::all_of(note.consumerId.begin(), note.consumerId.end(),
                                              [](QChar c) { return c >= u'0' && c <= u'9'; });
        text += u'|' + day + u'|' + note.vNF + u'|'
                + (note.consumerKind == 0 || !consumerFits ? QString()
                                                           : QString::number(note.consumerKind))
                + u'|' + (consumerFits ? note.consumerId : QString());
        return text + u'|' + QString::fromLatin1(certificate.signSha1(text.toUtf8()).toBase64());
    }
    if (version != 2)
        throw std::invalid_argument("QR code version must be 2 or 3");
    if (!unit.cscId || *unit.cscId <= 0)
        throw NoteError(u"csc_id"_s, u"a unidade não tem o identificador do CSC"_s);
    const QString token = unit.cscToken.value_or(QString()).trimmed();
    if (token.isEmpty())
        throw NoteError(u"csc_token"_s, u"a unidade não tem o CSC"_s);
    // cIdToken without leading zeros.
    const QString tokenId = QString::number(*unit.cscId);
    QString text = note.accessKey + u"|2|"_s + environment;
    if (offline)
        text += u'|' + day + u'|' + note.vNF + u'|' + QString::fromLatin1(digestValue.toHex())
                + u'|' + tokenId;
    else
        text += u'|' + tokenId;
    return text + u'|' + sha1Hex((text + token).toUtf8());
}

QByteArray QrCode::withSupplement(const QByteArray &signedNote, const QString &qrCode,
                                  const QString &urlChave)
{
    const qsizetype at = signedNote.lastIndexOf("<Signature ");
    if (at < 0)
        throw std::invalid_argument("the note has no Signature");
    const QString supplement = XmlParserService::hashToXmlString(xml::element(
            u"infNFeSupl"_s,
            xml::list(xml::leaf(u"qrCode"_s, qrCode), xml::leaf(u"urlChave"_s, urlChave))));
    QByteArray out = signedNote;
    out.insert(at, supplement.toUtf8());
    return out;
}

} // namespace balcor::nfce
