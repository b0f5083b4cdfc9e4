#include "qr_code_check.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace balcor::sefazsim {

using namespace Qt::StringLiterals;

namespace {

QString textAt(pugi::xml_node node, const char *path)
{
    return QString::fromUtf8(node.first_element_by_path(path).child_value());
}

bool isHex(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isDigit() && !(c.toLower() >= u'a' && c.toLower() <= u'f'))
            return false;
    return true;
}

// Amounts compared as cents, so that "10.5" and "10.50" are the same value.
bool sameAmount(const QString &a, const QString &b)
{
    bool okA = false;
    bool okB = false;
    const double x = a.toDouble(&okA);
    const double y = b.toDouble(&okB);
    return okA && okB && std::llround(x * 100) == std::llround(y * 100);
}

Rejection absent(const char *parameter)
{
    return {396,
            u"Rejeicao: Parametro do QR-Code inexistente (%1)"_s.arg(QLatin1String(parameter))};
}

Rejection differs(const char *parameter)
{
    return {397,
            u"Rejeicao: Parametro do QR-Code divergente da Nota Fiscal (%1)"_s.arg(
                    QLatin1String(parameter))};
}

Rejection notHex(const char *parameter)
{
    return {400,
            u"Rejeicao: Parametro do QR-Code nao esta no formato hexadecimal (%1)"_s.arg(
                    QLatin1String(parameter))};
}

} // namespace

QString defaultQrCodeUrl(int tpAmb)
{
    return tpAmb == 1 ? u"https://www.nfce.fazenda.sp.gov.br/qrcode"_s
                      : u"https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode"_s;
}

QString defaultConsultUrl(int tpAmb)
{
    return tpAmb == 1 ? u"https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica"_s
                      : u"https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica"_s;
}

Rejection QrCodeCheck::check(pugi::xml_node nfe) const
{
    const pugi::xml_node inf = nfe.child("infNFe");
    const pugi::xml_node supplement = nfe.child("infNFeSupl");
    const QString qrCode = textAt(supplement, "qrCode").trimmed();
    if (qrCode.isEmpty())
        return {394, u"Rejeicao: Nota Fiscal sem a informacao do QR-Code"_s};
    const QString urlChave = textAt(supplement, "urlChave").trimmed();
    if (urlChave.isEmpty())
        return {877,
                u"Rejeicao: Nota Fiscal sem a informacao da URL de consulta por chave de "
                "acesso"_s};

    // The address is compared without regard to case, as the manual says.
    const qsizetype question = qrCode.indexOf(u'?');
    const QString base = question < 0 ? qrCode : qrCode.left(question);
    if (base.compare(qrCodeUrl, Qt::CaseInsensitive) != 0)
        return {395,
                u"Rejeicao: Endereco do site da UF da Consulta via QR-Code diverge do "
                "previsto"_s};
    if (urlChave.compare(consultUrl, Qt::CaseInsensitive) != 0)
        return {878,
                u"Rejeicao: Endereco do site da UF da Consulta por chave de acesso diverge "
                "do previsto"_s};
    const QString query = question < 0 ? QString() : qrCode.mid(question + 1);
    if (!query.startsWith(u"p="_s))
        return absent("chAcesso");
    const QStringList fields = query.mid(2).split(u'|');

    const QString key = QString::fromUtf8(inf.attribute("Id").value()).mid(3);
    if (fields.value(0).isEmpty())
        return absent("chAcesso");
    if (fields[0] != key)
        return differs("chAcesso");
    if (fields.value(1).isEmpty())
        return absent("nVersao");
    if (fields[1] != u"2"_s && fields[1] != u"3"_s)
        return {398, u"Rejeicao: Parametro nVersao do QR-Code difere do previsto"_s};
    if (fields.value(2).isEmpty())
        return absent("tpAmb");
    if (fields[2] != textAt(inf, "ide/tpAmb"))
        return differs("tpAmb");

    const bool offline = textAt(inf, "ide/tpEmis") == u"9"_s;
    const QDateTime dhEmi = QDateTime::fromString(textAt(inf, "ide/dhEmi"), Qt::ISODate);
    const QString day = QString::number(dhEmi.date().day()).rightJustified(2, u'0');
    if (fields[1] == u"3"_s) {
        // Version 3 needs no CSC: online it is the key and the environment alone; offline the
        // day, the total and the consumer, signed with the note's certificate (that signature
        // is not checked here).
        if (!offline)
            return fields.size() == 3 ? Rejection {} : differs("nVersao");
        if (fields.size() != 8)
            return absent("assinatura");
        if (fields[3] != day)
            return differs("dhEmi");
        if (!sameAmount(fields[4], textAt(inf, "total/ICMSTot/vNF")))
            return differs("vNF");
        QString consumer = textAt(inf, "dest/CNPJ").isEmpty() ? textAt(inf, "dest/CPF")
                                                              : textAt(inf, "dest/CNPJ");
        // The schema's qrCode pattern takes the consumer's id as digits only ([0-9]{3,14}): a
        // CNPJ with letters cannot be there, and its absence is what the note can carry.
        if (std::any_of(consumer.begin(), consumer.end(), [](QChar c) { return !c.isDigit(); }))
            consumer.clear();
        if (fields[6] != consumer)
            return differs("dest");
        return {};
    }
    const qsizetype expectedFields = offline ? 8 : 5;
    qsizetype at = 3;
    if (offline) {
        if (fields.value(3).isEmpty())
            return absent("dhEmi");
        if (fields[3] != day)
            return differs("dhEmi");
        if (fields.value(4).isEmpty())
            return absent("vNF");
        if (!sameAmount(fields[4], textAt(inf, "total/ICMSTot/vNF")))
            return differs("vNF");
        if (fields.value(5).isEmpty())
            return absent("digVal");
        if (!isHex(fields[5]))
            return notHex("digVal");
        const QByteArray digest = nfe.first_element_by_path("Signature/SignedInfo/Reference/"
                                                            "DigestValue")
                                          .child_value();
        if (fields[5].compare(QString::fromLatin1(digest.toHex()), Qt::CaseInsensitive) != 0)
            return differs("digVal");
        at = 6;
    }
    const QString tokenId = fields.value(at);
    const QString hash = fields.value(at + 1);
    if (tokenId.isEmpty())
        return absent("cIdToken");
    if (hash.isEmpty() || fields.size() < expectedFields)
        return absent("cHashQRCode");
    if (fields.size() > expectedFields)
        return differs("cHashQRCode");
    // The identifier goes without leading zeros; the state knows it however it was written.
    bool numeric = false;
    const qint64 id = tokenId.toLongLong(&numeric);
    const QString cnpj = textAt(inf, "emit/CNPJ");
    const auto company = cscs ? cscs->constFind(cnpj) : CscRegistry::const_iterator();
    if (!numeric || !cscs || company == cscs->constEnd() || !company->contains(QString::number(id)))
        return {462,
                u"Rejeicao: Codigo Identificador do CSC no QR-Code nao cadastrado na "
                "SEFAZ"_s};
    if (!isHex(hash))
        return notHex("cHashQRCode");
    const QString signedText = fields.mid(0, at + 1).join(u'|');
    const QString csc = company->value(QString::number(id));
    const QString expected = QString::fromLatin1(
            QCryptographicHash::hash((signedText + csc).toUtf8(), QCryptographicHash::Sha1)
                    .toHex());
    if (hash.compare(expected, Qt::CaseInsensitive) != 0)
        return {464, u"Rejeicao: Codigo de Hash no QR-Code difere do calculado"_s};
    return {};
}

} // namespace balcor::sefazsim
