#include "services/nfc_service.h"

#include "models/errors.h"
#include "platform/local_store.h"
#include "services/storage_service.h"
#include "services/xml_parser_service.h"
#include "support/store_fixture.h"
#include "support/test_paths.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <cmath>
#include <string>
#include <vector>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

// ---------------------------------------------------------------------------------------------
// Fixtures: tests/data/cfe/inputs holds the back office's JSON, tests/data/cfe/golden the
// documents written by hand from the CF-e rules.

QString cfePath(const QString &name)
{
    return test::testDataDir() + u"/cfe/"_s + name;
}

Json readInput(const char *name)
{
    return Json::parse(test::readFile(cfePath(u"inputs/"_s + QString::fromUtf8(name))));
}

// The files hold either the bare object or the object wrapped as the back office answers it.
Json unwrap(const Json &json, const char *key)
{
    if (json.is_object() && json.contains(key) && json[key].is_object())
        return json[key];
    return json;
}

Sale loadSale(const char *name)
{
    return Sale::fromJson(unwrap(readInput(name), "sale"));
}

Unit loadUnit(const char *name)
{
    return Unit::fromJson(unwrap(readInput(name), "company"));
}

ProductList loadCatalogue()
{
    return productsFromJsonArray(readInput("products.json").at("products"));
}

std::string golden(const char *name)
{
    return test::readFile(cfePath(u"golden/"_s + QString::fromUtf8(name))).toStdString();
}

/// The settings of a production installation: its own software-house CNPJ.
Settings productionSettings()
{
    Settings s = Settings::defaults();
    s.softwareHouseCnpj = u"53113791000122"_s;
    return s;
}

std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    const auto from = text.find(open);
    const auto to = text.find(close, from);
    if (from == std::string::npos || to == std::string::npos)
        return "(missing " + open + ")";
    return text.substr(from, to + close.size() - from);
}

std::size_t occurrences(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------
// The official input schema of the SAT device, through libxml2.

void collectError(void *sink, const xmlError *error)
{
    auto *messages = static_cast<std::string *>(sink);
    if (error && error->message)
        *messages += error->message;
}

class CfeSchema
{
public:
    CfeSchema()
    {
        const QByteArray path = QFile::encodeName(
                test::sharedDir() + u"/reference/sat-xsd/CfeDadosVendaAPL_0007.xsd"_s);
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.constData());
        m_schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (!m_schema)
            ADD_FAILURE() << "cannot load the schema " << path.constData();
    }
    ~CfeSchema() { xmlSchemaFree(m_schema); }
    CfeSchema(const CfeSchema &) = delete;
    CfeSchema &operator=(const CfeSchema &) = delete;

    /// The validator's messages; empty when the document is valid.
    std::string problems(const std::string &document) const
    {
        if (!m_schema)
            return "no schema";
        std::string messages;
        xmlSetStructuredErrorFunc(&messages,
                                  [](void *sink, xmlErrorPtr error) { collectError(sink, error); });
        xmlDocPtr doc = xmlReadMemory(document.data(), int(document.size()), "cfe.xml", "UTF-8",
                                      XML_PARSE_NONET);
        int result = -1;
        if (doc) {
            xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(m_schema);
            xmlSchemaSetValidStructuredErrors(
                    validator, [](void *sink, xmlErrorPtr error) { collectError(sink, error); },
                    &messages);
            result = xmlSchemaValidateDoc(validator, doc);
            xmlSchemaFreeValidCtxt(validator);
            xmlFreeDoc(doc);
        }
        xmlSetStructuredErrorFunc(nullptr, nullptr);
        if (result != 0 && messages.empty())
            messages = "rejected";
        return messages;
    }

private:
    xmlSchemaPtr m_schema = nullptr;
};

const CfeSchema &schema()
{
    static const CfeSchema instance;
    return instance;
}

// ---------------------------------------------------------------------------------------------
// Small builders for sales made in code.

SaleItem productLine(qint64 itemId, const QString &name, double qty, double price,
                     double discount = 0)
{
    SaleItem line;
    line.id = itemId * 10;
    line.itemId = itemId;
    line.itemType = u"Product"_s;
    line.itemName = name;
    line.qty = qty;
    line.price = price;
    line.discount = discount;
    return line;
}

SaleItem serviceLine(const QString &name)
{
    SaleItem line;
    line.itemId = 900;
    line.itemType = u"Service"_s;
    line.itemName = name;
    line.qty = 1;
    line.price = 40;
    return line;
}

SalePayment payment(const QString &sefazId, double amount)
{
    SalePayment p;
    p.amount = amount;
    p.paymentMethodId = sefazId;
    p.paymentMethodName = u"Forma "_s + sefazId;
    p.sefazID = sefazId;
    return p;
}

