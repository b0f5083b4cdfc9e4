// The receipt layout: whole receipts against golden bytes, the rules of each step that a golden
// file does not show, the value formats, the QR payload and the refusals.

#include "services/custom_printer.h"
#include "services/nfce/danfe_nfce.h"
#include "services/receipt_reader.h"

#include "support/test_paths.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace balcor;

namespace {

const QString kCfeKey = QStringLiteral("35161261099008000141599000026310003024947916");
// assinaturaQRCODE of the public Dimep sample (reference/samples/cfe-0.07-autorizado-dimep.xml).
const QString kSignature = QStringLiteral(
        "EKP6q5FOMSxPfTr4yf2LHBw4UTp6vsFsJ6cM3c6Lc0AjLExZ63tERLucVgp5Ao69fzmS103/PiTyw2XdweVebq1h"
        "fLiK7vbPRqgVWJySxjcLUCzMJacVlPCJyOwTxDL34tyvbW6Vr+c2+jBB3HsqO3zxW9ZsrzBWhhkxx9zWgFC6CSf5"
        "wOZe88+cTU+JVpWN6pPUEKIoeO3Z0/1+WZz1ESoU+kGfpVu+z45j70AZu0bIRjFT6bqs65BUDtUKRtMsq72vocnS"
        "D9yQgYHwNpZglCGkREyF2qQu18oqN0RQvi9L8DBSFhxf8QW2RC13XpqfmLWwFXc8sjp1VjjgDH6CYQ==");

QString s(const char16_t *text)
{
    return QString::fromUtf16(text);
}

ReceiptItem item(const char16_t *description, const char16_t *quantity, const char16_t *unitValue,
                 const char16_t *discount, const char16_t *value)
{
    return ReceiptItem {s(description), s(quantity), s(unitValue), s(discount), s(value)};
}

/// The document of tests/data/receipt/cfe_receipt.escpos.hex (its header says why each value).
ReceiptDocument cfeGoldenDocument()
{
    ReceiptDocument d;
    d.kind = s(u"CFe");
    d.emitterName = s(u"Padaria Pão Quente LTDA");
    d.emitterCnpj = s(u"61099008000141");
    d.emitterStreet = s(u"Rua das Flores");
    d.emitterNumber = s(u"120");
    d.documentNumber = s(u"000302");
    d.items = {item(u"Pão francês kg", u"0.333", u"15.9", u"", u"5.29"),
               item(u"Café torrado e moído 500g", u"2.0000", u"1234.5", u"0.00", u"2469.00")};
    d.subtotal = s(u"2474.29");
    d.discount = s(u"0.00");
    d.surcharge = s(u"0.00");
    d.total = s(u"2474.29");
    d.payments = std::vector<ReceiptPayment> {
            {s(u"Transferência bancária, Carteira Digital"), s(u"2479.29")}};
    d.change = s(u"5.00");
    d.accessKey = kCfeKey;
    d.cfeQr = CfeQrData {s(u"20161220095111"), s(u"2474.29"), QString(), kSignature};
    return d;
}

/// The document of tests/data/receipt/nfce_receipt.escpos.hex.
ReceiptDocument nfceGoldenDocument()
{
    ReceiptDocument d;
    d.kind = s(u"NFe");
    d.emitterTradeName = s(u"Sorveteria Gelato");
    d.emitterName = s(u"ANA F. MARTIN");
    d.emitterCnpj = s(u"23285089000185");
    d.emitterStreet = s(u"Av. Cel. Otávio Tosta");
    d.emitterNumber = s(u"177");
    d.consumerCpf = s(u"12345678909");
    d.documentNumber = s(u"1305");
    d.items = {item(u"Agua Mineral", u"1.5", u"3.0", u"0.5", u"4.0")};
    d.subtotal = s(u"4.5");
    d.discount = s(u"0.5");
    d.surcharge = s(u"1.50");
    d.total = s(u"5.5");
    d.accessKey = s(u"41200323285089000185650010000013051817822496");
    d.qrPayload = s(u"https://www.fazenda.pr.gov.br/nfce/qrcode?"
                    u"p=41200323285089000185650010000013051817822496|2|2|1|9D6AB476");
    return d;
}

const QDateTime kPrintedAt(QDate(2016, 12, 20), QTime(9, 51, 11));

QByteArray layout(const ReceiptDocument &document, const QDateTime &printedAt = kPrintedAt)
{
    return CustomPrinter(PaperSize::Mm80).bufferDanfe(document, printedAt);
}

/// Bytes of an annotated golden file: hex pairs, "quoted text" for its ISO 8859-1 bytes,
/// # comments.
QByteArray readGolden(const QString &name)
{
    const QString text = QString::fromUtf8(
            test::readFile(test::testDataDir() + QStringLiteral("/receipt/") + name));
    QByteArray bytes;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        qsizetype i = 0;
        while (i < line.size()) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('#'))
                break;
            if (c.isSpace()) {
                ++i;
            } else if (c == QLatin1Char('"')) {
                const qsizetype close = line.indexOf(QLatin1Char('"'), i + 1);
                EXPECT_GT(close, i) << "unterminated text in " << name.toStdString();
                if (close < 0)
                    return {};
                bytes.append(line.mid(i + 1, close - i - 1).toLatin1());
                i = close + 1;
            } else {
                bool ok = false;
                bytes.append(static_cast<char>(line.mid(i, 2).toUInt(&ok, 16)));
                EXPECT_TRUE(ok) << "bad byte in " << name.toStdString() << ": "
                                << line.toStdString();
                i += 2;
            }
        }
    }
    return bytes;
}

