// The IBS/CBS groups of the Simples Nacional and the CNPJ with letters, from sale to the state:
// each note built here is checked by xmllint against the schema package of its day, by the
// xmlsec1 tool, and authorised by the stand-in; notes changed after building are refused by the
// stand-in's rules.

#include "sefaz_sim_support.h"

#include "nfce_test_support.h"

#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/nfce/ibs_cbs.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/xml_signer.h"
#include "services/settings.h"
#include "support/coro.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <vector>

using namespace balcor;
using namespace balcor::nfce;
using namespace balcor::test;
using namespace Qt::StringLiterals;

namespace {

// The parameterised test validates against one of these two packages: it takes the Simples one
// when today's date has reached nfceIbsCbsSince and the old one before that. Notes with the groups
// are also run against the old package and must fail there.
const QString OldPackage = u"PL_010_V1.30"_s;
const QString SimplesPackage = u"PL_010_V1.30_NT2026.005"_s;
// The bare upper-case form, as it must appear in the XML and the access key. The case tables feed
// the same CNPJ in with punctuation, once in lower case, so a match proves it was normalised on
// the way.
const QString AlphanumericCnpj = u"12ABC34501DE35"_s;

/// The stand-in's certificates for an emitter whose CNPJ has letters: its own CA, server and A1.
struct AlphanumericShop
{
    QTemporaryDir dir;
    // Empty until the constructor has read a1.pfx. Users dereference it without a check, which
    // holds because a failed generation throws and leaves no shop behind.
    std::optional<A1Certificate> a1;

