// SefazClient against the real stand-in: loopback HTTPS, client certificates on both sides, the
// stand-in's own checks; every request the stand-in kept is checked against its schema and, where
// it carries a signature, by the xmlsec1 tool.

#include "nfce_test_support.h"
#include "sefaz_sim_support.h"

#include "services/nfce/sefaz_client.h"
#include "support/coro.h"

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
            = A1Certificate::fromPkcs12(otherPki.makeA1({.cnpj = SimCnpj}), "senha-de-teste");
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