/// Where two byte streams part, with the bytes around it, so that a golden mismatch is legible.
std::string firstDifference(const QByteArray &actual, const QByteArray &expected)
{
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    if (at == actual.size() && at == expected.size())
        return "identical";
    const qsizetype from = qMax<qsizetype>(0, at - 16);
    return "offset " + std::to_string(at)
            + "\n  actual:   " + actual.mid(from, 40).toHex(' ').toStdString()
            + "\n  expected: " + expected.mid(from, 40).toHex(' ').toStdString();
}

bool contains(const QByteArray &haystack, const QByteArray &needle)
{
    return haystack.contains(needle);
}

ReceiptError::Reason failureOf(const ReceiptDocument &document)
{
    try {
        (void)layout(document);
    } catch (const ReceiptError &e) {
        return e.reason();
    }
    ADD_FAILURE() << "the layout did not fail";
    return ReceiptError::Reason::NotANumber;
}

} // namespace

TEST(CustomPrinterGolden, CfeReceipt)
{
    const QByteArray expected = readGolden(QStringLiteral("cfe_receipt.escpos.hex"));
    const QByteArray actual = layout(cfeGoldenDocument());
    EXPECT_TRUE(actual == expected) << firstDifference(actual, expected);
}

TEST(CustomPrinterGolden, NfceReceipt)
{
    const QByteArray expected = readGolden(QStringLiteral("nfce_receipt.escpos.hex"));
    const QByteArray actual
            = layout(nfceGoldenDocument(), QDateTime(QDate(2020, 3, 11), QTime(15, 32, 17)));
    EXPECT_TRUE(actual == expected) << firstDifference(actual, expected);
}

// A cancelled document's receipt, CF-e and DANFE NFC-e: the golden bytes, and the same receipt
// as the ordinary one but for the block under the title and the one at the end.
struct CancelledCase
{
    const char *name;
    std::function<QByteArray(bool cancelled, const QString &at)> print;
    QString golden;
    QString title;
    /// Whether the block under the title closes with its own rule (the DANFE has one after it).
    bool topClosingRule;
};

class CancelledReceipt : public ::testing::TestWithParam<CancelledCase>
{
};

const QString kCancelledAt = QStringLiteral("20/12/2016 10:02:13");

QByteArray cancelledBlock(const QString &at, bool closingRule)
{
    EscPosWriter out(PaperSize::Mm80);
    CustomPrinter::cancelledBlock(out, at, closingRule);
    return out.bytes();
}

