// balcor-tool sat run as a separate process against the SAT emulator, as an installer runs it:
// the sale document comes from "balcor-tool cfe venda", the cancel document from
// "balcor-tool cfe cancelamento", and the emulator is configured through the file that
// BALCOR_SAT_EMULATOR_CONFIG names, rewritten before each scenario.

#include "support/sat_shop.h"
#include "support/test_paths.h"
#include "tools/balcor_tool/tool_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

const QString ActivationCode = u"12345678"_s;
const QStringList SuccessNames = {u"numeroSessao"_s,
                                  u"EEEEE"_s,
                                  u"CCCC"_s,
                                  u"mensagem"_s,
                                  u"cod"_s,
                                  u"mensagemSEFAZ"_s,
                                  u"arquivoCFeBase64"_s,
                                  u"timeStamp"_s,
                                  u"chaveConsulta"_s,
                                  u"valorTotalCFe"_s,
                                  u"CPFCNPJValue"_s,
                                  u"assinaturaQRCODE"_s,
                                  u"xml"_s};

struct Run : test::ToolRun
{
    /// stdout as name/value pairs, in order; a line without "=" gives an empty name.
    QList<std::pair<QString, QString>> fields() const
    {
        QList<std::pair<QString, QString>> result;
        QStringList lines = QString::fromUtf8(out).split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        for (const QString &line : lines) {
            const qsizetype eq = line.indexOf(u'=');
            result.append(eq < 0 ? std::pair(QString(), line)
                                 : std::pair(line.left(eq), line.mid(eq + 1)));
        }
        return result;
    }
    QStringList names() const
    {
        QStringList result;
        for (const auto &field : fields())
            result.append(field.first);
        return result;
    }
    /// The tool's own lines on stderr.
    QStringList toolMessages() const
    {
        return err.split(u'\n').filter(QRegularExpression(u"^balcor-tool: "_s));
    }
    QString value(const QString &name) const
    {
        for (const auto &field : fields()) {
            if (field.first == name)
                return field.second;
        }
        return {};
    }
};

// The tool's environment: the emulator's configuration file, and under AddressSanitizer no
// interception of __tls_get_addr. GCC 12's runtime sizes the emulator's thread-local block from a
// header glibc no longer writes, and the leak check at the tool's exit then crashed on the made-up
// range whenever the block sat where that guess looks (the "disconnected" case, every time).
// Only these tool processes go without it: elsewhere the interception is what lets the check
// see objects held from thread-local data.
QProcessEnvironment toolEnvironment(const QString &config)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"BALCOR_SAT_EMULATOR_CONFIG"_s, config);
#if defined(__SANITIZE_ADDRESS__)
    const QString options = env.value(u"ASAN_OPTIONS"_s);
    env.insert(u"ASAN_OPTIONS"_s,
               options + (options.isEmpty() ? u""_s : u":"_s) + u"intercept_tls_get_addr=0"_s);
#endif
    return env;
}

QString input(const QString &name)
{
    return test::testDataDir() + u"/cfe/inputs/"_s + name;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(bytes);
}

} // namespace

class TestBalcorToolSat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void sendsTheSaleAndPrintsTheAnswer();
    void keepsEveryFieldOnOneLine();
    void readsTheCodeFromStandardInput();
    void cancelsTheLastSale();
    void deviceRefusals_data();
    void deviceRefusals();
    void callFailures_data();
    void callFailures();
    void queriesTheDevice_data();
    void queriesTheDevice();
    void recoversAPastSessionsAnswer_data();
    void recoversAPastSessionsAnswer();
    void findsTheLibraryByTheAppsRule_data();
    void findsTheLibraryByTheAppsRule();
    void activationCodeIsNeverShown_data();
    void activationCodeIsNeverShown();
    void commandLineErrors_data();
    void commandLineErrors();
    void help_data();
    void help();

