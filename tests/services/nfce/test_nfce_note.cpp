// The NFC-e from sale to signed note: access key, builder, signature and QR code, each note
// checked by independent tools (libxml2 against the official schema, the xmlsec1 command).

#include "nfce_test_support.h"

#include "models/json.h"
#include "services/nfce/access_key.h"
#include "services/nfce/danfe_nfce.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/qr_code.h"
#include "services/nfce/xml_signer.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <QCryptographicHash>
#include <QTimeZone>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

using namespace balcor;
using namespace balcor::nfce;
using namespace Qt::StringLiterals;

namespace {

Json readData(const QString &name)
{
    return Json::parse(test::readFile(test::testDataDir() + u"/nfce/"_s + name));
}

Json unwrap(const Json &json, const char *key)
{
    return json.is_object() && json.contains(key) ? json.at(key) : json;
}

Settings nfceSettings()
{
    Settings settings = Settings::defaults();
    settings.nfceAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
    settings.nfceTechnicalContact
            = u"16.716.114/0001-72|Suporte Balcor|suporte@balcor.com.br|1130000000"_s;
    return settings;
}

NoteRequest request(bool contingency = false)
{
    NoteRequest r;
    r.serie = 7;
    r.number = 123;
    r.cNF = 45678912;
    r.issuedAt = QDateTime(QDate(2026, 12, 16), QTime(10, 20, 30), QTimeZone(-3 * 3600));
    if (contingency)
        r.contingency = Contingency {r.issuedAt.addSecs(-600), u"Sem comunicação com a SEFAZ"_s};
    return r;
}

test::TestPki &pki()
{
    static test::TestPki instance;
    return instance;
}

const A1Certificate &certificate()
{
    static const A1Certificate a1 = A1Certificate::fromPkcs12(pki().makeA1({}), "senha-de-teste");
    return a1;
}

std::string text(const pugi::xml_document &doc, const char *path)
{
    return doc.select_node(path) ? doc.select_node(path).node().text().get() : "<absent>";
}

} // namespace

// --- access key -----------------------------------------------------------------------------