Sale sale(std::vector<SaleItem> lines, std::vector<SalePayment> payments,
          std::optional<QString> taxId = std::nullopt, std::optional<QString> name = std::nullopt)
{
    Sale s;
    s.id = 1;
    s.status = u"DONE"_s;
    s.saleItems = std::move(lines);
    s.salePayments = std::move(payments);
    s.customerFederalTaxId = std::move(taxId);
    s.customerName = std::move(name);
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Whole documents against the hand-written golden files.

struct GoldenSale
{
    const char *sale;
    const char *unit;
    bool production; // the installation's settings: production CNPJ set, else built-in defaults
    const char *golden;
    bool schemaAccepts;
};

class SaleDocument : public testing::TestWithParam<GoldenSale>
{
};

TEST_P(SaleDocument, MatchesTheGoldenFileByteForByte)
{
    const GoldenSale c = GetParam();
    Sale s = loadSale(c.sale);
    const QString xml
            = NfcService::saleXml(s, loadUnit(c.unit), loadCatalogue(),
                                  c.production ? productionSettings() : Settings::defaults());
    const std::string document = xml.toStdString();
    EXPECT_EQ(document, golden(c.golden));

    // A sale of services only gives a document the device refuses (no items, no payments; the
    // emission flow never sends it); the validator must see that too, or its approval of the
    // other documents would mean nothing.
    const std::string problems = schema().problems(document);
    if (c.schemaAccepts)
        EXPECT_EQ(problems, "");
    else
        EXPECT_NE(problems, "");
}

INSTANTIATE_TEST_SUITE_P(
        Golden, SaleDocument,
        testing::Values(
                // Built-in test-environment values, whatever the unit holds.
                GoldenSale {"venda-balcao.json", "unit-teste.json", false, "venda-balcao-teste.xml",
                            true},
                GoldenSale {"venda-balcao.json", "unit-sem-ambiente.json", false,
                            "venda-balcao-teste.xml", true},
                GoldenSale {"venda-balcao.json", "unit-teste.json", true, "venda-balcao-teste.xml",
                            true},
                GoldenSale {"venda-balcao.json", "unit-producao.json", true,
                            "venda-balcao-producao.xml", true},
                // Services between products, numbering, first catalogue match, rounding.
                GoldenSale {"venda-cpf-pontuado.json", "unit-producao.json", true,
                            "venda-cpf-pontuado-producao.xml", true},
                // Escaping in names; an 18-character CNPJ.
                GoldenSale {"venda-cnpj-pontuado.json", "unit-teste.json", false,
                            "venda-cnpj-pontuado-teste.xml", true},
                GoldenSale {"venda-documento-curto.json", "unit-teste.json", false,
                            "venda-documento-curto-teste.xml", true},
                // A CNPJ typed as its 14 bare digits is a CNPJ all the same.
                GoldenSale {"venda-cnpj-digitos.json", "unit-teste.json", false,
                            "venda-cnpj-digitos-teste.xml", true},
                GoldenSale {"venda-so-servicos.json", "unit-teste.json", false,
                            "venda-so-servicos-teste.xml", false}),
        [](const testing::TestParamInfo<GoldenSale> &info) {
            std::string name = info.param.golden;
            name = name.substr(0, name.find('.')) + "_" + std::to_string(info.index);
            for (char &ch : name)
                if (ch == '-')
                    ch = '_';
            return name;
        });

TEST(CancelDocument, MatchesTheGoldenFilesInBothEnvironments)
{
    struct Case
    {
        const char *key;
        const char *unit;
        bool production;
        const char *golden;
    };
    const Case cases[] = {
            {"35240308238299000129599000040190001175382842", "unit-teste.json", false,
             "cancelamento-teste.xml"},
            {"35240361099008000141599000040190001175382840", "unit-producao.json", true,
             "cancelamento-producao.xml"},
            {"35240361099008000141599000040190001175382840", "unit-producao-incompleta.json", true,
             "cancelamento-producao-sem-assinatura.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(NfcService::cancelXml(QString::fromLatin1(c.key), loadUnit(c.unit),
                                        c.production ? productionSettings() : Settings::defaults())
                          .toStdString(),
                  golden(c.golden));
    }
}

// ---------------------------------------------------------------------------------------------
// The rules one by one.

TEST(NfcService, OnlyEnvIdOneIsProduction)
{
    const ProductList catalogue = loadCatalogue();
    const std::string testSign = "<signAC>ORW-RMB ELTWUQL HW QTMZII G JXBGQLGTVN WY SAT</signAC>";
    const std::string shopSign = "<signAC>LOJA</signAC>";
    const std::pair<std::optional<qint64>, std::string> cases[] = {
            {std::nullopt, testSign}, {0, testSign},  {2, testSign},
            {-1, testSign},           {11, testSign}, {1, shopSign},
    };
    for (const auto &[envId, expected] : cases) {
        SCOPED_TRACE(envId ? std::to_string(*envId) : "absent");
        Unit unit = loadUnit("unit-producao.json");
        unit.envId = envId;
        unit.satSignAc = u"LOJA"_s;
        Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
        const Settings settings = productionSettings();
        EXPECT_EQ(between(NfcService::saleXml(s, unit, catalogue, settings).toStdString(),
                          "<signAC>", "</signAC>"),
                  expected);
        EXPECT_EQ(between(NfcService::cancelXml(u"1"_s, unit, settings).toStdString(), "<signAC>",
                          "</signAC>"),
                  expected);
    }
}

TEST(NfcService, TestEnvironmentValuesComeFromTheSettings)
{
    Settings settings = Settings::defaults();
    settings.testSoftwareHouseCnpj = u"11111111000191"_s;
    settings.testSignAc = u"KIT DA LOJA"_s;
    settings.testIssuerCnpj = u"22222222000191"_s;
    settings.testIssuerIe = u"333333333333"_s;
    const Unit testUnit = loadUnit("unit-teste.json");
    Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});

    const std::string document
            = NfcService::saleXml(s, testUnit, loadCatalogue(), settings).toStdString();
    EXPECT_EQ(between(document, "<ide>", "</ide>"),
              "<ide><CNPJ>11111111000191</CNPJ><signAC>KIT DA LOJA</signAC>"
              "<numeroCaixa>001</numeroCaixa></ide>");
    EXPECT_EQ(between(document, "<emit>", "</emit>"),
              "<emit><CNPJ>22222222000191</CNPJ><IE>333333333333</IE>"
              "<cRegTribISSQN>1</cRegTribISSQN><indRatISSQN>N</indRatISSQN></emit>");
    EXPECT_EQ(between(NfcService::cancelXml(u"1"_s, testUnit, settings).toStdString(), "<ide>",
                      "</ide>"),
              "<ide><CNPJ>11111111000191</CNPJ><signAC>KIT DA LOJA</signAC>"
              "<numeroCaixa>001</numeroCaixa></ide>");

    // Production ignores them.
    Sale again = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
    settings.softwareHouseCnpj = u"53113791000122"_s;
    EXPECT_EQ(between(NfcService::saleXml(again, loadUnit("unit-producao.json"), loadCatalogue(),
                                          settings)
                              .toStdString(),
                      "<ide>", "</ide>"),
              "<ide><CNPJ>53113791000122</CNPJ><signAC>SGR-SAT SISTEMA DE GESTAO E RETAGUARDA "
              "DO SAT</signAC><numeroCaixa>001</numeroCaixa></ide>");
}