    AlphanumericShop()
    {
        QProcess process;
        process.start(QStringLiteral(SEFAZ_SIM_EXE),
                      {u"--gerar-certificados"_s, dir.path(), u"--cnpj"_s, AlphanumericCnpj,
                       u"--senha"_s, QString::fromUtf8(SimPassword)});
        // waitForFinished comes first because the exit code means something only once the process
        // has ended. A timeout of 60 seconds or a non-zero code throws, so no case runs with
        // half-written certificates.
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            throw std::runtime_error("balcor-sefaz-sim --gerar-certificados failed");
        a1 = A1Certificate::fromPkcs12(readFile(dir.filePath(u"a1.pfx"_s)), SimPassword);
    }
    QString caPath() const { return dir.filePath(u"ca.pem"_s); }
};

// The static is built on the first call and shared by later ones, so the note is signed, verified
// and sent with certificates of one CA. If the constructor throws, the static stays uninitialised
// and the next call tries again.
AlphanumericShop &alphanumericShop()
{
    static AlphanumericShop shop;
    return shop;
}

// Works from UTC with a fixed offset of three hours, so the PC's own time zone does not matter:
// 01:30 UTC on the 10th is 22:30 on the 9th here. issue() stamps its notes with the same offset,
// which keeps the day of the note and the day in the settings comparable.
QDate todayInSaoPaulo()
{
    return QDateTime::currentDateTimeUtc().toOffsetFromUtc(-3 * 3600).date();
}

struct Built
{
    QByteArray xml;
    QString accessKey;
    QString qrCode;
};

// The input of one note, still open to change. Each test creates its own, lets the case edit it
// and only then calls issue(), so an edit never reaches another case.
struct Shop
{
    // Kept as JSON so that a case can set a field by its back-office key. It is parsed by
    // Unit::fromJson only inside issue(), after the edits.
    Json unit = readData(u"unit.json"_s);
    Settings settings = [] {
        Settings s = Settings::defaults();
        s.nfceAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
        return s;
    }();
    Json sale = readData(u"venda.json"_s);
    // Picks the certificate, the CA and the expected CNPJ, but does not touch the unit. A case
    // that sets it must also put the same CNPJ in unit["federal_tax_id"].
    bool alphanumericEmitter = false;
    bool contingency = false;
};

Built issue(const Shop &shop, qint64 number)
{
    Sale sale = Sale::fromJson(shop.sale);
    NoteRequest request;
    request.serie = 5;
    request.number = number;
    request.cNF = 31415926;
    QDateTime now = QDateTime::currentDateTimeUtc().toOffsetFromUtc(-3 * 3600);
    // QTime built from hour, minute and second has zero milliseconds, so the instant is cut to
    // whole seconds. The contingency start below reuses this same value.
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    request.issuedAt = now;
    if (shop.contingency)
        request.contingency = Contingency {now, u"Sem comunicação com a SEFAZ"_s};
    const A1Certificate &a1 = shop.alphanumericEmitter ? *alphanumericShop().a1 : shopCertificate();
    const IssuedNote note
            = NoteIssuer::issue(sale, Unit::fromJson(shop.unit),
                                productsFromJsonArray(readData(u"products.json"_s).at("products")),
                                shop.settings, request, a1);
    return {note.xml, note.accessKey, note.qrCode};
}

// Gives one entry per matching element, with "" for an element without text, so the size is the
// number of matches. No match gives an empty vector, which is how the case table says that a group
// must be absent.
std::vector<std::string> all(const pugi::xml_document &doc, const char *path)
{
    std::vector<std::string> out;
    for (const auto &node : doc.select_nodes(path))
        out.emplace_back(node.node().text().get());
    return out;
}

// Reads the first match. The marker "<absent>" keeps a missing element apart from one that is
// present but empty, which would give "".
std::string text(const pugi::xml_document &doc, const char *path)
{
    const auto node = doc.select_node(path);
    return node ? node.node().text().get() : "<absent>";
}

using Strings = std::vector<std::string>;

// One row of the table: how to change the shop, then what the note must hold. The rows are filled
// in by position, so a new field belongs at the end with a default, as destCnpj has; in the middle
// it would shift the values of the rows.
struct NoteCase
{
    // Becomes the suffix of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char *name;
    std::function<void(Shop &)> setUp;
    // Expected.
    const char *crt;
    bool groups; // IBSCBS in the items and IBSCBSTot
    Strings vIBSSN, vCBSSN; // per item; empty: no gTribSN
    const char *totalIbs, *totalCbs; // nullptr: no gTribSN in the total
    const char *destCnpj = nullptr;
};

// The base sale has three products whose revenue after discount is 6.54, 11.50 and 10.68. At
// 0.50 % and 3.00 % their values are 0.0327, 0.0575, 0.0534 and 0.1962, 0.3450, 0.3204: the
// 0.345 goes to the even 0.34 (halves away from zero would write 0.35 and a total of 0.87).
void ratesFromTheBackOffice(Shop &shop)
{
    // The rates are text with different numbers of decimals, "0.5000" and "3.00", while the note
    // must show "0.50" and "3.00". The day is set to yesterday so that the groups are already due
    // today.
    shop.unit["crt"] = 1;
    shop.unit["p_ibs_sn"] = "0.5000";
    shop.unit["p_cbs_sn"] = "3.00";
    shop.settings.nfceIbsCbsSince = todayInSaoPaulo().addDays(-1);
}

class SimplesNote : public testing::TestWithParam<NoteCase>
{
};

// The same signed bytes go through four steps: schema, content, signature and authorisation. Most
// checks are EXPECT so that one run reports each difference; ASSERT stands where the following
// lines could not work without the result.
TEST_P(SimplesNote, ValidatesVerifiesAndIsAuthorised)
{
    const NoteCase &c = GetParam();
    Shop shop;
    c.setUp(shop);
    const Built note = issue(shop, 700);

    // The day itself counts, hence >=. The package follows the date alone and not c.groups: the
    // MEI note carries no groups, yet with the day set to yesterday it is checked against the
    // newer package.
    const bool groupsDay = todayInSaoPaulo() >= shop.settings.nfceIbsCbsSince;
    QString output;
    EXPECT_EQ(xmllintValidate(note.xml, groupsDay ? SimplesPackage : OldPackage, &output), 0)
            << output.toStdString();

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(note.xml.constData(), size_t(note.xml.size())));
    EXPECT_EQ(text(doc, "/NFe/infNFe/emit/CRT"), c.crt);
    EXPECT_FALSE(doc.select_node("//tpRegimeIBSCBS"));
    EXPECT_FALSE(doc.select_node("//gIBSCBS"));
    // Counted from the note itself, so the checks below ask for one group per item without fixing
    // the number of products. Strings(items, "000") is that many copies of "000", so a single item
    // that differs or lacks the element fails the comparison.
    const size_t items = doc.select_nodes("/NFe/infNFe/det").size();
    EXPECT_EQ(doc.select_nodes("/NFe/infNFe/det/imposto/IBSCBS").size(), c.groups ? items : 0);
    EXPECT_EQ(doc.select_nodes("/NFe/infNFe/det/prod/cAtivSN").size(), c.groups ? items : 0);
    EXPECT_EQ(bool(doc.select_node("/NFe/infNFe/total/IBSCBSTot")), c.groups);
    if (c.groups) {
        EXPECT_EQ(all(doc, "//IBSCBS/CST"), Strings(items, "000"));
        EXPECT_EQ(all(doc, "//IBSCBS/cClassTrib"), Strings(items, "000001"));
        EXPECT_EQ(all(doc, "//prod/cAtivSN"), Strings(items, "01"));
        EXPECT_EQ(text(doc, "//IBSCBSTot/vBCIBSCBS"), "0.00");
        // The old package does not know the fields: a state still on it refuses such a note.
        EXPECT_NE(xmllintValidate(note.xml, OldPackage, &output), 0);
    }
    // For cases without rates or groups the expected vectors are empty and the totals null, so
    // these same four lines then assert that the elements are absent.
    EXPECT_EQ(all(doc, "//det/imposto/IBSCBS/gTribSN/gIBSSN/vIBSSN"), c.vIBSSN);
    EXPECT_EQ(all(doc, "//det/imposto/IBSCBS/gTribSN/gCBSSN/vCBSSN"), c.vCBSSN);
    EXPECT_EQ(text(doc, "//IBSCBSTot/gTribSN/vIBSSN"), c.totalIbs ? c.totalIbs : "<absent>");
    EXPECT_EQ(text(doc, "//IBSCBSTot/gTribSN/vCBSSN"), c.totalCbs ? c.totalCbs : "<absent>");
    // Rates given as "0.5000" or "3" must come out with two decimals, whichever source they were
    // taken from.
    if (!c.vIBSSN.empty()) {
        EXPECT_EQ(all(doc, "//gIBSSN/pIBSSN"), Strings(items, "0.50"));
        EXPECT_EQ(all(doc, "//gCBSSN/pCBSSN"), Strings(items, "3.00"));
    }

