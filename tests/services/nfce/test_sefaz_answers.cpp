// How the client reads the state's answers, without the network: well-formed answers written
// in any of the ways XML allows keep their authorisation and its protocol byte for byte; answers
// that only look like one never give a note an nfeProc.

#include "services/nfce/access_key.h"
#include "services/nfce/icp_brasil_root.h"
#include "services/nfce/sefaz_client.h"
#include "services/settings.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace {

using namespace balcor;
using namespace balcor::nfce;

// The protNFe elements built below declare no xmlns of their own and inherit this one from
// retEnviNFe or retConsSitNFe around them. That is why one misleading case can move a protocol out
// of the namespace just by adding an attribute.
const QByteArray Nfe = "http://www.portalfiscal.inf.br/nfe";

QString key()
{
    // The arguments run state, year, month, CNPJ, model, series, number, emission type and random
    // code. They give 35 2612 61099008000222 65 001 000000042 1 12345678 and then the check digit,
    // 44 digits in all. Further down, other keys change only the number or the code, so a mismatch
    // has one known source.
    return AccessKey::compose(
            {35, 2026, 12, QStringLiteral("61099008000222"), 65, 1, 42, 1, 12345678});
}

// This value stands both in the note's DigestValue and, unless a test passes another, in the
// protocol's digVal. The two have to be equal for an authorisation to be joined to the note as an
// nfeProc, so both sides must go on using this one constant.
const QByteArray Digest = "lPxTDeep+NEFK/u8TtJ+xzUnMh4=";

QByteArray note()
{
    // The note is cut down to what pairs it with an answer: the Id, which is the access key after
    // the letters NFe, and the DigestValue under Signature.
    return "<NFe xmlns=\"" + Nfe + "\"><infNFe versao=\"4.00\" Id=\"NFe" + key().toLatin1()
            + "\"/><Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo><Reference>"
              "<DigestValue>"
            + Digest + "</DigestValue></Reference></SignedInfo></Signature></NFe>";
}

QByteArray protocol(const QByteArray &nProt = "135260000000001")
{
    // Many cases below are made by replacing exact pieces of this text, such as "<cStat>100",
    // "<nProt>135260000000001</nProt>" or "<protNFe versao=\"4.00\">". QByteArray::replace leaves
    // the bytes as they are when it finds nothing, so after a change of spelling here those cases
    // would test the plain protocol instead. Keep the two in step.
    return "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><chNFe>" + key().toLatin1()
            + "</chNFe><dhRecbto>2026-12-16T10:00:00-03:00</dhRecbto><nProt>" + nProt
            + "</nProt><digVal>" + Digest
            + "</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt>"
              "</protNFe>";
}

QByteArray answer(const QByteArray &inside)
{
    // Two statuses travel in one answer: 104 out here speaks of the batch, the cStat inside
    // protNFe of the note. The results checked below carry the inner one, so a reader that stopped
    // at the first cStat would fail them.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\""
           "http://www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg xmlns=\""
           "http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4\"><retEnviNFe versao=\"4.00\" "
           "xmlns=\""
            + Nfe + "\"><tpAmb>2</tpAmb><cStat>104</cStat><xMotivo>Lote processado</xMotivo>"
            + inside + "</retEnviNFe></nfeResultMsg></soap:Body></soap:Envelope>";
}

// One answer that must be accepted: the whole HTTP body, and the exact protocol bytes that have to
// come out of it.
struct Holding
{
    const char *name;
    QByteArray body;
    QByteArray protNFe; // as the archive must keep it
};

class AnswersThatHold : public testing::TestWithParam<Holding>
{
};

TEST_P(AnswersThatHold, keepTheAuthorisationAndItsProtocolAsSent)
{
    QString queryKey;
    // The exchange is plain data: answered, status 200, the body and an empty last field. The
    // reading of an answer is thereby tested apart from the transport that would fetch it.
    const SefazResult result = SefazClient::authorisationResult(
            {SefazTransport::Answered, 200, GetParam().body, {}}, note(), &queryKey);
    EXPECT_EQ(result.outcome, SefazOutcome::Authorised) << result.detail.toStdString();
    EXPECT_EQ(result.answer.nProt, QStringLiteral("135260000000001"));
    EXPECT_EQ(result.answer.protNFe, GetParam().protNFe);
    // The nfeProc must end with the protocol as it arrived and then its own closing tag. Parsing
    // the protocol and writing it out again would normalise blanks or drop the processing
    // instruction, and this comparison would fail.
    EXPECT_TRUE(result.nfeProc.endsWith(QByteArray(GetParam().protNFe + "</nfeProc>")));
    // An empty key means that no query has to follow; the authorisation is settled by this answer
    // alone.
    EXPECT_TRUE(queryKey.isEmpty());
}

