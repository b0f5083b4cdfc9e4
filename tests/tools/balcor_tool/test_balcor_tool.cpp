#include "support/test_paths.h"
#include "tools/balcor_tool/tool_run.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <string>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

using Run = test::ToolRun;

Run runTool(const QStringList &args)
{
    return test::runProgram(QStringLiteral(BALCOR_TOOL_EXE), args);
}

QString input(const QString &name)
{
    return test::testDataDir() + u"/cfe/inputs/"_s + name;
}

QByteArray golden(const QString &name)
{
    return test::readFile(test::testDataDir() + u"/cfe/golden/"_s + name);
}

// The SAT device's input schema; empty text when the document passes.
QString schemaProblems(const QByteArray &document)
{
    static xmlSchemaPtr schema = [] {
        const QByteArray path = QFile::encodeName(
                test::sharedDir() + u"/reference/sat-xsd/CfeDadosVendaAPL_0007.xsd"_s);
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.constData());
        xmlSchemaPtr loaded = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        return loaded;
    }();
    if (!schema)
        return u"the schema did not load"_s;

    std::string messages;
    const auto collect = [](void *sink, xmlErrorPtr error) {
        if (error && error->message)
            *static_cast<std::string *>(sink) += error->message;
    };
    xmlSetStructuredErrorFunc(&messages, collect);
    int result = -1;
    if (xmlDocPtr doc = xmlReadMemory(document.constData(), int(document.size()), "cfe.xml",
                                      "UTF-8", XML_PARSE_NONET)) {
        xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
        xmlSchemaSetValidStructuredErrors(validator, collect, &messages);
        result = xmlSchemaValidateDoc(validator, doc);
        xmlSchemaFreeValidCtxt(validator);
        xmlFreeDoc(doc);
    }
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (result != 0 && messages.empty())
        messages = "rejected";
    return QString::fromStdString(messages);
}

} // namespace

class TestBalcorTool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void saleDocument_data();
    void saleDocument();
    void cancelDocument_data();
    void cancelDocument();
    void configChangesTheTestEnvironmentValues();
    void failures_data();
    void failures();
    void help_data();
    void help();
};

void TestBalcorTool::saleDocument_data()
{
    QTest::addColumn<QString>("sale");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("golden");
    QTest::addColumn<bool>("schemaAccepts");

    // Without --config the built-in values apply: the test environment byte for byte.
    QTest::newRow("counter sale, test environment")
            << u"venda-balcao.json"_s << u"unit-teste.json"_s << QString()
            << u"venda-balcao-teste.xml"_s << true;
    QTest::newRow("CPF customer, services between products, production")
            << u"venda-cpf-pontuado.json"_s << u"unit-producao.json"_s << u"producao.ini"_s
            << u"venda-cpf-pontuado-producao.xml"_s << true;
    QTest::newRow("CNPJ customer, names to escape")
            << u"venda-cnpj-pontuado.json"_s << u"unit-teste.json"_s << QString()
            << u"venda-cnpj-pontuado-teste.xml"_s << true;
    QTest::newRow("CNPJ customer typed as bare digits")
            << u"venda-cnpj-digitos.json"_s << u"unit-teste.json"_s << QString()
            << u"venda-cnpj-digitos-teste.xml"_s << true;
}

void TestBalcorTool::saleDocument()
{
    QFETCH(QString, sale);
    QFETCH(QString, unit);
    QFETCH(QString, config);
    QFETCH(QString, golden);
    QFETCH(bool, schemaAccepts);

    QStringList args = {u"cfe"_s,    u"venda"_s,  u"--sale"_s,     input(sale),
                        u"--unit"_s, input(unit), u"--products"_s, input(u"products.json"_s)};
    if (!config.isEmpty())
        args << u"--config"_s << input(config);
    const Run run = runTool(args);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, ::golden(golden));
    if (schemaAccepts)
        QCOMPARE(schemaProblems(run.out), QString());
}

