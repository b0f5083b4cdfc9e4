// The catalogue and sale cases a real shop has, emitted through the whole flow: the back-office
// simulator, the real document builder and the SAT emulator with every check a device makes
// (input schema, tax groups, check digits, payments). Whatever the program lets through must be
// authorised; whatever it refuses must be refused before the device, with the clerk's notice.

#include "backoffice_server.h"
#include "controllers/sales_controller.h"
#include "models/product.h"
#include "models/store_value.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "services/custom_printer.h"
#include "services/receipt_reader.h"
#include "support/coro.h"
#include "support/receipt_lines.h"
#include "support/recording_navigation.h"
#include "support/sat_shop.h"

#include <QTest>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

constexpr qint64 kProductId = 1121;
const QString kEmitted = u"Cupom Fiscal Emitido com sucesso"_s;
const QString kSynced = u"Cupom Fiscal Sincronizado com sucesso"_s;

sim::Json patched(sim::Json base, const QByteArray &patch)
{
    if (!patch.isEmpty())
        base.merge_patch(sim::Json::parse(patch.toStdString()));
    return base;
}

} // namespace

class TestFiscalDocuments : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void catalogueCases_data();
    void catalogueCases();

private:
    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::SatShop> m_shop;
    StoreValue m_unit;
    qint64 m_nextSale = 950001;
};

void TestFiscalDocuments::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_unit = m_backoffice->store().get(QString(StoreKey::unit));
    QVERIFY(!m_unit.isNothing());
    m_shop = std::make_unique<test::SatShop>(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(m_shop->ok());
}

void TestFiscalDocuments::cleanupTestCase()
{
    m_shop.reset();
    m_backoffice.reset();
}

