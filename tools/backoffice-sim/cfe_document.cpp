#include "cfe_document.h"

#include "decimal_text.h"

#include <QCryptographicHash>
#include <QXmlStreamWriter>

namespace balcor::sim {

namespace {

// Values of the SAT test environment: the software house and signature that development kits
// accept (the same literals the app writes into its documents in that environment).
const QString TestSoftwareHouseCnpj = QStringLiteral("16716114000172");
const QString TestSignAc = QStringLiteral("ORW-RMB ELTWUQL HW QTMZII G JXBGQLGTVN WY SAT");

QString digitsOf(int value, int width)
{
    return QString::number(value).rightJustified(width, QLatin1Char('0'), true);
}

int modulo11(const QString &digits)
{
    int sum = 0;
    int weight = 2;
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
        sum += digits.at(i).digitValue() * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int digit = 11 - sum % 11;
    return digit >= 10 ? 0 : digit;
}

// 256 bytes that look like an RSA signature, derived from the key so that the same document
// always carries the same value (344 characters of Base64, like a real assinaturaQRCODE).
QString pseudoSignature(const QString &seed)
{
    QByteArray bytes;
    QByteArray block = seed.toUtf8();
    while (bytes.size() < 256) {
        block = QCryptographicHash::hash(block, QCryptographicHash::Sha256);
        bytes += block;
    }
    return QString::fromLatin1(bytes.first(256).toBase64());
}

class Writer
{
public:
    explicit Writer(QByteArray *out)
        : m_xml(out)
    {
        m_xml.setAutoFormatting(false);
    }
    void start(const QString &name) { m_xml.writeStartElement(name); }
    void end() { m_xml.writeEndElement(); }
    void attribute(const QString &name, const QString &value) { m_xml.writeAttribute(name, value); }
    void text(const QString &name, const QString &value) { m_xml.writeTextElement(name, value); }
    QXmlStreamWriter &raw() { return m_xml; }

private:
    QXmlStreamWriter m_xml;
};

void writeIde(Writer &w, const CfeStamp &stamp, const QString &key)
{
    w.start(QStringLiteral("ide"));
    w.text(QStringLiteral("cUF"), QStringLiteral("35"));
    w.text(QStringLiteral("cNF"), digitsOf(stamp.randomCode, 6));
    w.text(QStringLiteral("mod"), QStringLiteral("59"));
    w.text(QStringLiteral("nserieSAT"), stamp.satSerial);
    w.text(QStringLiteral("nCFe"), digitsOf(stamp.number, 6));
    w.text(QStringLiteral("dEmi"), stamp.at.toString(QStringLiteral("yyyyMMdd")));
    w.text(QStringLiteral("hEmi"), stamp.at.toString(QStringLiteral("HHmmss")));
    w.text(QStringLiteral("cDV"), key.right(1));
    w.text(QStringLiteral("tpAmb"), QStringLiteral("2"));
    w.text(QStringLiteral("CNPJ"), TestSoftwareHouseCnpj);
    w.text(QStringLiteral("signAC"), TestSignAc);
    w.text(QStringLiteral("assinaturaQRCODE"), pseudoSignature(key));
    w.text(QStringLiteral("numeroCaixa"), QStringLiteral("001"));
    w.end();
}

void writeEmit(Writer &w, const CfeEmitter &emitter, bool withRegime)
{
    w.start(QStringLiteral("emit"));
    w.text(QStringLiteral("CNPJ"), emitter.cnpj);
    w.text(QStringLiteral("xNome"), emitter.legalName);
    w.text(QStringLiteral("xFant"), emitter.tradeName);
    w.start(QStringLiteral("enderEmit"));
    w.text(QStringLiteral("xLgr"), emitter.street);
    w.text(QStringLiteral("nro"), emitter.number);
    w.text(QStringLiteral("xBairro"), emitter.district);
    w.text(QStringLiteral("xMun"), emitter.city);
    w.text(QStringLiteral("CEP"), emitter.zip);
    w.end();
    w.text(QStringLiteral("IE"), emitter.stateTaxId);
    if (withRegime) {
        w.text(QStringLiteral("cRegTrib"), QStringLiteral("1"));
        w.text(QStringLiteral("cRegTribISSQN"), QStringLiteral("1"));
        w.text(QStringLiteral("indRatISSQN"), QStringLiteral("N"));
    }
    w.end();
}

void writeDest(Writer &w, const CfeSale &sale)
{
    if (sale.customerTaxId.isEmpty()) {
        w.raw().writeEmptyElement(QStringLiteral("dest"));
        return;
    }
    w.start(QStringLiteral("dest"));
    w.text(sale.customerTaxId.size() > 11 ? QStringLiteral("CNPJ") : QStringLiteral("CPF"),
           sale.customerTaxId);
    if (!sale.customerName.isEmpty())
        w.text(QStringLiteral("xNome"), sale.customerName.toUpper());
    w.end();
}

void writeSignature(Writer &w, const QString &key)
{
    QXmlStreamWriter &xml = w.raw();
    xml.writeStartElement(QStringLiteral("Signature"));
    xml.writeDefaultNamespace(QStringLiteral("http://www.w3.org/2000/09/xmldsig#"));
    xml.writeStartElement(QStringLiteral("SignedInfo"));
    xml.writeEmptyElement(QStringLiteral("CanonicalizationMethod"));
    xml.writeAttribute(QStringLiteral("Algorithm"),
                       QStringLiteral("http://www.w3.org/TR/2001/REC-xml-c14n-20010315"));
    xml.writeEmptyElement(QStringLiteral("SignatureMethod"));
    xml.writeAttribute(QStringLiteral("Algorithm"),
                       QStringLiteral("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"));
    xml.writeStartElement(QStringLiteral("Reference"));
    xml.writeAttribute(QStringLiteral("URI"), QStringLiteral("#CFe") + key);
    xml.writeTextElement(
            QStringLiteral("DigestValue"),
            QString::fromLatin1(QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256)
                                        .toBase64()));
    xml.writeEndElement(); // Reference
    xml.writeEndElement(); // SignedInfo
    xml.writeTextElement(QStringLiteral("SignatureValue"),
                         pseudoSignature(QStringLiteral("sig") + key));
    xml.writeEndElement(); // Signature
}

} // namespace