QByteArray spaced()
{
    // XML allows blanks between an element's name and its attributes, and before the ">" of a
    // closing tag. The result contains neither "<protNFe " nor "</protNFe>" literally, so a plain
    // text search for either would miss the protocol.
    return protocol()
            .replace("<protNFe versao", "<protNFe\n\tversao")
            .replace("</protNFe>", "</protNFe \n>");
}

// Most of these bodies defeat a text search. The first "<protNFe>" may sit in a comment, and a
// last "</protNFe>" in a comment or CDATA after the real one. The instruction <?cStat 999?> must
// not be read as the status, yet has to remain in the kept bytes. The names become part of the
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        SefazClient, AnswersThatHold,
        testing::Values(
                Holding {"plain", answer(protocol()), protocol()},
                Holding {"blanks_inside_its_tags", answer(spaced()), spaced()},
                Holding {"after_a_comment_that_looks_like_it",
                         answer("<!--<protNFe>x</protNFe>-->" + protocol()), protocol()},
                Holding {"before_a_comment_that_closes_it_again",
                         answer(protocol() + "<!-- </protNFe> -->"), protocol()},
                Holding {"before_cdata_that_closes_it_again",
                         answer(protocol() + "<![CDATA[</protNFe>]]>"), protocol()},
                Holding {"with_an_instruction_named_like_a_field",
                         answer(QByteArray(protocol()).replace("<cStat>", "<?cStat 999?><cStat>")),
                         QByteArray(protocol()).replace("<cStat>", "<?cStat 999?><cStat>")},
                Holding {"after_a_byte_order_mark", "\xEF\xBB\xBF" + answer(protocol()),
                         protocol()}),
        [](const testing::TestParamInfo<Holding> &info) { return std::string(info.param.name); });

struct Misleading
{
    const char *name;
    QByteArray body;
    // Unavailable stands for an answer that could not be read as one, Refused for one that was
    // read but does not authorise the note. The difference decides whether a query by key follows.
    SefazOutcome outcome;
};

class AnswersThatMislead : public testing::TestWithParam<Misleading>
{
};

TEST_P(AnswersThatMislead, neverGiveTheNoteAnNfeProc)
{
    QString queryKey;
    const SefazResult result = SefazClient::authorisationResult(
            {SefazTransport::Answered, 200, GetParam().body, {}}, note(), &queryKey);
    EXPECT_EQ(result.outcome, GetParam().outcome);
    EXPECT_TRUE(result.nfeProc.isEmpty());
    // Unreadable is as good as lost: the key is queried.
    if (GetParam().outcome == SefazOutcome::Unavailable) {
        // The key to query is that of the note that was sent, not one picked out of the unreadable
        // answer. In the case with one digit too many, the answer's own chNFe has 45 digits.
        EXPECT_EQ(queryKey, key());
    }
}

// Each case spoils one thing in an otherwise good protocol. "+99" would pass a lenient integer
// conversion, which accepts a sign. A missing or seven-digit nProt leaves the answer readable,
// hence Refused. An undeclared prefix, a foreign namespace or the bytes E7 E3, which are not valid
// UTF-8, make it unreadable, hence Unavailable.
INSTANTIATE_TEST_SUITE_P(
        SefazClient, AnswersThatMislead,
        testing::Values(
                Misleading {"status_with_a_sign",
                            answer(QByteArray(protocol()).replace("<cStat>100", "<cStat>+99")),
                            SefazOutcome::Unavailable},
                Misleading {"authorised_without_a_protocol_number",
                            answer(QByteArray(protocol())
                                           .replace("<nProt>135260000000001</nProt>", "")),
                            SefazOutcome::Refused},
                Misleading {"protocol_number_too_short", answer(protocol("1352600")),
                            SefazOutcome::Refused},
                Misleading {"key_with_one_more_digit",
                            answer(QByteArray(protocol()).replace("</chNFe>", "7</chNFe>")),
                            SefazOutcome::Unavailable},
                Misleading {"undeclared_prefix_in_the_protocol",
                            answer(QByteArray(protocol()).replace("<tpAmb>", "<p:x/><tpAmb>")),
                            SefazOutcome::Unavailable},
                Misleading {"protocol_in_another_namespace",
                            answer(QByteArray(protocol())
                                           .replace("<protNFe versao=\"4.00\">",
                                                    "<protNFe versao=\"4.00\" xmlns=\"urn:x\">")),
                            SefazOutcome::Unavailable},
                Misleading {
                        "protocol_not_utf8",
                        answer(QByteArray(protocol()).replace("Autorizado", "Autoriza\xE7\xE3o")),
                        SefazOutcome::Unavailable}),
        [](const testing::TestParamInfo<Misleading> &info) {
            return std::string(info.param.name);
        });