void TestFiscalDocuments::catalogueCases_data()
{
    // Patches (JSON merge patches) of the product, of the sale's single line, of its single
    // payment and of the sale itself; then what must happen: the notice of a refusal, or the
    // fragments the authorised document holds.
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("payment");
    QTest::addColumn<QByteArray>("sale");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QStringList>("fragments");

    const QString customer = u"<CPF>12345678909</CPF><xNome>MARIA DA SILVA</xNome></dest>"_s;
    const QString ordinaryTaxes = u"<ICMSSN102><Orig>0</Orig><CSOSN>500</CSOSN></ICMSSN102>"
                                  u"</ICMS><PIS><PISNT><CST>04</CST></PISNT></PIS><COFINS>"
                                  u"<COFINSNT><CST>04</CST></COFINSNT>"_s;
    const QByteArray cpfCustomer
            = R"({"customer_federal_tax_id": "123.456.789-09", "customer_name": "Maria da Silva"})";

    // Accepted and authorised.
    QTest::newRow("ordinary sale") << QByteArray() << QByteArray() << QByteArray() << cpfCustomer
                                   << QString() << QStringList {customer, ordinaryTaxes};
    QTest::newRow("CNPJ typed without punctuation")
            << QByteArray() << QByteArray() << QByteArray()
            << QByteArray(R"({"customer_federal_tax_id": "11222333000181",
                              "customer_name": "Beleza Pura Ltda"})")
            << QString()
            << QStringList {u"<dest><CNPJ>11222333000181</CNPJ><xNome>BELEZA PURA LTDA</xNome>"_s};
    QTest::newRow("tax id without a name")
            << QByteArray() << QByteArray() << QByteArray()
            << QByteArray(R"({"customer_federal_tax_id": "123.456.789-09", "customer_name": null})")
            << QString() << QStringList {u"<dest><CPF>12345678909</CPF></dest>"_s};
    QTest::newRow("name of one letter")
            << QByteArray() << QByteArray() << QByteArray()
            << QByteArray(R"({"customer_federal_tax_id": "12345678909", "customer_name": "a"})")
            << QString() << QStringList {u"<dest><CPF>12345678909</CPF></dest>"_s};
    QTest::newRow("name over 60 characters")
            << QByteArray() << QByteArray() << QByteArray()
            << QByteArray(R"({"customer_federal_tax_id": "12345678909", "customer_name":
                "Comércio de Produtos de Beleza e Cosméticos Irmãos Albuquerque Ltda"})")
            << QString()
            << QStringList {
                       u"<xNome>COMÉRCIO DE PRODUTOS DE BELEZA E COSMÉTICOS IRMÃOS ALBUQUERQ</xNome>"_s};
    QTest::newRow("product without NCM")
            << QByteArray(R"({"ncm_id": ""})") << QByteArray() << QByteArray() << QByteArray()
            << QString() << QStringList {u"<xProd>Esmalte</xProd><CFOP>5405</CFOP>"_s};
    QTest::newRow("long description and unit")
            << QByteArray(R"({"unit_id": "PACOTE12"})")
            << QByteArray(
                       R"({"item_name": "Kit Presente Hidratação Intensa com Shampoo, Condicionador, Máscara, Óleo Reparador, Leave-in, Touca Térmica e Pente Largo"})")
            << QByteArray() << QByteArray() << QString()
            << QStringList {
                       u"<xProd>Kit Presente Hidratação Intensa com Shampoo, Condicionador, "
                       u"Máscara, Óleo Reparador, Leave-in, Touca Térmica e Pente Lar</xProd>"_s,
                       u"<uCom>PACOTE</uCom>"_s};
    QTest::newRow("characters XML forbids")
            << QByteArray()
            << QByteArray("{\"item_name\": \"Esmalte\\u0001 Rosa\\u000b\\uffff Claro\"}")
            << QByteArray() << QByteArray() << QString()
            << QStringList {u"<xProd>Esmalte Rosa Claro</xProd>"_s};
    QTest::newRow("CSOSN 102, PIS 07")
            << QByteArray(R"({"csosn_id": "102", "pis_id": "07", "cofins_id": "07"})")
            << QByteArray() << QByteArray() << QByteArray() << QString()
            << QStringList {u"<ICMSSN102><Orig>0</Orig><CSOSN>102</CSOSN></ICMSSN102>"_s,
                            u"<PISNT><CST>07</CST></PISNT>"_s, u"<COFINSNT><CST>07</CST>"_s};
    QTest::newRow("CSOSN 400") << QByteArray(R"({"csosn_id": "400"})") << QByteArray()
                               << QByteArray() << QByteArray() << QString()
                               << QStringList {u"<ICMSSN102><Orig>0</Orig><CSOSN>400</CSOSN>"_s};
    QTest::newRow("CSOSN 900")
            << QByteArray(R"({"csosn_id": "900"})") << QByteArray() << QByteArray() << QByteArray()
            << QString()
            << QStringList {
                       u"<ICMSSN900><Orig>0</Orig><CSOSN>900</CSOSN><pICMS>0.00</pICMS></ICMSSN900>"_s};
    QTest::newRow("PIS/COFINS 49 of Simples Nacional")
            << QByteArray(R"({"csosn_id": "102", "pis_id": "49", "cofins_id": "49"})")
            << QByteArray() << QByteArray() << QByteArray() << QString()
            << QStringList {u"<PIS><PISSN><CST>49</CST></PISSN></PIS>"_s,
                            u"<COFINS><COFINSSN><CST>49</CST></COFINSSN></COFINS>"_s};
    QTest::newRow("PIS/COFINS 99")
            << QByteArray(R"({"pis_id": "99", "cofins_id": "99"})") << QByteArray() << QByteArray()
            << QByteArray() << QString()
            << QStringList {u"<PISOutr><CST>99</CST><vBC>0.00</vBC><pPIS>0.0000</pPIS></PISOutr>"_s,
                            u"<COFINSOutr><CST>99</CST><vBC>0.00</vBC><pCOFINS>0.0000</pCOFINS>"_s};
    QTest::newRow("three with a discount")
            << QByteArray() << QByteArray(R"({"qty": "3.0", "discount": "2.50"})")
            << QByteArray(R"({"amount": "27.50"})") << cpfCustomer << QString()
            << QStringList {u"<qCom>3.0000</qCom><vUnCom>10.00</vUnCom>"_s,
                            u"<vDesc>2.50</vDesc>"_s, u"<vCFe>27.50</vCFe>"_s};
    QTest::newRow("answer with a trailing separator")
            << QByteArray() << QByteArray() << QByteArray() << cpfCustomer << QString()
            << QStringList {customer};
    QTest::newRow("cash with change")
            << QByteArray() << QByteArray() << QByteArray(R"({"amount": "50.00"})") << QByteArray()
            << QString() << QStringList {u"<vTroco>40.00</vTroco>"_s};

    // Refused before the device, with a notice that says what to mend.
    QTest::newRow("PIS 01 needs a rate")
            << QByteArray(R"({"pis_id": "01", "cofins_id": "01"})") << QByteArray() << QByteArray()
            << QByteArray()
            << u"Erro. O produto \"Esmalte\" (item 1121) tem PIS CST 01, que exige alíquota ou "
               u"quantidade que o cadastro não informa; corrija a tributação do produto."_s
            << QStringList();
    QTest::newRow("COFINS 05 needs a rate")
            << QByteArray(R"({"cofins_id": "05"})") << QByteArray() << QByteArray() << QByteArray()
            << u"Erro. O produto \"Esmalte\" (item 1121) tem COFINS CST 05, que exige alíquota ou "
               u"quantidade que o cadastro não informa; corrija a tributação do produto."_s
            << QStringList();
    QTest::newRow("ICMS CST of the normal regime")
            << QByteArray(R"({"csosn_id": "00"})") << QByteArray() << QByteArray() << QByteArray()
            << u"Erro. O produto \"Esmalte\" (item 1121) tem ICMS CSOSN 00, que exige alíquota ou "
               u"quantidade que o cadastro não informa; corrija a tributação do produto."_s
            << QStringList();
    QTest::newRow("CSOSN 101 has no CF-e group")
            << QByteArray(R"({"csosn_id": "101"})") << QByteArray() << QByteArray() << QByteArray()
            << u"Erro. O produto \"Esmalte\" (item 1121) tem ICMS CSOSN \"101\", que o cupom "
               u"fiscal SAT não aceita; corrija a tributação do produto."_s
            << QStringList();
    QTest::newRow("empty payment code")
            << QByteArray() << QByteArray() << QByteArray(R"({"sefaz_id": ""})") << QByteArray()
            << u"Erro. A forma de pagamento \"Dinheiro\" não tem código fiscal de meio de "
               u"pagamento; corrija o cadastro da forma de pagamento."_s
            << QStringList();
    QTest::newRow("CPF whose check digits fail")
            << QByteArray() << QByteArray() << QByteArray()
            << QByteArray(R"({"customer_federal_tax_id": "123.456.789-00"})")
            << u"Erro. O CPF/CNPJ do cliente \"123.456.789-00\" não é válido; corrija o cadastro "
               u"do cliente."_s
            << QStringList();

    // What only the device can tell: the notice carries its rejection code.
    QTest::newRow("payments below the total")
            << QByteArray() << QByteArray(R"({"qty": "2.0"})") << QByteArray() << QByteArray()
            << u"SAT: 06010 (1408) - Erro de validação do conteúdo"_s << QStringList();
}

