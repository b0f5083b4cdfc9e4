// balcor-tool certificado and nfce run as separate processes, with certificates made at run time:
// the notes they print are checked against the official schema and by the xmlsec1 tool, and the
// DANFE's QR code is read back from its PNG preview by zbarimg.

#include "services/nfce/danfe_nfce.h"
#include "services/nfce/nfce_test_support.h"
#include "services/nfce/note_builder.h"
#include "support/process_control.h"
#include "support/test_paths.h"
#include "tools/balcor_tool/tool_run.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <vector>

using namespace balcor;
using namespace Qt::StringLiterals;
using test::runProgramWithInput;
using test::ToolRun;

namespace {

ToolRun runTool(const QStringList &args, const QByteArray &input = {})
{
    return runProgramWithInput(QStringLiteral(BALCOR_TOOL_EXE), args, input);
}

test::TestPki &pki()
{
    static test::TestPki instance;
    return instance;
}

QString data(const QString &name)
{
    return test::testDataDir() + u"/nfce/"_s + name;
}

QStringList noteArgs(const QString &a1, std::initializer_list<QString> extra = {})
{
    QStringList args {u"nfce"_s,          u"nota"_s,
                      u"--unidade"_s,     data(u"unit.json"_s),
                      u"--produtos"_s,    data(u"products.json"_s),
                      u"--certificado"_s, a1,
                      u"--serie"_s,       u"3"_s,
                      u"--numero"_s,      u"41"_s,
                      u"--cnf"_s,         u"20261216"_s,
                      u"--emissao"_s,     u"2026-12-16T10:20:30-03:00"_s,
                      u"--config"_s,      data(u"nfce.ini"_s)};
    args << extra;
    args << data(u"venda.json"_s);
    return args;
}

QString zbar(const QString &png)
{
    QProcess process;
    process.start(u"zbarimg"_s, {u"-q"_s, u"--raw"_s, png});
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

TEST(CertificadoVerificar, SaysWhoAndWhetherAccepted)
{
    const QString a1 = pki().writeA1(u"a1.pfx"_s, {});
    ToolRun run
            = runTool({u"certificado"_s, u"verificar"_s, a1, u"--unidade"_s, data(u"unit.json"_s)},
                      "senha-de-teste\n");
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString out = QString::fromUtf8(run.out);
    EXPECT_TRUE(out.contains(u"cnpj=61099008000222\n"_s)) << out.toStdString();
    EXPECT_TRUE(out.contains(u"titular=CN=BALCOR COSMETICOS LTDA:61099008000222"_s));
    EXPECT_TRUE(out.contains(u"aceito=sim\n"_s));
    EXPECT_FALSE(out.contains(u"senha"_s)); // the password never comes back

    struct Refused
    {
        const char *name;
        test::A1Spec spec;
        QByteArray password;
        const char *says;
    };
    test::A1Spec expired;
    expired.validFromDays = -400;
    expired.validUntilDays = -1;
    test::A1Spec other;
    other.cnpj = u"11222333000181"_s;
    test::A1Spec legacy;
    legacy.legacyRc2 = true;
    for (const Refused &c : {Refused {"vencido", expired, "senha-de-teste\n", "venceu em"},
                             Refused {"outra_empresa", other, "senha-de-teste\n", "mesma empresa"},
                             Refused {"senha_errada", legacy, "outra\n", "senha do certificado"}}) {
        const QString path = pki().writeA1(QString::fromLatin1(c.name) + u".pfx"_s, c.spec);
        run = runTool(
                {u"certificado"_s, u"verificar"_s, path, u"--unidade"_s, data(u"unit.json"_s)},
                c.password);
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_TRUE(
                QString::fromUtf8(run.out + run.err.toUtf8()).contains(QString::fromUtf8(c.says)))
                << c.name << ": " << run.out.toStdString() << run.err.toStdString();
    }
}

TEST(NfceNota, PrintsASignedNoteThatIndependentToolsAccept)
{
    const QString a1 = pki().writeA1(u"nota.pfx"_s, {});
    for (const bool contingency : {false, true}) {
        const ToolRun run = runTool(
                contingency ? noteArgs(a1, {u"--contingencia"_s, u"Sem comunicação com a SEFAZ"_s})
                            : noteArgs(a1),
                "senha-de-teste\n");
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(test::nfeSchemaErrors(run.out).toStdString(), "");
        QString xmlsec;
        EXPECT_EQ(test::xmlsecVerify(run.out, pki().caPemPath(), &xmlsec), 0)
                << xmlsec.toStdString();
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_buffer(run.out.constData(), size_t(run.out.size())));
        EXPECT_STREQ(doc.select_node("//ide/nNF").node().text().get(), "41");
        EXPECT_STREQ(doc.select_node("//ide/serie").node().text().get(), "3");
        EXPECT_STREQ(doc.select_node("//ide/tpEmis").node().text().get(), contingency ? "9" : "1");
    }
}

TEST(NfceNota, RefusesWithTheFieldAndExitOne)
{
    const QString a1 = pki().writeA1(u"recusa.pfx"_s, {});
    QTemporaryDir dir;
    // A sale whose second line names no product of the catalogue.
    QFile sale(data(u"venda.json"_s));
    ASSERT_TRUE(sale.open(QIODevice::ReadOnly));
    QByteArray text = sale.readAll();
    text.replace("\"item_id\": 102", "\"item_id\": 999");
    const QString broken = dir.filePath(u"venda.json"_s);
    QFile out(broken);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text);
    out.close();
    QStringList args = noteArgs(a1);
    args.last() = broken;
    ToolRun run = runTool(args, "senha-de-teste\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains(u"item_id"_s)) << run.err.toStdString();

    // A certificate of another company cannot sign this unit's notes.
    test::A1Spec other;
    other.cnpj = u"11222333000181"_s;
    run = runTool(noteArgs(pki().writeA1(u"outra.pfx"_s, other)), "senha-de-teste\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(u"mesma empresa"_s)) << run.err.toStdString();

    // A missing option is a usage error.
    args = noteArgs(a1);
    args.removeAt(args.indexOf(u"--cnf"_s) + 1);
    args.removeAt(args.indexOf(u"--cnf"_s));
    EXPECT_EQ(runTool(args, "senha-de-teste\n").exitCode, 2);
}

TEST(NfceDanfe, QrCodeOfThePreviewReadsBackAsTheNotes)
{
    const QString a1 = pki().writeA1(u"danfe.pfx"_s, {});
    // The previews stay in the build tree for a look after the run.
    const QString outDir = test::binaryDir() + u"/test-output/nfce-danfe"_s;
    QDir().mkpath(outDir);
    struct Preview
    {
        QString png;
        QString qr;
        qsizetype copies;
    };
    std::vector<Preview> previews;
    for (const bool contingency : {false, true}) {
        const ToolRun note = runTool(
                contingency ? noteArgs(a1, {u"--contingencia"_s, u"Sem comunicação com a SEFAZ"_s})
                            : noteArgs(a1),
                "senha-de-teste\n");
        ASSERT_EQ(note.exitCode, 0) << note.err.toStdString();
        const QString name = contingency ? u"danfe-contingencia"_s : u"danfe-homologacao"_s;
        const QString notePath = outDir + u'/' + name + u".xml"_s;
        QFile file(notePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(note.out);
        file.close();
        const QString png = outDir + u'/' + name + u".png"_s;
        const QString bytes = outDir + u'/' + name + u".escpos"_s;
        const ToolRun run
                = runTool({u"nfce"_s, u"danfe"_s, notePath, u"--png"_s, png, u"--output"_s, bytes});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_buffer(note.out.constData(), size_t(note.out.size())));
        const QString qr
                = QString::fromUtf8(doc.select_node("//infNFeSupl/qrCode").node().text().get());
        // An offline note prints two copies, each with its QR code.
        previews.push_back({png, qr, contingency ? 2 : 1});
        QFile escpos(bytes);
        ASSERT_TRUE(escpos.open(QIODevice::ReadOnly));
        const QByteArray printed = escpos.readAll();
        EXPECT_EQ(printed, nfce::DanfeNfce::receipt(note.out));
        EXPECT_TRUE(printed.contains("EMITIDA EM AMBIENTE DE HOMOLOGA\xc7\xc3O"));
        EXPECT_EQ(printed.contains("EMITIDA EM CONTING\xca"
                                   "NCIA"),
                  contingency);
        EXPECT_EQ(printed.contains("Via Consumidor"), contingency);
        EXPECT_EQ(printed.contains("Via Estabelecimento"), contingency);
        EXPECT_TRUE(printed.contains("CONSUMIDOR - CPF 123.456.789-09"));
    }

    if (test::runningUnderWine())
        GTEST_SKIP() << "the QR codes are read back by zbarimg, a Linux program: Wine's "
                        "CreateProcess starts it but gives no process handle, and its output "
                        "never reaches the pipe, so nothing can wait for it or read it";
    for (const Preview &preview : previews) {
        const QString read = zbar(preview.png);
        EXPECT_EQ(read.count(preview.qr), preview.copies) << read.toStdString();
    }
}

TEST(NfceDanfe, RefusesWhatIsNotAnNfce)
{
    const ToolRun run
            = runTool({u"nfce"_s, u"danfe"_s, test::testDataDir() + u"/receipt/minimal_cfe.xml"_s});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(u"não é uma NFC-e"_s)) << run.err.toStdString();
}