// The note's own protocol with any status, number and trailing fields.
QByteArray protocolWith(const QByteArray &cStat, const QByteArray &nProt,
                        const QByteArray &after = {}, const QByteArray &digVal = Digest)
{
    // An empty nProt or digVal leaves the whole element out instead of writing an empty one, which
    // is how a refusal without a protocol number is built. The xMotivo repeats the code, so a test
    // can tell that text and status came from the same protocol.
    return "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><chNFe>" + key().toLatin1()
            + "</chNFe><dhRecbto>2027-01-02T10:00:00-03:00</dhRecbto>"
            + (nProt.isEmpty() ? QByteArray() : "<nProt>" + nProt + "</nProt>")
            + (digVal.isEmpty() ? QByteArray() : "<digVal>" + digVal + "</digVal>") + "<cStat>"
            + cStat + "</cStat><xMotivo>Motivo " + cStat + "</xMotivo>" + after
            + "</infProt></protNFe>";
}

struct StateCode
{
    const char *name;
    QByteArray protNFe;
    SefazOutcome outcome;
    int cStat; // 0: nothing read
    // The number as it was read, which is not the same as accepted: the 16-digit case is refused
    // and still reports its nProt.
    const char *nProt;
    const char *message;
};

class StateCodes : public testing::TestWithParam<StateCode>
{
};

// SP's answers of 2027: protocols of 15 or 17 digits, codes of three or four, authorisations
// with alert. A well-formed answer is read whatever its code; only what is not one is
// unreadable (and then as good as lost).
TEST_P(StateCodes, areReadAsTheStateMeansThem)
{
    const StateCode &c = GetParam();
    QString queryKey;
    const SefazResult result = SefazClient::authorisationResult(
            {SefazTransport::Answered, 200, answer(c.protNFe), {}}, note(), &queryKey);
    EXPECT_EQ(result.outcome, c.outcome) << result.detail.toStdString();
    EXPECT_EQ(result.answer.cStat, c.cStat);
    EXPECT_EQ(result.answer.nProt, QString::fromLatin1(c.nProt));
    // value(0) gives an empty string when the list has no entry, so cases without a message simply
    // expect "".
    EXPECT_EQ(result.answer.messages.value(0), QString::fromUtf8(c.message));
    EXPECT_EQ(!result.nfeProc.isEmpty(), c.outcome == SefazOutcome::Authorised);
    if (c.outcome == SefazOutcome::Authorised) {
        // The number is read back out of the finished nfeProc, so the bytes that are kept must be
        // enough to find it again without the result object.
        EXPECT_EQ(SefazClient::protocolOf(result.nfeProc), QString::fromLatin1(c.nProt));
    }
    // With cStat 0 nothing was read, so there is no reason text to compare with the code.
    if (c.cStat != 0) {
        EXPECT_EQ(result.answer.xMotivo, QStringLiteral("Motivo ") + QString::number(c.cStat));
    }
    EXPECT_EQ(queryKey.isEmpty(), c.outcome != SefazOutcome::Unavailable);
}