QString cfeAccessKey(const CfeEmitter &emitter, const CfeStamp &stamp)
{
    const QString first43 = QStringLiteral("35") + stamp.at.toString(QStringLiteral("yyMM"))
            + emitter.cnpj + QStringLiteral("59") + stamp.satSerial + digitsOf(stamp.number, 6)
            + digitsOf(stamp.randomCode, 6);
    return first43 + QString::number(modulo11(first43));
}

qint64 cfeTotalCents(const CfeSale &sale)
{
    qint64 total = 0;
    for (const CfeItem &item : sale.items)
        total += lineCents(item.unitPriceCents, item.qtyMilli) - item.discountCents;
    return total;
}

QByteArray authorisedSaleXml(const CfeSale &sale)
{
    const QString key = cfeAccessKey(sale.emitter, sale.stamp);
    QByteArray out;
    Writer w(&out);
    w.start(QStringLiteral("CFe"));
    w.start(QStringLiteral("infCFe"));
    w.attribute(QStringLiteral("Id"), QStringLiteral("CFe") + key);
    w.attribute(QStringLiteral("versao"), QStringLiteral("0.07"));
    w.attribute(QStringLiteral("versaoDadosEnt"), QStringLiteral("0.07"));
    w.attribute(QStringLiteral("versaoSB"), QStringLiteral("010000"));
    writeIde(w, sale.stamp, key);
    writeEmit(w, sale.emitter, true);
    writeDest(w, sale);

    qint64 productsCents = 0;
    qint64 discountCents = 0;
    int position = 0;
    for (const CfeItem &item : sale.items) {
        const qint64 gross = lineCents(item.unitPriceCents, item.qtyMilli);
        productsCents += gross;
        discountCents += item.discountCents;
        w.start(QStringLiteral("det"));
        w.attribute(QStringLiteral("nItem"), QString::number(++position));
        w.start(QStringLiteral("prod"));
        w.text(QStringLiteral("cProd"), QString::number(item.code));
        w.text(QStringLiteral("xProd"), item.description);
        w.text(QStringLiteral("NCM"), item.ncm);
        w.text(QStringLiteral("CFOP"), item.cfop);
        w.text(QStringLiteral("uCom"), item.unit);
        w.text(QStringLiteral("qCom"), decimalText(item.qtyMilli * 10, 4));
        w.text(QStringLiteral("vUnCom"), centsText(item.unitPriceCents));
        w.text(QStringLiteral("vProd"), centsText(gross));
        w.text(QStringLiteral("indRegra"), QStringLiteral("A"));
        w.text(QStringLiteral("vDesc"), centsText(item.discountCents));
        w.text(QStringLiteral("vItem"), centsText(gross - item.discountCents));
        w.end();
        w.start(QStringLiteral("imposto"));
        w.text(QStringLiteral("vItem12741"), QStringLiteral("0.00"));
        w.start(QStringLiteral("ICMS"));
        w.start(QStringLiteral("ICMSSN102"));
        w.text(QStringLiteral("Orig"), QString::number(item.origin));
        w.text(QStringLiteral("CSOSN"), item.csosn);
        w.end();
        w.end();
        // The group follows the code, as the CF-e layout assigns them: 49 is Simples Nacional's.
        const auto group = [](const QString &cst) {
            return cst == QLatin1String("49") ? QStringLiteral("SN") : QStringLiteral("NT");
        };
        w.start(QStringLiteral("PIS"));
        w.start(QStringLiteral("PIS") + group(item.pis));
        w.text(QStringLiteral("CST"), item.pis);
        w.end();
        w.end();
        w.start(QStringLiteral("COFINS"));
        w.start(QStringLiteral("COFINS") + group(item.cofins));
        w.text(QStringLiteral("CST"), item.cofins);
        w.end();
        w.end();
        w.end(); // imposto
        w.end(); // det
    }

    const qint64 totalCents = productsCents - discountCents;
    w.start(QStringLiteral("total"));
    w.start(QStringLiteral("ICMSTot"));
    w.text(QStringLiteral("vICMS"), QStringLiteral("0.00"));
    w.text(QStringLiteral("vProd"), centsText(productsCents));
    w.text(QStringLiteral("vDesc"), centsText(discountCents));
    w.text(QStringLiteral("vPIS"), QStringLiteral("0.00"));
    w.text(QStringLiteral("vCOFINS"), QStringLiteral("0.00"));
    w.text(QStringLiteral("vPISST"), QStringLiteral("0.00"));
    w.text(QStringLiteral("vCOFINSST"), QStringLiteral("0.00"));
    w.text(QStringLiteral("vOutro"), QStringLiteral("0.00"));
    w.end();
    w.text(QStringLiteral("vCFe"), centsText(totalCents));
    w.text(QStringLiteral("vCFeLei12741"), QStringLiteral("0.00"));
    w.end();

    qint64 paidCents = 0;
    w.start(QStringLiteral("pgto"));
    for (const CfePayment &payment : sale.payments) {
        paidCents += payment.amountCents;
        w.start(QStringLiteral("MP"));
        w.text(QStringLiteral("cMP"), payment.code);
        w.text(QStringLiteral("vMP"), centsText(payment.amountCents));
        w.end();
    }
    w.text(QStringLiteral("vTroco"), centsText(qMax<qint64>(0, paidCents - totalCents)));
    w.end();
    w.end(); // infCFe
    writeSignature(w, key);
    w.end(); // CFe
    return out;
}

QByteArray authorisedCancelXml(const CfeSale &sale, const QString &saleKey, const CfeStamp &cancel)
{
    const QString key = cfeAccessKey(sale.emitter, cancel);
    QByteArray out;
    Writer w(&out);
    w.start(QStringLiteral("CFeCanc"));
    w.start(QStringLiteral("infCFe"));
    w.attribute(QStringLiteral("Id"), QStringLiteral("CFe") + key);
    w.attribute(QStringLiteral("chCanc"), QStringLiteral("CFe") + saleKey);
    w.attribute(QStringLiteral("versao"), QStringLiteral("0.07"));
    w.text(QStringLiteral("dEmi"), sale.stamp.at.toString(QStringLiteral("yyyyMMdd")));
    w.text(QStringLiteral("hEmi"), sale.stamp.at.toString(QStringLiteral("HHmmss")));
    writeIde(w, cancel, key);
    writeEmit(w, sale.emitter, false);
    writeDest(w, sale);
    w.start(QStringLiteral("total"));
    w.text(QStringLiteral("vCFe"), centsText(cfeTotalCents(sale)));
    w.end();
    w.end(); // infCFe
    writeSignature(w, key);
    w.end(); // CFeCanc
    return out;
}

} // namespace balcor::sim