TEST(NfcService, ProductionIssuerIdsKeepOnlyAsciiDigits)
{
    Unit unit = loadUnit("unit-producao.json");
    unit.federalTaxId = u" 61.099.008/0001-41 "_s;
    unit.stateTaxId = u"IE 111.111.111.111 (SP) ٣"_s; // an Arabic-Indic three is no 0-9 digit
    Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
    EXPECT_EQ(between(NfcService::saleXml(s, unit, loadCatalogue(), productionSettings())
                              .toStdString(),
                      "<emit>", "</IE>"),
              "<emit><CNPJ>61099008000141</CNPJ><IE>111111111111</IE>");
}

// The refusal a build raises, as the clerk reads it; empty when the build succeeds.
template<typename Build>
std::string refusalOf(Build build, DocumentError::Reason *reason = nullptr)
{
    try {
        build();
    } catch (const DocumentError &e) {
        if (reason)
            *reason = e.reason();
        return e.what();
    }
    return {};
}

TEST(NfcService, CustomerIsToldByTheNumberOfDigits)
{
    struct Case
    {
        std::optional<QString> taxId;
        std::optional<QString> name;
        std::string dest;
    };
    const Case cases[] = {
            // Below 11 characters as typed: an anonymous sale, as it always was.
            {std::nullopt, u"Maria"_s, "<dest><CPF></CPF></dest>"},
            {u""_s, u"Maria"_s, "<dest><CPF></CPF></dest>"},
            {u"1234567890"_s, u"Maria"_s, "<dest><CPF></CPF></dest>"},
            {u"123.456.78"_s, u"Maria"_s, "<dest><CPF></CPF></dest>"},
            {u"12345678909"_s, u"Ana"_s, "<dest><CPF>12345678909</CPF><xNome>ANA</xNome></dest>"},
            {u"123.456.789-09"_s, u"josé da conceição"_s,
             "<dest><CPF>12345678909</CPF><xNome>JOSÉ DA CONCEIÇÃO</xNome></dest>"},
            // 14 digits are a CNPJ with or without punctuation.
            {u"11222333000181"_s, u"Ana"_s,
             "<dest><CNPJ>11222333000181</CNPJ><xNome>ANA</xNome></dest>"},
            {u"11.222.333/0001-81"_s, u"Élise d'Ávila & Filhos"_s,
             "<dest><CNPJ>11222333000181</CNPJ><xNome>ÉLISE D'ÁVILA &amp; FILHOS</xNome></dest>"},
            {u"CPF 123.456.789-09"_s, u"Ana"_s,
             "<dest><CPF>12345678909</CPF><xNome>ANA</xNome></dest>"},
            // A name is 2 to 60 characters, or none.
            {u"123.456.789-09"_s, std::nullopt, "<dest><CPF>12345678909</CPF></dest>"},
            {u"123.456.789-09"_s, u""_s, "<dest><CPF>12345678909</CPF></dest>"},
            {u"123.456.789-09"_s, u"a"_s, "<dest><CPF>12345678909</CPF></dest>"},
            {u"123.456.789-09"_s, u"\u0001a\u0002"_s, "<dest><CPF>12345678909</CPF></dest>"},
            {u"123.456.789-09"_s, u"Lu"_s, "<dest><CPF>12345678909</CPF><xNome>LU</xNome></dest>"},
            {u"123.456.789-09"_s, QString(58, u'a') + u"çãé"_s,
             "<dest><CPF>12345678909</CPF><xNome>" + std::string(58, 'A') + "ÇÃ</xNome></dest>"},
            {u"123.456.789-09"_s, QString(59, u'a') + u"𝄞x"_s,
             "<dest><CPF>12345678909</CPF><xNome>" + std::string(59, 'A') + "𝄞</xNome></dest>"},
    };
    const Unit unit = loadUnit("unit-teste.json");
    const ProductList catalogue = loadCatalogue();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.taxId ? c.taxId->toStdString() : "absent");
        SCOPED_TRACE(c.name ? c.name->toStdString() : "no name");
        Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)}, c.taxId,
                      c.name);
        EXPECT_EQ(
                between(NfcService::saleXml(s, unit, catalogue).toStdString(), "<dest>", "</dest>"),
                c.dest);
    }

    // What is neither a CPF nor a CNPJ is refused before the device, saying whose id it is.
    for (const QString &taxId : {u"1122233300018"_s, u"112223330001812"_s, u"123.456.789-00"_s,
                                 u"11.222.333/0001-80"_s, u"١٢٣٤٥٦٧٨٩٠٩"_s}) {
        SCOPED_TRACE(taxId.toStdString());
        Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)}, taxId,
                      u"Ana"_s);
        DocumentError::Reason reason {};
        EXPECT_EQ(refusalOf([&] { NfcService::saleXml(s, unit, catalogue); }, &reason),
                  "Erro. O CPF/CNPJ do cliente \"" + taxId.toStdString()
                          + "\" não é válido; corrija o cadastro do cliente.");
        EXPECT_EQ(reason, DocumentError::Reason::BadCustomerTaxId);
    }

    // A CNPJ with letters is a CNPJ the CF-e cannot carry: the notice says that, not that it is
    // wrong, however it was typed. One with a wrong check digit is just not valid.
    for (const QString &taxId : {u"12ABC34501DE35"_s, u"12.abc.345/01de-35"_s}) {
        SCOPED_TRACE(taxId.toStdString());
        Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)}, taxId,
                      u"Ana"_s);
        DocumentError::Reason reason {};
        EXPECT_EQ(refusalOf([&] { NfcService::saleXml(s, unit, catalogue); }, &reason),
                  "Erro. O CNPJ do cliente \"12ABC34501DE35\" é alfanumérico, e o CF-e SAT só "
                  "aceita CNPJ com números; emita o cupom sem o CNPJ do cliente ou em NFC-e.");
        EXPECT_EQ(reason, DocumentError::Reason::AlphanumericCnpj);
    }
    Sale wrongDigit = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)},
                           u"12ABC34501DE36"_s, u"Ana"_s);
    EXPECT_EQ(refusalOf([&] { NfcService::saleXml(wrongDigit, unit, catalogue); }),
              "Erro. O CPF/CNPJ do cliente \"12ABC34501DE36\" não é válido; corrija o cadastro "
              "do cliente.");
}