private:
    Run runTool(const QStringList &args, const QString &workingDirectory = {}) const;
    // A file whose first line is `code`, for --codigo-arquivo.
    QString codeFile(const QString &code) const;
    void configure(const QString &fault);
    // The sale document of venda-balcao.json as the app builds it, written to a file.
    QString saleDocument();
    // Emits that sale with session `session`; the access key with its "CFe" prefix.
    QString emitSale(int session);

    QTemporaryDir m_dir;
    std::unique_ptr<QTemporaryDir> m_deviceState;
    QString m_config;
    QString m_library;
};

void TestBalcorToolSat::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_config = m_dir.filePath(u"sat-emulator.conf"_s);
    m_library = QStringLiteral(SAT_EMULATOR_LIBRARY);
}

void TestBalcorToolSat::init()
{
    // A new device for every scenario: its numbering, sessions and last sale start afresh.
    m_deviceState = std::make_unique<QTemporaryDir>();
    QVERIFY(m_deviceState->isValid());
    configure(u"none"_s);
}

Run TestBalcorToolSat::runTool(const QStringList &args, const QString &workingDirectory) const
{
    const QProcessEnvironment env = toolEnvironment(m_config);
    return {test::runProgram(QStringLiteral(BALCOR_TOOL_EXE), args, env, workingDirectory)};
}

QString TestBalcorToolSat::codeFile(const QString &code) const
{
    static int files = 0;
    const QString path = m_dir.filePath(u"codigo-%1.txt"_s.arg(++files));
    writeFile(path, code.isEmpty() ? QByteArray() : code.toUtf8() + "\r\n");
    return path;
}

void TestBalcorToolSat::configure(const QString &fault)
{
    writeFile(m_config,
              (u"state_dir = "_s + m_deviceState->path() + u"\nactivation_code = "_s
               + ActivationCode + u"\nfault = "_s + fault + u'\n')
                      .toUtf8());
}

QString TestBalcorToolSat::saleDocument()
{
    const Run run = runTool({u"cfe"_s, u"venda"_s, u"--sale"_s, input(u"venda-balcao.json"_s),
                             u"--unit"_s, input(u"unit-teste.json"_s), u"--products"_s,
                             input(u"products.json"_s)});
    if (run.exitCode != 0)
        qWarning("cfe venda failed: %s", qPrintable(run.err));
    const QString path = m_dir.filePath(u"venda.xml"_s);
    writeFile(path, run.out);
    return path;
}

QString TestBalcorToolSat::emitSale(int session)
{
    const Run run = runTool({u"sat"_s, u"enviar"_s, u"--biblioteca"_s, m_library,
                             u"--codigo-arquivo"_s, codeFile(ActivationCode), u"--sessao"_s,
                             QString::number(session), saleDocument()});
    if (run.exitCode != 0)
        qWarning("sat enviar failed: %s", qPrintable(run.err));
    return run.value(u"chaveConsulta"_s);
}

void TestBalcorToolSat::readsTheCodeFromStandardInput()
{
    QProcess tool;
    const QProcessEnvironment env = toolEnvironment(m_config);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(BALCOR_TOOL_EXE),
               {u"sat"_s, u"enviar"_s, u"--biblioteca"_s, m_library, u"--codigo-arquivo"_s, u"-"_s,
                u"--sessao"_s, u"4321"_s, saleDocument()});
    QVERIFY(tool.waitForStarted());
    tool.write(ActivationCode.toUtf8() + "\n");
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(60000));
    Run run;
    run.exitCode = tool.exitCode();
    run.out = tool.readAllStandardOutput();
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.value(u"EEEEE"_s), u"06000"_s);

    // A code file that cannot be read fails like a document that cannot.
    const Run missing
            = runTool({u"sat"_s, u"enviar"_s, u"--biblioteca"_s, m_library, u"--codigo-arquivo"_s,
                       m_dir.filePath(u"nenhum.txt"_s), saleDocument()});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.err.contains(u"não foi possível ler o código de ativação"_s),
             qPrintable(missing.err));
}

