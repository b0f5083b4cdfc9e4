// SefazClient against the real stand-in: loopback HTTPS, client certificates on both sides, the
// stand-in's own checks; every request the stand-in kept is checked against its schema and, where
// it carries a signature, by the xmlsec1 tool.

#include "nfce_test_support.h"
#include "sefaz_sim_support.h"

#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/nfce/note_builder.h"
#include "services/nfce/sefaz_client.h"
#include "services/nfce/xml_signer.h"
#include "services/settings.h"
#include "support/coro.h"
#include "support/loopback_http_server.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

using namespace balcor;
using namespace balcor::nfce;
using namespace balcor::test;
using namespace Qt::StringLiterals;

TEST(SefazClient, StatusOfTheService)
{
    Sim sim;
    SefazClient client(shopCertificate(), sim.endpoint());
    const auto outcome = test::run(client.status());
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->outcome, SefazOutcome::Authorised);
    EXPECT_EQ(outcome.value->answer.cStat, 107);
    expectValidRequests(sim);
    ASSERT_EQ(sim.requests().size(), 1);
    // SOAP 1.2 as the state wants it: the action in the content type, no header element.
    EXPECT_FALSE(sim.requests().first().contains("Header"));
}

TEST(SefazClient, AuthorisesANoteAndKeepsTheProtocolAsSent)
{
    Sim sim;
    const QByteArray note = makeNote(101);
    const SefazResult result = authorise(sim, note);
    EXPECT_EQ(result.outcome, SefazOutcome::Authorised) << result.answer.xMotivo.toStdString();
    EXPECT_EQ(result.answer.cStat, 100);
    EXPECT_EQ(result.answer.chNFe, keyOf(note));
    EXPECT_EQ(result.answer.nProt.size(), 17);
    EXPECT_FALSE(result.queried);
    EXPECT_EQ(sim.authorisedCount(), 1);
    // nfeProc: the signed note as sent, then the protocol byte for byte as the state keeps it.
    EXPECT_TRUE(result.nfeProc.contains(note.mid(note.indexOf("<NFe"))));
    EXPECT_TRUE(result.nfeProc.contains(result.answer.protNFe));
    EXPECT_EQ(test::nfeSchemaErrors(result.nfeProc, u"procNFe_v4.00.xsd"_s).toStdString(), "");
    expectValidRequests(sim);
}

TEST(SefazClient, DuplicateAndSameNumberAreAdoptedFromTheState)
{
    Sim sim;
    const QByteArray note = makeNote(102);
    const SefazResult first = authorise(sim, note);
    ASSERT_EQ(first.outcome, SefazOutcome::Authorised);

    // 204: the very same note again (the answer of the first was lost, say).
    const SefazResult again = authorise(sim, note);
    EXPECT_EQ(again.outcome, SefazOutcome::Authorised);
    EXPECT_TRUE(again.queried);
    EXPECT_EQ(again.answer.protNFe, first.answer.protNFe);
    EXPECT_EQ(again.nfeProc, first.nfeProc);

    // 539: the same number made again with another code: the state's key is adopted.
    const QByteArray other = makeNote(102, 87654321);
    const SefazResult remade = authorise(sim, other);
    EXPECT_EQ(remade.outcome, SefazOutcome::Authorised);
    EXPECT_TRUE(remade.queried);
    EXPECT_EQ(remade.answer.chNFe, keyOf(note));
    EXPECT_TRUE(remade.nfeProc.isEmpty()) << "the held note is not the one sent";
    EXPECT_EQ(sim.authorisedCount(), 1);
    expectValidRequests(sim);
}

struct BrokenNote
{
    const char *name;
    std::function<QByteArray(const QByteArray &)> breakNote;
    int cStat;
};

class RejectedNote : public testing::TestWithParam<BrokenNote>
{
};

TEST_P(RejectedNote, IsRefusedWithTheStatesReason)
{
    Sim sim;
    const QByteArray note = GetParam().breakNote(makeNote(200));
    const SefazResult result = authorise(sim, note);
    EXPECT_EQ(result.outcome, SefazOutcome::Refused);
    EXPECT_EQ(result.answer.cStat, GetParam().cStat) << result.answer.xMotivo.toStdString();
    EXPECT_FALSE(result.answer.xMotivo.isEmpty());
    EXPECT_TRUE(result.nfeProc.isEmpty());
    EXPECT_EQ(sim.authorisedCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Table, RejectedNote,
        testing::Values(
                BrokenNote {
                        "EditCharacters",
                        [](const QByteArray &n) { return replaced(n, "><det ", u">\n<det "_s); },
                        588},
                BrokenNote {"Schema",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x.replace("</ide>", "<x/></ide>");
                                });
                            },
                            225},
                BrokenNote {"ChangedAfterSigning",
                            [](const QByteArray &n) {
                                return replaced(n, "<natOp>VENDA</natOp>",
                                                u"<natOp>VENDO</natOp>"_s);
                            },
                            297},
                BrokenNote {"AnotherCompanysCnpj",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x = replaced(x, "<emit><CNPJ>\\d+",
                                                 u"<emit><CNPJ>11222333000181"_s);
                                });
                            },
                            213},
                BrokenNote {"KeyDoesNotMatchTheFields",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x = replaced(x, "<cNF>\\d+</cNF>", u"<cNF>11111111</cNF>"_s);
                                });
                            },
                            502},
                BrokenNote {"AnotherState",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x = replaced(x, "<cUF>35</cUF>", u"<cUF>41</cUF>"_s);
                                });
                            },
                            226},
                BrokenNote {"ProductionNoteInHomologation",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x = replaced(x, "<tpAmb>2</tpAmb>", u"<tpAmb>1</tpAmb>"_s);
                                });
                            },
                            252},
                BrokenNote {"IssuedInTheFuture",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x = replaced(x, "<dhEmi>[^<]+</dhEmi>",
                                                 u"<dhEmi>"_s + dhEmi(3600) + u"</dhEmi>"_s);
                                });
                            },
                            703},
                BrokenNote {"IssuedTooLongAgo",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x = replaced(x, "<dhEmi>[^<]+</dhEmi>",
                                                 u"<dhEmi>"_s + dhEmi(-3600) + u"</dhEmi>"_s);
                                });
                            },
                            704},
                BrokenNote {"PaymentsDoNotAddUp",
                            [](const QByteArray &n) {
                                return resigned(n, [](QByteArray &x) {
                                    x = replaced(x, "<vPag>[^<]+</vPag>",
                                                 u"<vPag>9999.00</vPag>"_s);
                                });
                            },
                            767}),
        [](const testing::TestParamInfo<BrokenNote> &info) {
            return std::string(info.param.name);
        });