TEST_P(CancelledReceipt, SaysSoUnderTheTitleAndAtTheEnd)
{
    const CancelledCase &c = GetParam();
    const QByteArray ordinary = c.print(false, QString());
    const QByteArray cancelled = c.print(true, kCancelledAt);
    const QByteArray expected = readGolden(c.golden);
    EXPECT_TRUE(cancelled == expected) << firstDifference(cancelled, expected);

    // Twice, each between two rules with "CANCELADO" in double size; never on the ordinary one.
    const QByteArray large = QByteArray("\x1D!\x11", 3);
    EXPECT_EQ(cancelled.count(QByteArray(large + QByteArray("\x1B$\x00\x00", 4))), 2);
    EXPECT_EQ(cancelled.count("CANCELADO"), 2);
    EXPECT_EQ(cancelled.count("Documento cancelado em 20/12/2016 10:02:13\n"), 2);
    EXPECT_FALSE(ordinary.contains("CANCELADO"));
    EXPECT_FALSE(ordinary.contains(large));

    // The first block right under the title, the second after the QR code, before the cut.
    const qsizetype title = cancelled.indexOf(c.title.toLatin1());
    const qsizetype first = cancelled.indexOf("CANCELADO");
    const qsizetype second = cancelled.lastIndexOf("CANCELADO");
    ASSERT_GE(title, 0);
    EXPECT_LT(title, first);
    EXPECT_EQ(cancelled.left(first).count('\n'), ordinary.left(title).count('\n') + 2);
    EXPECT_GT(second,
              cancelled.lastIndexOf("\x1D(k\x03\x00"
                                    "1Q0"));
    EXPECT_TRUE(cancelled.endsWith("\n\n\n\n\n\x1DV0\x1B@"));

    // Without its two blocks the receipt is the ordinary one. Compared without the style steps
    // (ESC a, ESC E, FS .): a block leaves the writer left-aligned and not bold, so the step of
    // the line after it is shorter.
    const auto plain = [](QByteArray bytes) {
        for (const char *step : {"\x1B"
                                 "a0",
                                 "\x1B"
                                 "a1",
                                 "\x1B"
                                 "a2",
                                 "\x1C."})
            bytes.replace(step, "");
        bytes.replace(QByteArray("\x1B"
                                 "E\x01",
                                 3),
                      "");
        bytes.replace(QByteArray("\x1B"
                                 "E\x00",
                                 3),
                      "");
        return bytes;
    };
    QByteArray rest = plain(cancelled);
    const QByteArray top = plain(cancelledBlock(kCancelledAt, c.topClosingRule));
    const QByteArray end = plain(cancelledBlock(kCancelledAt, true));
    const qsizetype endAt = rest.lastIndexOf(end);
    ASSERT_GE(endAt, 0);
    rest.remove(endAt, end.size());
    const qsizetype topAt = rest.indexOf(top);
    ASSERT_GE(topAt, 0);
    rest.remove(topAt, top.size());
    EXPECT_EQ(rest.toHex().toStdString(), plain(ordinary).toHex().toStdString());

    // When it is not known when it was cancelled, the block says only that it was.
    const QByteArray undated = c.print(true, QString());
    EXPECT_EQ(undated.count("CANCELADO"), 2);
    EXPECT_EQ(undated.count("Documento cancelado\n"), 2);
}

QByteArray danfeOfSample(bool cancelled, const QString &at)
{
    const QByteArray xml = test::readFile(test::sharedDir()
                                          + QStringLiteral("/reference/samples/"
                                                           "nfce-4.00-nfeProc-pr-qrcode-v2.xml"));
    std::optional<ReceiptDocument> document = ReceiptReader::parseXml(QString::fromUtf8(xml));
    if (!document)
        return {};
    document->cancelled = cancelled;
    document->cancelledAt = at;
    return nfce::receiptBytes(xml, *document, kPrintedAt);
}

INSTANTIATE_TEST_SUITE_P(
        Kinds, CancelledReceipt,
        ::testing::Values(CancelledCase {"CfeReceipt",
                                         [](bool cancelled, const QString &at) {
                                             ReceiptDocument d = cfeGoldenDocument();
                                             d.cancelled = cancelled;
                                             d.cancelledAt = at;
                                             return layout(d);
                                         },
                                         QStringLiteral("cfe_receipt_cancelled.escpos.hex"),
                                         QStringLiteral("Nota Fiscal Eletronica - SAT "), true},
                          CancelledCase {"DanfeNfce", danfeOfSample,
                                         QStringLiteral("danfe_nfce_cancelled.escpos.hex"),
                                         QStringLiteral("de Consumidor Eletr\u00f4nica"), false}),
        [](const ::testing::TestParamInfo<CancelledCase> &info) {
            return std::string(info.param.name);
        });