void TestBalcorToolSat::sendsTheSaleAndPrintsTheAnswer()
{
    const Run run = runTool({u"sat"_s, u"enviar"_s, u"--biblioteca"_s, m_library,
                             u"--codigo-arquivo"_s, codeFile(ActivationCode), saleDocument()});
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.names(), SuccessNames);

    // A drawn session number: five digits, as the app draws them.
    QVERIFY2(
            QRegularExpression(u"^[1-9][0-9]{4}$"_s).match(run.value(u"numeroSessao"_s)).hasMatch(),
            qPrintable(run.value(u"numeroSessao"_s)));
    QCOMPARE(run.value(u"EEEEE"_s), u"06000"_s);
    QCOMPARE(run.value(u"mensagem"_s), u"Emitido com sucesso + conteúdo notas"_s);
    QCOMPARE(run.value(u"valorTotalCFe"_s), u"12.50"_s);
    const QString key = run.value(u"chaveConsulta"_s);
    QVERIFY2(QRegularExpression(u"^CFe[0-9]{44}$"_s).match(key).hasMatch(), qPrintable(key));

    // The authorised document decoded as UTF-8: the device's accents survive.
    const QString xml = run.value(u"xml"_s);
    QVERIFY2(xml.contains(u"<infCFe Id=\""_s + key + u'"'), qPrintable(xml.left(300)));
    QVERIFY(xml.contains(u"<xNome>Comércio de Cosméticos São João Ltda</xNome>"_s));
    QVERIFY(xml.contains(u"<xProd>Shampoo Neutro 300 ml</xProd>"_s));
    QVERIFY(xml.contains(u"<vCFe>12.50</vCFe>"_s));
}

void TestBalcorToolSat::keepsEveryFieldOnOneLine()
{
    // A product name with a line break and a backslash, which the device copies into the
    // authorised document.
    QByteArray document = test::readFile(saleDocument());
    QVERIFY(document.contains("Shampoo Neutro 300 ml"));
    document.replace("Shampoo Neutro 300 ml", "Shampoo\\Neutro\n300 ml");
    const QString path = m_dir.filePath(u"venda-quebra.xml"_s);
    writeFile(path, document);

    const Run run = runTool({u"sat"_s, u"enviar"_s, u"--biblioteca"_s, m_library,
                             u"--codigo-arquivo"_s, codeFile(ActivationCode), path});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.names(), SuccessNames);
    QVERIFY2(run.value(u"xml"_s).contains(u"<xProd>Shampoo\\\\Neutro\\n300 ml</xProd>"_s),
             qPrintable(run.value(u"xml"_s)));
}

void TestBalcorToolSat::cancelsTheLastSale()
{
    const QString saleKey = emitSale(20001);
    QVERIFY(!saleKey.isEmpty());

    const Run document = runTool({u"cfe"_s, u"cancelamento"_s, u"--chave"_s, saleKey, u"--unit"_s,
                                  input(u"unit-teste.json"_s)});
    QCOMPARE(document.exitCode, 0);
    const QString path = m_dir.filePath(u"cancelamento.xml"_s);
    writeFile(path, document.out);

    const Run run = runTool({u"sat"_s, u"cancelar"_s, u"--biblioteca"_s, m_library,
                             u"--codigo-arquivo"_s, codeFile(ActivationCode), u"--chave"_s, saleKey,
                             u"--sessao"_s, u"20002"_s, path});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.names(), SuccessNames);
    QCOMPARE(run.value(u"numeroSessao"_s), u"20002"_s);
    QCOMPARE(run.value(u"EEEEE"_s), u"07000"_s);
    const QString cancelKey = run.value(u"chaveConsulta"_s);
    QVERIFY(cancelKey != saleKey);
    const QString xml = run.value(u"xml"_s);
    QVERIFY2(xml.contains(u"<infCFe Id=\""_s + cancelKey + u"\" chCanc=\""_s + saleKey + u'"'),
             qPrintable(xml.left(300)));

    // The key without its prefix names the same sale; it is cancelled already.
    const Run again
            = runTool({u"sat"_s, u"cancelar"_s, u"--biblioteca"_s, m_library, u"--codigo-arquivo"_s,
                       codeFile(ActivationCode), u"--chave"_s, saleKey.mid(3), path});
    QCOMPARE(again.exitCode, 1);
    QCOMPARE(again.value(u"EEEEE"_s), u"07007"_s);
    QCOMPARE(again.value(u"CCCC"_s), u"1218"_s);
}