// Length decides what a protocol number is worth. With 15 or 17 digits it authorises, with 16 it
// is read but refused, and with 18 the whole answer is unreadable and cStat stays 0. Codes follow
// a like rule: 777, 1115 and 9999 are read as refusals though nothing special is known of them,
// while 10000 and 0100 are not codes at all.
INSTANTIATE_TEST_SUITE_P(
        SefazClient, StateCodes,
        testing::Values(StateCode {"authorised_17_digits", protocolWith("100", "13527000000000001"),
                                   SefazOutcome::Authorised, 100, "13527000000000001", ""},
                        StateCode {"authorised_with_alert",
                                   protocolWith("120", "13527000000000002",
                                                "<cMsg>12</cMsg><xMsg>Confira o cadastro</xMsg>"),
                                   SefazOutcome::Authorised, 120, "13527000000000002",
                                   "Confira o cadastro"},
                        StateCode {"authorised_late_15_digits",
                                   protocolWith("150", "135270000000003"), SefazOutcome::Authorised,
                                   150, "135270000000003", ""},
                        StateCode {"refused_four_digits", protocolWith("1115", ""),
                                   SefazOutcome::Refused, 1115, "", ""},
                        StateCode {"refused_highest_code", protocolWith("9999", ""),
                                   SefazOutcome::Refused, 9999, "", ""},
                        StateCode {"unexpected_three_digits", protocolWith("777", ""),
                                   SefazOutcome::Refused, 777, "", ""},
                        StateCode {"authorised_16_digits_is_no_protocol",
                                   protocolWith("100", "1352700000000001"), SefazOutcome::Refused,
                                   100, "1352700000000001", ""},
                        StateCode {"protocol_of_18_digits_unreadable",
                                   protocolWith("100", "135270000000000001"),
                                   SefazOutcome::Unavailable, 0, "", ""},
                        StateCode {"five_digit_code_unreadable", protocolWith("10000", ""),
                                   SefazOutcome::Unavailable, 0, "", ""},
                        StateCode {"code_with_leading_zero_unreadable", protocolWith("0100", ""),
                                   SefazOutcome::Unavailable, 0, "", ""}),
        [](const testing::TestParamInfo<StateCode> &info) { return std::string(info.param.name); });

QByteArray query(const QByteArray &inside)
{
    // A query's answer carries its own cStat 100 and chNFe beside the protocol. Both stay right
    // whatever `inside` holds, so what the tests see change comes from the protocol.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\""
           "http://www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg><retConsSitNFe "
           "versao=\"4.00\" xmlns=\""
            + Nfe + "\"><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo><chNFe>"
            + key().toLatin1() + "</chNFe>" + inside
            + "</retConsSitNFe></nfeResultMsg></soap:Body></soap:Envelope>";
}

TEST(SefazClient, aQueryPairsTheNoteOnlyWithItsOwnProtocol)
{
    const SefazResult own = SefazClient::queryResult(
            {SefazTransport::Answered, 200, query(protocol()), {}}, key(), note());
    EXPECT_EQ(own.outcome, SefazOutcome::Authorised);
    EXPECT_TRUE(own.nfeProc.endsWith(QByteArray(protocol() + "</nfeProc>")));

    const QString other
            = AccessKey::compose({35, 2026, 12, QStringLiteral("61099008000222"), 65, 1, 43, 1, 1});
    // Only the key is swapped; number, status and digest remain those of the good protocol, and
    // the chNFe outside it is still the one asked for. The mismatch of keys alone must therefore
    // keep the protocol away from the note.
    const QByteArray foreign = QByteArray(protocol()).replace(key().toLatin1(), other.toLatin1());
    const SefazResult mixed = SefazClient::queryResult(
            {SefazTransport::Answered, 200, query(foreign), {}}, key(), note());
    EXPECT_EQ(mixed.outcome, SefazOutcome::Unavailable);
    EXPECT_TRUE(mixed.nfeProc.isEmpty());
}

TEST(SefazClient, aHeldKeyIsFollowedOnlyWhenItChecks)
{
    // The same state, month, issuer, series and number as the note, but random code 7 instead of
    // 12345678. This is what a duplicate with a different key looks like.
    const QString held
            = AccessKey::compose({35, 2026, 12, QStringLiteral("61099008000222"), 65, 1, 42, 1, 7});
    // Runs one 539 refusal with the given reason text and returns the key the client wants queried
    // next. The result itself is not looked at.
    const auto after539 = [](const QByteArray &motivo) {
        const QByteArray refusal = "<protNFe versao=\"4.00\"><infProt><chNFe>" + key().toLatin1()
                + "</chNFe><cStat>539</cStat><xMotivo>" + motivo + "</xMotivo></infProt></protNFe>";
        QString queryKey;
        SefazClient::authorisationResult({SefazTransport::Answered, 200, answer(refusal), {}},
                                         note(), &queryKey);
        return queryKey;
    };
    EXPECT_EQ(after539("Duplicidade de NF-e com diferenca na Chave de Acesso [chNFe:"
                       + held.toLatin1() + "]"),
              held);
    // Anything else after "chNFe:" is not followed into the query's XML: ours is asked for.
    EXPECT_EQ(after539("Duplicidade [chNFe:&lt;x/&gt;35261261099008000222650010000000421]"), key());
}

