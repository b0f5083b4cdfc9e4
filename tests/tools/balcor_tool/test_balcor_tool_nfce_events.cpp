// balcor-tool nfce cancelar and inutilizar run as separate processes against the real SEFAZ
// stand-in, with the A1 and CA the stand-in made: what they print, their exit codes and the
// archive documents they write (checked against the official schemas).

#include "nfce_test_support.h"
#include "sefaz_sim_support.h"

#include "services/nfce/sefaz_client.h"
#include "support/test_paths.h"
#include "tools/balcor_tool/tool_run.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

using namespace balcor;
using namespace balcor::nfce;
using namespace balcor::test;
using namespace Qt::StringLiterals;

namespace {

const QByteArray Password = SimPassword + '\n';
const QString Reason = u"Venda desfeita a pedido do cliente"_s;

ToolRun runTool(const QStringList &args, const QByteArray &input = Password)
{
    return runProgramWithInput(QStringLiteral(BALCOR_TOOL_EXE), args, input);
}

// The connection options pointing at the stand-in.
QStringList connection(const Sim &sim)
{
    return {u"--certificado"_s, certificateDir() + u"/a1.pfx"_s, u"--url"_s, sim.url.toString(),
            u"--ca"_s,          certificateDir() + u"/ca.pem"_s};
}

QString line(const ToolRun &run, const QString &name)
{
    for (const QString &text : QString::fromUtf8(run.out).split(u'\n'))
        if (text.startsWith(name + u'='))
            return text.mid(name.size() + 1);
    return {};
}

QString describe(const ToolRun &run)
{
    return QString::fromUtf8(run.out) + run.err;
}

} // namespace

TEST(NfceCancelar, CancelsOnceRecognisesItAgainAndSaysWhyWhenRefused)
{
    Sim sim;
    QTemporaryDir dir;
    const SefazResult note = authorise(sim, makeNote(101));
    ASSERT_EQ(note.outcome, SefazOutcome::Authorised);
    const QString archive = dir.filePath(u"cancelamento.xml"_s);
    const QStringList args = QStringList {u"nfce"_s,        u"cancelar"_s,     note.answer.chNFe,
                                          u"--protocolo"_s, note.answer.nProt, u"--justificativa"_s,
                                          Reason,           u"--output"_s,     archive}
            + connection(sim);
    ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << describe(run).toStdString();
    EXPECT_EQ(line(run, u"resultado"_s), u"registrado"_s);
    EXPECT_EQ(line(run, u"cStat"_s), u"135"_s);
    EXPECT_EQ(line(run, u"chNFe"_s), note.answer.chNFe);
    EXPECT_EQ(line(run, u"nProt"_s).size(), 17);
    EXPECT_FALSE(line(run, u"dhRecbto"_s).isEmpty());
    EXPECT_FALSE(describe(run).contains(QString::fromUtf8(SimPassword)));
    EXPECT_EQ(nfeSchemaErrors(readFile(archive), u"procEventoCancNFe_v1.00.xsd"_s).toStdString(),
              "");
    const QString nProt = line(run, u"nProt"_s);

    // Sent again: the state's record of the same cancellation is adopted.
    run = runTool(args);
    EXPECT_EQ(run.exitCode, 0) << describe(run).toStdString();
    EXPECT_EQ(line(run, u"nProt"_s), nProt);
    EXPECT_EQ(line(run, u"consultado"_s), u"sim"_s);

    // Another note with the wrong protocol: the state's reason, exit 1, no archive.
    const SefazResult other = authorise(sim, makeNote(102));
    const QString refusedArchive = dir.filePath(u"recusado.xml"_s);
    run = runTool(QStringList {u"nfce"_s, u"cancelar"_s, other.answer.chNFe, u"--protocolo"_s,
                               u"135260000099999"_s, u"--justificativa"_s, Reason, u"--output"_s,
                               refusedArchive}
                  + connection(sim));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(line(run, u"resultado"_s), u"recusado"_s);
    EXPECT_EQ(line(run, u"cStat"_s), u"222"_s) << describe(run).toStdString();
    EXPECT_FALSE(line(run, u"xMotivo"_s).isEmpty());
    EXPECT_FALSE(QFile::exists(refusedArchive));
    expectValidRequests(sim);
}