TEST(CustomPrinter, EveryReceiptStartsCentredBoldAndEndsCutAndReset)
{
    std::vector<ReceiptDocument> documents = {cfeGoldenDocument(), nfceGoldenDocument()};
    ReceiptDocument bare = nfceGoldenDocument();
    bare.emitterTradeName.reset();
    bare.emitterName.reset();
    bare.qrPayload.reset();
    documents.push_back(bare);

    // Raw centring, then the style step of the bold centred name while the writer still
    // remembers left and not bold.
    const QByteArray start = QByteArray::fromHex("1C2E 1B6131 1B240000 1B6131 1B4501 1C2E");
    const QByteArray end = QByteArray::fromHex("1C2E 1B6130 0A0A0A0A0A 1D5630 1B40");
    for (const ReceiptDocument &document : documents) {
        const QByteArray bytes = layout(document);
        EXPECT_TRUE(bytes.startsWith(start)) << bytes.left(20).toHex(' ').toStdString();
        EXPECT_TRUE(bytes.endsWith(end)) << bytes.right(20).toHex(' ').toStdString();
    }
}

TEST(CustomPrinter, FirstLineIsTheTradeNameElseTheLegalNameElseEmpty)
{
    struct Case
    {
        std::optional<QString> tradeName, name;
        QByteArray line;
    };
    const std::vector<Case> cases = {
            {s(u"Gelato"), s(u"ANA F. MARTIN"), "Gelato"},
            {std::nullopt, s(u"ANA F. MARTIN"), "ANA F. MARTIN"},
            {s(u""), s(u"ANA F. MARTIN"), ""}, // an empty trade name is still a trade name
            {std::nullopt, std::nullopt, ""},
    };
    const QByteArray prefix = QByteArray::fromHex("1C2E 1B6131 1B240000 1B6131 1B4501 1C2E");
    for (const Case &c : cases) {
        ReceiptDocument d = nfceGoldenDocument();
        d.emitterTradeName = c.tradeName;
        d.emitterName = c.name;
        const QByteArray bytes = layout(d);
        ASSERT_TRUE(bytes.startsWith(prefix));
        EXPECT_EQ(bytes.mid(prefix.size(), c.line.size() + 1).toStdString(),
                  c.line.toStdString() + "\n");
    }
}

TEST(CustomPrinter, TitleFollowsTheKind)
{
    ReceiptDocument d = nfceGoldenDocument();
    EXPECT_TRUE(contains(layout(d), "Nota Fiscal Eletronica - NFC-E \n"));
    d.kind = s(u"CFe");
    EXPECT_TRUE(contains(layout(d), "Nota Fiscal Eletronica - SAT \n"));
}

TEST(CustomPrinter, SurchargeAndChangeRowsCompareTheTextWithZero)
{
    struct Case
    {
        std::optional<QString> surcharge, change;
        QByteArray surchargeValue, changeValue; // empty: the row is not printed
    };
    const std::vector<Case> cases = {
            {std::nullopt, std::nullopt, "", ""},
            {s(u"0.00"), s(u"0.00"), "", ""},
            // the same amount spelled otherwise still prints its row
            {s(u"0"), s(u"0.0"), "R$ 0,00", "R$ 0,00"},
            {s(u"2.5"), std::nullopt, "R$ 2,50", ""},
            {std::nullopt, s(u"5.00"), "", "R$ 5,00"},
            {s(u"1234.5"), s(u"5.00"), "R$ 1.234,50", "R$ 5,00"},
    };
    for (const Case &c : cases) {
        ReceiptDocument d = nfceGoldenDocument();
        d.surcharge = c.surcharge;
        d.change = c.change;
        const QByteArray bytes = layout(d);
        const qsizetype discount = bytes.indexOf("DESCONTO");
        const qsizetype surcharge = bytes.indexOf("ACRESCIMO");
        const qsizetype change = bytes.indexOf("TROCO");
        const qsizetype total = bytes.indexOf("TOTAL", discount);
        EXPECT_EQ(surcharge >= 0, !c.surchargeValue.isEmpty());
        EXPECT_EQ(change >= 0, !c.changeValue.isEmpty());
        // Between DESCONTO and TOTAL, ACRESCIMO before TROCO, each with its value.
        if (surcharge >= 0) {
            EXPECT_LT(discount, surcharge);
            EXPECT_LT(surcharge, total);
            EXPECT_LT(bytes.indexOf(c.surchargeValue, surcharge), bytes.indexOf('\n', surcharge));
        }
        if (change >= 0) {
            EXPECT_LT(qMax(discount, surcharge), change);
            EXPECT_LT(change, total);
            EXPECT_LT(bytes.indexOf(c.changeValue, change), bytes.indexOf('\n', change));
        }
    }
}