TEST(AccessKey, ComposesAndChecksTheDigit)
{
    // Keys of the public samples.
    EXPECT_TRUE(AccessKey::isValid(u"41170410422724000187650010000005101000010235"));
    EXPECT_TRUE(AccessKey::isValid(u"41200323285089000185650010000013051817822496"));
    EXPECT_EQ(AccessKey::checkDigit(u"4120032328508900018565001000001305181782249"), 6);
    const QString key
            = AccessKey::compose({35, 2026, 12, u"61099008000222"_s, 65, 7, 123, 1, 45678912});
    EXPECT_EQ(key.size(), 44);
    EXPECT_TRUE(key.startsWith(u"352612610990080002226500700000012314567891"_s.left(42)));
    EXPECT_TRUE(AccessKey::isValid(key));
    QString changed = key;
    changed[20] = changed[20] == u'9' ? u'8' : QChar(changed[20].unicode() + 1);
    EXPECT_FALSE(AccessKey::isValid(changed));
    // The alphanumeric CNPJ weighs each letter as its code minus 48.
    const QString alnum = AccessKey::compose({35, 2026, 7, u"12ABC34501DE35"_s, 65, 1, 1, 1, 1});
    EXPECT_TRUE(AccessKey::isValid(alnum));
    int sum = 0, weight = 2;
    for (qsizetype i = 42; i >= 0; --i) {
        sum += (alnum[i].unicode() - 48) * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    EXPECT_EQ(alnum[43].unicode() - u'0', 11 - sum % 11 >= 10 ? 0 : 11 - sum % 11);
    EXPECT_THROW(AccessKey::compose({35, 2026, 12, u"6109900800022"_s, 65, 1, 1, 1, 1}),
                 std::invalid_argument);
    EXPECT_THROW(AccessKey::compose({35, 2026, 12, u"61099008000222"_s, 65, 1000, 1, 1, 1}),
                 std::invalid_argument);
}

TEST(AccessKey, DigitZeroWhenTheRestIsZeroOrOne)
{
    // Brute force over cNF: every key composes to one that checks, whatever digit it gets.
    QSet<int> digits;
    for (int cnf = 0; cnf < 200; ++cnf) {
        const QString key
                = AccessKey::compose({35, 2026, 1, u"61099008000222"_s, 65, 1, 1, 1, cnf});
        ASSERT_TRUE(AccessKey::isValid(key)) << key.toStdString();
        digits.insert(key[43].unicode() - u'0');
    }
    EXPECT_EQ(digits.size(), 10); // 0 (rests 0, 1) and 1..9 all occur
}

// --- sales → notes ---------------------------------------------------------------------------

struct NoteCase
{
    const char *name;
    std::function<void(Json &sale, Json &unit)> change;
    bool contingency;
    int qrVersion;
    // Expected.
    const char *vNF;
    const char *vTroco; // nullptr: none
    const char *destTag; // "CPF", "CNPJ" or nullptr
    int tpAmb;
};

class SaleToNote : public ::testing::TestWithParam<NoteCase>
{
};

TEST_P(SaleToNote, BuildsAValidSignedNote)
{
    const NoteCase &c = GetParam();
    Json saleJson = unwrap(readData(u"venda.json"_s), "sale");
    Json unitJson = unwrap(readData(u"unit.json"_s), "company");
    if (c.change)
        c.change(saleJson, unitJson);
    Sale sale = Sale::fromJson(saleJson);
    const Unit unit = Unit::fromJson(unitJson);
    const ProductList catalogue
            = productsFromJsonArray(readData(u"products.json"_s).at("products"));
    Settings settings = nfceSettings();
    settings.nfceQrCodeVersion = c.qrVersion;

    const IssuedNote note = NoteIssuer::issue(sale, unit, catalogue, settings,
                                              request(c.contingency), certificate());

    // Independent checks: the official schema, the xmlsec1 tool.
    // Issued before the IBS/CBS groups start: the layout the state has always taken.
    EXPECT_EQ(test::nfeSchemaErrors(note.xml, u"nfe_v4.00.xsd"_s, u"PL_010_V1.30"_s).toStdString(),
              "");
    QString xmlsecOutput;
    EXPECT_EQ(test::xmlsecVerify(note.xml, pki().caPemPath(), &xmlsecOutput), 0)
            << xmlsecOutput.toStdString();
    // No whitespace between tags anywhere, Base64 on one line.
    EXPECT_FALSE(note.xml.contains(">\n")) << "line break between tags";
    EXPECT_FALSE(note.xml.contains("> <"));
    EXPECT_FALSE(note.xml.contains('\n'));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(note.xml.constData(), size_t(note.xml.size())));
    EXPECT_EQ(text(doc, "/NFe/infNFe/total/ICMSTot/vNF"), c.vNF);
    EXPECT_EQ(text(doc, "/NFe/infNFe/pag/vTroco"), c.vTroco ? c.vTroco : "<absent>");
    EXPECT_EQ(bool(doc.select_node("/NFe/infNFe/dest")), c.destTag != nullptr);
    if (c.destTag) {
        EXPECT_TRUE(doc.select_node((std::string("/NFe/infNFe/dest/") + c.destTag).c_str()));
    }
    EXPECT_EQ(text(doc, "/NFe/infNFe/ide/tpAmb"), std::to_string(c.tpAmb));
    EXPECT_EQ(text(doc, "/NFe/infNFe/ide/tpEmis"), c.contingency ? "9" : "1");
    EXPECT_EQ(bool(doc.select_node("/NFe/infNFe/ide/dhCont")), c.contingency);
    const std::string homologation = NoteBuilder::kHomologationText.toStdString();
    EXPECT_EQ(text(doc, "/NFe/infNFe/det[1]/prod/xProd") == homologation, c.tpAmb == 2);
    if (c.destTag && c.tpAmb == 2) {
        EXPECT_EQ(text(doc, "/NFe/infNFe/dest/xNome"),
                  NoteBuilder::kHomologationConsumerName.toStdString());
    }
    EXPECT_EQ(QString::fromStdString(doc.select_node("/NFe/infNFe").node().attribute("Id").value()),
              u"NFe"_s + note.accessKey);
    EXPECT_TRUE(AccessKey::isValid(note.accessKey));
    EXPECT_EQ(note.accessKey.mid(34, 1), c.contingency ? u"9"_s : u"1"_s);

    // ICMSTot adds up the items.
    qint64 products = 0, discounts = 0;
    for (const auto &det : doc.select_nodes("/NFe/infNFe/det")) {
        products += qRound64(det.node().child("prod").child("vProd").text().as_double() * 100);
        discounts += qRound64(det.node().child("prod").child("vDesc").text().as_double() * 100);
    }
    EXPECT_EQ(products,
              qRound64(doc.select_node("//ICMSTot/vProd").node().text().as_double() * 100));
    EXPECT_EQ(discounts,
              qRound64(doc.select_node("//ICMSTot/vDesc").node().text().as_double() * 100));

    // The QR code, recomputed here from the note's own fields and the CSC.
    const QString qr = QString::fromStdString(text(doc, "/NFe/infNFeSupl/qrCode"));
    EXPECT_EQ(qr, note.qrCode);
    ASSERT_TRUE(qr.startsWith(QrCode::baseUrl(settings, c.tpAmb) + u"?p="_s));
    const QStringList parts = qr.mid(qr.indexOf(u"?p="_s) + 3).split(u'|');
    EXPECT_EQ(parts[0], note.accessKey);
    EXPECT_EQ(parts[1], QString::number(c.qrVersion));
    EXPECT_EQ(parts[2], QString::number(c.tpAmb));
    const QByteArray csc = QByteArray::fromStdString(unitJson.at("csc_token").get<std::string>());
    if (c.qrVersion == 2) {
        const QString digest = QString::fromStdString(text(doc, "//*[local-name()='DigestValue']"));
        QStringList fields = c.contingency
                ? QStringList {note.accessKey,
                               u"2"_s,
                               QString::number(c.tpAmb),
                               u"16"_s,
                               QString::fromLatin1(c.vNF),
                               QString::fromLatin1(digest.toLatin1().toHex()),
                               u"2"_s}
                : QStringList {note.accessKey, u"2"_s, QString::number(c.tpAmb), u"2"_s};
        const QByteArray hash
                = QCryptographicHash::hash(QByteArray(fields.join(u'|').toUtf8() + csc),
                                           QCryptographicHash::Sha1)
                          .toHex()
                          .toUpper();
        EXPECT_EQ(parts, fields << QString::fromLatin1(hash));
    } else if (c.contingency) {
        // Version 3 offline: RSA-SHA1 over the text before the signature, with the A1 key.
        ASSERT_EQ(parts.size(), 8);
        const QByteArray signedText = parts.mid(0, 7).join(u'|').toUtf8();
        const QByteArray signature = QByteArray::fromBase64(parts[7].toLatin1());
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha1(), nullptr,
                                       X509_get0_pubkey(certificate().x509())),
                  1);
        EXPECT_EQ(EVP_DigestVerify(context,
                                   reinterpret_cast<const unsigned char *>(signature.constData()),
                                   size_t(signature.size()),
                                   reinterpret_cast<const unsigned char *>(signedText.constData()),
                                   size_t(signedText.size())),
                  1);
        EVP_MD_CTX_free(context);
    } else {
        EXPECT_EQ(parts.size(), 3);
    }
    EXPECT_EQ(text(doc, "/NFe/infNFeSupl/urlChave"),
              QrCode::consultUrl(settings, c.tpAmb).toStdString());
}