TEST(NfcService, TaxGroupsFollowTheProductsCodes)
{
    struct Case
    {
        const char *csosn, *pis, *cofins;
        const char *imposto; // the groups written, or the refusal
    };
    const Case cases[] = {
            {"102", "07", "07",
             "<ICMS><ICMSSN102><Orig>0</Orig><CSOSN>102</CSOSN></ICMSSN102></ICMS><PIS><PISNT>"
             "<CST>07</CST></PISNT></PIS><COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS>"},
            {"300", "04", "06", "<CSOSN>300</CSOSN></ICMSSN102>"},
            {"400", "08", "09", "<CSOSN>400</CSOSN></ICMSSN102>"},
            {"500", "09", "08", "<CSOSN>500</CSOSN></ICMSSN102>"},
            {"900", "49", "49",
             "<ICMS><ICMSSN900><Orig>0</Orig><CSOSN>900</CSOSN><pICMS>0.00</pICMS></ICMSSN900>"
             "</ICMS><PIS><PISSN><CST>49</CST></PISSN></PIS><COFINS><COFINSSN><CST>49</CST>"
             "</COFINSSN></COFINS>"},
            {"102", "99", "99",
             "<PIS><PISOutr><CST>99</CST><vBC>0.00</vBC><pPIS>0.0000</pPIS></PISOutr></PIS>"
             "<COFINS><COFINSOutr><CST>99</CST><vBC>0.00</vBC><pCOFINS>0.0000</pCOFINS>"
             "</COFINSOutr></COFINS>"},
            {"102", "49", "04", "<PISSN><CST>49</CST></PISSN></PIS><COFINS><COFINSNT>"},
            // Codes that need rates or quantities the catalogue does not hold.
            {"102", "01", "01",
             "Erro. O produto \"Shampoo\" (item 101) tem PIS CST 01, que exige alíquota ou "
             "quantidade que o cadastro não informa; corrija a tributação do produto."},
            {"102", "07", "03",
             "Erro. O produto \"Shampoo\" (item 101) tem COFINS CST 03, que exige alíquota ou "
             "quantidade que o cadastro não informa; corrija a tributação do produto."},
            {"102", "05", "05", "tem PIS CST 05, que exige alíquota"},
            {"00", "07", "07",
             "Erro. O produto \"Shampoo\" (item 101) tem ICMS CSOSN 00, que exige alíquota ou "
             "quantidade que o cadastro não informa; corrija a tributação do produto."},
            // Codes no CF-e group takes, and none at all.
            {"101", "07", "07",
             "Erro. O produto \"Shampoo\" (item 101) tem ICMS CSOSN \"101\", que o cupom fiscal "
             "SAT não aceita; corrija a tributação do produto."},
            {"102", "50", "07", "tem PIS CST \"50\", que o cupom fiscal SAT não aceita"},
            {"", "07", "07",
             "Erro. O produto \"Shampoo\" (item 101) não tem ICMS CSOSN no cadastro; corrija a "
             "tributação do produto."},
            {"102", "07", nullptr, "não tem COFINS CST no cadastro"},
    };
    const Unit unit = loadUnit("unit-teste.json");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.csosn) + "/" + c.pis + "/" + (c.cofins ? c.cofins : "-"));
        auto product = std::make_shared<Product>(*loadCatalogue().front());
        product->csosnId = QString::fromLatin1(c.csosn);
        product->pisId = QString::fromLatin1(c.pis);
        product->cofinsId
                = c.cofins ? std::optional<QString>(QString::fromLatin1(c.cofins)) : std::nullopt;
        Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
        std::string document;
        DocumentError::Reason reason {};
        const std::string refusal = refusalOf(
                [&] {
                    document = NfcService::saleXml(s, unit, {product}, Settings::defaults())
                                       .toStdString();
                },
                &reason);
        const std::string expected = c.imposto;
        if (expected.starts_with("<")) {
            EXPECT_EQ(refusal, "");
            EXPECT_NE(document.find(expected), std::string::npos) << document;
            EXPECT_EQ(schema().problems(document), "");
        } else {
            EXPECT_NE(refusal.find(expected), std::string::npos) << refusal;
            EXPECT_EQ(reason, DocumentError::Reason::UnsupportedTaxCode);
        }
    }
}

