// The document reader: every public sample, the field rules of both kinds, the payment names,
// and the documents it must give nothing for (without ever throwing).

#include "services/custom_printer.h"
#include "services/receipt_reader.h"

#include "support/receipt_lines.h"
#include "support/test_paths.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

using namespace balcor;

namespace {

QString s(const char16_t *text)
{
    return QString::fromUtf16(text);
}

std::string str(const std::optional<QString> &value)
{
    return value ? value->toStdString() : std::string("<absent>");
}

QString sample(const char *name)
{
    return QString::fromUtf8(test::readFile(
            test::sharedDir() + QStringLiteral("/reference/samples/") + QString::fromUtf8(name)));
}

QString fixture(const char *name)
{
    return QString::fromUtf8(test::readFile(test::testDataDir() + QStringLiteral("/receipt/")
                                            + QString::fromUtf8(name)));
}

/// The fixture with one regular-expression edit (dot matches newlines).
QString edited(const QString &xml, const char *pattern, const char16_t *replacement)
{
    QString out = xml;
    const QRegularExpression re(QString::fromUtf8(pattern),
                                QRegularExpression::DotMatchesEverythingOption);
    EXPECT_TRUE(re.match(out).hasMatch()) << "pattern not in the fixture: " << pattern;
    out.replace(re, s(replacement));
    return out;
}

std::vector<std::string> paymentNames(const ReceiptDocument &d)
{
    std::vector<std::string> names;
    for (const ReceiptPayment &p : d.payments.value_or(std::vector<ReceiptPayment> {}))
        names.push_back(str(p.name) + " " + str(p.paidValue));
    return names;
}

} // namespace

// Every authorised document of the public reference set, with the fields the receipt shows.
struct SampleCase
{
    const char *file;
    const char *kind;
    const char *tradeName, *name, *cnpj, *street, *number;
    const char *consumerCpf; // nullptr: absent
    const char *documentNumber;
    std::size_t items;
    const char *firstItem; // description|quantity|unit value|discount|value
    const char *subtotal, *discount, *surcharge, *total;
    std::vector<std::string> payments;
    const char *change; // nullptr: absent
    const char *accessKey;
    const char *issuedAt; // CF-e: dEmi hEmi; nullptr for an NFC-e
    const char *consumerTaxId; // CF-e: the QR's fourth field
};

void PrintTo(const SampleCase &c, std::ostream *os)
{
    *os << c.file;
}

class Samples : public testing::TestWithParam<SampleCase>
{
};

