// balcor-tool nfce status, enviar and consultar against the real SEFAZ stand-in over loopback TLS
// with the A1 the stand-in made; the note is made by balcor-tool nfce nota itself.

#include "services/nfce/nfce_test_support.h"
#include "support/process_control.h"
#include "support/test_paths.h"
#include "tools/balcor_tool/tool_run.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

using namespace balcor;
using namespace Qt::StringLiterals;
using test::runProgramWithInput;
using test::ToolRun;

namespace {

const QString Cnpj = u"61099008000222"_s;
const QByteArray Password = "senha-do-a1\n";

/// The name=value lines of a run's output.
QMap<QString, QString> values(const ToolRun &run)
{
    QMap<QString, QString> map;
    for (const QByteArray &line : run.out.split('\n'))
        if (const qsizetype eq = line.indexOf('='); eq > 0)
            map.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    return map;
}

ToolRun runTool(const QStringList &args, const QByteArray &input = Password)
{
    return runProgramWithInput(QStringLiteral(BALCOR_TOOL_EXE), args, input);
}

QString data(const QString &name)
{
    return test::testDataDir() + u"/nfce/"_s + name;
}

// The stand-in with its certificates, the test unit's CSC and a state folder of its own.
class Sim
{
public:
    explicit Sim(const QStringList &options = {})
    {
        QProcess make;
        make.start(QStringLiteral(SEFAZ_SIM_EXE),
                   {u"--gerar-certificados"_s, m_certs.path(), u"--cnpj"_s, Cnpj, u"--senha"_s,
                    QString::fromUtf8(Password.trimmed())});
        if (!make.waitForFinished(60000) || make.exitCode() != 0)
            throw std::runtime_error("balcor-sefaz-sim --gerar-certificados failed");
        m_process.start(QStringLiteral(SEFAZ_SIM_EXE),
                        QStringList {u"--certificados"_s, m_certs.path(), u"--estado"_s,
                                     m_state.path(), u"--csc"_s, Cnpj + u":2:FEDCBA9876543210"_s}
                                + options);
        while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) { }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!line.startsWith(u"listening on "_s))
            throw std::runtime_error("the stand-in does not listen: " + line.toStdString());
        url = line.mid(13);
    }
    ~Sim() { test::stopProcess(m_process); }
    QString a1() const { return m_certs.path() + u"/a1.pfx"_s; }
    QString ca() const { return m_certs.path() + u"/ca.pem"_s; }
    QString stateDir() const { return m_state.path(); }
    /// The options that reach this stand-in.
    QStringList connection() const
    {
        return {u"--certificado"_s, a1(), u"--url"_s, url, u"--ca"_s, ca()};
    }
    QString url;

private:
    QTemporaryDir m_certs;
    QTemporaryDir m_state;
    QProcess m_process;
};

// A signed note of the test sale made by the tool, issued now.
QByteArray makeNote(const Sim &sim, int number)
{
    const QString now = QDateTime::currentDateTimeUtc().toOffsetFromUtc(-3 * 3600).toString(
            u"yyyy-MM-ddTHH:mm:ss-03:00"_s);
    const ToolRun run = runTool({u"nfce"_s, u"nota"_s, u"--unidade"_s, data(u"unit.json"_s),
                                 u"--produtos"_s, data(u"products.json"_s), u"--certificado"_s,
                                 sim.a1(), u"--serie"_s, u"5"_s, u"--numero"_s,
                                 QString::number(number), u"--cnf"_s, u"31415926"_s, u"--emissao"_s,
                                 now, u"--config"_s, data(u"nfce.ini"_s), data(u"venda.json"_s)});
    if (run.exitCode != 0)
        throw std::runtime_error("nfce nota failed: " + run.err.toStdString());
    return run.out;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

} // namespace