void TestBalcorToolSat::deviceRefusals_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("fields"); // the whole answer map, "name=value"
    QTest::addColumn<QString>("message");

    QTest::newRow("validation error")
            << u"error:06010:1999"_s << ActivationCode
            << QStringList {u"numeroSessao=777"_s,
                            u"EEEEE=06010"_s,
                            u"CCCC=1999"_s,
                            u"mensagem=Erro de validação do conteúdo"_s,
                            u"cod="_s,
                            u"mensagemSEFAZ="_s}
            << u"o SAT respondeu com o código 06010: Erro de validação do conteúdo"_s;
    QTest::newRow("wrong activation code, checked by the device")
            << u"none"_s << u"00000000"_s
            << QStringList {u"numeroSessao=777"_s,
                            u"EEEEE=06001"_s,
                            u"CCCC=0000"_s,
                            u"mensagem=Código de ativação inválido"_s,
                            u"cod="_s,
                            u"mensagemSEFAZ="_s}
            << u"o SAT respondeu com o código 06001: Código de ativação inválido"_s;
    QTest::newRow("disconnected")
            << u"disconnected"_s << ActivationCode
            << QStringList {u"numeroSessao=777"_s,
                            u"EEEEE=06098"_s,
                            u"CCCC=SAT Desconectado"_s,
                            u"mensagem=SAT em processamento. Tente novamente."_s,
                            u"cod="_s,
                            u"mensagemSEFAZ="_s}
            << u"o SAT respondeu com o código 06098: SAT em processamento. Tente novamente."_s;
    QTest::newRow("five fields: the message where CCCC would be")
            << u"error5:06004:Código de ativação bloqueado"_s << ActivationCode
            << QStringList {u"numeroSessao=777"_s, u"EEEEE=06004"_s,
                            u"CCCC=Código de ativação bloqueado"_s, u"mensagem="_s, u"cod="_s}
            << u"o SAT respondeu com o código 06004: Código de ativação bloqueado"_s;
    QTest::newRow("windows-1252 answer")
            << u"cp1252"_s << u"00000000"_s
            << QStringList {u"numeroSessao=777"_s,
                            u"EEEEE=06001"_s,
                            u"CCCC=0000"_s,
                            u"mensagem=Código de ativação inválido"_s,
                            u"cod="_s,
                            u"mensagemSEFAZ="_s}
            << u"o SAT respondeu com o código 06001: Código de ativação inválido"_s;
}

void TestBalcorToolSat::deviceRefusals()
{
    QFETCH(QString, fault);
    QFETCH(QString, code);
    QFETCH(QStringList, fields);
    QFETCH(QString, message);

    configure(fault);
    const Run run
            = runTool({u"sat"_s, u"enviar"_s, u"--biblioteca"_s, m_library, u"--codigo-arquivo"_s,
                       codeFile(code), u"--sessao"_s, u"777"_s, saleDocument()});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(QString::fromUtf8(run.out), fields.join(u'\n') + u'\n');
    // The emulator, loaded into the tool, writes its own diagnostics on the same stderr.
    QCOMPARE(run.toolMessages(), QStringList {u"balcor-tool: "_s + message});
}