    // The CNPJs with letters in every place the note has them.
    const QString emitter = shop.alphanumericEmitter ? AlphanumericCnpj : SimCnpj.left(8);
    EXPECT_TRUE(QString::fromStdString(text(doc, "/NFe/infNFe/emit/CNPJ")).startsWith(emitter));
    // In the 44-character key the CNPJ follows two characters of state and four of year and month,
    // hence position 6 and length 14. The emitter with letters is compared in full, the usual one
    // by its first eight characters, so the key is trimmed to the length of the expected text.
    EXPECT_EQ(note.accessKey.mid(6, 14).left(emitter.size()), emitter);
    EXPECT_EQ(text(doc, "/NFe/infNFe/dest/CNPJ"), c.destCnpj ? c.destCnpj : "<absent>");
    // The amount is the sale's total, 6.54 + 11.50 + 10.68 = 28.72, and the empty fields after it
    // are where the consumer would stand.
    if (c.destCnpj && shop.contingency) {
        // The QR code's pattern takes digits only as the consumer's id: the CNPJ is left out.
        EXPECT_TRUE(note.qrCode.contains(u"|28.72|||"_s)) << note.qrCode.toStdString();
    }

    const QString ca = shop.alphanumericEmitter ? alphanumericShop().caPath()
                                                : certificateDir() + u"/ca.pem"_s;
    EXPECT_EQ(xmlsecVerify(note.xml, ca, &output), 0) << output.toStdString();