TEST(CustomPrinter, ItemCountIsTheNumberOfLinesNotTheQuantities)
{
    ReceiptDocument d = nfceGoldenDocument();
    d.items = {item(u"A", u"2.5", u"1.00", u"", u"2.50"), item(u"B", u"10", u"1.00", u"", u"10.00"),
               item(u"C", u"0.001", u"1.00", u"", u"0.00")};
    // "3" right-aligned in the right half: 552 - 11.625 = 540.375 -> 540 (1C 02).
    const QByteArray row
            = QByteArray("QTD DE ITENS") + QByteArray::fromHex("1B241C02 1B6132 1C2E") + "3\n";
    EXPECT_TRUE(contains(layout(d), row));
}

TEST(CustomPrinter, ItemDiscountColumn)
{
    // No vDesc shows the fixed text "R$ 00,00"; a vDesc of 0.00 is formatted as money.
    ReceiptDocument d = nfceGoldenDocument();
    d.items = {item(u"A", u"1", u"1.00", u"", u"1.00")};
    EXPECT_TRUE(contains(layout(d), "R$ 00,00"));
    d.items = {item(u"A", u"1", u"1.00", u"0.00", u"1.00")};
    const QByteArray bytes = layout(d);
    EXPECT_FALSE(contains(bytes, "R$ 00,00"));
    // Centred in grid 7..10: 324.5 + 67.25 - 7*11.625/2 = 351.06 -> 351 (5F 01).
    EXPECT_TRUE(contains(bytes, QByteArray::fromHex("1B245F01 1B6131 1C2E") + "R$ 0,00"));
}

TEST(CustomPrinter, PaymentsBlockIsLeftOutOnlyWhenAbsent)
{
    ReceiptDocument d = nfceGoldenDocument();
    EXPECT_FALSE(contains(layout(d), "FORMAS DE PAGAMENTO"));

    // An unnamed code prints an empty name beside its value.
    d.payments = std::vector<ReceiptPayment> {{std::nullopt, s(u"5.50")}};
    const QByteArray bytes = layout(d);
    const QByteArray emptyName = QByteArray::fromHex("1B240000 1B6130 1B4500 1C2E") // left, plain
            + QByteArray::fromHex("1B24D701 1B6132 1C2E") + "R$ 5,50\n";
    EXPECT_TRUE(contains(bytes, QByteArray("VALOR PAGO\n") + emptyName))
            << bytes.toHex(' ').toStdString();

    d.payments = std::vector<ReceiptPayment> {};
    EXPECT_EQ(failureOf(d), ReceiptError::Reason::NoPayments);
}

TEST(CustomPrinter, RefusesValuesItCannotPrint)
{
    using Edit = std::function<void(ReceiptDocument &)>;
    struct Case
    {
        const char *what;
        Edit edit;
        ReceiptError::Reason reason;
    };
    using R = ReceiptError::Reason;
    const std::vector<Case> cases = {
            {"empty quantity", [](auto &d) { d.items[0].quantity = s(u""); }, R::NotANumber},
            {"absent quantity", [](auto &d) { d.items[0].quantity.reset(); }, R::NotANumber},
            {"unit value with a comma", [](auto &d) { d.items[0].unitValue = s(u"3,00"); },
             R::NotANumber},
            {"empty item value", [](auto &d) { d.items[0].value = s(u""); }, R::NotANumber},
            {"item discount not a number", [](auto &d) { d.items[0].discount = s(u"x"); },
             R::NotANumber},
            {"absent subtotal", [](auto &d) { d.subtotal.reset(); }, R::NotANumber},
            {"absent discount", [](auto &d) { d.discount.reset(); }, R::NotANumber},
            {"printed surcharge not a number", [](auto &d) { d.surcharge = s(u"abc"); },
             R::NotANumber},
            {"printed change not a number", [](auto &d) { d.change = s(u"NaN"); }, R::NotANumber},
            {"absent total", [](auto &d) { d.total.reset(); }, R::NotANumber},
            {"absent paid value",
             [](auto &d) {
                 d.payments = std::vector<ReceiptPayment> {{s(u"PIX"), std::nullopt}};
             },
             R::NotANumber},
            {"payments block without payments",
             [](auto &d) { d.payments = std::vector<ReceiptPayment> {}; }, R::NoPayments},
            {"euro sign in the name", [](auto &d) { d.emitterTradeName = s(u"Caf\u00E9 \u20AC"); },
             R::Unencodable},
            {"emoji in a description", [](auto &d) { d.items[0].description = s(u"\U0001F366"); },
             R::Unencodable},
            {"non-Latin-1 QR payload", [](auto &d) { d.qrPayload = s(u"https://x/\u2019"); },
             R::Unencodable},
    };
    for (const Case &c : cases) {
        ReceiptDocument d = nfceGoldenDocument();
        c.edit(d);
        EXPECT_EQ(failureOf(d), c.reason) << c.what;
    }
}