void TestBalcorToolSat::callFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("library"); // empty: the emulator
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("printed"); // names on stdout

    const QString missing = m_dir.filePath(u"nao-existe/libsatid.so"_s);
    QTest::newRow("null answer")
            << u"null"_s << QString()
            << u"EnviarDadosVenda não devolveu resposta (ponteiro nulo) na sessão 777"_s
            << QStringList();
    // The sale is issued all the same: its answer is shown before the failure.
    QTest::newRow("document that is not Base64")
            << u"badbase64"_s << QString()
            << u"o documento da resposta (arquivoCFeBase64) não é Base64 válido"_s
            << SuccessNames.mid(0, 12);
    QTest::newRow("missing library")
            << u"none"_s << missing
            << u"O arquivo "_s + QDir::toNativeSeparators(missing) + u" não foi encontrado"_s
            << QStringList();
    QTest::newRow("a file that is no library")
            << u"none"_s << m_config << u"não foi possível carregar a biblioteca do SAT"_s
            << QStringList();
    QTest::newRow("a library without the SAT functions")
            << u"none"_s << QStringLiteral(NOT_A_SAT_LIBRARY)
            << u"a biblioteca do SAT não tem a função EnviarDadosVenda"_s << QStringList();
}

void TestBalcorToolSat::callFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, library);
    QFETCH(QString, message);
    QFETCH(QStringList, printed);

    configure(fault);
    const Run run = runTool({u"sat"_s, u"enviar"_s, u"--biblioteca"_s,
                             library.isEmpty() ? m_library : library, u"--codigo-arquivo"_s,
                             codeFile(ActivationCode), u"--sessao"_s, u"777"_s, saleDocument()});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QCOMPARE(run.names(), printed);
}

void TestBalcorToolSat::queriesTheDevice_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");

    // The answer's accents read the same whichever encoding the library answers in.
    QTest::newRow("in operation")
            << u"none"_s << 0
            << QByteArray("numeroSessao=5555\nEEEEE=08000\nCCCC=SAT em operação\nmensagem=\n"
                          "cod=\n");
    QTest::newRow("in operation, windows-1252")
            << u"cp1252"_s << 0
            << QByteArray("numeroSessao=5555\nEEEEE=08000\nCCCC=SAT em operação\nmensagem=\n"
                          "cod=\n");
    QTest::newRow("busy") << u"busy"_s << 1
                          << QByteArray("numeroSessao=5555\nEEEEE=08098\nCCCC=0000\n"
                                        "mensagem=SAT em processamento. Tente novamente.\n"
                                        "cod=\nmensagemSEFAZ=\n");
}

void TestBalcorToolSat::queriesTheDevice()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);

    configure(fault);
    const Run run = runTool(
            {u"sat"_s, u"consultar"_s, u"--biblioteca"_s, m_library, u"--sessao"_s, u"5555"_s});
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out, out);
}

void TestBalcorToolSat::recoversAPastSessionsAnswer_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("queried");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("fields"); // the whole answer map; empty: the sale's own
    QTest::addColumn<QString>("message"); // the tool's line on stderr; empty: none

    QTest::newRow("the sale's answer")
            << u"none"_s << ActivationCode << u"30001"_s << 0 << QStringList() << QString();
    // Only the one transfer was spoilt: asking again gives the clean answer.
    QTest::newRow("the sale's answer, windows-1252 device")
            << u"cp1252"_s << ActivationCode << u"30001"_s << 0 << QStringList() << QString();
    const QStringList notFound
            = {u"numeroSessao=30002"_s,         u"EEEEE=11003"_s, u"CCCC=0000"_s,
               u"mensagem=Sessão não existe"_s, u"cod="_s,        u"mensagemSEFAZ="_s};
    QTest::newRow("no such session") << u"none"_s << ActivationCode << u"30009"_s << 1 << notFound
                                     << u"o SAT respondeu com o código 11003: Sessão não existe"_s;
    QTest::newRow("wrong activation code")
            << u"none"_s << u"00000000"_s << u"30001"_s << 1
            << QStringList {u"numeroSessao=30002"_s,
                            u"EEEEE=11001"_s,
                            u"CCCC=0000"_s,
                            u"mensagem=Código de ativação inválido"_s,
                            u"cod="_s,
                            u"mensagemSEFAZ="_s}
            << u"o SAT respondeu com o código 11001: Código de ativação inválido"_s;
    QTest::newRow("garbage") << u"garbage"_s << ActivationCode << u"30001"_s << 1 << QStringList()
                             << u"o SAT respondeu com o código (vazio)"_s;
}

