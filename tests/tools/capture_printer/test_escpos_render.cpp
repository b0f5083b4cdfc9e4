// The ESC/POS preview: the receipt of every public sample drawn with a QR code that a real
// reader (zbarimg) decodes to the payload the receipt was built with; and the printer rules the
// preview has to follow to be trusted (alignment taken at the start of a line, wrapping,
// positions, styles, QR parameters, cuts, cut-off data).

#include "escpos_render.h"

#include "services/custom_printer.h"
#include "services/receipt_reader.h"

#include "support/process_control.h"
#include "support/test_paths.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace balcor;
using escpos::Page;

namespace {

const QDateTime kPrintedAt(QDate(2024, 5, 17), QTime(10, 30, 15));

ReceiptDocument readSample(const QString &name)
{
    const std::optional<ReceiptDocument> document = ReceiptReader::parseXmlUtf8(
            test::readFile(test::sharedDir() + QStringLiteral("/reference/samples/") + name));
    if (!document)
        qFatal("sample %s does not read", qPrintable(name));
    return *document;
}

QStringList list(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *item : items)
        out.append(QString::fromUtf8(item));
    return out;
}

/// Every run as "x,y w×h[ bold][ fontB]: text", in printing order.
QStringList describe(const Page &page)
{
    QStringList out;
    for (const escpos::TextRun &run : page.runs)
        out.append(QStringLiteral("%1,%2 %3x%4%5%6: %7")
                           .arg(run.x)
                           .arg(run.y)
                           .arg(run.charWidth)
                           .arg(run.charHeight)
                           .arg(run.bold ? QStringLiteral(" bold") : QString())
                           .arg(run.fontB ? QStringLiteral(" fontB") : QString())
                           .arg(run.text));
    return out;
}

QByteArray qrFunction(char function, const QByteArray &parameters)
{
    const qsizetype length = parameters.size() + 2;
    return QByteArray("\035(k") + char(length & 0xFF) + char(length >> 8) + '1' + function
            + parameters;
}

/// Decodes the QR codes of a PNG with zbarimg; their texts, one per symbol.
QStringList zbarDecode(const QString &png, QString *error)
{
    QProcess zbar;
    zbar.start(
            QStringLiteral("zbarimg"),
            {QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("-Sbinary"), png});
    if (!zbar.waitForFinished(30000)) {
        *error = QStringLiteral("zbarimg did not finish: ") + zbar.errorString();
        return {};
    }
    *error = QString::fromLocal8Bit(zbar.readAllStandardError());
    QByteArray out = zbar.readAllStandardOutput();
    // --raw ends each symbol with a line feed.
    if (out.endsWith('\n'))
        out.chop(1);
    return out.isEmpty() ? QStringList() : QStringList {QString::fromLatin1(out)};
}

} // namespace

class TestEscPosRender : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void samplePreviewShowsTheReceipt_data();
    void samplePreviewShowsTheReceipt();
    void linesAndStyles_data();
    void linesAndStyles();
    void qrCodeFollowsItsParameters_data();
    void qrCodeFollowsItsParameters();
    void cutsAndFeeds_data();
    void cutsAndFeeds();
    void everyPrefixOfAReceiptIsSafe();
    void whatThePreviewCannotShowIsNoted_data();
    void whatThePreviewCannotShowIsNoted();
};