namespace {

void setCustomer(Json &sale, const char *taxId)
{
    sale["customer_federal_tax_id"] = taxId ? Json(taxId) : Json(nullptr);
}

void setPayments(Json &sale, std::initializer_list<std::pair<const char *, const char *>> list)
{
    Json payments = Json::array();
    int id = 1;
    for (const auto &[code, amount] : list)
        payments.push_back({{"id", id++},
                            {"parcels", 1},
                            {"amount", amount},
                            {"payment_method_id", id},
                            {"payment_method_name", "Meio"},
                            {"sefaz_id", code}});
    sale["sale_payments"] = payments;
}

} // namespace

// Base sale: 6.67 + 12.50 + 10.68 of products (CSOSN 500, 102, 900; PIS 04, 07, 99), discounts
// 0.13 and 1.00, a service line left out; paid 20 cash + 10 debit card.
INSTANTIATE_TEST_SUITE_P(
        Table, SaleToNote,
        ::testing::Values(
                NoteCase {"cpf_troco_cartao_homologacao", nullptr, false, 2, "28.72", "1.28", "CPF",
                          2},
                NoteCase {"cnpj_producao_sem_troco",
                          [](Json &s, Json &u) {
                              setCustomer(s, "11.222.333/0001-81");
                              setPayments(s, {{"17", "8.72"}, {"3", "20.00"}});
                              u["env_id"] = 1;
                          },
                          false, 2, "28.72", nullptr, "CNPJ", 1},
                NoteCase {"sem_consumidor_contingencia",
                          [](Json &s, Json &) { setCustomer(s, nullptr); }, true, 2, "28.72",
                          "1.28", nullptr, 2},
                NoteCase {"producao_contingencia_cpf", [](Json &, Json &u) { u["env_id"] = 1; },
                          true, 2, "28.72", "1.28", "CPF", 1},
                NoteCase {"cst49_sem_desconto",
                          [](Json &s, Json &) {
                              s["sale_items"] = Json::array({{{"id", 1},
                                                              {"item_id", 104},
                                                              {"item_type", "Product"},
                                                              {"item_name", "Pente"},
                                                              {"qty", "3"},
                                                              {"price", "2.5"},
                                                              {"discount", "0"}}});
                              setPayments(s, {{"1", "7.50"}});
                          },
                          false, 2, "7.50", nullptr, "CPF", 2},
                NoteCase {"outros_pagamento_99",
                          [](Json &s, Json &) {
                              setPayments(s, {{"99", "30.00"}});
                          },
                          false, 2, "28.72", "1.28", "CPF", 2},
                NoteCase {"qrcode_v3_online", nullptr, false, 3, "28.72", "1.28", "CPF", 2},
                NoteCase {"qrcode_v3_contingencia", nullptr, true, 3, "28.72", "1.28", "CPF", 2}),
        [](const auto &info) { return std::string(info.param.name); });