TEST(NfceCancelar, ReplacesANoteByItsContingencyNote)
{
    Sim sim;
    const SefazResult normal = authorise(sim, makeNote(201));
    const SefazResult contingency
            = authorise(sim, makeNote(202, 12345678, u"Sem conexao com a SEFAZ de SP"_s));
    ASSERT_EQ(contingency.outcome, SefazOutcome::Authorised);
    const ToolRun run
            = runTool(QStringList {u"nfce"_s, u"cancelar"_s, normal.answer.chNFe, u"--protocolo"_s,
                                   normal.answer.nProt, u"--justificativa"_s, Reason,
                                   u"--substituta"_s, contingency.answer.chNFe}
                      + connection(sim));
    EXPECT_EQ(run.exitCode, 0) << describe(run).toStdString();
    EXPECT_EQ(line(run, u"cStat"_s), u"135"_s);
    expectValidRequests(sim);
}

// SP voids no numbers any more: the tool says so and sends nothing, whatever the options.
TEST(NfceInutilizar, RefusesForAnSpEmitterAndSendsNothing)
{
    Sim sim;
    QTemporaryDir dir;
    const QString archive = dir.filePath(u"inutilizacao.xml"_s);
    const ToolRun run = runTool(QStringList {u"nfce"_s, u"inutilizar"_s, u"--serie"_s, u"3"_s,
                                             u"--de"_s, u"700"_s, u"--ate"_s, u"702"_s,
                                             u"--justificativa"_s, Reason, u"--output"_s, archive}
                                + connection(sim));
    EXPECT_EQ(run.exitCode, 1) << describe(run).toStdString();
    EXPECT_TRUE(describe(run).contains(u"a SEFAZ-SP não inutiliza mais números de NFC-e"_s))
            << describe(run).toStdString();
    EXPECT_TRUE(line(run, u"resultado"_s).isEmpty());
    EXPECT_FALSE(QFile::exists(archive));
    EXPECT_TRUE(sim.requests().isEmpty());
}

// Wrong input ends before anything reaches the state; a state out of reach is "indisponivel".
TEST(NfceEventos, BadInputAndNoServiceEndAsTheyShould)
{
    Sim sim;
    const QString key = keyOf(makeNote(301));
    struct Case
    {
        const char *name;
        QStringList args;
        QByteArray input;
        int exitCode;
        const char *says;
    };
    const QStringList cancel {u"nfce"_s, u"cancelar"_s, key, u"--protocolo"_s,
                              u"135260000000001"_s};
    for (const Case &c : {
                 Case {"no justification", cancel + connection(sim), Password, 2,
                       "--justificativa"},
                 Case {"justification too short",
                       cancel + QStringList {u"--justificativa"_s, u"curta"_s} + connection(sim),
                       Password, 2, "15 a 255"},
                 Case {"environment 3",
                       cancel + QStringList {u"--justificativa"_s, Reason, u"--ambiente"_s, u"3"_s}
                               + connection(sim),
                       Password, 2, "--ambiente"},
                 Case {"wrong password",
                       cancel + QStringList {u"--justificativa"_s, Reason} + connection(sim),
                       "outra\n", 1, "senha"},
                 Case {"protocol of 16 digits",
                       QStringList {u"nfce"_s, u"cancelar"_s, key, u"--protocolo"_s,
                                    u"1352600000000001"_s, u"--justificativa"_s, Reason}
                               + connection(sim),
                       Password, 2, "15 ou 17 dígitos"},
         }) {
        const ToolRun run = runTool(c.args, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << describe(run).toStdString();
        EXPECT_TRUE(describe(run).contains(QString::fromUtf8(c.says)))
                << c.name << ": " << describe(run).toStdString();
    }
    EXPECT_TRUE(sim.requests().isEmpty());

    // The stand-in stopped: nothing answers.
    const QStringList args = cancel + QStringList {u"--justificativa"_s, Reason} + connection(sim);
    sim.stop();
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(line(run, u"resultado"_s), u"indisponivel"_s) << describe(run).toStdString();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