TEST(CustomPrinter, ControlCharactersInDocumentTextNeverReachThePrinter)
{
    // What a hostile document could carry in its names: ESC p (open the drawer), GS ( E (rewrite
    // the printer's stored settings), DLE EOT, a C1 character and DEL. Each must print as a space
    // and nothing else: the whole receipt is byte for byte that of the same text with spaces.
    using Edit = std::function<void(ReceiptDocument &, const QString &)>;
    struct Case
    {
        const char *field;
        Edit edit;
    };
    const std::vector<Case> cases = {
            {"trade name",
             [](auto &d, const QString &t) {
                 d.emitterTradeName = t;
             }},
            {"legal name",
             [](auto &d, const QString &t) {
                 d.emitterName = t;
             }},
            {"street",
             [](auto &d, const QString &t) {
                 d.emitterStreet = t;
             }},
            {"number",
             [](auto &d, const QString &t) {
                 d.emitterNumber = t;
             }},
            {"item description",
             [](auto &d, const QString &t) {
                 d.items[0].description = t;
             }},
            {"payment name",
             [](auto &d, const QString &t) {
                 d.payments = std::vector<ReceiptPayment> {{t, s(u"5.50")}};
             }},
    };
    const QString hostile = QStringLiteral("A\x1Bp\x00\x19\xFA"
                                           "B\x1D(E\x03\x00\x01\x49"
                                           "C\x10\x04\x01"
                                           "D\x7F"
                                           "E\t\r\n")
            + QChar(0x9B) + QStringLiteral("F");
    QString plain = hostile;
    for (QChar &c : plain)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            c = QLatin1Char(' ');
    ASSERT_EQ(hostile.size(), plain.size());
    for (const Case &c : cases) {
        ReceiptDocument bad = nfceGoldenDocument();
        ReceiptDocument good = nfceGoldenDocument();
        c.edit(bad, hostile);
        c.edit(good, plain);
        const QByteArray bytes = layout(bad);
        EXPECT_EQ(bytes, layout(good)) << c.field << "\n" << bytes.toHex(' ').toStdString();
        EXPECT_FALSE(bytes.contains("\x1Bp")) << c.field;
        EXPECT_FALSE(bytes.contains(QByteArray("\x1D(E", 3))) << c.field;
        EXPECT_FALSE(bytes.contains(QByteArray("\x10\x04", 2))) << c.field;
    }
}