TEST_P(Samples, ReadTheFieldsTheReceiptShowsAndLayOut)
{
    const SampleCase c = GetParam();
    const QString xml = sample(c.file);
    const std::optional<ReceiptDocument> read = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(read.has_value());
    const ReceiptDocument &d = *read;
    EXPECT_EQ(d.kind.toStdString(), c.kind);
    EXPECT_EQ(str(d.emitterTradeName), c.tradeName);
    EXPECT_EQ(str(d.emitterName), c.name);
    EXPECT_EQ(str(d.emitterCnpj), c.cnpj);
    EXPECT_EQ(str(d.emitterStreet), c.street);
    EXPECT_EQ(str(d.emitterNumber), c.number);
    EXPECT_EQ(str(d.consumerCpf), c.consumerCpf ? c.consumerCpf : "<absent>");
    EXPECT_EQ(str(d.documentNumber), c.documentNumber);
    ASSERT_EQ(d.items.size(), c.items);
    const ReceiptItem &first = d.items.front();
    EXPECT_EQ(str(first.description) + "|" + str(first.quantity) + "|" + str(first.unitValue) + "|"
                      + first.discount.toStdString() + "|" + first.value.toStdString(),
              c.firstItem);
    EXPECT_EQ(str(d.subtotal), c.subtotal);
    EXPECT_EQ(str(d.discount), c.discount);
    EXPECT_EQ(str(d.surcharge), c.surcharge);
    EXPECT_EQ(str(d.total), c.total);
    EXPECT_EQ(paymentNames(d), c.payments);
    EXPECT_EQ(str(d.change), c.change ? c.change : "<absent>");
    EXPECT_EQ(str(d.accessKey), c.accessKey);

    // The QR: a CF-e carries what the consumer app verifies, an NFC-e its own qrCode.
    const QString payload = CustomPrinter::qrPayload(d);
    if (c.issuedAt) {
        ASSERT_TRUE(d.cfeQr.has_value());
        const QRegularExpression signature(QStringLiteral("<assinaturaQRCODE>([^<]*)<"));
        const QString expected = QString::fromUtf8(c.accessKey) + QLatin1Char('|')
                + QString::fromUtf8(c.issuedAt) + QLatin1Char('|') + QString::fromUtf8(c.total)
                + QLatin1Char('|') + QString::fromUtf8(c.consumerTaxId) + QLatin1Char('|')
                + signature.match(xml).captured(1);
        EXPECT_EQ(payload.toStdString(), expected.toStdString());
        EXPECT_GE(payload.size(), 410); // 344-character signature
    } else {
        EXPECT_FALSE(d.cfeQr.has_value());
        const QRegularExpression qrCode(
                QStringLiteral("<qrCode>(?:<!\\[CDATA\\[)?(.*?)(?:\\]\\]>)?</qrCode>"));
        EXPECT_EQ(payload.toStdString(), qrCode.match(xml).captured(1).toStdString());
        EXPECT_TRUE(payload.startsWith(QStringLiteral("http")));
    }

    // Every sample lays out, and its QR store command announces the whole payload.
    QByteArray bytes;
    ASSERT_NO_THROW(bytes = CustomPrinter().bufferDanfe(d));
    const qsizetype n = payload.size() + 3;
    const QByteArray store = QByteArray::fromHex("1D286B") + static_cast<char>(n & 0xFF)
            + static_cast<char>(n >> 8) + QByteArray::fromHex("315030") + payload.toLatin1();
    EXPECT_TRUE(bytes.contains(store));
    EXPECT_TRUE(bytes.endsWith(QByteArray::fromHex("1C2E 1B6130 0A0A0A0A0A 1D5630 1B40")));

    // The printed totals add up: SUBTOTAL - DESCONTO + ACRESCIMO = TOTAL.
    const QStringList printed = test::printedLines(bytes);
    const auto subtotal = test::printedAmount(printed, QStringLiteral("SUBTOTAL"));
    const auto discount = test::printedAmount(printed, QStringLiteral("DESCONTO"));
    const auto total = test::printedAmount(printed, QStringLiteral("TOTAL"));
    ASSERT_TRUE(subtotal && discount && total) << printed.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(*subtotal - *discount
                      + test::printedAmount(printed, QStringLiteral("ACRESCIMO")).value_or(0),
              *total);

    // An indented document reads exactly like its one-line form, and the other way round.
    QString oneLine = xml;
    oneLine.replace(QRegularExpression(QStringLiteral(">\\s+<")), QStringLiteral("><"));
    EXPECT_EQ(ReceiptReader::parseXml(oneLine), read);
    pugi::xml_document dom;
    const QByteArray utf8 = oneLine.toUtf8();
    ASSERT_TRUE(dom.load_buffer(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    std::ostringstream indented;
    dom.save(indented, "    ");
    EXPECT_EQ(ReceiptReader::parseXml(QString::fromStdString(indented.str())), read);
    // As bytes, the accents of the UTF-8 file survive too.
    EXPECT_EQ(ReceiptReader::parseXmlUtf8(xml.toUtf8()), read);
}

INSTANTIATE_TEST_SUITE_P(
        Public, Samples,
        testing::Values(SampleCase {"cfe-0.07-autorizado-dimep.xml",
                                    "CFe",
                                    "DIMEP",
                                    "DIMAS DE MELO PIMENTA SISTEMAS DE PONTO E ACESSO LTDA",
                                    "61099008000141",
                                    "AVENIDA MOFARREJ",
                                    "840",
                                    nullptr,
                                    "000302",
                                    1,
                                    "Cascao|1.0000|4.00||4.00",
                                    "4.00",
                                    "0.00",
                                    "0.00",
                                    "4.00",
                                    {"Dinheiro 4.00"},
                                    "0.00",
                                    "35161261099008000141599000026310003024947916",
                                    "20161220095111",
                                    ""},
                        SampleCase {"cfe-0.06-autorizado-tanca.xml",
                                    "CFe",
                                    "TANCA",
                                    "TANCA INFORMATICA EIRELI",
                                    "08723218000186",
                                    "RUA ENGENHEIRO JORGE OLIVA",
                                    "73",
                                    nullptr,
                                    "000021",
                                    1,
                                    "TODDYNHO 200 ML|1.0000|2.00||2.00",
                                    "2.00",
                                    "0.00",
                                    "0.00",
                                    "2.00",
                                    {"Dinheiro 2.00"},
                                    "0.00",
                                    "35150708723218000186599000040190000215133408",
                                    "20150718154423",
                                    ""},
                        // One line as devices return it; the consumer is a company (dest/CNPJ),
                        // which the receipt's CPF line does not show but the QR carries.
                        SampleCase {"cfe-0.06-autorizado-testefimafim-uma-linha.xml",
                                    "CFe",
                                    "TANCA",
                                    "TANCA INFORMATICA EIRELI",
                                    "08723218000186",
                                    "RUA ENGENHEIRO JORGE OLIVA",
                                    "73",
                                    "16716114000172", // dest/CNPJ
                                    "000000",
                                    1,
                                    "MiniPc Tanca|1.0000|654.320||654.32",
                                    "654.32",
                                    "0.00",
                                    "0.00",
                                    "654.32",
                                    {"Dinheiro 2000.00"},
                                    "1345.68",
                                    "35150908723218000186599000040190000007972068",
                                    "20150912101513",
                                    "16716114000172"},
                        // dest holds an empty CPF element: present and empty, not absent.
                        SampleCase {"cfe-0.06-autorizado-31itens-10pagamentos.xml",
                                    "CFe",
                                    "TANCA",
                                    "TANCA INFORMATICA EIRELI",
                                    "08723218000186",
                                    "RUA ENGENHEIRO JORGE OLIVA",
                                    "73",
                                    "",
                                    "000024",
                                    31,
                                    "Trib ICMS Integral Aliquota 10.00% - PIS e COFINS cod 08 sem "
                                    "incidencia|1.0000|100.00||100.00",
                                    "1528.00",
                                    "0.00",
                                    "0.00",
                                    "1528.00",
                                    {"Dinheiro 900.00", "Cheque 300.00", "Cartao de Credito 150.00",
                                     "Vale Combustivel 150.00", "Cartao de Debito 150.00",
                                     "Cartao de Debito 300.00", "Credito Loja 5.00",
                                     "Vale Alimentacao 5.00", "Vale Refeicao 5.00",
                                     "Vale Presente 5.00"},
                                    "442.00",
                                    "35150808723218000186599000040190000241114257",
                                    "20150806195048",
                                    ""},
                        // Layout 3.10: tPag and vPag straight under pag, qrCode in CDATA, accents.
                        SampleCase {"nfce-3.10-nfeProc-homologacao-pag-sem-detPag.xml",
                                    "NFe",
                                    "Compusoft",
                                    "Lumer Informática LTDA",
                                    "10422724000187",
                                    "Av. Rio de Janeiro",
                                    "1060",
                                    nullptr,
                                    "510",
                                    1,
                                    "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR "
                                    "FISCAL|1.00|1500.00||1500.00",
                                    "1500.00",
                                    "0.00",
                                    "0.00",
                                    "1500.00",
                                    {"Dinheiro 1500.00"},
                                    nullptr,
                                    "41170410422724000187650010000005101000010235",
                                    nullptr,
                                    nullptr},
                        // No vItem in an NFC-e: the item value is the unit value.
                        SampleCase {"nfce-4.00-nfeProc-pr-qrcode-v2.xml",
                                    "NFe",
                                    "TUTTINUTTI GELADOS COMESTIVEIS",
                                    "ANA F. ZCHROTKE MARTIN SORVETERIA",
                                    "23285089000185",
                                    "AV CEL OTAVIO TOSTA",
                                    "177",
                                    "10422724000187", // dest/CNPJ
                                    "1305",
                                    4,
                                    "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR "
                                    "FISCAL|1.0000|12.0000000000||12.0000000000",
                                    "30.00",
                                    "0.00",
                                    "0.00",
                                    "30.00",
                                    {"Cartao de Debito 30.00"},
                                    nullptr,
                                    "41200323285089000185650010000013051817822496",
                                    nullptr,
                                    nullptr},
                        SampleCase {"nfce-4.00-NFe-sem-protocolo.xml",
                                    "NFe",
                                    "TUTTINUTTI GELADOS COMESTIVEIS",
                                    "ANA F. ZCHROTKE MARTIN SORVETERIA",
                                    "23285089000185",
                                    "AV CEL OTAVIO TOSTA",
                                    "177",
                                    "10422724000187", // dest/CNPJ
                                    "1305",
                                    4,
                                    "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR "
                                    "FISCAL|1.0000|12.0000000000||12.0000000000",
                                    "30.00",
                                    "0.00",
                                    "0.00",
                                    "30.00",
                                    {"Cashback, Cartão Fidelidade 30.00"},
                                    nullptr,
                                    "41200323285089000185650010000013051817822496",
                                    nullptr,
                                    nullptr}),
        [](const testing::TestParamInfo<SampleCase> &info) {
            std::string name = info.param.file;
            for (char &ch : name) {
                if (!std::isalnum(static_cast<unsigned char>(ch)))
                    ch = '_';
            }
            return name;
        });

TEST(ReceiptReader, OtherSampleDocumentsAreNotReceipts)
{
    // Cancellations have their own root; the sale inputs have neither Id nor QR signature.
    for (const char *file :
         {"cfecanc-0.06-autorizado-31itens.xml", "cfecanc-0.06-autorizado-tanca.xml",
          "cfecanc-0.07-autorizado-dimep.xml", "dadoscancelamento-0.06-entrada.xml",
          "dadoscancelamento-0.07-entrada.xml", "dadosvenda-0.06-entrada.xml",
          "dadosvenda-0.07-entrada.xml", "resposta-enviardadosvenda-06000.txt"})
        EXPECT_FALSE(ReceiptReader::parseXml(sample(file)).has_value()) << file;
}

TEST(ReceiptReader, TextsThatAreNotDocumentsGiveNothing)
{
    for (const char16_t *text :
         {u"", u"   \n", u"not xml", u"<", u"<CFe>", u"<CFe><infCFe Id='CFe1'>",
          u"<?xml version=\"1.0\"?>", u"<CFe></CFe><CFe></CFe>", u"{\"CFe\": {}}", u"\uFEFF",
          u"<cfe><infCFe/></cfe>"})
        EXPECT_FALSE(ReceiptReader::parseXml(s(text)).has_value()) << s(text).toStdString();
}

TEST(ReceiptReader, RulesThatMakeADocumentUnreadable)
{
    struct Case
    {
        const char *what;
        const char *fixture;
        const char *pattern;
        const char16_t *replacement;
        bool readable;
    };
    const char *cfe = "minimal_cfe.xml";
    const char *nfce = "minimal_nfce.xml";
    const std::vector<Case> cases = {
            {"unknown root", cfe, "<(/?)CFe>", u"<\\1CFeCanc>", false},
            {"root names are case-sensitive", cfe, "<(/?)CFe>", u"<\\1cfe>", false},
            {"malformed XML", cfe, "</CFe>", u"", false},
            {"CF-e without infCFe", cfe, "<(/?)infCFe", u"<\\1infCFeX", false},
            {"CF-e information without Id", cfe, " Id=\"[^\"]*\"", u"", false},
            {"an empty Id is still an Id", cfe, " Id=\"[^\"]*\"", u" Id=\"\"", true},
            {"CF-e without det", cfe, "<det .*</det>", u"", false},
            {"total without ICMSTot", cfe, "<ICMSTot>.*</ICMSTot>", u"", false},
            {"no total at all still reads", cfe, "<total>.*</total>", u"", true},
            {"dEmi without hEmi", cfe, "<hEmi>[^<]*</hEmi>", u"", false},
            {"dEmi of 7 characters", cfe, "<dEmi>[^<]*</dEmi>", u"<dEmi>2015071</dEmi>", false},
            {"hEmi of 5 characters", cfe, "<hEmi>[^<]*</hEmi>", u"<hEmi>15442</hEmi>", false},
            {"hEmi without dEmi still reads", cfe, "<dEmi>[^<]*</dEmi>", u"", true},
            {"dhEmi that is not ISO 8601", cfe, "<dEmi>.*</hEmi>",
             u"<dhEmi>18/07/2015 15:44</dhEmi>", false},
            {"dhEmi in ISO 8601", cfe, "<dEmi>.*</hEmi>",
             u"<dhEmi>2015-07-18T15:44:23-03:00</dhEmi>", true},
            {"a bad dhEmi beside a good dEmi is not looked at", cfe, "<hEmi>",
             u"<dhEmi>ontem</dhEmi><hEmi>", true},
            {"CF-e without assinaturaQRCODE", cfe, "<assinaturaQRCODE>.*</assinaturaQRCODE>", u"",
             false},
            {"assinaturaQRCODE of 99 characters", cfe, "<assinaturaQRCODE>.*</assinaturaQRCODE>",
             u"<assinaturaQRCODE>"
             u"777777777777777777777777777777777777777777777777777777777777777777777777777777777777"
             u"777777777777777</assinaturaQRCODE>",
             false},
            {"assinaturaQRCODE of 100 characters", cfe, "<assinaturaQRCODE>.*</assinaturaQRCODE>",
             u"<assinaturaQRCODE>"
             u"777777777777777777777777777777777777777777777777777777777777777777777777777777777777"
             u"7777777777777777</assinaturaQRCODE>",
             true},
            {"NFC-e information without Id", nfce, " Id=\"[^\"]*\"", u"", false},
            {"NFC-e without det", nfce, "<det .*</det>", u"", false},
            {"NFC-e total without ICMSTot", nfce, "<ICMSTot>.*</ICMSTot>", u"<vNF>1</vNF>", false},
            {"NFC-e dhEmi that is not a date", nfce, "<dhEmi>[^<]*</dhEmi>",
             u"<dhEmi>ontem</dhEmi>", false},
            {"NFC-e dhEmi of a date alone", nfce, "<dhEmi>[^<]*</dhEmi>",
             u"<dhEmi>2020-03-11</dhEmi>", true},
            {"NFC-e dEmi rules apply too", nfce, "<dhEmi>[^<]*</dhEmi>",
             u"<dEmi>2020031</dEmi><hEmi>153217</hEmi>", false},
            {"NFC-e with root NFe", nfce, "<nfeProc[^>]*>|</nfeProc>", u"", true},
            {"nfeProc holding infNFe itself", nfce, "<(/?)NFe>", u"", true},
            {"NFe root inside another root", nfce, "<(/?)nfeProc", u"<\\1nfeProcX", false},
    };
    for (const Case &c : cases) {
        const QString xml = edited(fixture(c.fixture), c.pattern, c.replacement);
        EXPECT_EQ(ReceiptReader::parseXml(xml).has_value(), c.readable) << c.what;
    }
}

TEST(ReceiptReader, NfceWithoutInformationKeepsOnlyKindAndQrAndThenFailsToLayOut)
{
    const QString xml = edited(fixture("minimal_nfce.xml"), "<infNFe .*</infNFe>", u"");
    const std::optional<ReceiptDocument> d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d.has_value());
    ReceiptDocument expected;
    expected.kind = s(u"NFe");
    expected.qrPayload = s(u"http://www.fazenda.pr.gov.br/nfce/qrcode?"
                           u"p=41200323285089000185650010000013051817822496|2|2|1|"
                           u"9D6AB4765658166993902F7F7C26FCD0965E328F");
    EXPECT_EQ(*d, expected);
    EXPECT_THROW((void)CustomPrinter().bufferDanfe(*d), ReceiptError);
}

TEST(ReceiptReader, TotalsFollowTheLayoutOfTheTotalElement)
{
    // CF-e: DESCONTO is everything between the gross SUBTOTAL and the net TOTAL, the items'
    // discounts and the subtotal's; ACRESCIMO likewise the items' vOutro and vAcresSubtot.
    QString xml = edited(fixture("minimal_cfe.xml"), "<vItem>", u"<vDesc>0.50</vDesc><vItem>");
    xml = edited(xml, "</ICMSTot>",
                 u"</ICMSTot><DescAcrEntr><vDescSubtot>2.00</vDescSubtot></DescAcrEntr>");
    std::optional<ReceiptDocument> d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->discount), "2.50");
    EXPECT_EQ(d->items.at(0).discount.toStdString(), "0.50");
    EXPECT_EQ(str(d->surcharge), "0.00");
    EXPECT_TRUE(CustomPrinter().bufferDanfe(*d).contains("R$ 2,50"));
    xml = edited(xml, "<vDescSubtot>2.00</vDescSubtot>", u"<vAcresSubtot>1.25</vAcresSubtot>");
    xml = edited(xml, "<vItem>", u"<vOutro>0.10</vOutro><vItem>");
    d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->discount), "0.50");
    EXPECT_EQ(str(d->surcharge), "1.35");
    // Without any, the texts the receipt always printed.
    d = ReceiptReader::parseXml(fixture("minimal_cfe.xml"));
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->discount), "0.00");
    EXPECT_EQ(str(d->surcharge), "0.00");

    // A CF-e whose total has no vCFe is read by the NFC-e rules: vNF, vOutro, ICMSTot/vDesc.
    xml = edited(fixture("minimal_cfe.xml"), "<vCFe>[^<]*</vCFe>", u"");
    xml = edited(xml, "<vOutro>[^<]*</vOutro>", u"<vOutro>1.00</vOutro><vNF>3.00</vNF>");
    d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->surcharge), "1.00");
    EXPECT_EQ(str(d->total), "3.00");
    EXPECT_EQ(str(d->discount), "0.00");
    EXPECT_EQ(d->cfeQr->total.toStdString(), ""); // the QR carries vCFe as written: none

    // NFC-e defaults: no vDesc or vNF reads 0.00, no vOutro reads absent (no ACRESCIMO row).
    xml = edited(fixture("minimal_nfce.xml"),
                 "<vDesc>[^<]*</vDesc>|<vOutro>[^<]*</vOutro>|<vNF>[^<]*</vNF>", u"");
    d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->discount), "0.00");
    EXPECT_EQ(str(d->total), "0.00");
    EXPECT_EQ(str(d->surcharge), "<absent>");
}