TEST(NfcService, OutsideTextsAreCutToTheSchemasLimitsAndCleanedForXml)
{
    auto product = std::make_shared<Product>(*loadCatalogue().front());
    product->measurementId = u"UNIDADES"_s;
    product->ncm = u""_s;
    // 119 letters and a character outside the Basic Multilingual Plane: 120 characters.
    const QString name = QString(119, u'x') + u"𝄞yz"_s;
    Sale s = sale({productLine(101, name, 1, 1)}, {payment(u"01"_s, 1)});
    const std::string document
            = NfcService::saleXml(s, loadUnit("unit-teste.json"), {product}, Settings::defaults())
                      .toStdString();
    EXPECT_NE(document.find("<xProd>" + std::string(119, 'x') + "𝄞</xProd><CFOP>"),
              std::string::npos)
            << document;
    EXPECT_NE(document.find("<uCom>UNIDAD</uCom>"), std::string::npos);
    EXPECT_EQ(document.find("<NCM>"), std::string::npos);
    EXPECT_EQ(schema().problems(document), "");

    // Characters XML 1.0 has no place for are dropped; tab, line feed and the rest stay.
    const QChar lone[] = {QChar(0xD800)};
    s = sale({productLine(101,
                          u"a\u0000b\u0008c\tb\u001Fe\uFFFEf\uFFFFg"_s + QString(lone, 1)
                                  + u"h\u00A0é"_s,
                          1, 1)},
             {payment(u"01"_s, 1)});
    const std::string cleaned
            = NfcService::saleXml(s, loadUnit("unit-teste.json"), {product}, Settings::defaults())
                      .toStdString();
    EXPECT_EQ(between(cleaned, "<xProd>", "</xProd>"), "<xProd>abc\tbefgh\u00A0é</xProd>");
    EXPECT_EQ(schema().problems(cleaned), "");
}

TEST(NfcService, ProductionUnitWhoseCnpjHasLettersIsRefused)
{
    Unit unit = loadUnit("unit-producao.json");
    unit.federalTaxId = u"12.ABC.345/01DE-35"_s;
    Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
    DocumentError::Reason reason {};
    const std::string notice = "Erro. O CNPJ da unidade \"12ABC34501DE35\" é alfanumérico, e o "
                               "CF-e SAT só aceita CNPJ com números; esta unidade emite NFC-e "
                               "(documento-fiscal=nfce).";
    EXPECT_EQ(
            refusalOf([&] { NfcService::saleXml(s, unit, loadCatalogue(), productionSettings()); },
                      &reason),
            notice);
    EXPECT_EQ(reason, DocumentError::Reason::AlphanumericCnpj);
    EXPECT_EQ(refusalOf([&] { NfcService::cancelXml(u"1"_s, unit, productionSettings()); }),
              notice);
}

TEST(NfcService, ProductionWithoutTheSoftwareHouseCnpjIsRefused)
{
    const Unit unit = loadUnit("unit-producao.json");
    for (const QString &cnpj : {QString(), u"1671611400017"_s, u"CNPJ"_s}) {
        SCOPED_TRACE(cnpj.toStdString());
        Settings settings = productionSettings();
        settings.softwareHouseCnpj = cnpj;
        Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
        const std::string notice = "Erro. O CNPJ da software house não está configurado "
                                   "(software-house-cnpj); o cupom fiscal de produção não pode "
                                   "ser emitido.";
        EXPECT_EQ(refusalOf([&] { NfcService::saleXml(s, unit, loadCatalogue(), settings); }),
                  notice);
        EXPECT_EQ(refusalOf([&] { NfcService::cancelXml(u"1"_s, unit, settings); }), notice);
    }
    // The built-in settings carry none; the test environment needs none.
    EXPECT_EQ(Settings::defaults().softwareHouseCnpj, QString());
    Sale s = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
    EXPECT_EQ(refusalOf([&] {
                  NfcService::saleXml(s, loadUnit("unit-teste.json"), loadCatalogue(),
                                      Settings::defaults());
              }),
              "");
    // Punctuation is no reason to refuse.
    Settings punctuated = productionSettings();
    punctuated.softwareHouseCnpj = u"53.113.791/0001-22"_s;
    EXPECT_EQ(between(NfcService::cancelXml(u"1"_s, unit, punctuated).toStdString(), "<ide>",
                      "</CNPJ>"),
              "<ide><CNPJ>53113791000122</CNPJ>");
}

TEST(NfcService, AmountsAndQuantitiesAreFixedPointRoundedHalfAwayFromZero)
{
    struct Case
    {
        double qty, price, discount;
        const char *written;
    };
    const Case cases[] = {
            {2, 3.333, 0, "<qCom>2.0000</qCom><vUnCom>3.33</vUnCom>|<vDesc>0.00</vDesc>"},
            {1.23456, 0.125, 0.005, "<qCom>1.2346</qCom><vUnCom>0.13</vUnCom>|<vDesc>0.01</vDesc>"},
            // decimal "ties" that lie below the tie in binary round down
            {0.00005, 1.005, 2.675, "<qCom>0.0001</qCom><vUnCom>1.00</vUnCom>|<vDesc>2.67</vDesc>"},
            {30.5, 123456789012.345, 12.5,
             "<qCom>30.5000</qCom><vUnCom>123456789012.35</vUnCom>|<vDesc>12.50</vDesc>"},
            {1, std::nan(""), -1.5, "<qCom>1.0000</qCom><vUnCom>NaN</vUnCom>|<vDesc>-1.50</vDesc>"},
    };
    const ProductList catalogue = loadCatalogue();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        Sale s = sale({productLine(101, u"Shampoo"_s, c.qty, c.price, c.discount)}, {});
        const std::string det
                = XmlParserService::hashToXmlString(NfcService::items(s, catalogue)).toStdString();
        const std::string written = c.written;
        const auto bar = written.find('|');
        EXPECT_NE(det.find(written.substr(0, bar)), std::string::npos) << det;
        EXPECT_NE(det.find(written.substr(bar + 1)), std::string::npos) << det;
    }
}