void TestEscPosRender::samplePreviewShowsTheReceipt_data()
{
    QTest::addColumn<QString>("sample");
    // Every authorised document among the public samples (the cancellations and sale inputs
    // have no receipt).
    for (const char *name :
         {"cfe-0.07-autorizado-dimep.xml", "cfe-0.06-autorizado-tanca.xml",
          "cfe-0.06-autorizado-testefimafim-uma-linha.xml",
          "cfe-0.06-autorizado-31itens-10pagamentos.xml", "nfce-4.00-nfeProc-pr-qrcode-v2.xml",
          "nfce-3.10-nfeProc-homologacao-pag-sem-detPag.xml", "nfce-4.00-NFe-sem-protocolo.xml"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestEscPosRender::samplePreviewShowsTheReceipt()
{
    QFETCH(QString, sample);
    const ReceiptDocument document = readSample(sample);
    const QByteArray receipt = CustomPrinter().bufferDanfe(document, kPrintedAt);
    const QByteArray payload = CustomPrinter::qrPayload(document).toLatin1();

    const Page page = escpos::layOut(receipt);
    // The receipt uses only commands the preview knows, and ends every line.
    QCOMPARE(page.notes, QStringList());
    QCOMPARE(page.width, 576);
    const QStringList lines = page.textLines();
    QVERIFY(!lines.isEmpty());
    const QString header
            = document.emitterTradeName.value_or(document.emitterName.value_or(QString()));
    QCOMPARE(lines.first().trimmed(), header.trimmed());
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^TOTAL +R\\$ [0-9.]+,\\d\\d$"))).size()
                     == 1,
             qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(lines.contains(QStringLiteral("CHAVE DE ACESSO DA NOTA FISCAL").rightJustified(39)));
    QCOMPARE(page.qrCodes.size(), std::size_t(1));
    QCOMPARE(page.qrCodes.front().payload, payload);
    QCOMPARE(page.qrCodes.front().moduleSize, 4);
    QCOMPARE(page.cuts.size(), std::size_t(1));
    QVERIFY(page.cuts.front().y >= page.qrCodes.front().y + page.qrCodes.front().size());

    // What a person and a phone would read from the picture.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString preview = qEnvironmentVariable("BALCOR_PREVIEW_DIR");
    const QString png
            = QDir(preview.isEmpty() ? dir.path() : preview)
                      .filePath(QFileInfo(sample).completeBaseName() + QStringLiteral(".png"));
    const QImage image = escpos::paint(page);
    QCOMPARE(image.width(), 576);
    QCOMPARE(image.height(), page.height);
    QVERIFY(image.save(png));
    if (test::runningUnderWine())
        QSKIP("zbarimg is a Linux program: Wine starts one from a Windows program only detached, "
              "with no handle to wait for and no output to read; the QR codes are decoded in the "
              "Linux run");
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        QSKIP("zbarimg is not installed (package zbar-tools; scripts/setup installs it)");
    QString error;
    const QStringList decoded = zbarDecode(png, &error);
    QVERIFY2(decoded.size() == 1, qPrintable(QStringLiteral("zbarimg found no QR code: ") + error));
    QCOMPARE(decoded.front().toLatin1(), payload);
}

void TestEscPosRender::linesAndStyles_data()
{
    QTest::addColumn<QByteArray>("escPos");
    QTest::addColumn<QStringList>("runs");

    QTest::newRow("left by default, one line a line feed")
            << QByteArray("ab\ncd\n") << list({"0,0 12x24: ab", "0,30 12x24: cd"});
    QTest::newRow("centred: half the free width on each side")
            << QByteArray("\033a1abc\n") << list({"270,0 12x24: abc"});
    QTest::newRow("right-aligned") << QByteArray("\033a\002abc\n") << list({"540,0 12x24: abc"});
    // The receipt's text line: position 0, then the alignment, then the text. The position is no
    // print data, so the alignment still counts for this line.
    QTest::newRow("alignment after a position, before the text")
            << QByteArrayLiteral("\033$\000\000\033a1\034.abc\n") << list({"270,0 12x24: abc"});
    // Once a line holds data, an alignment waits for the next line.
    QTest::newRow("alignment in the middle of a line")
            << QByteArray("ab\033a1cd\nef\n") << list({"0,0 12x24: abcd", "276,30 12x24: ef"});
    QTest::newRow("absolute positions keep a row's columns")
            // ESC $ 44 1 is dot 300, ESC $ 16 2 dot 528.
            << QByteArray("A\033$,\001B\033$\020\002C\n")
            << list({"0,0 12x24: A", "300,0 12x24: B", "528,0 12x24: C"});
    QTest::newRow("a position beyond the paper is ignored")
            << QByteArray("A\033$@\002B\n") /* dot 576 */ << list({"0,0 12x24: AB"});
    // 54 characters: the printer fills the line, prints it, and centres the rest on the next.
    QTest::newRow("a long centred line wraps at 48 characters")
            << QByteArray("\033a1" + QByteArray(48, 'x') + "yyyyyy\n")
            << QStringList {QStringLiteral("0,0 12x24: ") + QString(48, QLatin1Char('x')),
                            QStringLiteral("252,30 12x24: yyyyyy")};
    QTest::newRow("bold on and off")
            << QByteArrayLiteral("a\033E\001b\033E\000c\n")
            << list({"0,0 12x24: a", "12,0 12x24 bold: b", "24,0 12x24: c"});
    QTest::newRow("ESC ! sets bold, double size and the small font")
            // ESC ! 0x38: bold, double height and width; ESC ! 1: font B.
            << QByteArrayLiteral("\033!8A\033!\001b\033!\000c\n")
            << list({"0,0 24x48 bold: A", "24,31 9x17 fontB: b", "33,24 12x24: c"});
    QTest::newRow("ESC @ forgets alignment and style")
            << QByteArray("\033a1\033E\001a\n\033@b\n")
            << list({"282,0 12x24 bold: a", "0,30 12x24: b"});
    QTest::newRow("ISO 8859-1 text") << QByteArray("P\343o \347\351u\n")
                                     << QStringList {QStringLiteral("0,0 12x24: Pão çéu")};
    QTest::newRow("empty lines feed paper") << QByteArray("\n\nx\n") << list({"0,60 12x24: x"});
}

void TestEscPosRender::linesAndStyles()
{
    QFETCH(QByteArray, escPos);
    QFETCH(QStringList, runs);
    const Page page = escpos::layOut(escPos);
    QCOMPARE(describe(page), runs);
    QCOMPARE(page.notes, QStringList());
}

void TestEscPosRender::qrCodeFollowsItsParameters_data()
{
    QTest::addColumn<QByteArray>("escPos");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("moduleSize");
    QTest::addColumn<char>("level");
    QTest::addColumn<bool>("centred");

    const QByteArray shortText("https://example.test/q?p=1");
    // 300 bytes: the store command's length needs its high byte.
    QByteArray longText;
    for (int i = 0; i < 30; ++i)
        longText += "0123456789";
    QTest::newRow("printer defaults: module 3, level L, left")
            << qrFunction('P', '0' + shortText) + qrFunction('Q', "0") << shortText << 3 << 'L'
            << false;
    QTest::newRow("the receipt's settings: module 4, level L, centred")
            << QByteArray("\033a1") + qrFunction('C', "\004") + qrFunction('E', "0")
                    + qrFunction('P', '0' + longText) + qrFunction('R', "0") + qrFunction('Q', "0")
            << longText << 4 << 'L' << true;
    QTest::newRow("module 6, level H, model 2")
            << qrFunction('A', QByteArrayLiteral("2\000")) + qrFunction('C', "\006")
                    + qrFunction('E', "3") + qrFunction('P', '0' + shortText) + qrFunction('Q', "0")
            << shortText << 6 << 'H' << false;
    // Any byte value may be stored; the length, not a terminator, ends the data.
    QTest::newRow("binary data") << qrFunction('P', QByteArrayLiteral("0a\000\033\377"))
                    + qrFunction('Q', "0")
                                 << QByteArrayLiteral("a\000\033\377") << 3 << 'L' << false;
}

void TestEscPosRender::qrCodeFollowsItsParameters()
{
    QFETCH(QByteArray, escPos);
    QFETCH(QByteArray, payload);
    QFETCH(int, moduleSize);
    QFETCH(char, level);
    QFETCH(bool, centred);

    const Page page = escpos::layOut(escPos);
    QCOMPARE(page.notes, QStringList());
    QCOMPARE(page.qrCodes.size(), std::size_t(1));
    const escpos::QrSymbol &qr = page.qrCodes.front();
    QCOMPARE(qr.payload, payload);
    QCOMPARE(qr.moduleSize, moduleSize);
    QCOMPARE(qr.level, level);
    QCOMPARE(qr.x, centred ? (576 - qr.size()) / 2 : 0);
    QCOMPARE(qr.dark.size(), qsizetype(qr.modules) * qr.modules);
    // The symbol takes its height of paper; nothing else is printed.
    QCOMPARE(page.height, qr.y + qr.size());
    QVERIFY(page.runs.empty());
}

void TestEscPosRender::cutsAndFeeds_data()
{
    QTest::addColumn<QByteArray>("escPos");
    QTest::addColumn<int>("cutAt");
    QTest::addColumn<bool>("partial");

    QTest::newRow("the receipt's ending: five line feeds, GS V 0")
            << QByteArray("x\n\n\n\n\n\035V0") << 150 << false;
    QTest::newRow("GS V 1: partial cut") << QByteArray("x\n\035V\001") << 30 << true;
    QTest::newRow("GS V 66 n: feed n dots, then a partial cut")
            << QByteArray("x\n\035VB(") /* 66, 40 dots */ << 70 << true;
    QTest::newRow("text before a cut is printed first") << QByteArray("x\035V0") << 30 << false;
    QTest::newRow("ESC d n and ESC J n feed lines and dots")
            << QByteArray("\033d\002\033J\005\035V0") << 65 << false;
    QTest::newRow("ESC 3 n sets the line spacing")
            << QByteArray("\0333@x\ny\n\0332\n\035V0") /* 64 dots, then back to 30 */ << 158
            << false;
}

void TestEscPosRender::cutsAndFeeds()
{
    QFETCH(QByteArray, escPos);
    QFETCH(int, cutAt);
    QFETCH(bool, partial);
    const Page page = escpos::layOut(escPos);
    QCOMPARE(page.notes, QStringList());
    QCOMPARE(page.cuts.size(), std::size_t(1));
    QCOMPARE(page.cuts.front().y, cutAt);
    QCOMPARE(page.cuts.front().partial, partial);
    // The dashed line is on the picture.
    const QImage image = escpos::paint(page);
    const int y = std::min(cutAt, image.height() - 2);
    QCOMPARE(qGray(image.pixel(0, y)), 0);
    // A partial cut leaves the middle of the paper whole.
    QCOMPARE(qGray(image.pixel(280, y)), partial ? 255 : 0);
}

void TestEscPosRender::everyPrefixOfAReceiptIsSafe()
{
    // A job cut short anywhere (a dropped connection) must still lay out: no read past the data,
    // and the cut-off command is reported rather than guessed at.
    const QByteArray receipt = CustomPrinter().bufferDanfe(
            readSample(QStringLiteral("cfe-0.07-autorizado-dimep.xml")), kPrintedAt);
    int cutOff = 0;
    for (qsizetype length = 0; length < receipt.size(); ++length) {
        const Page page = escpos::layOut(QByteArrayView(receipt).first(length));
        QVERIFY(page.height >= 0);
        if (!page.notes.filter(QStringLiteral("cut off")).isEmpty())
            ++cutOff;
    }
    QVERIFY(cutOff > 0);
}

void TestEscPosRender::whatThePreviewCannotShowIsNoted_data()
{
    QTest::addColumn<QByteArray>("escPos");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QStringList>("runs");

    QTest::newRow("text without a final line feed is not printed")
            << QByteArray("ab\ncd")
            << QStringLiteral("2 character(s) at the end were never printed")
            << list({"0,0 12x24: ab"});
    QTest::newRow("a command cut off by the end of the data")
            << QByteArray("ab\n\033$\020") << QStringLiteral("offset 3: command cut off")
            << list({"0,0 12x24: ab"});
    QTest::newRow("an unknown command is skipped with its function byte")
            << QByteArray("\033\177ab\n") << QStringLiteral("offset 0: unknown command ESC 7F")
            << list({"0,0 12x24: ab"});
    // A barcode is skipped by its own length, so the text after it is still right.
    QTest::newRow("a barcode is not drawn but skipped whole")
            << QByteArray("\035kI\005{B123ab\n") << QStringLiteral("offset 0: barcode not shown")
            << list({"0,0 12x24: ab"});
    QTest::newRow("control bytes without a meaning")
            << QByteArray("a\001\002b\n")
            << QStringLiteral("2 control byte(s) without a meaning ignored")
            << list({"0,0 12x24: ab"});
    QTest::newRow("a QR print with nothing stored")
            << qrFunction('Q', "0") + "ab\n"
            << QStringLiteral("offset 0: QR print without stored data") << list({"0,0 12x24: ab"});
}

void TestEscPosRender::whatThePreviewCannotShowIsNoted()
{
    QFETCH(QByteArray, escPos);
    QFETCH(QString, note);
    QFETCH(QStringList, runs);
    const Page page = escpos::layOut(escPos);
    QCOMPARE(describe(page), runs);
    QVERIFY2(page.notes.size() == 1 && page.notes.front().startsWith(note),
             qPrintable(page.notes.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestEscPosRender)
#include "test_escpos_render.moc"