namespace {

// The note with its QR code's text changed (infNFeSupl is outside the signature: no re-signing).
QByteArray withQrCode(const QByteArray &note, const std::function<QString(QString)> &change)
{
    static const QRegularExpression qr(u"<qrCode>([^<]*)</qrCode>"_s);
    QString text = QString::fromUtf8(note);
    const QRegularExpressionMatch match = qr.match(text);
    if (!match.hasMatch())
        throw std::runtime_error("the note has no qrCode");
    text.replace(match.capturedStart(1), match.capturedLength(1), change(match.captured(1)));
    return text.toUtf8();
}

// The field `index` of the QR code's parameter (fields are separated by '|').
std::function<QString(QString)> qrField(int index, const QString &value)
{
    return [=](QString qr) -> QString {
        const qsizetype at = qr.indexOf(u"?p="_s) + 3;
        QStringList fields = qr.mid(at).split(u'|');
        fields[index] = value;
        return qr.left(at) + fields.join(u'|');
    };
}

} // namespace

struct QrCase
{
    const char *name;
    bool offline;
    std::function<QByteArray(const QByteArray &)> change;
    QStringList csc; // the stand-in's --csc options
    int cStat; // 100: authorised
};

class QrCodeChecked : public testing::TestWithParam<QrCase>
{
};

TEST_P(QrCodeChecked, AgainstTheNoteAndTheRegisteredCsc)
{
    Sim sim({}, {}, GetParam().csc);
    const QByteArray note
            = GetParam().change(makeNote(600, 12345678,
                                         GetParam().offline ? std::optional<QString>(
                                                 u"Sem conexao com a SEFAZ no momento da venda"_s)
                                                            : std::nullopt));
    const SefazResult result = authorise(sim, note);
    EXPECT_EQ(result.answer.cStat, GetParam().cStat) << result.answer.xMotivo.toStdString();
    EXPECT_EQ(result.outcome,
              GetParam().cStat == 100 ? SefazOutcome::Authorised : SefazOutcome::Refused);
    EXPECT_EQ(sim.authorisedCount(), GetParam().cStat == 100 ? 1 : 0);
}

namespace {
const auto asIs = [](const QByteArray &n) {
    return n;
};
} // namespace
// Online: key|2|tpAmb|cIdToken|hash; offline: key|2|tpAmb|day|vNF|digVal|cIdToken|hash.
INSTANTIATE_TEST_SUITE_P(
        Table, QrCodeChecked,
        testing::Values(
                QrCase {"Online", false, asIs, UnitCsc, 100},
                QrCase {"Offline", true, asIs, UnitCsc, 100},
                QrCase {"IdentifierRegisteredWithLeadingZeros",
                        false,
                        asIs,
                        {u"--csc"_s, SimCnpj + u":000002:FEDCBA9876543210"_s},
                        100},
                QrCase {"Version3OnlineNeedsNoCsc",
                        false,
                        [](const QByteArray &n) {
                            return withQrCode(n, [](QString qr) -> QString {
                                const QStringList fields = qr.split(u'|');
                                return fields[0] + u"|3|"_s + fields[2];
                            });
                        },
                        {},
                        100},
                QrCase {"NoSupplement", false,
                        [](const QByteArray &n) {
                            return replaced(n, "<infNFeSupl>.*</infNFeSupl>", {});
                        },
                        UnitCsc, 394},
                QrCase {"AnotherStatesAddress", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, [](QString qr) {
                                return qr.replace(u"www.homologacao.nfce.fazenda.sp.gov.br"_s,
                                                  u"www.fazenda.pr.gov.br"_s);
                            });
                        },
                        UnitCsc, 395},
                QrCase {"ProductionAddressInHomologation", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, [](QString qr) {
                                return qr.replace(u"www.homologacao."_s, u"www."_s);
                            });
                        },
                        UnitCsc, 395},
                QrCase {"AddressInOtherCaseIsTheSame", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, [](QString qr) {
                                return qr.replace(u"/qrcode?"_s, u"/QRCode?"_s);
                            });
                        },
                        UnitCsc, 100},
                QrCase {"ConsultationAddress", false,
                        [](const QByteArray &n) {
                            return replaced(n, "<urlChave>[^<]*</urlChave>",
                                            u"<urlChave>https://www.fazenda.pr.gov.br/nfce/"
                                            "consulta</urlChave>"_s);
                        },
                        UnitCsc, 878},
                QrCase {"NoParameterFailsTheSchemaFirst", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, [](QString qr) { return qr.section(u'?', 0, 0); });
                        },
                        UnitCsc, 225},
                QrCase {"AnotherKey", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, qrField(0, u"35"_s + QString(42, u'1')));
                        },
                        UnitCsc, 397},
                QrCase {"Version1FailsTheSchemaFirst", false,
                        [](const QByteArray &n) { return withQrCode(n, qrField(1, u"1"_s)); },
                        UnitCsc, 225},
                QrCase {"AnotherEnvironment", false,
                        [](const QByteArray &n) { return withQrCode(n, qrField(2, u"1"_s)); },
                        UnitCsc, 397},
                QrCase {"HashMissingFailsTheSchemaFirst", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, [](QString qr) { return qr.section(u'|', 0, 3); });
                        },
                        UnitCsc, 225},
                QrCase {"UnknownCscIdentifier", false,
                        [](const QByteArray &n) { return withQrCode(n, qrField(3, u"7"_s)); },
                        UnitCsc, 462},
                QrCase {"NoCscRegisteredForTheCnpj", false, asIs, {}, 462},
                QrCase {"CscOfAnotherCompany",
                        false,
                        asIs,
                        {u"--csc"_s, u"11222333000181:2:FEDCBA9876543210"_s},
                        462},
                QrCase {"StateHoldsAnotherToken",
                        false,
                        asIs,
                        {u"--csc"_s, SimCnpj + u":2:0123456789ABCDEF"_s},
                        464},
                QrCase {"HashChanged", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, qrField(4, QString(40, u'A')));
                        },
                        UnitCsc, 464},
                QrCase {"HashNotHexFailsTheSchemaFirst", false,
                        [](const QByteArray &n) {
                            return withQrCode(n, qrField(4, QString(40, u'Z')));
                        },
                        UnitCsc, 225},
                QrCase {"OfflineAnotherDay", true,
                        [](const QByteArray &n) {
                            // A day of the month other than dhEmi's.
                            const int day = n.mid(n.indexOf("<dhEmi>") + 15, 2).toInt();
                            return withQrCode(n, qrField(3, day == 15 ? u"16"_s : u"15"_s));
                        },
                        UnitCsc, 397},
                QrCase {"OfflineAnotherTotal", true,
                        [](const QByteArray &n) { return withQrCode(n, qrField(4, u"0.01"_s)); },
                        UnitCsc, 397},
                QrCase {"OfflineAnotherDigest", true,
                        [](const QByteArray &n) {
                            return withQrCode(n, qrField(5, QString(56, u'4')));
                        },
                        UnitCsc, 397},
                QrCase {"OfflineInTheOnlineFormFailsTheSchemaFirst", true,
                        [](const QByteArray &n) {
                            return withQrCode(n, [](QString qr) {
                                QStringList fields = qr.split(u'|');
                                return (fields.mid(0, 3) + fields.mid(6)).join(u'|');
                            });
                        },
                        UnitCsc, 225}),
        [](const testing::TestParamInfo<QrCase> &info) { return std::string(info.param.name); });