TEST(NfcService, PaymentCodesAreTwoCharactersAtLeast)
{
    const std::vector<SalePayment> payments = {
            payment(u"1"_s, 12.5),
            payment(u"17"_s, 0.125),
            payment(u"01"_s, 2.675),
    };
    EXPECT_EQ(XmlParserService::hashToXmlString(NfcService::payments(payments)).toStdString(),
              "<pgto><MP><cMP>01</cMP><vMP>12.50</vMP></MP><MP><cMP>17</cMP><vMP>0.13</vMP></MP>"
              "<MP><cMP>01</cMP><vMP>2.67</vMP></MP></pgto>");
    EXPECT_EQ(XmlParserService::hashToXmlString(NfcService::payments({})).toStdString(),
              "<pgto></pgto>");

    // A code the device would refuse is refused here, naming the payment.
    struct Refused
    {
        QString code;
        const char *notice;
    };
    const Refused refused[] = {
            {u""_s,
             "Erro. A forma de pagamento \"PIX da loja\" não tem código fiscal de meio de "
             "pagamento; corrija o cadastro da forma de pagamento."},
            {u"123"_s,
             "Erro. A forma de pagamento \"PIX da loja\" tem o código fiscal de meio de "
             "pagamento \"123\", que não é válido; corrija o cadastro da forma de "
             "pagamento."},
            {u"1a"_s, "\"1a\", que não é válido"},
            {u" 1"_s, "\" 1\", que não é válido"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.code.toStdString());
        SalePayment bad = payment(r.code, 3);
        bad.paymentMethodName = u"PIX da loja"_s;
        DocumentError::Reason reason {};
        const std::string notice = refusalOf(
                [&] {
                    NfcService::payments({payment(u"01"_s, 1), bad});
                },
                &reason);
        EXPECT_NE(notice.find(r.notice), std::string::npos) << notice;
        EXPECT_EQ(reason, DocumentError::Reason::BadPaymentCode);
    }
}