    // Three things follow the emitter together: the certificate directory, the CNPJ for which the
    // CSC is registered, and the client's own certificate.
    QStringList options;
    if (shop.alphanumericEmitter)
        options = {u"--certificados"_s, alphanumericShop().dir.path()};
    Sim sim(options, {},
            {u"--csc"_s,
             (shop.alphanumericEmitter ? AlphanumericCnpj : SimCnpj) + u":2:FEDCBA9876543210"_s});
    SefazEndpoint endpoint = sim.endpoint();
    endpoint.extraTrust = QSslCertificate::fromPath(ca);
    SefazClient client(shop.alphanumericEmitter ? *alphanumericShop().a1 : shopCertificate(),
                       endpoint);
    const auto outcome = run(client.authorise(note.xml));
    // Stops here when no result came back, since the next lines dereference it. Status 100 is the
    // state's code for an authorised note.
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->answer.cStat, 100) << outcome.value->answer.xMotivo.toStdString();
    EXPECT_EQ(outcome.value->outcome, SefazOutcome::Authorised);
}

const Strings Ibs {"0.03", "0.06", "0.05"};
const Strings Cbs {"0.20", "0.34", "0.32"};

INSTANTIATE_TEST_SUITE_P(
        Table, SimplesNote,
        testing::Values(NoteCase {"crt1_taxas_do_back_office_depois_do_dia", ratesFromTheBackOffice,
                                  "1", true, Ibs, Cbs, "0.14", "0.86"},
                        NoteCase {"crt1_taxas_das_configuracoes_no_proprio_dia",
                                  [](Shop &s) {
                                      // The unit stays as read from the file and the rates come
                                      // from the settings. The expected values are those of the
                                      // back-office case, so both sources must lead to the same
                                      // note.
                                      s.settings.nfcePIbsSn = u"0.50"_s;
                                      s.settings.nfcePCbsSn = u"3"_s;
                                      s.settings.nfceIbsCbsSince = todayInSaoPaulo();
                                  },
                                  "1", true, Ibs, Cbs, "0.14", "0.86"},
                        NoteCase {"crt1_antes_do_dia",
                                  [](Shop &s) {
                                      // Only the day differs from the first case: the rates are
                                      // known but the groups start tomorrow, so nothing of them
                                      // may appear and the old package still applies.
                                      ratesFromTheBackOffice(s);
                                      s.settings.nfceIbsCbsSince = todayInSaoPaulo().addDays(1);
                                  },
                                  "1",
                                  false,
                                  {},
                                  {},
                                  nullptr,
                                  nullptr},
                        NoteCase {"crt1_sem_taxas",
                                  [](Shop &s) {
                                      // Without rates the items and the total still carry their
                                      // groups, but with no gTribSN inside.
                                      s.unit["crt"] = 1;
                                      s.settings.nfceIbsCbsSince = todayInSaoPaulo().addDays(-30);
                                  },
                                  "1",
                                  true,
                                  {},
                                  {},
                                  nullptr,
                                  nullptr},
                        NoteCase {"crt4_mei",
                                  [](Shop &s) {
                                      // The helper sets crt to 1, so the 4 has to be written after
                                      // it. The rates stay in place, which shows that the regime
                                      // alone keeps the groups out.
                                      ratesFromTheBackOffice(s);
                                      s.unit["crt"] = 4;
                                  },
                                  "4",
                                  false,
                                  {},
                                  {},
                                  nullptr,
                                  nullptr},
                        NoteCase {"consumidor_cnpj_alfanumerico_contingencia_qrcode_v3",
                                  [](Shop &s) {
                                      ratesFromTheBackOffice(s);
                                      // Lower case and punctuation on purpose: the note must show
                                      // 12ABC34501DE35.
                                      s.sale["customer_federal_tax_id"] = "12.abc.345/01de-35";
                                      s.settings.nfceQrCodeVersion = 3;
                                      s.contingency = true;
                                  },
                                  "1", true, Ibs, Cbs, "0.14", "0.86", "12ABC34501DE35"},
                        NoteCase {"emitente_cnpj_alfanumerico",
                                  [](Shop &s) {
                                      ratesFromTheBackOffice(s);
                                      s.unit["federal_tax_id"] = "12.ABC.345/01DE-35";
                                      s.alphanumericEmitter = true;
                                  },
                                  "1", true, Ibs, Cbs, "0.14", "0.86"}),
        [](const auto &info) { return std::string(info.param.name); });