void TestBalcorToolSat::recoversAPastSessionsAnswer()
{
    QFETCH(QString, fault);
    QFETCH(QString, code);
    QFETCH(QString, queried);
    QFETCH(int, exitCode);
    QFETCH(QStringList, fields);
    QFETCH(QString, message);

    const Run sale
            = runTool({u"sat"_s, u"enviar"_s, u"--biblioteca"_s, m_library, u"--codigo-arquivo"_s,
                       codeFile(ActivationCode), u"--sessao"_s, u"30001"_s, saleDocument()});
    QCOMPARE(sale.exitCode, 0);
    configure(fault);
    const Run run
            = runTool({u"sat"_s, u"consultar-sessao"_s, u"--biblioteca"_s, m_library,
                       u"--codigo-arquivo"_s, codeFile(code), u"--sessao"_s, u"30002"_s, queried});
    QCOMPARE(run.exitCode, exitCode);
    if (fault == u"garbage"_s) {
        QCOMPARE(run.names(), QStringList {u"numeroSessao"_s});
        QVERIFY(run.value(u"numeroSessao"_s).size() >= 300); // a backslash is shown doubled
    } else if (fields.isEmpty()) {
        QCOMPARE(run.out, sale.out); // numeroSessao 30001 included
    } else {
        QCOMPARE(QString::fromUtf8(run.out), fields.join(u'\n') + u'\n');
    }
    QCOMPARE(run.toolMessages(),
             message.isEmpty() ? QStringList() : QStringList {u"balcor-tool: "_s + message});
}

void TestBalcorToolSat::findsTheLibraryByTheAppsRule_data()
{
    QTest::addColumn<QString>("installedIn"); // folder beside the tool; empty: none
    QTest::addColumn<QString>("plantedIn"); // folder under the working directory; empty: none
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("lookedFor"); // folder beside the tool; empty: found
    QTest::addColumn<bool>("named"); // whether the message names the planted file to move

    QTest::newRow("test environment by default")
            << u"dlls"_s << QString() << QStringList() << QString() << false;
    QTest::newRow("production") << u"data/assets/dlls"_s << QString()
                                << QStringList {u"--ambiente"_s, u"producao"_s} << QString()
                                << false;
    QTest::newRow("production does not look in the test folder")
            << u"dlls"_s << QString() << QStringList {u"--ambiente=producao"_s}
            << u"data/assets/dlls"_s << false;
    QTest::newRow("test does not look in the production folder")
            << u"data/assets/dlls"_s << QString() << QStringList {u"--ambiente"_s, u"teste"_s}
            << u"dlls"_s << false;
    // Whoever can write to the folder a technician works in would receive the activation code.
    QTest::newRow("a library only in the working directory is refused")
            << QString() << u"dlls"_s << QStringList() << u"dlls"_s << true;
    QTest::newRow("production library only in the working directory is refused")
            << QString() << u"data/assets/dlls"_s << QStringList {u"--ambiente=producao"_s}
            << u"data/assets/dlls"_s << true;
    QTest::newRow("the installed library wins over one in the working directory")
            << u"dlls"_s << u"dlls"_s << QStringList() << QString() << false;
}

