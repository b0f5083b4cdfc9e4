// Cancellation (110111) and cancellation by substitution (110112): the real SefazClient against
// the real stand-in over loopback TLS. What the client sends is checked by libxml2 against the
// official schemas and by the xmlsec1 tool; what it keeps for the archive (procEventoNFe) against
// their schemas.

#include "nfce_test_support.h"
#include "sefaz_sim_support.h"

#include "services/nfce/sefaz_client.h"
#include "support/coro.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QTemporaryDir>

#include <functional>

using namespace balcor;
using namespace balcor::nfce;
using namespace balcor::test;
using namespace Qt::StringLiterals;

namespace {

const QString Reason = u"Venda desfeita a pedido do cliente"_s;

SefazResult await(QCoro::Task<SefazResult> task)
{
    const auto outcome = run(std::move(task));
    outcome.rethrow();
    return *outcome.value;
}

SefazResult cancel(const Sim &sim, const QString &key, const QString &nProt,
                   const QString &substituteKey = {}, int deadlineMs = 20000)
{
    SefazClient client(shopCertificate(), sim.endpoint(deadlineMs));
    if (substituteKey.isEmpty())
        return await(client.cancel(key, nProt, Reason));
    return await(client.cancelBySubstitution(key, nProt, Reason, substituteKey));
}

SefazResult consult(const Sim &sim, const QString &key)
{
    SefazClient client(shopCertificate(), sim.endpoint());
    return await(client.consult(key));
}

// An authorised note and its protocol.
struct Authorised
{
    QString key;
    QString nProt;
};

Authorised authorised(const Sim &sim, qint64 number,
                      const std::optional<QString> &contingency = std::nullopt)
{
    const SefazResult result = authorise(sim, makeNote(number, 12345678, contingency));
    if (result.outcome != SefazOutcome::Authorised)
        throw std::runtime_error("note not authorised: " + result.answer.xMotivo.toStdString());
    return {result.answer.chNFe, result.answer.nProt};
}

qsizetype keptEvents(const Sim &sim)
{
    return QDir(sim.stateDir() + u"/eventos"_s).entryList(QDir::Files).size();
}

// The archive form: valid against its schema, the signature of the request intact.
void expectArchive(const SefazResult &result, const QString &schema, const char *signedElement)
{
    ASSERT_FALSE(result.archive.isEmpty());
    EXPECT_EQ(nfeSchemaErrors(result.archive, schema).toStdString(), "");
    QString output;
    EXPECT_EQ(xmlsecVerify(result.archive, certificateDir() + u"/ca.pem"_s, &output, signedElement),
              0)
            << output.toStdString();
}

} // namespace

TEST(Cancellation, WithinThirtyMinutesIsRegisteredAndASecondOneAdoptsTheFirst)
{
    Sim sim;
    const Authorised note = authorised(sim, 101);
    const SefazResult result = cancel(sim, note.key, note.nProt);
    EXPECT_EQ(result.outcome, SefazOutcome::Authorised) << result.answer.xMotivo.toStdString();
    EXPECT_EQ(result.answer.cStat, 135);
    EXPECT_EQ(result.answer.chNFe, note.key);
    // SP's protocols have 17 digits, the note's quoted back as well as the event's own.
    EXPECT_EQ(note.nProt.size(), 17);
    EXPECT_EQ(result.answer.nProt.size(), 17);
    EXPECT_FALSE(result.answer.dhRecbto.isEmpty());
    EXPECT_FALSE(result.queried);
    // The archive is the request as signed and the state's answer byte for byte.
    EXPECT_TRUE(result.archive.contains(
            result.signedRequest.mid(result.signedRequest.indexOf("<evento"))));
    EXPECT_TRUE(result.archive.contains(result.answer.retEvento));
    expectArchive(result, u"procEventoCancNFe_v1.00.xsd"_s, "infEvento");

    // The state now reports the note as cancelled, with the event.
    const SefazResult held = consult(sim, note.key);
    EXPECT_EQ(held.answer.cStat, 101);
    ASSERT_EQ(held.answer.procEventoNFe.size(), 1);
    EXPECT_TRUE(held.answer.procEventoNFe.first().contains(result.answer.retEvento));

    // Sent again (its answer lost, say): the duplicate is settled by the state's record.
    const SefazResult again = cancel(sim, note.key, note.nProt);
    EXPECT_EQ(again.outcome, SefazOutcome::Authorised) << again.answer.xMotivo.toStdString();
    EXPECT_TRUE(again.queried);
    EXPECT_EQ(again.answer.nProt, result.answer.nProt);
    EXPECT_EQ(again.answer.retEvento, result.answer.retEvento);
    expectArchive(again, u"procEventoCancNFe_v1.00.xsd"_s, "infEvento");
    EXPECT_EQ(keptEvents(sim), 1);
    expectValidRequests(sim);
}