// Covers two values of crt, and a crt of 1 combined with the regular regime for IBS and CBS. Each
// must be turned down twice, by the check made beforehand and by the issuer itself.
TEST(SimplesNote, RegimesThisVersionDoesNotEmitAreRefusedBeforeTheNote)
{
    for (const auto &[crt, regular] : {std::pair {3, false}, {2, false}, {1, true}}) {
        SCOPED_TRACE(crt);
        Shop shop;
        ratesFromTheBackOffice(shop);
        shop.unit["crt"] = crt;
        shop.unit["regime_regular_ibs_cbs"] = regular;
        const QString refusal = regimeRefusal(Unit::fromJson(shop.unit), shop.settings);
        EXPECT_TRUE(refusal.contains(u"Esta versão não emite NFC-e"_s)) << refusal.toStdString();
        // The builder holds the same line, should anything reach it.
        try {
            // Reaching the next line means that a note was built, which is the failure. The error
            // must name the crt field in the third case too, where crt is 1 and the other flag
            // causes the refusal.
            issue(shop, 701);
            ADD_FAILURE() << "built";
        } catch (const NoteError &e) {
            EXPECT_EQ(e.field(), u"crt"_s);
        }
    }
}

// --- notes changed after building -----------------------------------------------------------

struct TamperCase
{
    const char *name;
    // Edits the XML of a finished note in place. resigned() takes it together with the note,
    // because a change under the old signature would break the digest before any tax rule could be
    // tested.
    std::function<void(QByteArray &)> change;
    int cStat;
    QStringList options = {};
};

class TamperedNote : public testing::TestWithParam<TamperCase>
{
};

// Removes the element from the opening text through the end of the first closing text after it.
// nth counts from zero: on <a>1</a><a>2</a> with nth 1 the second search finds position 8, the end
// is 12 + 4 = 16, and <a>1</a> is left. The opening text must occur at least nth + 1 times, and
// the element may not contain another of the same name.
QByteArray cut(QByteArray xml, const char *open, const char *close, int nth = 0)
{
    qsizetype from = -1;
    for (int i = 0; i <= nth; ++i)
        from = xml.indexOf(open, from + 1);
    const qsizetype to = xml.indexOf(close, from) + qsizetype(qstrlen(close));
    return xml.remove(from, to - from);
}

TEST_P(TamperedNote, IsRefusedByTheStandInWithTheStatesCode)
{
    const TamperCase &c = GetParam();
    Shop shop;
    ratesFromTheBackOffice(shop);
    const QByteArray note = resigned(issue(shop, 710).xml, c.change);
    // Still a note of the schema, signed: what refuses it is the state's rule.
    QString output;
    ASSERT_EQ(xmllintValidate(note, SimplesPackage, &output), 0) << output.toStdString();

    Sim sim(c.options);
    const SefazResult result = authorise(sim, note);
    EXPECT_EQ(result.outcome, SefazOutcome::Refused);
    EXPECT_EQ(result.answer.cStat, c.cStat) << result.answer.xMotivo.toStdString();
    EXPECT_FALSE(result.answer.xMotivo.isEmpty());
    EXPECT_EQ(sim.authorisedCount(), 0);

    // The same note untouched is authorised under the same rules.
    const SefazResult good = authorise(sim, issue(shop, 711).xml);
    EXPECT_EQ(good.answer.cStat, 100) << good.answer.xMotivo.toStdString();
}

// The early rule 1115 asks every item for its group, but a MEI informs none: its notes pass.
TEST(TamperedNote, AMeiNoteIsNotAskedForTheGroupItNeverCarries)
{
    Shop shop;
    ratesFromTheBackOffice(shop);
    shop.unit["crt"] = 4;
    const QByteArray note = issue(shop, 720).xml;
    // A precondition: were the group present, the note would satisfy the rule anyway and the test
    // would show nothing.
    ASSERT_FALSE(note.contains("<IBSCBS>"));
    Sim sim({u"--exigir-ibscbs"_s});
    const SefazResult result = authorise(sim, note);
    EXPECT_EQ(result.answer.cStat, 100) << result.answer.xMotivo.toStdString();
}