TEST(SefazSim, FaultsSwitchedAtRunTimeThroughTheStateFolder)
{
    Sim sim;
    const auto setFaults = [&](const QByteArray &lines) {
        QFile file(sim.stateDir() + u"/falhas"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines);
    };
    SefazClient client(shopCertificate(), sim.endpoint(3000));
    const auto status = [&] {
        const auto outcome = test::run(client.status());
        outcome.rethrow();
        return *outcome.value;
    };
    EXPECT_EQ(status().answer.cStat, 107);
    for (const auto &[line, cStat] :
         {std::pair {"NFeStatusServico4:108\n", 108},
          std::pair {"# comment\n\nNFeStatusServico4:109\n", 109},
          std::pair {"NFeStatusServico4:109\nNFeStatusServico4:nenhuma", 107}}) {
        setFaults(line);
        const SefazResult result = status();
        EXPECT_EQ(result.answer.cStat, cStat) << line;
        EXPECT_EQ(result.outcome,
                  cStat == 107 ? SefazOutcome::Authorised : SefazOutcome::Unavailable);
    }
    // A dropped authorisation, then the same note once the fault is gone.
    setFaults("NFeAutorizacao4:queda\nNFeConsultaProtocolo4:queda\nbad line\n");
    const QByteArray note = makeNote(700);
    EXPECT_EQ(authorise(sim, note, 3000).outcome, SefazOutcome::Unavailable);
    QFile::remove(sim.stateDir() + u"/falhas"_s);
    EXPECT_EQ(authorise(sim, note).outcome, SefazOutcome::Authorised);
    EXPECT_EQ(sim.authorisedCount(), 1);
}