void TestBalcorToolSat::findsTheLibraryByTheAppsRule()
{
    QFETCH(QString, installedIn);
    QFETCH(QString, plantedIn);
    QFETCH(QStringList, options);
    QFETCH(QString, lookedFor);
    QFETCH(bool, named);

    // The tool installed in a folder of its own, as beside the program; run from another. The
    // library goes under the name the program looks for on this system.
    QTemporaryDir installation;
    QTemporaryDir workingDirectory;
    const QString tool
            = installation.filePath(QFileInfo(QStringLiteral(BALCOR_TOOL_EXE)).fileName());
    QVERIFY(QFile::copy(QStringLiteral(BALCOR_TOOL_EXE), tool));
    const QString library = u'/' + test::satLibraryFile();
    if (!installedIn.isEmpty()) {
        QVERIFY(QDir(installation.path()).mkpath(installedIn));
        QVERIFY(QFile::copy(m_library, installation.path() + u'/' + installedIn + library));
    }
    if (!plantedIn.isEmpty()) {
        // A library that would fail the call: the query succeeds only through the installed one.
        QVERIFY(QDir(workingDirectory.path()).mkpath(plantedIn));
        QVERIFY(QFile::copy(QStringLiteral(NOT_A_SAT_LIBRARY),
                            workingDirectory.path() + u'/' + plantedIn + library));
    }

    const QProcessEnvironment env = toolEnvironment(m_config);
    const Run run = {test::runProgram(tool, QStringList {u"sat"_s, u"consultar"_s} + options, env,
                                      workingDirectory.path())};
    if (lookedFor.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.value(u"EEEEE"_s), u"08000"_s);
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.out.isEmpty());
    // The files as the user's system writes paths.
    const auto file = [&](const QTemporaryDir &dir) {
        return QDir::toNativeSeparators(QDir(dir.path()).canonicalPath() + u'/' + lookedFor
                                        + library);
    };
    QString message = u"balcor-tool: O arquivo "_s + file(installation) + u" não foi encontrado"_s;
    if (named)
        message += u" (há um em "_s + file(workingDirectory)
                + u"; mova-o para junto do programa)"_s;
    QCOMPARE(run.toolMessages(), QStringList {message});
}

void TestBalcorToolSat::activationCodeIsNeverShown_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("fault");

    // A library that puts the code it was given into its message.
    QTest::newRow("send, echoed in the message")
            << u"enviar"_s << u"error:06099:0000:Código S3GR3D0-4711 recusado"_s;
    QTest::newRow("cancel, echoed in the message")
            << u"cancelar"_s << u"error:07099:0000:Código S3GR3D0-4711 recusado"_s;
    QTest::newRow("send, echoed in the five-field form")
            << u"enviar"_s << u"error5:06099:S3GR3D0-4711 não confere"_s;
}

void TestBalcorToolSat::activationCodeIsNeverShown()
{
    QFETCH(QString, command);
    QFETCH(QString, fault);
    const QString secret = u"S3GR3D0-4711"_s;

    configure(fault);
    QStringList args
            = {u"sat"_s,        command, u"--biblioteca"_s, m_library, u"--codigo-arquivo"_s,
               codeFile(secret)};
    if (command == u"cancelar"_s)
        args << u"--chave"_s << u"35240308238299000129599000040190001175382842"_s;
    const Run run = runTool(args << saleDocument());
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.out.contains("********"));
    QVERIFY2(!run.out.contains(secret.toUtf8()), run.out.constData());
    QVERIFY2(!run.err.contains(secret), qPrintable(run.err));
}