void TestFiscalDocuments::catalogueCases()
{
    QFETCH(QByteArray, product);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, payment);
    QFETCH(QByteArray, sale);
    QFETCH(QString, refusal);
    QFETCH(QStringList, fragments);

    // A device with its checks on; one that answers a refusal of its own should the program
    // send what it must have refused.
    QVERIFY(m_shop->newDevice());
    const bool byDevice = refusal.startsWith(u"SAT: "_s);
    QString fault
            = refusal.isEmpty() || byDevice ? u"none"_s : u"error:06099:0000:o SAT foi chamado"_s;
    // A library that ends its answer with "|" (an empty thirteenth field) authorises all the same.
    if (QByteArray(QTest::currentDataTag()).contains("trailing"))
        fault = u"thirteen"_s;
    QVERIFY(m_shop->configure(fault));
    LocalStore &store = m_backoffice->store();
    store.put(QString(StoreKey::unit), m_unit);
    store.put(QString(StoreKey::unitId), StoreValue::integer(m_backoffice->unitId()));
    const sim::Json productJson = patched(test::productJson(kProductId, "Esmalte"), product);
    store.put(QString(StoreKey::products),
              StoreValue::recordList(
                      ProductList {std::make_shared<Product>(Product::fromJson(productJson))}));

    const qint64 id = m_nextSale++;
    sim::Json saleJson = test::saleJson(id, QDate::currentDate(), m_backoffice->unitId());
    saleJson["customer_federal_tax_id"] = nullptr;
    saleJson["sale_items"][0] = patched(saleJson["sale_items"][0], line);
    saleJson["sale_payments"][0] = patched(saleJson["sale_payments"][0], payment);
    saleJson = patched(saleJson, sale);
    m_backoffice->server().putSale(saleJson);

    test::RecordingNavigation nav;
    SalesController controller(nav);
    const auto fetched = test::run(ApiService::getSale(id));
    QVERIFY(fetched.ok() && *fetched.value);
    controller.selectedSale = *fetched.value;
    QVERIFY(test::run(controller.emitNfe(controller.detailsRefresh())).ok());

    if (!refusal.isEmpty()) {
        QCOMPARE(nav.notices(), QStringList {refusal});
        QVERIFY(!controller.selectedSale->accessKey);
        return;
    }
    QCOMPARE(nav.notices(), (QStringList {kEmitted, kSynced}));
    const QString key = controller.selectedSale->accessKey.value_or(QString());
    const QByteArray authorised = m_shop->deviceDocument(u"CFe"_s + key);
    QVERIFY2(!authorised.isEmpty(), qPrintable(key));
    const QString text = QString::fromUtf8(authorised);
    for (const QString &fragment : fragments)
        QVERIFY2(text.contains(fragment), qPrintable(fragment + u"\nnot in\n"_s + text));

    // Its receipt adds up: SUBTOTAL - DESCONTO + ACRESCIMO = TOTAL.
    const std::optional<ReceiptDocument> document = ReceiptReader::parseXmlUtf8(authorised);
    QVERIFY(document);
    const QStringList lines = test::printedLines(CustomPrinter().bufferDanfe(*document));
    const auto subtotal = test::printedAmount(lines, u"SUBTOTAL"_s);
    const auto discount = test::printedAmount(lines, u"DESCONTO"_s);
    const auto total = test::printedAmount(lines, u"TOTAL"_s);
    QVERIFY2(subtotal && discount && total, qPrintable(lines.join(u'\n')));
    QCOMPARE(*subtotal - *discount + test::printedAmount(lines, u"ACRESCIMO"_s).value_or(0),
             *total);
    if (saleJson.value("customer_federal_tax_id", sim::Json()).is_string())
        QVERIFY2(lines.filter(u"CPF/CNPJ do consumidor: "_s).value(0).size() > 30,
                 qPrintable(lines.join(u'\n')));
}

QTEST_MAIN(TestFiscalDocuments)
#include "test_fiscal_documents.moc"