namespace {

QString writeTemp(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

// xmlsec1 run on a file; its exit code and what it printed.
int xmlsec(const QStringList &args, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"xmlsec1"_s, args);
    if (!process.waitForFinished(60000))
        return -1;
    *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

const QString InfNFeId = u"http://www.portalfiscal.inf.br/nfe:infNFe"_s;

} // namespace

// Another signer than ours: the unsigned note with a signature template as the manual describes
// it (enveloped, C14N, RSA-SHA1, SHA-1 digest, the certificate in X509Data), signed by the
// xmlsec1 tool with the A1's key, is what the stand-in authorises.
TEST(SefazSim, AuthorisesANoteSignedByTheXmlsecTool)
{
    Settings settings = Settings::defaults();
    settings.nfceAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
    Sale sale = Sale::fromJson(readData(u"venda.json"_s));
    NoteRequest request;
    request.serie = 4;
    request.number = 800;
    request.cNF = 27182818;
    request.issuedAt = QDateTime::fromString(dhEmi(0), Qt::ISODate);
    const BuiltNote built = NoteBuilder::build(
            sale, Unit::fromJson(readData(u"unit.json"_s)),
            productsFromJsonArray(readData(u"products.json"_s).at("products")), settings, request);

    const QByteArray signatureTemplate
            = "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
              "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/"
              "REC-xml-c14n-20010315\"/><SignatureMethod Algorithm=\"http://www.w3.org/2000/09/"
              "xmldsig#rsa-sha1\"/><Reference URI=\"#NFe"
            + built.accessKey.toLatin1()
            + "\"><Transforms><Transform Algorithm=\"http://www.w3.org/2000/09/"
              "xmldsig#enveloped-signature\"/><Transform Algorithm=\"http://www.w3.org/TR/2001/"
              "REC-xml-c14n-20010315\"/></Transforms><DigestMethod Algorithm=\"http://"
              "www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/></Reference></SignedInfo>"
              "<SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>"
              "</Signature>";
    QByteArray unsignedNote = built.xml;
    unsignedNote.insert(unsignedNote.lastIndexOf("</NFe>"), signatureTemplate);

    QTemporaryDir dir;
    const QString keyPath = writeTemp(dir, u"a1.key"_s, shopCertificate().privateKeyPem());
    const QString certPath = writeTemp(dir, u"a1.pem"_s, shopCertificate().certificatePem());
    const QString templatePath = writeTemp(dir, u"modelo.xml"_s, unsignedNote);
    const QString signedPath = dir.filePath(u"assinada.xml"_s);
    QString output;
    ASSERT_EQ(xmlsec({u"--sign"_s, u"--privkey-pem"_s, keyPath + u',' + certPath, u"--id-attr:Id"_s,
                      InfNFeId, u"--output"_s, signedPath, templatePath},
                     &output),
              0)
            << output.toStdString();
    QByteArray note = test::readFile(signedPath);
    note = note.mid(note.indexOf("<NFe")).trimmed();
    ASSERT_TRUE(note.contains("<SignatureValue>")) << note.toStdString();

    // The QR code as the manual gives it, computed here from the unit's CSC.
    const QByteArray text = built.accessKey.toLatin1() + "|2|2|2";
    const QByteArray hash = QCryptographicHash::hash(QByteArray(text + "FEDCBA9876543210"),
                                                     QCryptographicHash::Sha1)
                                    .toHex()
                                    .toUpper();
    note.insert(note.indexOf("<Signature"),
                "<infNFeSupl><qrCode>https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode?p="
                        + text + '|' + hash
                        + "</qrCode><urlChave>https://www.homologacao.nfce.fazenda.sp.gov.br/"
                          "NFCeConsultaPublica</urlChave></infNFeSupl>");

    // The tool wraps the Base64 of SignatureValue and X509Certificate in lines, which the state
    // refuses; both lie outside SignedInfo, so joining the lines leaves the signature as made.
    Sim sim;
    const SefazResult wrapped = authorise(sim, note);
    EXPECT_EQ(wrapped.answer.cStat, 297) << wrapped.answer.xMotivo.toStdString();
    for (const char *name : {"SignatureValue", "X509Certificate"}) {
        const QByteArray open = QByteArray("<") + name + '>';
        const qsizetype from = note.indexOf(open) + open.size();
        const qsizetype to = note.indexOf(QByteArray(QByteArray("</") + name + '>'), from);
        note.replace(from, to - from, note.mid(from, to - from).simplified().replace(" ", ""));
    }
    const SefazResult result = authorise(sim, note);
    EXPECT_EQ(result.answer.cStat, 100) << result.answer.xMotivo.toStdString();
    EXPECT_EQ(result.outcome, SefazOutcome::Authorised);
    EXPECT_EQ(result.answer.chNFe, built.accessKey);
    expectValidRequests(sim);
}

// The public NFC-e samples were edited after signing, and are another state's and another
// emitter's: the stand-in refuses them with the first reason it meets in its order of checks,
// and each reason is one the sample really has, as independent tools show.
TEST(SefazSim, RefusesThePublicSamplesForReasonsTheyHave)
{
    const QString samples = test::sharedDir() + u"/reference/samples/"_s;
    Sim sim;
    for (const QString &name :
         {u"nfce-4.00-nfeProc-pr-qrcode-v2.xml"_s, u"nfce-4.00-NFe-sem-protocolo.xml"_s,
          u"nfce-3.10-nfeProc-homologacao-pag-sem-detPag.xml"_s}) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray file = test::readFile(samples + name);
        const QByteArray note = messageOf(file, "NFe");
        ASSERT_FALSE(note.isEmpty());

        // The digest of each fails in the xmlsec1 tool (certificates aside: --insecure).
        QString output;
        EXPECT_NE(xmlsec({u"--verify"_s, u"--insecure"_s, u"--id-attr:Id"_s, InfNFeId,
                          samples + name},
                         &output),
                  0);
        EXPECT_TRUE(output.contains(u"SignedInfo References (ok/all): 0/1"_s))
                << output.toStdString();

        // As published: indented, which the state refuses before anything else.
        EXPECT_TRUE(QString::fromUtf8(note).contains(QRegularExpression(u">\\s+<"_s)));
        EXPECT_EQ(authorise(sim, note).answer.cStat, 588);

        // Without the indentation: none fits the schema of today's layout (the 3.10 one is an
        // older layout, the 4.00 ones carry groups the layout has since changed), as libxml2
        // confirms on its own.
        const QByteArray compact = replaced(note, ">\\s+<", u"><"_s);
        const QByteArray enviNFe = "<enviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
                                   "versao=\"4.00\"><idLote>1</idLote><indSinc>1</indSinc>"
                + compact + "</enviNFe>";
        EXPECT_NE(test::nfeSchemaErrors(enviNFe, u"enviNFe_v4.00.xsd"_s), QString());
        const SefazResult result = authorise(sim, compact);
        EXPECT_EQ(result.answer.cStat, 225) << result.answer.xMotivo.toStdString();
        EXPECT_EQ(result.outcome, SefazOutcome::Refused);

        // Past the schema they would meet the emitter (213) and the state (226): both theirs.
        EXPECT_NE(compact.mid(compact.indexOf("<emit><CNPJ>") + 12, 8), SimCnpj.left(8).toLatin1());
        EXPECT_TRUE(compact.contains("<cUF>41</cUF>"));
    }
    EXPECT_EQ(sim.authorisedCount(), 0);
}