void TestBalcorTool::cancelDocument_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("golden");

    QTest::newRow("test environment")
            << QStringList {u"--chave"_s, u"35240308238299000129599000040190001175382842"_s,
                            u"--unit"_s, input(u"unit-teste.json"_s)}
            << u"cancelamento-teste.xml"_s;
    QTest::newRow("key as the SAT answer gives it, production")
            << QStringList {u"--unit"_s, input(u"unit-producao.json"_s),
                            u"--chave=CFe35240361099008000141599000040190001175382840"_s,
                            u"--config"_s, input(u"producao.ini"_s)}
            << u"cancelamento-producao.xml"_s;
}

void TestBalcorTool::cancelDocument()
{
    QFETCH(QStringList, args);
    QFETCH(QString, golden);
    const Run run = runTool(QStringList {u"cfe"_s, u"cancelamento"_s} + args);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, ::golden(golden));
}

void TestBalcorTool::configChangesTheTestEnvironmentValues()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ini = dir.filePath(u"kit.ini"_s);
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("test-software-house-cnpj=11111111000191\n"
               "test-sign-ac=KIT DA LOJA\n"
               "test-issuer-cnpj=22222222000191\n"
               "test-issuer-ie=333333333333\n");
    file.close();

    const Run run = runTool({u"cfe"_s, u"venda"_s, u"--sale"_s, input(u"venda-balcao.json"_s),
                             u"--unit"_s, input(u"unit-teste.json"_s), u"--products"_s,
                             input(u"products.json"_s), u"--config"_s, ini});
    QCOMPARE(run.exitCode, 0);
    QByteArray expected = golden(u"venda-balcao-teste.xml"_s);
    expected.replace("16716114000172", "11111111000191")
            .replace("ORW-RMB ELTWUQL HW QTMZII G JXBGQLGTVN WY SAT", "KIT DA LOJA")
            .replace("08238299000129", "22222222000191")
            .replace("149392863111", "333333333333");
    QCOMPARE(run.out, expected);
}