TEST(NfceSefaz, StatusSaysWhetherTheServiceIsInOperation)
{
    Sim sim;
    ToolRun run = runTool(QStringList {u"nfce"_s, u"status"_s} + sim.connection());
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(values(run).value(u"cStat"_s), u"107"_s) << run.out.toStdString();
    EXPECT_EQ(values(run).value(u"resultado"_s), u"registrado"_s);
    EXPECT_FALSE(values(run).value(u"xMotivo"_s).isEmpty());
    EXPECT_FALSE(run.out.contains("senha"));

    QFile faults(sim.stateDir() + u"/falhas"_s);
    ASSERT_TRUE(faults.open(QIODevice::WriteOnly));
    faults.write("NFeStatusServico4:109\n");
    faults.close();
    run = runTool(QStringList {u"nfce"_s, u"status"_s} + sim.connection());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(values(run).value(u"cStat"_s), u"109"_s) << run.out.toStdString();
    EXPECT_EQ(values(run).value(u"resultado"_s), u"indisponivel"_s);
}

TEST(NfceSefaz, SendsANoteWritesItsNfeProcAndConsultsIt)
{
    Sim sim;
    QTemporaryDir dir;
    const QByteArray note = makeNote(sim, 81);
    const QString notePath = writeFile(dir, u"nota.xml"_s, note);
    const QString procPath = dir.filePath(u"nfeProc.xml"_s);
    ToolRun run = runTool(QStringList {u"nfce"_s, u"enviar"_s, notePath, u"--output"_s, procPath}
                          + sim.connection());
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const auto sent = values(run);
    EXPECT_EQ(sent.value(u"cStat"_s), u"100"_s);
    // SP's protocols have 17 digits; the archive carries the same number.
    EXPECT_EQ(sent.value(u"nProt"_s).size(), 17);
    EXPECT_TRUE(test::readFile(procPath).contains(
            QByteArray("<nProt>" + sent.value(u"nProt"_s).toLatin1() + "</nProt>")));
    EXPECT_FALSE(sent.value(u"dhRecbto"_s).isEmpty());
    const QString key = sent.value(u"chNFe"_s);
    EXPECT_TRUE(note.contains(QByteArray("Id=\"NFe" + key.toLatin1() + '"'))) << key.toStdString();
    const QByteArray proc = test::readFile(procPath);
    EXPECT_EQ(test::nfeSchemaErrors(proc, u"procNFe_v4.00.xsd"_s).toStdString(), "");
    EXPECT_TRUE(proc.contains(note.mid(note.indexOf("<NFe"))));

    // The same note again: the state's duplicate is adopted, same protocol.
    run = runTool(QStringList {u"nfce"_s, u"enviar"_s, notePath} + sim.connection());
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
    EXPECT_EQ(values(run).value(u"nProt"_s), sent.value(u"nProt"_s));

    for (const QString &given : {key, QString(u"NFe"_s + key)}) {
        run = runTool(QStringList {u"nfce"_s, u"consultar"_s, given} + sim.connection());
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
        EXPECT_EQ(values(run).value(u"cStat"_s), u"100"_s);
        EXPECT_EQ(values(run).value(u"nProt"_s), sent.value(u"nProt"_s));
        EXPECT_EQ(values(run).value(u"chNFe"_s), key);
    }
}