// What the CF-e pays: never more than its total but for the change of cash. The edge cases the
// device test does not show (it proves the main ones against the emulator).
TEST(NfcService, DocumentPaymentsFitTheDocumentsTotal)
{
    struct Case
    {
        const char *name;
        std::vector<SaleItem> lines;
        double saleTotal;
        std::vector<SalePayment> paid;
        const char *pgto;
    };
    const Case cases[] = {
            // 2 x 13.335 is 26.67 in the document (the unit value is written 13.34: 26.68), less
            // the discount of 0.68: 26.00.
            {"the total is the lines' value as written, less their discounts",
             {productLine(101, u"A"_s, 2, 13.335, 0.68), serviceLine(u"Corte"_s)},
             66.00,
             {payment(u"03"_s, 66.00)},
             "<pgto><MP><cMP>03</cMP><vMP>26.00</vMP></MP></pgto>"},
            {"a non-cash payment cut to nothing is left out",
             {productLine(101, u"A"_s, 1, 10), serviceLine(u"Corte"_s)},
             50.00,
             {payment(u"17"_s, 10.00), payment(u"03"_s, 40.00)},
             "<pgto><MP><cMP>17</cMP><vMP>10.00</vMP></MP></pgto>"},
            {"cash pays what the cards leave, with its change, in the sale's order",
             {productLine(101, u"A"_s, 1, 10), serviceLine(u"Corte"_s)},
             50.00,
             {payment(u"01"_s, 20.00), payment(u"04"_s, 35.00)},
             "<pgto><MP><cMP>01</cMP><vMP>5.00</vMP></MP><MP><cMP>04</cMP><vMP>10.00</vMP></MP>"
             "</pgto>"},
            {"products only: cash above the total is left alone",
             {productLine(101, u"A"_s, 1, 10)},
             10.00,
             {payment(u"1"_s, 50.00)},
             "<pgto><MP><cMP>01</cMP><vMP>50.00</vMP></MP></pgto>"},
            {"products only: a card above the total is cut to it",
             {productLine(101, u"A"_s, 1, 10)},
             10.00,
             {payment(u"03"_s, 12.00)},
             "<pgto><MP><cMP>03</cMP><vMP>10.00</vMP></MP></pgto>"},
            {"payments below the total stay as they are (the device says why)",
             {productLine(101, u"A"_s, 1, 10)},
             10.00,
             {payment(u"17"_s, 9.99)},
             "<pgto><MP><cMP>17</cMP><vMP>9.99</vMP></MP></pgto>"},
            {"a total of nothing keeps one payment of nothing",
             {productLine(101, u"A"_s, 1, 0), serviceLine(u"Corte"_s)},
             40.00,
             {payment(u"17"_s, 40.00)},
             "<pgto><MP><cMP>17</cMP><vMP>0.00</vMP></MP></pgto>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sale s = sale(c.lines, c.paid);
        s.total = c.saleTotal;
        EXPECT_EQ(XmlParserService::hashToXmlString(
                          NfcService::payments(NfcService::documentPayments(s)))
                          .toStdString(),
                  c.pgto);
    }
}

TEST(NfcService, ProductLinesTakeTheFirstMatchingStoredRecord)
{
    const ProductList catalogue = loadCatalogue(); // two records carry id 101
    Sale s = loadSale("venda-cpf-pontuado.json");
    const XmlList dets = NfcService::items(s, catalogue);

    ASSERT_EQ(dets.size(), 3u);
    EXPECT_EQ(s.saleItems[0].product, nullptr); // services are left alone
    EXPECT_EQ(s.saleItems[1].product, catalogue[1]); // the very record, not a copy
    EXPECT_EQ(s.saleItems[2].product, catalogue[0]); // the first of the two 101s
    EXPECT_EQ(s.saleItems[3].product, nullptr);
    EXPECT_EQ(s.saleItems[4].product, catalogue[2]);
    const std::string written = XmlParserService::hashToXmlString(dets).toStdString();
    EXPECT_EQ(occurrences(written, "<det nItem="), 3u);
    EXPECT_NE(written.find(R"(<det nItem="3"><prod><cProd>103</cProd>)"), std::string::npos);
}

TEST(NfcService, UnknownProductFailsTheBuildNamingTheLine)
{
    Sale s = loadSale("venda-produto-desconhecido.json");
    try {
        NfcService::saleXml(s, loadUnit("unit-teste.json"), loadCatalogue());
        FAIL() << "a document was built";
    } catch (const DocumentError &e) {
        EXPECT_EQ(e.reason(), DocumentError::Reason::UnknownProduct);
        EXPECT_EQ(e.lineNumber(), 3);
        EXPECT_EQ(e.itemId(), 999);
        EXPECT_EQ(e.itemName(), u"Batom Vermelho"_s);
        EXPECT_STREQ(e.what(),
                     "sale line 3 (item 999 \"Batom Vermelho\") matches no product of the stored "
                     "catalogue");
    }

    // A product line without an item id matches no product that has one.
    SaleItem noId = productLine(101, u"Sem código"_s, 1, 1);
    noId.itemId.reset();
    Sale t = sale({productLine(101, u"Shampoo"_s, 1, 1), noId}, {payment(u"01"_s, 1)});
    EXPECT_THROW(NfcService::items(t, loadCatalogue()), DocumentError);
    // An empty catalogue matches nothing.
    Sale u = sale({productLine(101, u"Shampoo"_s, 1, 1)}, {payment(u"01"_s, 1)});
    EXPECT_THROW(NfcService::items(u, {}), DocumentError);
}

// ---------------------------------------------------------------------------------------------
// Every document of a sale with product lines and payments passes the device's input schema.

struct VariedSale
{
    const char *what;
    Sale sale;
    const char *unit;
};

TEST(NfcService, VariedSalesPassTheInputSchema)
{
    std::vector<SaleItem> manyLines;
    for (int i = 0; i < 500; ++i)
        manyLines.push_back(productLine(101 + i % 3, u"Item "_s + QString::number(i + 1), 1 + i % 7,
                                        0.99 + i, i % 5 == 0 ? 0.5 : 0));
    std::vector<SalePayment> tenPayments;
    for (const char *code : {"1", "2", "3", "4", "5", "10", "11", "12", "13", "99"})
        tenPayments.push_back(payment(QString::fromLatin1(code), 10.1));
    // 120 and 60 characters, the schema's limits for xProd and xNome, accented letters included.
    const QString longItem = u"Kit Açaí & Cupuaçu "_s + QString(101, u'é');
    const QString longName = u"Ótica São João "_s + QString(45, u'ã');

    const std::vector<VariedSale> cases = {
            {"accents, ampersands and brackets in names, CPF customer",
             sale({productLine(101, u"Sabonete Açaí & Cupuaçu <Promoção>"_s, 2, 7.9),
                   productLine(102, u"Esmalte \"Vermelho Paixão\""_s, 1, 3.333, 0.5)},
                  {payment(u"1"_s, 20)}, u"123.456.789-09"_s, u"Ana Lúcia & Filhos"_s),
             "unit-teste.json"},
            {"CNPJ customer, a discount on every line, three payments",
             sale({productLine(101, u"Shampoo"_s, 3, 12.5, 2.5),
                   productLine(102, u"Esmalte"_s, 2, 3.33, 0.125),
                   productLine(103, u"Óleo de Argan"_s, 15.5, 0.35, 0.01)},
                  {payment(u"3"_s, 20), payment(u"4"_s, 10), payment(u"17"_s, 5.43)},
                  u"11.222.333/0001-81"_s, u"Salão Beleza Pura Ltda"_s),
             "unit-teste.json"},
            {"service lines before, between and after the products",
             sale({serviceLine(u"Corte"_s), productLine(101, u"Shampoo"_s, 1, 12.5),
                   serviceLine(u"Escova"_s), productLine(103, u"Óleo"_s, 2, 0.35),
                   serviceLine(u"Manicure"_s)},
                  {payment(u"1"_s, 100)}, u"12345678909"_s, u"Zé"_s),
             "unit-teste.json"},
            {"ten payments of every common code",
             sale({productLine(102, u"Esmalte"_s, 30, 3.33)}, tenPayments), "unit-teste.json"},
            {"fractional quantities and three-decimal prices",
             sale({productLine(103, u"Óleo a granel"_s, 0.125, 39.999, 0.004),
                   productLine(101, u"Shampoo"_s, 1.23456, 0.001)},
                  {payment(u"01"_s, 5)}),
             "unit-teste.json"},
            {"five hundred lines", sale(manyLines, {payment(u"1"_s, 99999.99)}), "unit-teste.json"},
            {"production unit with punctuated tax ids",
             sale({productLine(101, u"Shampoo"_s, 1, 12.5)}, {payment(u"1"_s, 12.5)},
                  u"987.654.321-00"_s, u"maría joão"_s),
             "unit-producao.json"},
            {"names at the schema's length limits",
             sale({productLine(101, longItem, 1, 1)}, {payment(u"1"_s, 1)}, u"11.222.333/0001-81"_s,
                  longName),
             "unit-teste.json"},
            {"test environment without envId, no customer",
             sale({productLine(102, u"Esmalte"_s, 1, 3.33)}, {payment(u"99"_s, 3.33)}),
             "unit-sem-ambiente.json"},
    };
    ASSERT_EQ(longItem.size(), 120);
    ASSERT_EQ(longName.size(), 60);

    const ProductList catalogue = loadCatalogue();
    for (const VariedSale &c : cases) {
        SCOPED_TRACE(c.what);
        Sale s = c.sale;
        const std::string document
                = NfcService::saleXml(s, loadUnit(c.unit), catalogue, productionSettings())
                          .toStdString();
        EXPECT_EQ(schema().problems(document), "") << document.substr(0, 2000);

        std::size_t products = 0;
        for (const SaleItem &line : s.saleItems)
            products += line.itemType == u"Product"_s ? 1 : 0;
        EXPECT_EQ(occurrences(document, "<det nItem="), products);
        EXPECT_EQ(occurrences(document, "<MP>"), s.salePayments.size());
    }
}

// ---------------------------------------------------------------------------------------------
// The app's path: the unit and the catalogue come from the local store.

class NfcServiceWithStore : public testing::Test
{
protected:
    // The keyring that guards the store's key answers through Qt's event loop.
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "test_nfc_service";
            static char *argv[] = {name, nullptr};
            static QCoreApplication qtApp(argc, argv);
        }
    }

    void putUnit(const char *name)
    {
        app.store().put(QString(StoreKey::unit),
                        StoreValue::record(std::make_shared<Unit>(loadUnit(name))));
    }
    ProductList putCatalogue()
    {
        ProductList catalogue = loadCatalogue();
        app.store().put(QString(StoreKey::products), StoreValue::recordList(catalogue));
        return catalogue;
    }

    test::ScopedAppStore app;
};