TEST(ReceiptReader, ItemValueFallsBackToTheUnitValueThenToEmpty)
{
    QString xml = edited(fixture("minimal_cfe.xml"), "<vItem>[^<]*</vItem>", u"");
    std::optional<ReceiptDocument> d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->items.at(0).value.toStdString(), "2.00");
    EXPECT_EQ(d->items.at(0).discount.toStdString(), ""); // no vDesc: "R$ 00,00" on paper

    xml = edited(xml, "<vUnCom>[^<]*</vUnCom>", u"");
    d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->items.at(0).value.toStdString(), "");
    EXPECT_EQ(str(d->items.at(0).unitValue), "<absent>");
}

TEST(ReceiptReader, DocumentNumberConsumerAndKey)
{
    // nCFe wins over nNF; the key loses every "CFe" and "NFe" in it.
    QString xml = edited(fixture("minimal_cfe.xml"), "<nCFe>", u"<nNF>9</nNF><nCFe>");
    xml = edited(xml, " Id=\"[^\"]*\"", u" Id=\"NFe123CFe456\"");
    xml = edited(xml, "<dest/>", u"<dest><CPF>12345678909</CPF></dest>");
    std::optional<ReceiptDocument> d = ReceiptReader::parseXml(xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->documentNumber), "000021");
    EXPECT_EQ(str(d->accessKey), "123456");
    EXPECT_EQ(str(d->consumerCpf), "12345678909");
    EXPECT_EQ(d->cfeQr->consumerTaxId.toStdString(), "12345678909");

    d = ReceiptReader::parseXml(fixture("minimal_nfce.xml"));
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->documentNumber), "1305");
    EXPECT_EQ(str(d->consumerCpf), "<absent>"); // no dest
}