TEST(SefazClient, LateAnswerIsRecoveredByTheQueryToExactlyOneNote)
{
    // The stand-in authorises at once but answers after 4 s; the client gives up after 1 s.
    Sim sim({u"--falha"_s, u"NFeAutorizacao4:atraso"_s, u"--atraso-ms"_s, u"4000"_s});
    const QByteArray note = makeNote(300);
    const SefazResult result = authorise(sim, note, 1000);
    EXPECT_EQ(result.outcome, SefazOutcome::Authorised) << result.detail.toStdString();
    EXPECT_TRUE(result.queried);
    EXPECT_EQ(result.answer.chNFe, keyOf(note));
    EXPECT_FALSE(result.nfeProc.isEmpty());
    EXPECT_EQ(sim.authorisedCount(), 1);
    expectValidRequests(sim);
}

// The stand-in holds no denied notes: a loopback server answers with the bytes the state sends
// for one. After a duplicate or a lost answer the query finds the note denied, and the client
// says so (the number is used, the note never authorised) instead of adopting its protocol or
// leaving the sale for contingency.
TEST(SefazClient, ANoteTheStateHoldsDeniedEndsDenied)
{
    const QByteArray note = makeNote(310);
    const QString key = keyOf(note);
    static const QRegularExpression digest(u"<DigestValue>([^<]+)</DigestValue>"_s);
    const QByteArray digVal = digest.match(QString::fromUtf8(note)).captured(1).toLatin1();
    const auto envelope = [](const char *service, const QByteArray &message) -> QByteArray {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\""
               "http://www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg xmlns=\""
               "http://www.portalfiscal.inf.br/nfe/wsdl/"
                + QByteArray(service) + "\">" + message
                + "</nfeResultMsg></soap:Body></soap:Envelope>";
    };
    const auto protocol = [&](const QByteArray &cStat, const QByteArray &motivo) -> QByteArray {
        return "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SP_NFCE</verAplic>"
               "<chNFe>"
                + key.toLatin1() + "</chNFe><dhRecbto>" + dhEmi(0).toLatin1()
                + "</dhRecbto><nProt>13527000000000310</nProt><digVal>" + digVal
                + "</digVal><cStat>" + cStat + "</cStat><xMotivo>" + motivo
                + "</xMotivo></infProt></protNFe>";
    };
    const QByteArray duplicate = envelope(
            "NFeAutorizacao4",
            "<retEnviNFe versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\"><tpAmb>2"
            "</tpAmb><verAplic>SP_NFCE</verAplic><cStat>104</cStat><xMotivo>Lote processado"
            "</xMotivo><cUF>35</cUF><dhRecbto>"
                    + dhEmi(0).toLatin1()
                    + "</dhRecbto><protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><chNFe>"
                    + key.toLatin1()
                    + "</chNFe><cStat>204</cStat><xMotivo>Rejeicao: Duplicidade de NF-e"
                      "</xMotivo></infProt></protNFe></retEnviNFe>");
    const auto query = [&](const QByteArray &cStat, const QByteArray &motivo,
                           const QByteArray &prot) -> QByteArray {
        return envelope("NFeConsultaProtocolo4",
                        "<retConsSitNFe versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/"
                        "nfe\"><tpAmb>2</tpAmb><verAplic>SP_NFCE</verAplic><cStat>"
                                + cStat + "</cStat><xMotivo>" + motivo
                                + "</xMotivo><cUF>35</cUF><dhRecbto>" + dhEmi(0).toLatin1()
                                + "</dhRecbto><chNFe>" + key.toLatin1() + "</chNFe>" + prot
                                + "</retConsSitNFe>");
    };
    struct Case
    {
        const char *name;
        LoopbackHttpServer::Answer first;
        QByteArray queried;
        SefazOutcome outcome;
        int cStat;
    };
    const LoopbackHttpServer::Answer lost {500, "text/plain", "erro interno"};
    for (const Case &c : {
                 Case {"duplicate, denied in an authorised answer",
                       {200, "application/soap+xml", duplicate},
                       query("100", "Autorizado o uso da NF-e", protocol("110", "Uso Denegado")),
                       SefazOutcome::Refused,
                       110},
                 Case {"lost answer, denied", lost,
                       query("302", "Uso Denegado: Irregularidade fiscal do destinatario",
                             protocol("302",
                                      "Uso Denegado: Irregularidade fiscal do destinatario")),
                       SefazOutcome::Refused, 302},
                 Case {"duplicate, authorised",
                       {200, "application/soap+xml", duplicate},
                       query("100", "Autorizado o uso da NF-e",
                             protocol("100", "Autorizado o uso da NF-e")),
                       SefazOutcome::Authorised,
                       100},
         }) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        server.setAnswer("/ws/NFeAutorizacao4.asmx", c.first);
        server.setAnswer("/ws/NFeConsultaProtocolo4.asmx",
                         {200, "application/soap+xml", c.queried});
        SefazEndpoint endpoint;
        endpoint.baseUrl = server.url(u"/ws"_s);
        endpoint.deadlineMs = 10000;
        SefazClient client(shopCertificate(), endpoint);
        const auto outcome = test::run(client.authorise(note));
        ASSERT_TRUE(outcome.ok());
        const SefazResult &result = *outcome.value;
        EXPECT_EQ(server.requestCount(), 2);
        EXPECT_TRUE(result.queried);
        EXPECT_EQ(result.outcome, c.outcome) << result.detail.toStdString();
        EXPECT_EQ(result.answer.cStat, c.cStat);
        EXPECT_EQ(result.nfeProc.isEmpty(), c.outcome != SefazOutcome::Authorised);
    }
}

