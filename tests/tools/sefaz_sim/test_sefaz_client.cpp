// SefazClient against the real stand-in: loopback HTTPS, client certificates on both sides, the
// stand-in's own checks; every request the stand-in kept is checked against its schema and, where
// it carries a signature, by the xmlsec1 tool.

#include "nfce_test_support.h"

#include "models/json.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/sefaz_client.h"
#include "services/nfce/xml_signer.h"
#include "support/coro.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include <functional>

using namespace balcor;
using namespace balcor::nfce;
using namespace Qt::StringLiterals;

namespace {

const QString Cnpj = u"61099008000222"_s;
const QByteArray Password = "senha-do-a1";

// The stand-in's CA, server certificate and the shop's A1, made once by the stand-in itself.
const QString &certificateDir()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        QProcess process;
        process.start(QStringLiteral(SEFAZ_SIM_EXE),
                      {u"--gerar-certificados"_s, dir.path(), u"--cnpj"_s, Cnpj, u"--senha"_s,
                       QString::fromUtf8(Password)});
        return process.waitForFinished(60000) && process.exitCode() == 0;
    }();
    if (!made)
        throw std::runtime_error("balcor-sefaz-sim --gerar-certificados failed");
    static const QString path = dir.path();
    return path;
}

const A1Certificate &shopCertificate()
{
    static const A1Certificate a1
            = A1Certificate::fromPkcs12(test::readFile(certificateDir() + u"/a1.pfx"_s), Password);
    return a1;
}

// One stand-in process with its own state folder, stopped with SIGTERM.
class Sim
{
public:
    explicit Sim(const QStringList &extra = {}, const QString &stateDir = {})
    {
        m_stateDir = stateDir.isEmpty() ? m_state.path() : stateDir;
        m_process.start(
                QStringLiteral(SEFAZ_SIM_EXE),
                QStringList {u"--certificados"_s, certificateDir(), u"--estado"_s, m_stateDir}
                        + extra);
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("the stand-in does not start");
        while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) { }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!line.startsWith(u"listening on https://127.0.0.1:"_s))
            throw std::runtime_error("unexpected first line: " + line.toStdString());
        url = QUrl(line.mid(13));
    }
    ~Sim() { stop(); }
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        m_process.terminate();
        m_process.waitForFinished(10000);
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    /// Bodies of the requests the stand-in kept, in arrival order.
    QList<QByteArray> requests() const
    {
        QList<QByteArray> out;
        const QDir dir(m_stateDir + u"/pedidos"_s);
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            const QByteArray bytes = test::readFile(dir.filePath(name));
            out += bytes.mid(bytes.indexOf("\r\n\r\n") + 4);
        }
        return out;
    }
    qsizetype authorisedCount() const
    {
        return QDir(m_stateDir + u"/autorizadas"_s).entryList(QDir::Files).size();
    }
    SefazEndpoint endpoint(int deadlineMs = 20000) const
    {
        SefazEndpoint e;
        e.baseUrl = url;
        e.extraTrust = QSslCertificate::fromPath(certificateDir() + u"/ca.pem"_s);
        e.connectTimeoutMs = 10000;
        e.deadlineMs = deadlineMs;
        return e;
    }
    QUrl url;

private:
    QTemporaryDir m_state;
    QString m_stateDir;
    QProcess m_process;
};

Json readData(const QString &name)
{
    const Json json = Json::parse(test::readFile(test::testDataDir() + u"/nfce/"_s + name));
    for (const char *key : {"sale", "company"})
        if (json.is_object() && json.contains(key))
            return json.at(key);
    return json;
}

// A note of the test sale, signed with the stand-in's A1, issued now.
QByteArray makeNote(qint64 number, int cNF = 12345678)
{
    Settings settings = Settings::defaults();
    settings.nfceAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
    Sale sale = Sale::fromJson(readData(u"venda.json"_s));
    NoteRequest request;
    request.serie = 3;
    request.number = number;
    request.cNF = cNF;
    QDateTime now = QDateTime::currentDateTimeUtc().toOffsetFromUtc(-3 * 3600);
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    request.issuedAt = now;
    return NoteIssuer::issue(sale, Unit::fromJson(readData(u"unit.json"_s)),
                             productsFromJsonArray(readData(u"products.json"_s).at("products")),
                             settings, request, shopCertificate())
            .xml;
}