TEST(ReceiptReader, PaymentEntriesAndTheirFallbacks)
{
    struct Case
    {
        const char *what;
        const char *fixture;
        const char *pattern;
        const char16_t *replacement;
        std::vector<std::string> payments; // empty with `none`: no block at all
        bool none;
        const char *change;
    };
    const std::vector<Case> cases = {
            {"several MP in order",
             "minimal_cfe.xml",
             "</MP>",
             u"</MP><MP><cMP>17</cMP><vMP>1.00</vMP></MP><MP><cMP>1</cMP><vMP>0.50</vMP></MP>",
             {"Dinheiro 2.00", "PIX 1.00", "<absent> 0.50"},
             false,
             "0.00"},
            {"pgto is used when both blocks exist",
             "minimal_cfe.xml",
             "</pgto>",
             u"</pgto><pag><detPag><tPag>17</tPag><vPag>9.00</vPag></detPag></pag>",
             {"Dinheiro 2.00"},
             false,
             "0.00"},
            {"cMP over tPag, vMP over vPag",
             "minimal_cfe.xml",
             "<cMP>01</cMP>",
             u"<tPag>17</tPag><cMP>01</cMP><vPag>7.00</vPag>",
             {"Dinheiro 2.00"},
             false,
             "0.00"},
            {"tPag and vPag inside MP",
             "minimal_cfe.xml",
             "<cMP>01</cMP>\\s*<vMP>2.00</vMP>",
             u"<tPag>04</tPag><vPag>2.00</vPag>",
             {"Cartao de Debito 2.00"},
             false,
             "0.00"},
            {"a block without entries is present and empty",
             "minimal_cfe.xml",
             "<MP>.*</MP>",
             u"",
             {},
             false,
             "0.00"},
            {"no block at all", "minimal_cfe.xml", "<pgto>.*</pgto>", u"", {}, true, nullptr},
            {"detPag with change",
             "minimal_nfce.xml",
             "</pag>",
             u"<vTroco>3.00</vTroco></pag>",
             {"PIX 12.00"},
             false,
             "3.00"},
            {"MP entries are used under pag too",
             "minimal_nfce.xml",
             "<detPag>",
             u"<MP><cMP>99</cMP><vMP>12.00</vMP></MP><detPag>",
             {"Outros 12.00"},
             false,
             nullptr},
            {"one pag per payment in layout 3.10",
             "minimal_nfce.xml",
             "<pag>.*</pag>",
             u"<pag><tPag>01</tPag><vPag>10.00</vPag></pag><pag><tPag>03</tPag><vPag>2.00</vPag></"
             u"pag>",
             {"Dinheiro 10.00", "Cartao de Credito 2.00"},
             false,
             nullptr},
    };
    for (const Case &c : cases) {
        const std::optional<ReceiptDocument> d
                = ReceiptReader::parseXml(edited(fixture(c.fixture), c.pattern, c.replacement));
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(d->payments.has_value(), !c.none) << c.what;
        EXPECT_EQ(paymentNames(*d), c.payments) << c.what;
        EXPECT_EQ(str(d->change), c.change ? c.change : "<absent>") << c.what;
    }
}