struct FaultCase
{
    const char *name;
    QStringList options;
    int deadlineMs;
    SefazOutcome outcome;
};

class ServiceFault : public testing::TestWithParam<FaultCase>
{
};

// Each fault ends as the counter needs it, never in a hang.
TEST_P(ServiceFault, EndsAsTheCounterNeeds)
{
    Sim sim(GetParam().options);
    const SefazResult result = authorise(sim, makeNote(400), GetParam().deadlineMs);
    EXPECT_EQ(result.outcome, GetParam().outcome)
            << result.answer.cStat << ' ' << result.detail.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
        Table, ServiceFault,
        testing::Values(FaultCase {"Paused108",
                                   {u"--falha"_s, u"NFeAutorizacao4:108"_s},
                                   5000,
                                   SefazOutcome::Unavailable},
                        FaultCase {"Paused109",
                                   {u"--falha"_s, u"NFeAutorizacao4:109"_s},
                                   5000,
                                   SefazOutcome::Unavailable},
                        FaultCase {"SlowButInTime",
                                   {u"--falha"_s, u"NFeAutorizacao4:lento"_s, u"--lento-ms"_s,
                                    u"500"_s},
                                   5000,
                                   SefazOutcome::Authorised},
                        FaultCase {"NoAnswer",
                                   {u"--falha"_s, u"NFeAutorizacao4:sem-resposta"_s},
                                   1000,
                                   SefazOutcome::Unavailable},
                        FaultCase {"DroppedConnection",
                                   {u"--falha"_s, u"NFeAutorizacao4:queda"_s},
                                   5000,
                                   SefazOutcome::Unavailable},
                        // Too large to read: lost, and recovered by the query.
                        FaultCase {"AnswerTooLarge",
                                   {u"--falha"_s, u"NFeAutorizacao4:grande"_s},
                                   5000,
                                   SefazOutcome::Authorised},
                        FaultCase {"QueryDownToo",
                                   {u"--falha"_s, u"NFeAutorizacao4:queda"_s, u"--falha"_s,
                                    u"NFeConsultaProtocolo4:queda"_s},
                                   5000,
                                   SefazOutcome::Unavailable}),
        [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST(SefazClient, ServerNotTrustedIsRefusedAtTls)
{
    Sim sim;
    SefazEndpoint endpoint = sim.endpoint();
    endpoint.extraTrust.clear();
    SefazClient client(shopCertificate(), endpoint);
    const auto outcome = test::run(client.status());
    ASSERT_TRUE(outcome.ok());
    // A server that does not verify is its own outcome, not a network that is down: no
    // contingency would help, and nothing was sent.
    EXPECT_EQ(outcome.value->transport, SefazTransport::ServerNotTrusted);
    EXPECT_EQ(outcome.value->outcome, SefazOutcome::ServerNotTrusted);
    EXPECT_TRUE(sim.requests().isEmpty());
    const SefazResult sent = authorise(sim, makeNote(640), 5000);
    EXPECT_EQ(sent.outcome, SefazOutcome::Authorised) << "the stand-in's CA trusted again";
    SefazClient untrusting(shopCertificate(), endpoint);
    const auto note = test::run(untrusting.authorise(makeNote(641)));
    ASSERT_TRUE(note.ok());
    EXPECT_EQ(note.value->outcome, SefazOutcome::ServerNotTrusted);
    EXPECT_FALSE(note.value->queried);
    EXPECT_EQ(sim.authorisedCount(), 1);
}

// The connect deadline is for making a connection: a request on a connection kept from the
// previous one has none to make, and a state that takes longer than the connect deadline to
// answer (within the request's deadline) is answered both times.
TEST(SefazClient, SlowAnswersOnAKeptConnectionAreNotConnectFailures)
{
    Sim sim({u"--falha"_s, u"NFeStatusServico4:lento"_s, u"--lento-ms"_s, u"1200"_s});
    SefazEndpoint endpoint = sim.endpoint(10000);
    endpoint.connectTimeoutMs = 600;
    SefazClient client(shopCertificate(), endpoint);
    for (int i = 0; i < 2; ++i) {
        const auto outcome = test::run(client.status());
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.value->transport, SefazTransport::Answered)
                << "request " << i << ": " << outcome.value->detail.toStdString();
        EXPECT_EQ(outcome.value->answer.cStat, 107) << "request " << i;
    }
    EXPECT_EQ(sim.requests().size(), 2);
}

TEST(SefazClient, ClientWithoutCertificateIsRefusedAtTls)
{
    Sim sim;
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(certificateDir() + u"/ca.pem"_s));
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(u"127.0.0.1"_s, quint16(sim.url.port()));
    // TLS 1.3 may finish the client's side before the server looks at the (absent) certificate:
    // either way no request gets through and nothing is answered.
    if (socket.waitForEncrypted(10000)) {
        socket.write("POST /ws/NFeStatusServico4.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Length: 0\r\n\r\n");
        socket.waitForBytesWritten(5000);
        socket.waitForReadyRead(3000);
        EXPECT_TRUE(socket.readAll().isEmpty());
    }
    EXPECT_TRUE(sim.requests().isEmpty());
}

struct CertificateCase
{
    enum Issuer {
        StatesRoot,
        ForgedRoot, // a CA under the state's root's name with another key
        OtherRoot, // a CA of another name (the stand-in's own)
    };
    const char *name;
    test::A1Spec spec;
    Issuer issuer;
    int cStat; // 107: in operation
};

class ClientCertificate : public testing::TestWithParam<CertificateCase>
{
};

