// balcor-tool recibo and impressora run as separate processes: the receipt bytes must be those
// of the app's CustomPrinter for the same document and time, the PNG preview must show the
// receipt, and the queue cases go through the private cupsd of scripts/test to the capture
// printer (they skip, saying why, without it).

#include "escpos_render.h"
#include "services/custom_printer.h"
#include "services/nfce/danfe_nfce.h"
#include "services/receipt_reader.h"

#include "support/print_capture.h"
#include "support/test_paths.h"
#include "tools/balcor_tool/tool_run.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <iterator>
#include <map>
#include <utility>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

const QString kAt = u"2024-05-17T10:30:15"_s;

using Run = test::ToolRun;

Run runTool(const QStringList &args)
{
    return test::runProgram(QStringLiteral(BALCOR_TOOL_EXE), args);
}

QString sample(const char *name)
{
    return test::sharedDir() + u"/reference/samples/"_s + QString::fromUtf8(name);
}

/// What the app prints for the document at `at`.
QByteArray appReceipt(const QString &path, const QString &at = kAt)
{
    const QByteArray bytes = test::readFile(path);
    const std::optional<ReceiptDocument> document = ReceiptReader::parseXmlUtf8(bytes);
    if (!document)
        qFatal("%s does not read", qPrintable(path));
    return nfce::receiptBytes(bytes, *document, QDateTime::fromString(at, Qt::ISODate));
}

/// Pairs of letters or digits of the page's text that the picture draws alike, each pair once
/// ("Ab 0O "), and how many characters were looked at; a painter without a font draws every
/// character as the same box.
std::pair<QString, int> charactersDrawnAlike(const QImage &picture, const escpos::Page &page)
{
    std::map<std::pair<bool, char16_t>, QImage> cells; // by weight and character, the first seen
    for (const escpos::TextRun &run : page.runs) {
        for (qsizetype i = 0; i < run.text.size(); ++i) {
            const QChar c = run.text[i];
            if (c.unicode() < 128 && c.isLetterOrNumber())
                cells.try_emplace({run.bold, c.unicode()},
                                  picture.copy(run.x + int(i) * run.charWidth, run.y, run.charWidth,
                                               run.charHeight));
        }
    }
    QString alike;
    for (auto a = cells.begin(); a != cells.end(); ++a)
        for (auto b = std::next(a); b != cells.end(); ++b)
            if (a->first.first == b->first.first && a->second == b->second)
                alike += QChar(a->first.second) + QChar(b->first.second) + u' ';
    return {alike, int(cells.size())};
}

QString describe(const Run &run)
{
    return u"exit %1, stderr: %2"_s.arg(run.exitCode).arg(run.err);
}

} // namespace

class TestBalcorToolRecibo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void receiptBytes_data();
    void receiptBytes();
    void receiptToFileAndPreview();
    void receiptToQueue();
    void printerCheck();
    void failures_data();
    void failures();
    void failedWriteKeepsTheOldFile();
};

void TestBalcorToolRecibo::receiptBytes_data()
{
    QTest::addColumn<QString>("document");
    const char *samples[] = {
            "cfe-0.06-autorizado-31itens-10pagamentos.xml",
            "cfe-0.06-autorizado-tanca.xml",
            "cfe-0.06-autorizado-testefimafim-uma-linha.xml",
            "cfe-0.07-autorizado-dimep.xml",
            "nfce-3.10-nfeProc-homologacao-pag-sem-detPag.xml",
            "nfce-4.00-NFe-sem-protocolo.xml",
            "nfce-4.00-nfeProc-pr-qrcode-v2.xml",
    };
    for (const char *name : samples)
        QTest::newRow(name) << sample(name);
}

void TestBalcorToolRecibo::receiptBytes()
{
    QFETCH(QString, document);
    const Run run = runTool({u"recibo"_s, document, u"--data"_s, kAt});
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QCOMPARE(run.out, appReceipt(document));
    QVERIFY(run.err.isEmpty());
}

void TestBalcorToolRecibo::receiptToFileAndPreview()
{
    QTemporaryDir dir;
    const QString document = sample("cfe-0.07-autorizado-dimep.xml");
    const QString bytesPath = dir.filePath(u"cupom.bin"_s);
    const QString pngPath = dir.filePath(u"cupom.png"_s);

    const Run run = runTool(
            {u"recibo"_s, u"-o"_s, bytesPath, u"--png"_s, pngPath, document, u"--data"_s, kAt});
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QVERIFY(run.out.isEmpty()); // the bytes went to the file only
    QCOMPARE(test::readFile(bytesPath), appReceipt(document));

    // The preview is the capture printer's picture of those bytes: a roll 576 dots wide with
    // the receipt's text and its QR code on it.
    const QImage png(pngPath);
    QVERIFY(!png.isNull());
    QCOMPARE(png.width(), escpos::Page::kWidthDots);
    const escpos::Page page = escpos::layOut(appReceipt(document));
    QCOMPARE(png.height(), page.height);
    QCOMPARE(page.qrCodes.size(), std::size_t(1));
    QVERIFY(page.textLines().join(u'\n').contains(u"CHAVE DE ACESSO DA NOTA FISCAL"_s));
    // Drawn with a font: each character its own glyph.
    const auto [alike, looked]
            = charactersDrawnAlike(png.convertToFormat(QImage::Format_Grayscale8), page);
    QVERIFY2(looked > 30, qPrintable(QString::number(looked)));
    QVERIFY2(alike.isEmpty(), qPrintable(u"drawn alike: "_s + alike));
}