TEST(ReceiptReader, ElementValuesAreTheirTextAsWritten)
{
    struct Case
    {
        const char16_t *element;
        const char *value;
    };
    const std::vector<Case> cases = {
            {u"<xFant>A &amp; B &lt;C&gt;</xFant>", "A & B <C>"},
            {u"<xFant><![CDATA[X<Y & Z]]></xFant>", "X<Y & Z"},
            {u"<xFant>   </xFant>", ""}, // white space between tags is not text
            {u"<xFant>\u00A0\u2003\t</xFant>", ""}, // Unicode spaces included
            {u"<xFant/>", ""},
            {u"<xFant>  P\u00E3o  Doce </xFant>", "  Pão  Doce "},
            {u"<xFant>Caf\u00E9<!-- nota -->Bar</xFant>", "CaféBar"},
    };
    for (const Case &c : cases) {
        const QString xml = edited(fixture("minimal_cfe.xml"), "<xFant>[^<]*</xFant>", c.element);
        const std::optional<ReceiptDocument> d = ReceiptReader::parseXml(xml);
        ASSERT_TRUE(d);
        EXPECT_EQ(str(d->emitterTradeName), c.value);
    }
}

TEST(ReceiptReader, TextKeepsItsAccentsWhateverTheDeclarationSays)
{
    // The text has been decoded already: an ISO-8859-1 declaration must not make the reader
    // decode it a second time.
    QString xml
            = edited(fixture("minimal_cfe.xml"), "encoding=\"UTF-8\"", u"encoding=\"ISO-8859-1\"");
    xml = edited(xml, "<xFant>[^<]*</xFant>", u"<xFant>Padaria S\u00E3o Jo\u00E3o</xFant>");
    // A byte-order mark and blank lines in front are tolerated.
    const std::optional<ReceiptDocument> d = ReceiptReader::parseXml(s(u"\uFEFF\n  ") + xml);
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->emitterTradeName), "Padaria São João");
    EXPECT_EQ(ReceiptReader::parseXmlUtf8(xml.toUtf8()), d);
}