// Past the handshake, a client certificate the state does not accept is answered with its code.
TEST_P(ClientCertificate, IsAnsweredWithTheStatesCode)
{
    // The stand-in's server certificate, with a test PKI as the root it accepts clients of.
    static test::TestPki statesRoot;
    QTemporaryDir certificates;
    for (const QString &name : {u"servidor.pem"_s, u"servidor.key"_s})
        ASSERT_TRUE(QFile::copy(certificateDir() + u'/' + name, certificates.filePath(name)));
    QFile ca(certificates.filePath(u"ca.pem"_s));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(statesRoot.caPem());
    ca.close();
    Sim sim({u"--certificados"_s, certificates.path()});

    test::TestPki forgedRoot;
    const A1Certificate a1 = GetParam().issuer == CertificateCase::OtherRoot
            ? shopCertificate()
            : A1Certificate::fromPkcs12(
                    (GetParam().issuer == CertificateCase::ForgedRoot ? forgedRoot : statesRoot)
                            .makeA1(GetParam().spec),
                    GetParam().spec.password);
    SefazClient client(a1, sim.endpoint(5000));
    const auto outcome = test::run(client.status());
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->answer.cStat, GetParam().cStat) << outcome.value->detail.toStdString();
    EXPECT_EQ(outcome.value->outcome,
              GetParam().cStat == 107 ? SefazOutcome::Authorised : SefazOutcome::Refused);
    EXPECT_EQ(sim.requests().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
        Table, ClientCertificate,
        testing::Values(
                CertificateCase {"Accepted", {}, CertificateCase::StatesRoot, 107},
                CertificateCase {"Expired",
                                 {.validFromDays = -400, .validUntilDays = -1},
                                 CertificateCase::StatesRoot,
                                 281},
                CertificateCase {
                        "NotYetValid", {.validFromDays = 2}, CertificateCase::StatesRoot, 281},
                CertificateCase {"WithoutCnpj",
                                 {.cnpjInCommonNameOnly = true},
                                 CertificateCase::StatesRoot,
                                 282},
                CertificateCase {"OutsideTheStatesRoot", {}, CertificateCase::OtherRoot, 285},
                CertificateCase {"ChainDoesNotVerify", {}, CertificateCase::ForgedRoot, 283},
                CertificateCase {"ChainDoesNotVerifyAndExpired",
                                 {.validFromDays = -400, .validUntilDays = -1},
                                 CertificateCase::ForgedRoot,
                                 283}),
        [](const testing::TestParamInfo<CertificateCase> &info) {
            return std::string(info.param.name);
        });

namespace {

// The answer to `message` posted as the client posts it: the stand-in's own bytes, before the
// client reads them, and its HTTP status in `httpStatus` when given.
QByteArray post(const Sim &sim, const QString &service, const QByteArray &action,
                const QByteArray &message, int *httpStatus = nullptr)
{
    const SefazClient client(shopCertificate(), sim.endpoint());
    QNetworkAccessManager network;
    QUrl url = sim.url;
    url.setPath(url.path() + u'/' + service + u".asmx"_s);
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type",
                         "application/soap+xml;charset=utf-8;action=\"http://"
                         "www.portalfiscal.inf.br/nfe/wsdl/"
                                 + service.toLatin1() + '/' + action + '"');
    request.setSslConfiguration(client.tlsConfiguration());
    std::unique_ptr<QNetworkReply> reply(
            network.post(request, SefazClient::soapRequest(service, message)));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    if (reply->isRunning())
        loop.exec();
    if (httpStatus)
        *httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->readAll();
}

// The state's message `name` in a SOAP answer.
QByteArray messageIn(const QByteArray &body, const char *name)
{
    const QByteArray open = QByteArray("<") + name + ' ';
    const QByteArray close = QByteArray("</") + name + '>';
    const qsizetype from = body.indexOf(open);
    const qsizetype to = body.lastIndexOf(close);
    if (from < 0 || to < from)
        return {};
    return body.mid(from, to - from + qsizetype(std::strlen(name)) + 3);
}

} // namespace