// The note changed by `change` and signed again, so that only the change is wrong.
QByteArray resigned(QByteArray note, const std::function<void(QByteArray &)> &change)
{
    const qsizetype at = note.indexOf("<Signature");
    note.truncate(at);
    note += "</NFe>";
    change(note);
    return XmlSigner::sign(note, "infNFe", shopCertificate());
}

QByteArray replaced(QByteArray text, const char *pattern, const QString &with)
{
    const QRegularExpression expression(QString::fromLatin1(pattern));
    return QString::fromUtf8(text).replace(expression, with).toUtf8();
}

QString dhEmi(int secondsFromNow)
{
    return QDateTime::currentDateTimeUtc()
            .addSecs(secondsFromNow)
            .toOffsetFromUtc(-3 * 3600)
            .toString(Qt::ISODate);
}

SefazResult authorise(const Sim &sim, const QByteArray &note, int deadlineMs = 20000)
{
    SefazClient client(shopCertificate(), sim.endpoint(deadlineMs));
    const auto outcome = test::run(client.authorise(note));
    outcome.rethrow();
    return *outcome.value;
}

QString keyOf(const QByteArray &note)
{
    return QString::fromLatin1(note.mid(note.indexOf("Id=\"NFe") + 7, 44));
}

// The message inside a kept SOAP request.
QByteArray messageOf(const QByteArray &request, const char *name)
{
    const QByteArray open = QByteArray("<") + name;
    const qsizetype from = request.indexOf(open);
    const QByteArray end = QByteArray("</") + name + '>';
    return request.mid(from, request.indexOf(end) + end.size() - from);
}

void expectValidRequests(const Sim &sim)
{
    for (const QByteArray &request : sim.requests()) {
        for (const auto &[name, schema] :
             {std::pair {"enviNFe", u"enviNFe_v4.00.xsd"_s},
              std::pair {"consSitNFe", u"consSitNFe_v4.00.xsd"_s},
              std::pair {"consStatServ", u"consStatServ_v4.00.xsd"_s}}) {
            const QByteArray open = QByteArray("<") + name + ' ';
            if (!request.contains(open))
                continue;
            const QByteArray message = messageOf(request, name);
            EXPECT_EQ(test::nfeSchemaErrors(message, schema).toStdString(), "") << name;
            if (QByteArray(name) == "enviNFe") {
                QString output;
                EXPECT_EQ(test::xmlsecVerify(message, certificateDir() + u"/ca.pem"_s, &output), 0)
                        << output.toStdString();
            }
        }
    }
}

} // namespace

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
    EXPECT_EQ(result.answer.nProt.size(), 15);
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
    EXPECT_EQ(outcome.value->transport, SefazTransport::TlsFailed);
    EXPECT_EQ(outcome.value->outcome, SefazOutcome::Unavailable);
    EXPECT_TRUE(sim.requests().isEmpty());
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

    // A certificate of another CA fares no better through the client.
    test::TestPki otherPki;
    const A1Certificate stranger
            = A1Certificate::fromPkcs12(otherPki.makeA1({.cnpj = Cnpj}), "senha-de-teste");
    SefazClient client(stranger, sim.endpoint(5000));
    const auto outcome = test::run(client.status());
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->outcome, SefazOutcome::Unavailable);
    EXPECT_NE(outcome.value->transport, SefazTransport::Answered);
    EXPECT_TRUE(sim.requests().isEmpty());
}

TEST(SefazSim, KeepsItsStateAcrossRestartsAndStopsOnSigterm)
{
    QTemporaryDir state;
    const QByteArray note = makeNote(500);
    {
        Sim sim({}, state.path());
        ASSERT_EQ(authorise(sim, note).outcome, SefazOutcome::Authorised);
        EXPECT_EQ(sim.stop(), 0);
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