// An authorisation with alert is an authorisation; a four-digit rejection is a refusal with its
// code and words, never "no answer".
TEST(NfceSefaz, AlertsAreAuthorisationsAndFourDigitCodesRefusals)
{
    Sim sim({u"--exigir-ibscbs"_s});
    QTemporaryDir dir;
    const QString refusedPath = writeFile(dir, u"recusada.xml"_s, makeNote(sim, 84));
    const QString procPath = dir.filePath(u"nfeProc.xml"_s);
    ToolRun run = runTool(QStringList {u"nfce"_s, u"enviar"_s, refusedPath, u"--output"_s, procPath}
                          + sim.connection());
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(values(run).value(u"resultado"_s), u"recusado"_s);
    EXPECT_EQ(values(run).value(u"cStat"_s), u"1115"_s) << run.out.toStdString();
    EXPECT_TRUE(values(run).value(u"xMotivo"_s).contains(u"IBS/CBS"_s));
    EXPECT_FALSE(QFile::exists(procPath));

    Sim alerting;
    QFile faults(alerting.stateDir() + u"/falhas"_s);
    ASSERT_TRUE(faults.open(QIODevice::WriteOnly));
    faults.write("NFeAutorizacao4:alerta\n");
    faults.close();
    const QString notePath = writeFile(dir, u"nota.xml"_s, makeNote(alerting, 85));
    run = runTool(QStringList {u"nfce"_s, u"enviar"_s, notePath, u"--output"_s, procPath}
                  + alerting.connection());
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(values(run).value(u"resultado"_s), u"registrado"_s);
    EXPECT_EQ(values(run).value(u"cStat"_s), u"120"_s);
    EXPECT_EQ(values(run).value(u"nProt"_s).size(), 17);
    EXPECT_FALSE(values(run).value(u"xMsg"_s).isEmpty()) << run.out.toStdString();
    EXPECT_EQ(test::nfeSchemaErrors(test::readFile(procPath), u"procNFe_v4.00.xsd"_s).toStdString(),
              "");
}

TEST(NfceSefaz, RefusalsAndFailuresEndInExitOneWithTheReason)
{
    Sim sim;
    QTemporaryDir dir;
    QByteArray changed = makeNote(sim, 82);
    changed.replace("<natOp>VENDA</natOp>", "<natOp>VENDO</natOp>");
    const QString changedPath = writeFile(dir, u"alterada.xml"_s, changed);
    const QString procPath = dir.filePath(u"nfeProc.xml"_s);
    ToolRun run = runTool(QStringList {u"nfce"_s, u"enviar"_s, changedPath, u"--output"_s, procPath}
                          + sim.connection());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(values(run).value(u"cStat"_s), u"297"_s) << run.out.toStdString();
    EXPECT_EQ(values(run).value(u"resultado"_s), u"recusado"_s);
    EXPECT_FALSE(QFile::exists(procPath)) << "no nfeProc for a refused note";

    // A key the state never saw.
    const QString unknown = u"35261261099008000222650050000000831314159260"_s;
    QString key = unknown.left(43);
    int sum = 0;
    for (int i = 42, weight = 2; i >= 0; --i, weight = weight == 9 ? 2 : weight + 1)
        sum += (key[i].unicode() - '0') * weight;
    const int digit = 11 - sum % 11;
    key += QString::number(digit >= 10 ? 0 : digit);
    run = runTool(QStringList {u"nfce"_s, u"consultar"_s, key} + sim.connection());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(values(run).value(u"cStat"_s), u"217"_s) << run.out.toStdString();

    // The stand-in's CA not trusted: refused at TLS, and said so apart from a network down.
    run = runTool({u"nfce"_s, u"status"_s, u"--certificado"_s, sim.a1(), u"--url"_s, sim.url});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(values(run).value(u"resultado"_s), u"certificado-do-servidor-nao-confere"_s)
            << run.out.toStdString();
    EXPECT_FALSE(values(run).contains(u"cStat"_s));

    // Wrong password, bad options.
    run = runTool(QStringList {u"nfce"_s, u"status"_s} + sim.connection(), "errada\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(run.err.isEmpty());
    for (const QStringList &args :
         {QStringList {u"nfce"_s, u"status"_s, u"--url"_s, sim.url},
          QStringList {u"nfce"_s, u"status"_s, u"--ambiente"_s, u"3"_s} + sim.connection(),
          QStringList {u"nfce"_s, u"status"_s, u"--url"_s, u"http://127.0.0.1/ws"_s,
                       u"--certificado"_s, sim.a1()},
          QStringList {u"nfce"_s, u"consultar"_s, unknown.left(43)} + sim.connection(),
          QStringList {u"nfce"_s, u"enviar"_s} + sim.connection()}) {
        run = runTool(args);
        EXPECT_EQ(run.exitCode, 2) << args.join(u' ').toStdString() << run.err.toStdString();
    }
}