TEST(Cancellation, LostAnswerIsRecoveredByTheQuery)
{
    // The stand-in registers at once and answers after 4 s; the client gives up after 1 s.
    Sim sim({u"--falha"_s, u"NFeRecepcaoEvento4:atraso"_s, u"--atraso-ms"_s, u"4000"_s});
    const Authorised note = authorised(sim, 102);
    const SefazResult result = cancel(sim, note.key, note.nProt, {}, 1000);
    EXPECT_EQ(result.outcome, SefazOutcome::Authorised) << result.detail.toStdString();
    EXPECT_TRUE(result.queried);
    EXPECT_EQ(result.answer.cStat, 135);
    expectArchive(result, u"procEventoCancNFe_v1.00.xsd"_s, "infEvento");
    EXPECT_EQ(keptEvents(sim), 1);
}

TEST(Cancellation, NoAnswerAndNoQueryEndsUnavailable)
{
    Sim sim({u"--falha"_s, u"NFeRecepcaoEvento4:queda"_s, u"--falha"_s,
             u"NFeConsultaProtocolo4:queda"_s});
    const Authorised note = authorised(sim, 103);
    const SefazResult result = cancel(sim, note.key, note.nProt, {}, 5000);
    EXPECT_EQ(result.outcome, SefazOutcome::Unavailable);
    EXPECT_TRUE(result.archive.isEmpty());
}

struct RefusedCancellation
{
    const char *name;
    // Makes the case on a running stand-in and returns what the client got; may restart it on
    // the same state folder.
    std::function<SefazResult(std::unique_ptr<Sim> &, const QString &state)> attempt;
    int cStat;
};

class CancellationRefused : public testing::TestWithParam<RefusedCancellation>
{
};

TEST_P(CancellationRefused, WithTheStatesReason)
{
    QTemporaryDir state;
    auto sim = std::make_unique<Sim>(QStringList {}, state.path());
    const SefazResult result = GetParam().attempt(sim, state.path());
    EXPECT_EQ(result.outcome, SefazOutcome::Refused);
    EXPECT_EQ(result.answer.cStat, GetParam().cStat) << result.answer.xMotivo.toStdString();
    EXPECT_FALSE(result.answer.xMotivo.isEmpty());
    EXPECT_TRUE(result.archive.isEmpty());
    EXPECT_FALSE(result.signedRequest.isEmpty());
    expectValidRequests(*sim);
}