void TestBalcorToolRecibo::receiptToQueue()
{
    BALCOR_REQUIRE_PRINT_QUEUE();
    const QString document = sample("nfce-4.00-nfeProc-pr-qrcode-v2.xml");
    const QSet<QString> before = test::PrintCapture::jobs();

    const Run run
            = runTool({u"recibo"_s, document, u"--fila"_s, u"BALCOR_ELGIN"_s, u"--data"_s, kAt});
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QVERIFY(run.out.isEmpty());
    QString seen;
    QVERIFY2(test::PrintCapture::waitForJob(before, appReceipt(document), &seen),
             qPrintable(u"no captured job holds the receipt; new jobs: "_s + seen));

    const Run missing = runTool({u"recibo"_s, document, u"--fila"_s, u"BALCOR_NO_SUCH_QUEUE"_s});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.err.contains(u"OpenPrint error, status: 0, error: %1"_s.arg(
                     test::PrintCapture::noSuchQueueError())),
             qPrintable(missing.err));
}

void TestBalcorToolRecibo::printerCheck()
{
    BALCOR_REQUIRE_PRINT_QUEUE();
    const QSet<QString> before = test::PrintCapture::jobs();
    const Run run = runTool({u"impressora"_s, u"BALCOR_ELGIN"_s});
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QVERIFY(run.out.contains("BALCOR_ELGIN"));

    // The test job is a page of its own: it starts initialised and ends cut.
    QVERIFY(QTest::qWaitFor(
            [&] {
                for (const QString &name : test::PrintCapture::jobs() - before) {
                    const QByteArray job = test::readFile(
                            QDir(qEnvironmentVariable("BALCOR_CAPTURE_DIR")).filePath(name));
                    if (job.startsWith("\x1b@") && job.contains("Fila: BALCOR_ELGIN\n")
                        && job.contains("\x1dV0"))
                        return true;
                }
                return false;
            },
            30000));

    const Run missing = runTool({u"impressora"_s, u"BALCOR_NO_SUCH_QUEUE"_s});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.err.contains(u"BALCOR_NO_SUCH_QUEUE"_s)
                     && missing.err.contains(u"OpenPrint error"_s),
             qPrintable(missing.err));
}

void TestBalcorToolRecibo::failures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("file"); // content of a temporary file named by "FILE" in args
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString cfe = sample("cfe-0.07-autorizado-dimep.xml");
    QTest::newRow("no document") << QStringList {u"recibo"_s} << QByteArray() << 2
                                 << u"falta o arquivo"_s;
    QTest::newRow("two documents") << QStringList {u"recibo"_s, cfe, cfe} << QByteArray() << 2
                                   << u"argumento inesperado"_s;
    QTest::newRow("unknown option") << QStringList {u"recibo"_s, cfe, u"--cor"_s, u"azul"_s}
                                    << QByteArray() << 2 << u"opção desconhecida: --cor"_s;
    QTest::newRow("date that is not one")
            << QStringList {u"recibo"_s, cfe, u"--data"_s, u"17/05/2024"_s} << QByteArray() << 2
            << u"data e hora inválidas"_s;
    QTest::newRow("queue without a name")
            << QStringList {u"recibo"_s, cfe, u"--fila"_s} << QByteArray() << 2
            << u"falta o valor da opção --fila"_s;
    QTest::newRow("document missing") << QStringList {u"recibo"_s, sample("nao-existe.xml")}
                                      << QByteArray() << 1 << u"não foi possível ler o documento"_s;
    QTest::newRow("a cancellation, not a sale")
            << QStringList {u"recibo"_s, sample("cfecanc-0.06-autorizado-tanca.xml")}
            << QByteArray() << 1 << u"não é um CF-e SAT ou uma NFC-e autorizada"_s;
    QTest::newRow("NFC-e without infNFe, nothing to lay out")
            << QStringList {u"recibo"_s, u"FILE"_s}
            << QByteArray("<NFe><infNFeSupl><qrCode>q</qrCode></infNFeSupl></NFe>") << 1
            << u"não foi possível montar o cupom"_s;
    QTest::newRow("printer check, two names") << QStringList {u"impressora"_s, u"A"_s, u"B"_s}
                                              << QByteArray() << 2 << u"argumento inesperado: B"_s;
}

void TestBalcorToolRecibo::failures()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, file);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(test::placeInputFile(args, dir.filePath(u"documento.xml"_s), file));

    const Run run = runTool(args);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.out.isEmpty()); // no half receipt on stdout
}

void TestBalcorToolRecibo::failedWriteKeepsTheOldFile()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(u"cupom.bin"_s);
    {
        QFile f(out);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old receipt");
    }
    // The layout fails: the file given with -o keeps what it held.
    const QString bad = dir.filePath(u"sem-totais.xml"_s);
    {
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("<NFe><infNFeSupl><qrCode>q</qrCode></infNFeSupl></NFe>");
    }
    const Run run = runTool({u"recibo"_s, bad, u"-o"_s, out});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(test::readFile(out), QByteArray("old receipt"));
}

QTEST_GUILESS_MAIN(TestBalcorToolRecibo)
#include "test_balcor_tool_recibo.moc"