// The stand-in answers as SP does in 2027, within the schemas: 17-digit protocols, 120 with its
// message, four-digit rejections, 150 for an offline note sent after 24 hours.
TEST(SefazSim, AnswersAsSpDoesAndWithinTheSchemas)
{
    struct Case
    {
        const char *name;
        QStringList options;
        QByteArray faults;
        std::optional<QString> contingency;
        int cStat;
    };
    for (const Case &c : {
                 Case {"authorised", {}, {}, std::nullopt, 100},
                 Case {"authorised with alert", {}, "NFeAutorizacao4:alerta\n", std::nullopt, 120},
                 Case {"offline note 25 hours old",
                       {u"--relogio-deslocado-min"_s, u"1500"_s},
                       {},
                       u"Sem comunicacao com a SEFAZ no momento"_s,
                       150},
                 Case {"item without IBS/CBS", {u"--exigir-ibscbs"_s}, {}, std::nullopt, 1115},
         }) {
        SCOPED_TRACE(c.name);
        Sim sim(c.options);
        if (!c.faults.isEmpty()) {
            QFile file(sim.stateDir() + u"/falhas"_s);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.faults);
        }
        const QByteArray note = makeNote(600, 12345678, c.contingency);
        const QByteArray body = post(sim, u"NFeAutorizacao4"_s, "nfeAutorizacaoLote",
                                     SefazClient::authorisationMessage(note));
        const QByteArray sent = messageIn(body, "retEnviNFe");
        ASSERT_FALSE(sent.isEmpty());
        EXPECT_EQ(nfeSchemaErrors(sent, u"retEnviNFe_v4.00.xsd"_s).toStdString(), "");
        EXPECT_TRUE(sent.contains(QByteArray("<cStat>" + QByteArray::number(c.cStat) + "</cStat>")))
                << sent.toStdString();
        const bool authorised = c.cStat < 200;
        static const QRegularExpression protocol(u"<nProt>(\\d+)</nProt>"_s);
        EXPECT_EQ(protocol.match(QString::fromUtf8(sent)).captured(1).size(), authorised ? 17 : 0);
        EXPECT_EQ(sent.contains("<xMsg>"), c.cStat == 120);

        // What the client makes of it: authorised ones are authorised, with the alert.
        QString queryKey;
        const SefazResult read = SefazClient::authorisationResult(
                {SefazTransport::Answered, 200, body, {}}, note, &queryKey);
        EXPECT_EQ(read.answer.cStat, c.cStat);
        EXPECT_EQ(read.outcome, authorised ? SefazOutcome::Authorised : SefazOutcome::Refused);
        EXPECT_EQ(read.answer.messages.isEmpty(), c.cStat != 120);

        const QByteArray queried = post(sim, u"NFeConsultaProtocolo4"_s, "nfeConsultaNF",
                                        "<consSitNFe versao=\"4.00\" "
                                        "xmlns=\"http://www.portalfiscal.inf.br/nfe\"><tpAmb>2"
                                        "</tpAmb><xServ>CONSULTAR</xServ><chNFe>"
                                                + keyOf(note).toLatin1() + "</chNFe></consSitNFe>");
        const QByteArray held = messageIn(queried, "retConsSitNFe");
        EXPECT_EQ(nfeSchemaErrors(held, u"retConsSitNFe_v4.00.xsd"_s).toStdString(), "");
        // The query tells the situation by the protocol's own code, and the protocol inside
        // keeps it; what the client adopts from it is the note's nfeProc.
        SefazAnswer answer;
        ASSERT_TRUE(SefazClient::readAnswer(queried, "retConsSitNFe", &answer));
        EXPECT_EQ(answer.cStat, !authorised ? 217 : c.cStat == 120 ? 100 : c.cStat);
        EXPECT_EQ(answer.protocolStatus, authorised ? c.cStat : 0);
        const SefazResult adopted = SefazClient::queryResult(
                {SefazTransport::Answered, 200, queried, {}}, keyOf(note), note);
        EXPECT_EQ(adopted.outcome, authorised ? SefazOutcome::Authorised : SefazOutcome::Refused);
        EXPECT_EQ(!adopted.nfeProc.isEmpty(), authorised);
    }
    Sim sim;
    const QByteArray status
            = messageIn(post(sim, u"NFeStatusServico4"_s, "nfeStatusServicoNF",
                             "<consStatServ versao=\"4.00\" "
                             "xmlns=\"http://www.portalfiscal.inf.br/nfe\"><tpAmb>2"
                             "</tpAmb><cUF>35</cUF><xServ>STATUS</xServ></consStatServ>"),
                        "retConsStatServ");
    EXPECT_EQ(nfeSchemaErrors(status, u"retConsStatServ_v4.00.xsd"_s).toStdString(), "");
}

// SP switched NFeInutilizacao4 off on 11/11/2026: a well-formed request, and one the state could
// never have read, both get HTTP 404 and no answer of the state; both stay in the request log,
// which the journal's tests read to show that nothing was asked of it.
TEST(SefazSim, VoidingAddressIsGone)
{
    Sim sim;
    const QByteArray inutNFe
            = "<inutNFe versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
              "<infInut Id=\"ID3526"
            + SimCnpj.toLatin1()
            + "65003000000700000000702\"><tpAmb>2</tpAmb><xServ>INUTILIZAR</xServ><cUF>35</cUF>"
              "<ano>26</ano><CNPJ>"
            + SimCnpj.toLatin1()
            + "</CNPJ><mod>65</mod><serie>3</serie><nNFIni>700</nNFIni><nNFFin>702</nNFFin>"
              "<xJust>Venda desfeita a pedido do cliente</xJust></infInut></inutNFe>";
    for (const QByteArray &message : {inutNFe, QByteArray("<nada/>")}) {
        int httpStatus = 0;
        const QByteArray body
                = post(sim, u"NFeInutilizacao4"_s, "nfeInutilizacaoNF", message, &httpStatus);
        EXPECT_EQ(httpStatus, 404) << message.constData();
        EXPECT_FALSE(body.contains("cStat")) << body.constData();
    }
    const QList<QByteArray> requests = sim.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0].contains("<nNFIni>700</nNFIni>"));
    EXPECT_TRUE(requests[1].contains("<nada/>"));
}

TEST(SefazSim, KeepsItsStateAcrossRestartsAndStopsOnSigterm)
{
    QTemporaryDir state;
    const QByteArray note = makeNote(500);
    {
        Sim sim({}, state.path());
        ASSERT_EQ(authorise(sim, note).outcome, SefazOutcome::Authorised);
#ifdef Q_OS_WIN
        // No termination request reaches a console program there: it is killed, which loses
        // nothing, since the state is written at each request.
        sim.stop();
#else
        EXPECT_EQ(sim.stop(), 0);
#endif
    }
    Sim sim({}, state.path());
    SefazClient client(shopCertificate(), sim.endpoint());
    const auto outcome = test::run(client.consult(keyOf(note), note));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->outcome, SefazOutcome::Authorised);
    EXPECT_FALSE(outcome.value->nfeProc.isEmpty());
    // Requests of both runs, in arrival order.
    EXPECT_EQ(sim.requests().size(), 2);
    const auto unknown = test::run(client.consult(keyOf(makeNote(501))));
    EXPECT_EQ(unknown.value->outcome, SefazOutcome::Refused);
    EXPECT_EQ(unknown.value->answer.cStat, 217);
    expectValidRequests(sim);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