TEST(CustomPrinter, MoneyFormat)
{
    struct Case
    {
        const char16_t *text;
        const char16_t *money;
    };
    const Case cases[] = {
            {u"1234.5", u"R$\u00A01.234,50"},
            {u"0", u"R$\u00A00,00"},
            {u"15.9", u"R$\u00A015,90"},
            {u"1234567.891", u"R$\u00A01.234.567,89"},
            {u"999.995", u"R$\u00A01.000,00"}, // the double lies just above the tie: a carry
            {u"1.005", u"R$\u00A01,00"}, // and this one just below it
            {u"0.125", u"R$\u00A00,13"}, // an exact tie goes away from zero
            {u"-0.125", u"-R$\u00A00,13"},
            {u"-0.001", u"R$\u00A00,00"}, // rounds to zero: no sign
            {u" 12.50 ", u"R$\u00A012,50"},
            {u"12.0000000000", u"R$\u00A012,00"},
            {u"1e3", u"R$\u00A01.000,00"},
            {u"1e20", u"R$\u00A0100.000.000.000.000.000.000,00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CustomPrinter::money(s(c.text)).toStdString(), s(c.money).toStdString());
}

TEST(CustomPrinter, QuantityFormat)
{
    struct Case
    {
        const char16_t *text;
        const char16_t *quantity;
    };
    const Case cases[] = {
            {u"2.0000", u"2"},   {u"1.5", u"1.5"},    {u"0.333", u"0.33"}, {u"1234.5", u"1234.5"},
            {u"0.125", u"0.13"}, {u"0.001", u"0"},    {u"10", u"10"},      {u"1.10", u"1.1"},
            {u"-2.50", u"-2.5"}, {u"0.995", u"0.99"}, // the double nearest 0.995 lies below it
    };
    for (const Case &c : cases)
        EXPECT_EQ(CustomPrinter::quantity(s(c.text)).toStdString(), s(c.quantity).toStdString());
}

TEST(CustomPrinter, TextsThatAreNotDecimalNumbers)
{
    for (const char16_t *text : {u"", u" ", u"abc", u"1,50", u"1.2.3", u"NaN", u"nan", u"Infinity",
                                 u"inf", u"0x10", u".", u"-", u"1e", u"1e999", u"R$ 1,00"}) {
        EXPECT_THROW((void)CustomPrinter::money(s(text)), ReceiptError) << s(text).toStdString();
        EXPECT_THROW((void)CustomPrinter::quantity(s(text)), ReceiptError) << s(text).toStdString();
    }
}

TEST(CustomPrinter, AccessKeyInGroupsOfFour)
{
    EXPECT_EQ(CustomPrinter::groupedKey(kCfeKey).toStdString(),
              "3516 1261 0990 0800 0141 5990 0002 6310 0030 2494 7916");
    EXPECT_EQ(CustomPrinter::groupedKey(kCfeKey).size(), 54);
    EXPECT_EQ(CustomPrinter::groupedKey(s(u"123456789")).toStdString(), "1234 5678 9");
    EXPECT_EQ(CustomPrinter::groupedKey(QString()).toStdString(), "");
}

TEST(CustomPrinter, CfeQrHoldsWhatTheConsumerAppVerifies)
{
    ReceiptDocument d = cfeGoldenDocument();
    // No consumer: the fourth field stays empty, between two bars.
    EXPECT_EQ(CustomPrinter::qrPayload(d).toStdString(),
              QString(kCfeKey + s(u"|20161220095111|2474.29||") + kSignature).toStdString());
    EXPECT_EQ(CustomPrinter::qrPayload(d).size(), 413);

    d.cfeQr->consumerTaxId = s(u"16716114000172");
    EXPECT_EQ(CustomPrinter::qrPayload(d).toStdString(),
              QString(kCfeKey + s(u"|20161220095111|2474.29|16716114000172|") + kSignature)
                      .toStdString());
    // The whole signature is stored, not the tail the old receipt carried.
    const QByteArray bytes = layout(d);
    const QByteArray store = QByteArray::fromHex("1D286B AE01 315030") // n = 427, n + 3 = 0x01AE
            + CustomPrinter::qrPayload(d).toLatin1() + QByteArray::fromHex("1D286B");
    EXPECT_TRUE(contains(bytes, store));

    // An NFC-e keeps the document's own qrCode; so does a CF-e without QR data.
    EXPECT_EQ(CustomPrinter::qrPayload(nfceGoldenDocument()).toStdString(),
              nfceGoldenDocument().qrPayload->toStdString());
    d.cfeQr.reset();
    d.qrPayload = s(u"x");
    EXPECT_EQ(CustomPrinter::qrPayload(d).toStdString(), "x");
    d.qrPayload.reset();
    EXPECT_EQ(CustomPrinter::qrPayload(d).toStdString(), "");
}

TEST(CustomPrinter, StampsTheCurrentTimeAndNothingElseVaries)
{
    const ReceiptDocument d = nfceGoldenDocument();
    const QByteArray now = CustomPrinter().bufferDanfe(d);
    const QByteArray fixed = layout(d);
    const qsizetype at = fixed.indexOf("Data: ") + 6;
    ASSERT_EQ(now.size(), fixed.size());
    const QString stamp = QString::fromLatin1(now.mid(at, 19));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d$"))
                        .match(stamp)
                        .hasMatch())
            << stamp.toStdString();
    EXPECT_EQ(now.left(at), fixed.left(at));
    EXPECT_EQ(now.mid(at + 19), fixed.mid(at + 19));
}