TEST_F(NfcServiceWithStore, BuildsFromTheStoredUnitAndCatalogue)
{
    putUnit("unit-teste.json");
    putCatalogue();
    Sale s = loadSale("venda-cnpj-pontuado.json");
    EXPECT_EQ(NfcService::saleXml(s).toStdString(), golden("venda-cnpj-pontuado-teste.xml"));
    EXPECT_EQ(
            NfcService::cancelXml(u"35240308238299000129599000040190001175382842"_s).toStdString(),
            golden("cancelamento-teste.xml"));

    // The line refers to the record the store holds, as every later reader of the store sees it.
    const auto stored = app.store().get(QString(StoreKey::products)).asRecordList<Product>();
    ASSERT_NE(s.saleItems[0].product, nullptr);
    EXPECT_EQ(s.saleItems[0].product.get(), stored[0].get());
}

TEST_F(NfcServiceWithStore, FailsWithoutASignedInUnitOrCatalogue)
{
    Sale s = loadSale("venda-balcao.json");
    const auto reasonOf = [](const auto &build) {
        try {
            build();
        } catch (const DocumentError &e) {
            return e.reason();
        }
        ADD_FAILURE() << "a document was built";
        return DocumentError::Reason::UnknownProduct;
    };

    putCatalogue(); // a fresh store: no unit yet
    EXPECT_EQ(reasonOf([&] { NfcService::saleXml(s); }), DocumentError::Reason::NoUnit);
    EXPECT_EQ(reasonOf([&] { NfcService::cancelXml(u"1"_s); }), DocumentError::Reason::NoUnit);

    putUnit("unit-teste.json");
    app.store().put(QString(StoreKey::products), StoreValue());
    EXPECT_EQ(reasonOf([&] { NfcService::saleXml(s); }), DocumentError::Reason::NoCatalogue);
    EXPECT_EQ(reasonOf([&] { NfcService::items(s); }), DocumentError::Reason::NoCatalogue);

    // A key holding another kind of value is a type error of the reader.
    app.store().put(QString(StoreKey::unit), StoreValue::text(u"unit"_s));
    EXPECT_THROW(NfcService::cancelXml(u"1"_s), TypeError);
}

// ---- Reading the authorised document of a SAT answer -------------------------------------

namespace {

QString base64Of(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

TEST(NfcServiceGetInfo, ParkerKeepsElementsAndTextsOnly)
{
    const Json json = NfcService::parker(
            u"<a x=\"1\"><b>1</b><c><d>é</d></c><b>2</b><e/><b><f>3</f></b></a>"_s);
    EXPECT_EQ(json.dump(), R"({"a":{"b":["1","2",{"f":"3"}],"c":{"d":"é"},"e":""}})");
}

TEST(NfcServiceGetInfo, ReadsNumberSeriesAndTheDeviceBytes)
{
    // A document in a single-byte encoding still reads back byte for byte.
    const QByteArray document = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CFe><infCFe "
                                "Id=\"CFe1\"><ide><nCFe>000042</nCFe><numeroCaixa>002</numeroCaixa>"
                                "</ide><emit><xNome>S\xE3o Jo\xE3o</xNome></emit></infCFe></CFe>";
    const CfeInfo info = NfcService::getInfo(base64Of(document));
    EXPECT_EQ(info.invoiceNumber, u"000042"_s);
    EXPECT_EQ(info.invoiceSerie, u"002"_s);
    EXPECT_EQ(info.bytes, document);
    EXPECT_TRUE(info.xml.contains(u"São João"_s));
    EXPECT_TRUE(info.emissionAt.toMicrosecondsSinceEpoch() > 0);

    const QByteArray utf8 = QString(u"<CFe><infCFe><ide><nCFe>7</nCFe></ide><emit><xNome>São"
                                    u"</xNome></emit></infCFe></CFe>"_s)
                                    .toUtf8();
    const CfeInfo accented = NfcService::getInfo(base64Of(utf8));
    EXPECT_TRUE(accented.xml.contains(u"<xNome>São</xNome>"_s));
    EXPECT_EQ(accented.bytes, utf8);
}

TEST(NfcServiceGetInfo, MissingValuesReadAsNull)
{
    const CfeInfo info
            = NfcService::getInfo(base64Of("<CFe><infCFe><ide><numeroCaixa>001</numeroCaixa>"
                                           "</ide></infCFe></CFe>"));
    EXPECT_EQ(info.invoiceNumber, u"null"_s);
    EXPECT_EQ(info.invoiceSerie, u"001"_s);
    const CfeInfo other = NfcService::getInfo(base64Of("<CFeCanc><infCFe/></CFeCanc>"));
    EXPECT_EQ(other.invoiceNumber, u"null"_s);
    EXPECT_EQ(other.invoiceSerie, u"null"_s);
}

TEST(NfcServiceGetInfo, UnreadableDocumentsRaise)
{
    EXPECT_THROW(NfcService::getInfo(u"PENGZT4*"_s), FormatError);
    EXPECT_THROW(NfcService::getInfo(base64Of("<CFe><infCFe></CFe>")), FormatError);
    EXPECT_THROW(NfcService::getInfo(base64Of("sem xml")), FormatError);
}