INSTANTIATE_TEST_SUITE_P(
        Table, CancellationRefused,
        testing::Values(RefusedCancellation {"WrongProtocol",
                                             [](std::unique_ptr<Sim> &sim, const QString &) {
                                                 const Authorised note = authorised(*sim, 201);
                                                 return cancel(*sim, note.key,
                                                               u"135260000099999"_s);
                                             },
                                             222},
                        RefusedCancellation {"UnknownNote",
                                             [](std::unique_ptr<Sim> &sim, const QString &) {
                                                 return cancel(*sim, keyOf(makeNote(202)),
                                                               u"135260000000001"_s);
                                             },
                                             494},
                        RefusedCancellation {"AfterThirtyMinutes",
                                             [](std::unique_ptr<Sim> &sim, const QString &state) {
                                                 // Authorised now; the stand-in comes back 40
                                                 // minutes later by its own clock, with its state.
                                                 const Authorised note = authorised(*sim, 203);
                                                 sim->stop();
                                                 sim = std::make_unique<Sim>(
                                                         QStringList {u"--relogio-deslocado-min"_s,
                                                                      u"40"_s},
                                                         state);
                                                 return cancel(*sim, note.key, note.nProt);
                                             },
                                             501},
                        RefusedCancellation {
                                "SubstitutedAlready",
                                [](std::unique_ptr<Sim> &sim, const QString &) {
                                    const Authorised note = authorised(*sim, 204);
                                    const Authorised other = authorised(
                                            *sim, 205, u"Sem conexao com a SEFAZ de SP"_s);
                                    if (cancel(*sim, note.key, note.nProt, other.key).answer.cStat
                                        != 135)
                                        throw std::runtime_error("substitution refused");
                                    return cancel(*sim, note.key, note.nProt);
                                },
                                580}),
        [](const testing::TestParamInfo<RefusedCancellation> &info) {
            return std::string(info.param.name);
        });

TEST(Substitution, ANormalNoteIsReplacedByItsContingencyNote)
{
    Sim sim;
    const Authorised normal = authorised(sim, 301);
    const Authorised contingency = authorised(sim, 302, u"Sem conexao com a SEFAZ de SP"_s);
    const SefazResult result = cancel(sim, normal.key, normal.nProt, contingency.key);
    EXPECT_EQ(result.outcome, SefazOutcome::Authorised) << result.answer.xMotivo.toStdString();
    EXPECT_EQ(result.answer.cStat, 135);
    EXPECT_TRUE(
            result.signedRequest.contains(QByteArray("<chNFeRef>" + contingency.key.toLatin1())));
    expectArchive(result, u"procEventoCancSubst_v1.00.xsd"_s, "infEvento");
    EXPECT_EQ(consult(sim, normal.key).answer.cStat, 101);
    EXPECT_EQ(consult(sim, contingency.key).answer.cStat, 100);
    expectValidRequests(sim);
}

TEST(Substitution, RefusedWhenTheNotesDoNotFitTheRule)
{
    Sim sim;
    const Authorised normal = authorised(sim, 311);
    const Authorised otherNormal = authorised(sim, 312);
    const Authorised contingency = authorised(sim, 313, u"Sem conexao com a SEFAZ de SP"_s);
    const QString unknown = keyOf(makeNote(314, 12345678, u"Sem conexao com a SEFAZ de SP"_s));
    struct Case
    {
        const char *name;
        Authorised cancelled;
        QString substitute;
        int cStat;
    };
    for (const Case &c :
         {Case {"substitute never authorised", normal, unknown, 912},
          Case {"substitute issued normally", normal, otherNormal.key, 921},
          Case {"cancelled note is the contingency one", contingency, normal.key, 920}}) {
        const SefazResult result = cancel(sim, c.cancelled.key, c.cancelled.nProt, c.substitute);
        EXPECT_EQ(result.outcome, SefazOutcome::Refused) << c.name;
        EXPECT_EQ(result.answer.cStat, c.cStat)
                << c.name << ": " << result.answer.xMotivo.toStdString();
    }
    EXPECT_EQ(keptEvents(sim), 0);
    expectValidRequests(sim);
}