// Answers that say "authorised" and yet are not this note's authorisation: the protocol of
// another version of the note (its digVal is not the note's DigestValue), or a code another
// service ends with. None of them gives the note an nfeProc.
TEST(SefazClient, anAuthorisationOfAnotherNoteOrServiceIsNotAdopted)
{
    // Seventeen digits, a valid length, so that no case below fails for its protocol number.
    const QByteArray nProt = "13527000000000009";
    struct Case
    {
        const char *name;
        QByteArray protNFe;
        bool query; // through the query by key instead of the authorisation
        SefazOutcome outcome;
    };
    for (const Case &c : {
                 Case {"another digVal",
                       protocolWith("100", nProt, {}, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="), false,
                       SefazOutcome::Authorised},
                 Case {"no digVal", protocolWith("100", nProt, {}, ""), false,
                       SefazOutcome::Authorised},
                 Case {"another digVal, queried",
                       protocolWith("100", nProt, {}, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="), true,
                       SefazOutcome::Authorised},
                 Case {"status service's 107", protocolWith("107", nProt), false,
                       SefazOutcome::Refused},
                 Case {"event's 135", protocolWith("135", nProt), false, SefazOutcome::Refused},
         }) {
        QString queryKey;
        const SefazClient::Exchange exchange {
                SefazTransport::Answered, 200, c.query ? query(c.protNFe) : answer(c.protNFe), {}};
        const SefazResult result = c.query
                ? SefazClient::queryResult(exchange, key(), note())
                : SefazClient::authorisationResult(exchange, note(), &queryKey);
        if (c.query) {
            // The query's own status counts there; the protocol inside carries the case.
            EXPECT_EQ(result.answer.nProt, QString::fromLatin1(nProt)) << c.name;
        }
        EXPECT_EQ(result.outcome, c.query ? SefazOutcome::Authorised : c.outcome) << c.name;
        // Authorised and adopted are two separate answers. For a foreign or missing digVal the
        // outcome is still Authorised, but nfeProc stays empty, so code that stores a note must
        // look at nfeProc and not at the outcome alone.
        EXPECT_TRUE(result.nfeProc.isEmpty()) << c.name;
    }
    // The same answers with the note's own digest and code are adopted.
    QString queryKey;
    // The control for the loop above: same builder and same number, with the default digest and
    // code 100. It shows that the empty nfeProc there came from the digest or the code and not
    // from the way the answers are built.
    EXPECT_FALSE(SefazClient::authorisationResult(
                         {SefazTransport::Answered, 200, answer(protocolWith("100", nProt)), {}},
                         note(), &queryKey)
                         .nfeProc.isEmpty());
}

// Where the state is and whom to trust are checked when the settings are read, before any sale:
// nothing here connects anywhere.
TEST(SefazSettings, addressAndTrustAreCheckedWhenRead)
{
    QTemporaryDir dir;
    // A file that can be opened but holds no certificate. It is a different failure from nada.pem,
    // which is never created, and from the directory passed as a path.
    const QString empty = dir.filePath(QStringLiteral("vazio.pem"));
    QFile file(empty);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a certificate\n");
    file.close();
    const QString pem = dir.filePath(QStringLiteral("raiz.pem"));
    QFile root(pem);
    ASSERT_TRUE(root.open(QIODevice::WriteOnly));
    root.write(icpBrasilRootPem());
    // Closing writes out what QFile still buffers; otherwise the settings could read an incomplete
    // certificate from the path.
    root.close();
    struct Case
    {
        QString option;
        bool accepted;
    };
    for (const Case &c : {
                 Case {QStringLiteral("--sefaz-url=https://nfce.fazenda.sp.gov.br/ws"), true},
                 Case {QStringLiteral("--sefaz-url=http://127.0.0.1:8443/ws"), true},
                 Case {QStringLiteral("--sefaz-url=http://localhost/ws"), true},
                 Case {QStringLiteral("--sefaz-url=http://nfce.fazenda.sp.gov.br/ws"), false},
                 Case {QStringLiteral("--sefaz-url=http://10.0.0.5/ws"), false},
                 Case {QStringLiteral("--sefaz-url=ftp://127.0.0.1/ws"), false},
                 Case {QStringLiteral("--sefaz-ca=") + pem, true},
                 Case {QStringLiteral("--sefaz-ca=") + dir.filePath(QStringLiteral("nada.pem")),
                       false},
                 Case {QStringLiteral("--sefaz-ca=") + dir.path(), false},
                 Case {QStringLiteral("--sefaz-ca=") + empty, false},
         }) {
        bool accepted = true;
        // Only SettingsError counts as a refusal. An exception of another type leaves the loop and
        // fails the test, so a crash in reading is not mistaken for a rejected option.
        try {
            Settings::load({QStringLiteral("balcor-emissor"), c.option}, QString());
        } catch (const SettingsError &) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.option.toStdString();
    }
}

} // namespace