TEST(ReceiptReader, PaymentNamesByExactCode)
{
    const std::vector<std::pair<const char16_t *, const char16_t *>> names = {
            {u"01", u"Dinheiro"},
            {u"02", u"Cheque"},
            {u"03", u"Cartao de Credito"},
            {u"04", u"Cartao de Debito"},
            {u"05", u"Credito Loja"},
            {u"10", u"Vale Alimentacao"},
            {u"11", u"Vale Refeicao"},
            {u"12", u"Vale Presente"},
            {u"13", u"Vale Combustivel"},
            {u"14", u"Duplicata Mercantil"},
            {u"15", u"Boleto Bancario"},
            {u"16", u"Depósito Bancário"},
            {u"17", u"PIX"},
            {u"18", u"Transferência bancária, Carteira Digital"},
            {u"19", u"Cashback, Cartão Fidelidade"},
            {u"90", u"Sem Pagamento"},
            {u"99", u"Outros"},
    };
    for (const auto &[code, name] : names)
        EXPECT_EQ(str(ReceiptReader::paymentName(s(code))), s(name).toStdString());
    for (const char16_t *code : {u"1", u"17 ", u" 17", u"017", u"00", u"06", u"20", u"", u"pix"})
        EXPECT_FALSE(ReceiptReader::paymentName(s(code)).has_value()) << s(code).toStdString();
    // Every name fits the printer's table.
    for (const auto &entry : names)
        EXPECT_NO_THROW((void)EscPosWriter::encode(s(entry.second), true));
}