// What the state would refuse on sight is not sent at all.
TEST(SefazClientEvents, BadInputIsRefusedBeforeSending)
{
    Sim sim;
    const QString key = keyOf(makeNote(900));
    SefazClient client(shopCertificate(), sim.endpoint());
    const QString nProt = u"135260000000001"_s;
    struct Case
    {
        const char *name;
        std::function<QCoro::Task<SefazResult>()> call;
    };
    QString badKey = key;
    badKey[43] = badKey[43] == u'0' ? u'1' : u'0';
    for (const Case &c : {
                 Case {"short justification",
                       [&] {
                           return client.cancel(key, nProt, u"muito curta"_s);
                       }},
                 Case {"justification out of Latin-1",
                       [&] {
                           return client.cancel(key, nProt, Reason + u" \u20ac"_s);
                       }},
                 Case {"key with a wrong digit",
                       [&] {
                           return client.cancel(badKey, nProt, Reason);
                       }},
                 Case {"protocol of 7 digits",
                       [&] {
                           return client.cancel(key, u"1352600"_s, Reason);
                       }},
                 Case {"protocol of 16 digits",
                       [&] {
                           return client.cancel(key, u"1352600000000001"_s, Reason);
                       }},
                 Case {"protocol of 18 digits",
                       [&] {
                           return client.cancel(key, u"135260000000000001"_s, Reason);
                       }},
                 Case {"substitute is the note itself",
                       [&] {
                           return client.cancelBySubstitution(key, nProt, Reason, key);
                       }},
         }) {
        const auto outcome = run(c.call());
        EXPECT_FALSE(outcome.ok()) << c.name;
        EXPECT_THROW(outcome.rethrow(), SefazRequestError) << c.name;
    }
    EXPECT_TRUE(sim.requests().isEmpty());
}

TEST(SefazClientEvents, DecisionsOfEvents)
{
    struct Case
    {
        SefazService service;
        int cStat;
        SefazOutcome outcome;
        bool query;
    };
    using S = SefazService;
    for (const Case &c : {Case {S::Event, 135, SefazOutcome::Authorised, false},
                          Case {S::Event, 136, SefazOutcome::Authorised, false},
                          Case {S::Event, 155, SefazOutcome::Authorised, false},
                          Case {S::Event, 573, SefazOutcome::Refused, true},
                          Case {S::Event, 222, SefazOutcome::Refused, false},
                          Case {S::Event, 501, SefazOutcome::Refused, false},
                          // Each service's codes are its own: a 100 registers no event, a 135
                          // or a 107 authorises no note.
                          Case {S::Event, 100, SefazOutcome::Refused, false},
                          Case {S::Event, 102, SefazOutcome::Refused, false},
                          Case {S::Authorisation, 135, SefazOutcome::Refused, false},
                          Case {S::Authorisation, 107, SefazOutcome::Refused, false},
                          Case {S::Query, 107, SefazOutcome::Refused, false},
                          Case {S::Status, 100, SefazOutcome::Refused, false},
                          Case {S::Status, 107, SefazOutcome::Authorised, false}}) {
        bool query = false;
        EXPECT_EQ(SefazClient::decide(c.service, SefazTransport::Answered, c.cStat, &query),
                  c.outcome)
                << c.cStat;
        EXPECT_EQ(query, c.query) << c.cStat;
    }
}

TEST(SefazClientEvents, IdsAreComposedAsTheStandardSays)
{
    const QString key = keyOf(makeNote(901));
    const QByteArray event = SefazClient::cancellationEvent(
            2, key, u"135260000000001"_s, Reason,
            QDateTime(QDate(2026, 12, 16), QTime(13, 5, 9), Qt::UTC));
    EXPECT_TRUE(event.contains(QByteArray("Id=\"ID110111" + key.toLatin1() + "01\"")));
    EXPECT_TRUE(event.contains("<dhEvento>2026-12-16T10:05:09-03:00</dhEvento>"));
    EXPECT_TRUE(event.contains(QByteArray("<CNPJ>" + SimCnpj.toLatin1() + "</CNPJ>")));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