void TestBalcorTool::failures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("file"); // content of a temporary file named by "FILE" in args
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString products = input(u"products.json"_s);
    const QString unit = input(u"unit-teste.json"_s);
    const QStringList venda = {u"cfe"_s, u"venda"_s};

    QTest::newRow("product line missing from the catalogue")
            << venda + QStringList {u"--sale"_s,     input(u"venda-produto-desconhecido.json"_s),
                                    u"--unit"_s,     unit,
                                    u"--products"_s, products}
            << QByteArray() << 1
            << u"a linha 3 da venda (item 999 \"Batom Vermelho\") não corresponde a nenhum "
               "produto do catálogo"_s;
    // What a device would refuse without saying why, refused with the clerk's notice.
    QTest::newRow("product without fiscal data")
            << venda + QStringList {u"--sale"_s,     input(u"venda-dados-ausentes.json"_s),
                                    u"--unit"_s,     input(u"unit-producao-incompleta.json"_s),
                                    u"--products"_s, products,
                                    u"--config"_s,   input(u"producao.ini"_s)}
            << QByteArray() << 1
            << u"Erro. O produto \"\" (item 104) não tem ICMS CSOSN no cadastro; corrija a "
               u"tributação do produto."_s;
    QTest::newRow("production without the software-house CNPJ")
            << venda + QStringList {u"--sale"_s,     input(u"venda-balcao.json"_s),
                                    u"--unit"_s,     input(u"unit-producao.json"_s),
                                    u"--products"_s, products}
            << QByteArray() << 1 << u"O CNPJ da software house não está configurado"_s;
    QTest::newRow("sale file missing")
            << venda + QStringList {u"--sale"_s,     input(u"nao-existe.json"_s),
                                    u"--unit"_s,     unit,
                                    u"--products"_s, products}
            << QByteArray() << 1 << u"não foi possível ler a venda"_s;
    QTest::newRow("sale that is not JSON")
            << venda + QStringList {u"--sale"_s, u"FILE"_s,       u"--unit"_s,
                                    unit,        u"--products"_s, products}
            << QByteArray("{\"sale\": ") << 1 << u"não é um JSON válido"_s;
    QTest::newRow("sale with a number where the back office sends text")
            << venda + QStringList {u"--sale"_s, u"FILE"_s,       u"--unit"_s,
                                    unit,        u"--products"_s, products}
            << QByteArray(R"({"sale": {"id": 1, "sale_items": [{"item_id": 101,
                 "item_type": "Product", "qty": 1, "price": "1", "discount": "0"}]}})")
            << 1 << u"venda inválida em"_s;
    QTest::newRow("catalogue without a product list")
            << venda + QStringList {u"--sale"_s,     input(u"venda-balcao.json"_s),
                                    u"--unit"_s,     unit,
                                    u"--products"_s, u"FILE"_s}
            << QByteArray(R"({"items": []})") << 1 << u"esperado {\"products\": [...]}"_s;
    QTest::newRow("config file missing")
            << venda + QStringList {u"--sale"_s,     input(u"venda-balcao.json"_s),
                                    u"--unit"_s,     unit,
                                    u"--products"_s, products,
                                    u"--config"_s,   input(u"nao-existe.ini"_s)}
            << QByteArray() << 1 << u"arquivo de configuração não encontrado"_s;
    QTest::newRow("option missing")
            << venda + QStringList {u"--sale"_s, input(u"venda-balcao.json"_s), u"--unit"_s, unit}
            << QByteArray() << 2 << u"falta a opção --products"_s;
    QTest::newRow("option without its value")
            << venda + QStringList {u"--unit"_s, unit, u"--sale"_s} << QByteArray() << 2
            << u"falta o valor da opção --sale"_s;
    QTest::newRow("unknown option") << venda + QStringList {u"--venda"_s, u"x"_s} << QByteArray()
                                    << 2 << u"opção desconhecida: --venda"_s;
    QTest::newRow("key of 43 digits")
            << QStringList {u"cfe"_s,     u"cancelamento"_s,
                            u"--chave"_s, u"3524030823829900012959900004019000117538284"_s,
                            u"--unit"_s,  unit}
            << QByteArray() << 2 << u"chave de acesso inválida"_s;
    QTest::newRow("unknown command") << QStringList {u"cfe"_s, u"nota"_s} << QByteArray() << 2
                                     << u"comando desconhecido: cfe nota"_s;
    QTest::newRow("unknown group") << QStringList {u"nfse"_s} << QByteArray() << 2
                                   << u"grupo de comandos desconhecido: nfse"_s;
    QTest::newRow("nothing at all")
            << QStringList() << QByteArray() << 2 << u"falta o grupo de comandos"_s;
}

void TestBalcorTool::failures()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, file);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(test::placeInputFile(args, dir.filePath(u"entrada.json"_s), file));

    const Run run = runTool(args);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY2(run.out.isEmpty(), run.out.constData()); // no half document on stdout
}

void TestBalcorTool::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("usage");
    QTest::newRow("tool") << QStringList {u"--help"_s} << u"Uso: balcor-tool <grupo>"_s;
    QTest::newRow("group") << QStringList {u"cfe"_s, u"-h"_s} << u"Uso: balcor-tool cfe"_s;
    QTest::newRow("sale") << QStringList {u"cfe"_s, u"venda"_s, u"--help"_s}
                          << u"Uso: balcor-tool cfe venda --sale"_s;
    QTest::newRow("cancel") << QStringList {u"cfe"_s, u"cancelamento"_s, u"--help"_s}
                            << u"Uso: balcor-tool cfe cancelamento --chave"_s;
}

void TestBalcorTool::help()
{
    QFETCH(QStringList, args);
    QFETCH(QString, usage);
    const Run run = runTool(args);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(QString::fromUtf8(run.out).contains(usage), run.out.constData());
}

QTEST_GUILESS_MAIN(TestBalcorTool)
#include "test_balcor_tool.moc"