void TestBalcorToolSat::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    const QString doc = input(u"venda-balcao.json"_s); // any existing file
    const QStringList send = {u"sat"_s, u"enviar"_s, u"--biblioteca"_s, u"lib.so"_s};
    const QString code = u"--codigo-arquivo="_s + codeFile(u"1"_s);
    QTest::newRow("code missing") << send + QStringList {doc}
                                  << u"falta a opção --codigo-arquivo"_s;
    // On the command line the code would stay in the shell's history and the process list.
    QTest::newRow("code on the command line")
            << send + QStringList {u"--codigo"_s, u"1"_s, doc}
            << u"o código de ativação não vai na linha de comando"_s;
    QTest::newRow("code file empty")
            << send + QStringList {u"--codigo-arquivo"_s, codeFile(QString()), doc}
            << u"o código de ativação está vazio"_s;
    QTest::newRow("document missing") << send + QStringList {code} << u"falta o arquivo da venda"_s;
    QTest::newRow("two documents")
            << send + QStringList {code, doc, u"b.xml"_s} << u"argumento inesperado: b.xml"_s;
    QTest::newRow("session zero") << send + QStringList {code, u"--sessao=0"_s, doc}
                                  << u"número de sessão inválido: 0"_s;
    QTest::newRow("session of seven digits")
            << send + QStringList {code, u"--sessao"_s, u"1234567"_s, doc}
            << u"número de sessão inválido: 1234567"_s;
    QTest::newRow("session with a sign") << send + QStringList {code, u"--sessao=+12"_s, doc}
                                         << u"número de sessão inválido: +12"_s;
    QTest::newRow("unknown environment")
            << QStringList {u"sat"_s, u"consultar"_s, u"--ambiente"_s, u"homologacao"_s}
            << u"ambiente inválido: homologacao"_s;
    QTest::newRow("key of 43 digits")
            << QStringList {u"sat"_s,
                            u"cancelar"_s,
                            code,
                            u"--chave"_s,
                            u"CFe3524030823829900012959900004019000117538284"_s,
                            doc}
            << u"chave de acesso inválida"_s;
    QTest::newRow("key missing") << QStringList {u"sat"_s, u"cancelar"_s, code, doc}
                                 << u"falta a opção --chave"_s;
    QTest::newRow("session to recover missing")
            << QStringList {u"sat"_s, u"consultar-sessao"_s, code}
            << u"falta o número da sessão a consultar"_s;
    QTest::newRow("session to recover not a number")
            << QStringList {u"sat"_s, u"consultar-sessao"_s, code, u"12a"_s}
            << u"número de sessão inválido: 12a"_s;
    QTest::newRow("query takes no file")
            << QStringList {u"sat"_s, u"consultar"_s, doc} << u"argumento inesperado: "_s + doc;
    QTest::newRow("unknown command")
            << QStringList {u"sat"_s, u"ativar"_s} << u"comando desconhecido: sat ativar"_s;
    QTest::newRow("no command") << QStringList {u"sat"_s} << u"falta o comando"_s;
}

void TestBalcorToolSat::commandLineErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Run run = runTool(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY2(run.out.isEmpty(), run.out.constData());
}

void TestBalcorToolSat::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("usage");
    QTest::newRow("tool") << QStringList {u"--help"_s} << u"  sat "_s;
    QTest::newRow("group") << QStringList {u"sat"_s, u"--help"_s} << u"Uso: balcor-tool sat"_s;
    QTest::newRow("send") << QStringList {u"sat"_s, u"enviar"_s, u"-h"_s}
                          << u"Uso: balcor-tool sat enviar"_s;
    QTest::newRow("cancel") << QStringList {u"sat"_s, u"cancelar"_s, u"--help"_s}
                            << u"Uso: balcor-tool sat cancelar"_s;
    QTest::newRow("query") << QStringList {u"sat"_s, u"consultar"_s, u"--help"_s}
                           << u"Uso: balcor-tool sat consultar"_s;
    QTest::newRow("session query") << QStringList {u"sat"_s, u"consultar-sessao"_s, u"--help"_s}
                                   << u"Uso: balcor-tool sat consultar-sessao"_s;
}

void TestBalcorToolSat::help()
{
    QFETCH(QStringList, args);
    QFETCH(QString, usage);
    const Run run = runTool(args);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(QString::fromUtf8(run.out).contains(usage), run.out.constData());
}

QTEST_GUILESS_MAIN(TestBalcorToolSat)
#include "test_balcor_tool_sat.moc"