// --- sales that cannot become a note ---------------------------------------------------------

struct RefusedCase
{
    const char *name;
    std::function<void(Json &sale, Json &unit, Json &products, Settings &)> change;
    const char *field;
    NoteRequest request = ::request();
};

class RefusedSale : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RefusedSale, NamesTheField)
{
    const RefusedCase &c = GetParam();
    Json saleJson = unwrap(readData(u"venda.json"_s), "sale");
    Json unitJson = unwrap(readData(u"unit.json"_s), "company");
    Json products = readData(u"products.json"_s).at("products");
    Settings settings = nfceSettings();
    c.change(saleJson, unitJson, products, settings);
    Sale sale = Sale::fromJson(saleJson);
    try {
        NoteIssuer::issue(sale, Unit::fromJson(unitJson), productsFromJsonArray(products), settings,
                          c.request, certificate());
        FAIL() << "a note was made";
    } catch (const NoteError &e) {
        EXPECT_EQ(e.field().toStdString(), c.field) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
        Table, RefusedSale,
        ::testing::Values(
                RefusedCase {"sem_endereco",
                             [](Json &, Json &, Json &, Settings &s) { s.nfceAddress.clear(); },
                             "nfce-endereco"},
                RefusedCase {"produto_desconhecido",
                             [](Json &s, Json &, Json &, Settings &) {
                                 s["sale_items"][1]["item_id"] = 999;
                             },
                             "item_id"},
                RefusedCase {"produto_sem_ncm",
                             [](Json &s, Json &, Json &, Settings &) {
                                 s["sale_items"][1]["item_id"] = 105;
                             },
                             "ncm_id"},
                RefusedCase {"pagamento_insuficiente",
                             [](Json &s, Json &, Json &, Settings &) {
                                 setPayments(s, {{"1", "28.71"}});
                             },
                             "sale_payments"},
                RefusedCase {"meio_de_pagamento_invalido",
                             [](Json &s, Json &, Json &, Settings &) {
                                 setPayments(s, {{"6", "30"}});
                             },
                             "sefaz_id"},
                RefusedCase {"cpf_invalido",
                             [](Json &s, Json &, Json &, Settings &) {
                                 setCustomer(s, "123.456.789-00");
                             },
                             "customer_federal_tax_id"},
                RefusedCase {"sem_csc",
                             [](Json &, Json &u, Json &, Settings &) { u["csc_id"] = nullptr; },
                             "csc_id"},
                RefusedCase {"justificativa_curta", [](Json &, Json &, Json &, Settings &) {},
                             "xJust",
                             [] {
                                 NoteRequest r = request(true);
                                 r.contingency->justification = u"Sem internet"_s;
                                 return r;
                             }()},
                RefusedCase {"csosn_101",
                             [](Json &, Json &, Json &p, Settings &) { p[0]["csosn_id"] = "101"; },
                             "csosn_id"},
                RefusedCase {"pis_01",
                             [](Json &, Json &, Json &p, Settings &) { p[0]["pis_id"] = "01"; },
                             "pis_id"},
                RefusedCase {"desconto_maior_que_item",
                             [](Json &s, Json &, Json &, Settings &) {
                                 s["sale_items"][2]["discount"] = "12.51";
                             },
                             "discount"},
                RefusedCase {
                        "so_servicos",
                        [](Json &s, Json &, Json &,
                           Settings &) { s["sale_items"] = Json::array({s["sale_items"][0]}); },
                        "sale_items"},
                RefusedCase {"unidade_sem_cnpj",
                             [](Json &, Json &u, Json &,
                                Settings &) { u["federal_tax_id"] = "61.099.008/0002-23"; },
                             "federal_tax_id"}),
        [](const auto &info) { return std::string(info.param.name); });

// --- the signature ---------------------------------------------------------------------------

TEST(Signature, AnyChangedByteInsideInfNFeFailsBothVerifiers)
{
    Json saleJson = unwrap(readData(u"venda.json"_s), "sale");
    Sale sale = Sale::fromJson(saleJson);
    const IssuedNote note
            = NoteIssuer::issue(sale, Unit::fromJson(unwrap(readData(u"unit.json"_s), "company")),
                                productsFromJsonArray(readData(u"products.json"_s).at("products")),
                                nfceSettings(), request(), certificate());
    ASSERT_NO_THROW(XmlSigner::verify(note.xml));

    // One changed digit of vNF, one changed letter of a name: each inside infNFe.
    const std::pair<QByteArray, QByteArray> changes[]
            = {{"<vNF>28.72</vNF>", "<vNF>28.73</vNF>"}, {"MOEMA</xBairro>", "MOEMB</xBairro>"}};
    for (const auto &[from, to] : changes) {
        QByteArray changed = note.xml;
        ASSERT_TRUE(changed.contains(from));
        changed.replace(from, to);
        EXPECT_THROW(XmlSigner::verify(changed), SignatureError) << from.constData();
        EXPECT_NE(test::xmlsecVerify(changed, pki().caPemPath()), 0) << from.constData();
    }
    // infNFeSupl is outside the signed part: changing it leaves the signature whole.
    QByteArray supplement = note.xml;
    supplement.replace("<urlChave>https://", "<urlChave>http://");
    EXPECT_NO_THROW(XmlSigner::verify(supplement));

    // The signature's own form: nothing but tags and text, in the standard's order.
    const qsizetype at = note.xml.indexOf("<Signature ");
    const QByteArray signature = note.xml.mid(at);
    EXPECT_TRUE(signature.startsWith(
            "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
            "<CanonicalizationMethod "
            "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"));
    EXPECT_TRUE(signature.contains(
            QByteArray("<Reference URI=\"#NFe" + note.accessKey.toLatin1() + "\">")));
    EXPECT_TRUE(signature.endsWith("</Signature></NFe>"));
}

TEST(Signature, AnotherCertificatesSignatureIsNotTrustedByXmlsec)
{
    // A self-made CA that did not issue the certificate: xmlsec1 refuses the chain.
    test::TestPki other;
    Sale sale = Sale::fromJson(unwrap(readData(u"venda.json"_s), "sale"));
    const IssuedNote note
            = NoteIssuer::issue(sale, Unit::fromJson(unwrap(readData(u"unit.json"_s), "company")),
                                productsFromJsonArray(readData(u"products.json"_s).at("products")),
                                nfceSettings(), request(), certificate());
    EXPECT_NE(test::xmlsecVerify(note.xml, other.caPemPath()), 0);
}

TEST(Signature, SignsAnElementAmongSiblingsAsXmlsecChecksIt)
{
    // The signed element sits between siblings, under a root with a namespace it does not use
    // and an xml:lang it inherits: the canonical form must take all of the root's context and
    // none of the siblings, as an independent verifier does.
    const QByteArray event = "<evento xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
                             "xmlns:x=\"urn:sem-uso\" versao=\"1.00\" xml:lang=\"pt-BR\">"
                             "<!-- antes --><cabecalho>1</cabecalho>"
                             "<infEvento Id=\"ID1101113519\" versao=\"1.00\">"
                             "<xCorrecao a=\"x&amp;y\">t&lt;&#233;</xCorrecao><vazio/></infEvento>"
                             "<depois/></evento>";
    VerifiedSignature checked;
    const QByteArray signedEvent = XmlSigner::sign(event, "infEvento", certificate(), &checked);
    const qsizetype at = signedEvent.indexOf("<Signature ");
    EXPECT_EQ(signedEvent.left(at) + "</evento>", event);
    QString output;
    EXPECT_EQ(test::xmlsecVerify(signedEvent, pki().caPemPath(), &output, "infEvento"), 0)
            << output.toStdString();
    EXPECT_EQ(XmlSigner::verify(signedEvent).digestValue, checked.digestValue);
    EXPECT_EQ(XmlSigner::canonicalElement(signedEvent, u"ID1101113519"_s),
              "<infEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" xmlns:x=\"urn:sem-uso\" "
              "Id=\"ID1101113519\" versao=\"1.00\" xml:lang=\"pt-BR\">"
              "<xCorrecao a=\"x&amp;y\">t&lt;\xc3\xa9</xCorrecao><vazio></vazio></infEvento>");
}

TEST(Signature, RefusesWhatItCannotSignWhole)
{
    const std::pair<const char *, QByteArray> cases[] = {
            // The signature would land inside the comment, not as the root's last child.
            {"comentario_depois_da_raiz",
             "<evento><infEvento Id=\"ID1\"><a/></infEvento></evento><!-- </fim> -->"},
            // An Id that a Reference's URI cannot carry as it is.
            {"id_com_marcacao", "<evento><infEvento Id=\"ID&amp;1\"><a/></infEvento></evento>"},
            {"sem_id", "<evento><infEvento><a/></infEvento></evento>"},
            {"sem_elemento", "<evento><outro Id=\"ID1\"/></evento>"},
            {"mal_formado", "<evento><infEvento Id=\"ID1\"></evento>"},
    };
    for (const auto &[name, xml] : cases)
        EXPECT_THROW(XmlSigner::sign(xml, "infEvento", certificate()), SignatureError) << name;
}

TEST(PlainText, KeepsLatin1AndDropsTheRest)
{
    EXPECT_EQ(NoteBuilder::plainText(u"  Esmalte “Rosa” — 8 ml\t\n"_s, 120),
              u"Esmalte \"Rosa\" - 8 ml"_s);
    EXPECT_EQ(NoteBuilder::plainText(u"Açaí 😀 ação"_s, 120), u"Açaí ação"_s);
    EXPECT_EQ(NoteBuilder::plainText(u"abc\u0007def"_s, 120), u"abc def"_s);
    EXPECT_EQ(NoteBuilder::plainText(u"abcdef ghi"_s, 7), u"abcdef"_s);
}

// --- the DANFE ------------------------------------------------------------------------------

TEST(Danfe, CopiesNoticesAndProtocolFollowTheNote)
{
    Json saleJson = unwrap(readData(u"venda.json"_s), "sale");
    setCustomer(saleJson, nullptr);
    Sale sale = Sale::fromJson(saleJson);
    const Unit unit = Unit::fromJson(unwrap(readData(u"unit.json"_s), "company"));
    const ProductList catalogue
            = productsFromJsonArray(readData(u"products.json"_s).at("products"));
    const IssuedNote offline = NoteIssuer::issue(sale, unit, catalogue, nfceSettings(),
                                                 request(true), certificate());

    // Offline and not yet authorised: the consumer's and the shop's copies.
    const QByteArray pending = DanfeNfce::receipt(offline.xml);
    EXPECT_EQ(pending.count("CONSUMIDOR N\xc3O IDENTIFICADO"), 2);
    EXPECT_EQ(pending.count("EMITIDA EM CONTING\xca"
                            "NCIA"),
              2);
    EXPECT_EQ(pending.count("Pendente de autoriza\xe7\xe3o"), 2);
    EXPECT_EQ(pending.count("Via Consumidor"), 1);
    EXPECT_EQ(pending.count("Via Estabelecimento"), 1);
    EXPECT_TRUE(pending.contains(QrCode::consultUrl(nfceSettings(), 2).toLatin1()));
    EXPECT_FALSE(pending.contains("Protocolo"));

    // The same note once authorised (nfeProc): one copy, with its protocol and date.
    const QByteArray authorised = "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
                                  "versao=\"4.00\">"
            + offline.xml + "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><chNFe>"
            + offline.accessKey.toLatin1()
            + "</chNFe><dhRecbto>2026-12-16T11:02:03-03:00</dhRecbto><nProt>135260000012345"
              "</nProt><cStat>100</cStat></infProt></protNFe></nfeProc>";
    const QByteArray printed = DanfeNfce::receipt(authorised);
    EXPECT_EQ(printed.count("EMITIDA EM CONTING\xca"
                            "NCIA"),
              1);
    EXPECT_FALSE(printed.contains("Via Consumidor"));
    EXPECT_FALSE(printed.contains("Pendente"));
    EXPECT_TRUE(printed.contains("Protocolo de autoriza\xe7\xe3o: 135260000012345"));
    EXPECT_TRUE(printed.contains("16/12/2026 11:02:03"));

    // Outside input reaches the printer as plain text: a control character in a name is gone.
    QByteArray hostile = offline.xml;
    hostile.replace("Shampoo Neutro", "Shampoo\x1b@Neutro");
    EXPECT_FALSE(DanfeNfce::receipt(hostile).contains("Shampoo\x1b@"));
    EXPECT_THROW(DanfeNfce::receipt("<NFe><infNFe/></NFe>"), DanfeError);
}