// Removing the second item's group appears twice: by default the item values no longer match the
// total and the answer is 1277, while the extra option brings in the earlier rule and the answer
// is 1115.
INSTANTIATE_TEST_SUITE_P(
        Table, TamperedNote,
        testing::Values(
                TamperCase {"vIBSSN_de_um_item_um_centavo_a_mais",
                            [](QByteArray &x) {
                                // QByteArray::replace changes every occurrence, but 0.06 is the
                                // value of one item only; the others are 0.03 and 0.05 and the
                                // total is 0.14.
                                x.replace("<vIBSSN>0.06</vIBSSN>", "<vIBSSN>0.07</vIBSSN>");
                            },
                            1277},
                TamperCase {"vCBSSN_do_total_um_centavo_a_mais",
                            [](QByteArray &x) {
                                x.replace("<vCBSSN>0.86</vCBSSN>", "<vCBSSN>0.87</vCBSSN>");
                            },
                            1284},
                TamperCase {"gTribSN_do_total_removido",
                            [](QByteArray &x) { x = cut(x, "<gTribSN><vIBSSN>", "</gTribSN>"); },
                            1275},
                TamperCase {"gTribSN_dos_itens_removidos",
                            [](QByteArray &x) {
                                // Each pass removes the first group still left, so nth stays 0
                                // while the three items are emptied in turn. The longer opening
                                // text keeps the total's group out of reach, as that one starts
                                // with vIBSSN.
                                for (int i = 0; i < 3; ++i)
                                    x = cut(x, "<gTribSN><gIBSSN>", "</gTribSN>");
                            },
                            1276},
                TamperCase {"IBSCBSTot_removido",
                            [](QByteArray &x) { x = cut(x, "<IBSCBSTot>", "</IBSCBSTot>"); }, 1119},
                TamperCase {"IBSCBS_dos_itens_removidos",
                            [](QByteArray &x) {
                                for (int i = 0; i < 3; ++i)
                                    x = cut(x, "<IBSCBS>", "</IBSCBS>");
                            },
                            1118},
                TamperCase {"IBSCBS_de_um_item_removido",
                            [](QByteArray &x) { x = cut(x, "<IBSCBS>", "</IBSCBS>", 1); }, 1277},
                TamperCase {"IBSCBS_de_um_item_removido_com_a_regra_1115",
                            [](QByteArray &x) { x = cut(x, "<IBSCBS>", "</IBSCBS>", 1); },
                            1115,
                            {u"--exigir-ibscbs"_s}},
                TamperCase {"CST_fora_da_tabela",
                            [](QByteArray &x) { x.replace("<CST>000</CST>", "<CST>999</CST>"); },
                            1020},
                TamperCase {"cClassTrib_desconhecido",
                            [](QByteArray &x) {
                                // Here the replacement reaches the class of all three items, while
                                // CST stays 000.
                                x.replace("<cClassTrib>000001</cClassTrib>",
                                          "<cClassTrib>000099</cClassTrib>");
                            },
                            1023},
                TamperCase {"cClassTrib_de_outro_CST",
                            [](QByteArray &x) {
                                x.replace("<cClassTrib>000001</cClassTrib>",
                                          "<cClassTrib>200004</cClassTrib>");
                            },
                            1024},
                TamperCase {"cClassTrib_fora_da_NFC-e",
                            [](QByteArray &x) {
                                x.replace("<cClassTrib>000001</cClassTrib>",
                                          "<cClassTrib>000002</cClassTrib>");
                            },
                            1025}),
        [](const auto &info) {
            // GoogleTest rejects a hyphen in a parameter name and one row has "NFC-e", so hyphens
            // become underscores.
            std::string name = info.param.name;
            std::replace(name.begin(), name.end(), '-', '_');
            return name;
        });

} // namespace

// Written by hand because the Qt application object has to exist before the processes and network
// requests of the tests. InitGoogleTest takes its own flags out of argv and must run before the
// tests.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
