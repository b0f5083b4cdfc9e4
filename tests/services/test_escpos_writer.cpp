// The ESC/POS writer on its own: the bytes of each command, the remembered style, the row layout
// with its continuation lines, and the refusals (widths, characters, QR size).

#include "services/escpos_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace balcor;

namespace {

/// Bytes from "1B 61 31"-style hex, so that expectations read like a printer manual.
QByteArray hex(const char *spaced)
{
    return QByteArray::fromHex(spaced); // fromHex skips the spaces
}

/// Printable form for failure messages: hex with the text runs kept readable.
std::string show(const QByteArray &bytes)
{
    return bytes.toHex(' ').toStdString();
}

constexpr TextStyle kLeft {Align::Left, false};
constexpr TextStyle kCenter {Align::Center, false};
constexpr TextStyle kRight {Align::Right, false};
constexpr TextStyle kBoldLeft {Align::Left, true};
constexpr TextStyle kBoldCenter {Align::Center, true};
constexpr TextStyle kBoldRight {Align::Right, true};

} // namespace

TEST(EscPosWriter, StyleStepSendsOnlyWhatChangedAndAlwaysCancelsKanji)
{
    EscPosWriter w;
    w.text(QStringLiteral("a"), kLeft); // the new writer is already left, not bold
    w.text(QStringLiteral("b"), kBoldCenter); // both change: alignment first, then bold
    w.text(QStringLiteral("c"), kBoldCenter); // nothing changes
    w.text(QStringLiteral("d"), kRight); // both change back
    w.text(QStringLiteral("e"), kBoldRight); // only bold
    const QByteArray expected = hex("1B 24 00 00 1C 2E 61 0A"
                                    "1B 24 00 00 1B 61 31 1B 45 01 1C 2E 62 0A"
                                    "1B 24 00 00 1C 2E 63 0A"
                                    "1B 24 00 00 1B 61 32 1B 45 00 1C 2E 64 0A"
                                    "1B 24 00 00 1B 45 01 1C 2E 65 0A");
    EXPECT_EQ(show(w.bytes()), show(expected));
}

TEST(EscPosWriter, RawAlignmentLeavesTheRememberedStyleAlone)
{
    EscPosWriter w;
    w.rawAlign(Align::Center);
    // The writer still believes it is left-aligned, so the centred line sends ESC a 1 again:
    // this is how every receipt starts.
    w.text(QStringLiteral("X"), kBoldCenter);
    w.rawAlign(Align::Left);
    w.text(QStringLiteral("Y"), kBoldCenter); // remembered: centre and bold, so only FS .
    const QByteArray expected = hex("1C 2E 1B 61 31"
                                    "1B 24 00 00 1B 61 31 1B 45 01 1C 2E 58 0A"
                                    "1C 2E 1B 61 30"
                                    "1B 24 00 00 1C 2E 59 0A");
    EXPECT_EQ(show(w.bytes()), show(expected));
}

TEST(EscPosWriter, ResetForgetsTheStyleAndRuleIsADefaultStyleLine)
{
    EscPosWriter w;
    w.text(QStringLiteral("A"), kBoldRight);
    w.reset();
    w.text(QStringLiteral("B"), kBoldRight); // must be sent again after ESC @
    w.rule();
    const QByteArray expected = hex("1B 24 00 00 1B 61 32 1B 45 01 1C 2E 41 0A"
                                    "1B 40"
                                    "1B 24 00 00 1B 61 32 1B 45 01 1C 2E 42 0A"
                                    "1B 24 00 00 1B 61 30 1B 45 00 1C 2E")
            + QByteArray(48, '-') + hex("0A");
    EXPECT_EQ(show(w.bytes()), show(expected));
}

TEST(EscPosWriter, CutFeedsFiveLinesThenCutsFully)
{
    EscPosWriter w;
    w.cut();
    EXPECT_EQ(show(w.bytes()), show(hex("0A 0A 0A 0A 0A 1D 56 30")));
}

TEST(EscPosWriter, GeometryOfEightyMillimetrePaper)
{
    const EscPosWriter w;
    // Grid lines: 46.5 dots a unit, one dot less than the edge; odd lines fall on half dots.
    EXPECT_EQ(w.gridLine(0), 0.0);
    EXPECT_EQ(w.gridLine(4), 185.0);
    EXPECT_EQ(w.gridLine(5), 231.5);
    EXPECT_EQ(w.gridLine(6), 278.0);
    EXPECT_EQ(w.gridLine(12), 557.0);

    struct Cell
    {
        int start, end, capacity;
    };
    for (const Cell c : {Cell {0, 4, 15}, Cell {4, 5, 3}, Cell {5, 7, 7}, Cell {7, 10, 11},
                         Cell {10, 12, 7}, Cell {0, 6, 23}, Cell {6, 12, 23}, Cell {0, 12, 47}})
        EXPECT_EQ(w.cellCapacity(c.start, c.end), c.capacity) << c.start << ".." << c.end;
}

TEST(EscPosWriter, RowPlacesEachCellByItsAlignment)
{
    EscPosWriter w;
    w.row({{4, kBoldLeft, QStringLiteral("DESCRICAO")},
           {1, kBoldCenter, QStringLiteral("QTD")},
           {2, kBoldRight, QStringLiteral("VLUN")},
           {3, kBoldCenter, QStringLiteral("DESC")},
           {2, kBoldRight, QStringLiteral("VLTOT")}});
    // QTD: 185 + 41.5/2 - 3*11.625/2 = 188.3125 -> 188 (BC 00)
    // VLUN: 319.5 - 4*11.625 = 273 (11 01)
    // DESC: 324.5 + 134.5/2 - 4*11.625/2 = 368.5 -> 369, the half goes up (71 01)
    // VLTOT: 552 - 5*11.625 = 493.875 -> 494 (EE 01)
    const QByteArray expected = hex("1B 24 00 00 1B 45 01 1C 2E") + "DESCRICAO"
            + hex("1B 24 BC 00 1B 61 31 1C 2E") + "QTD" + hex("1B 24 11 01 1B 61 32 1C 2E") + "VLUN"
            + hex("1B 24 71 01 1B 61 31 1C 2E") + "DESC" + hex("1B 24 EE 01 1B 61 32 1C 2E")
            + "VLTOT" + hex("0A");
    EXPECT_EQ(show(w.bytes()), show(expected));
}

TEST(EscPosWriter, LongCellContinuesInItsOwnColumnForAsManyLinesAsItNeeds)
{
    EscPosWriter w;
    // 50 characters in a 23-character cell: 23 + 23 + 4 over three lines; the right cell fits
    // at once and is empty (but still positioned) on the continuation lines.
    const QString longText = QString(23, QLatin1Char('a')) + QString(23, QLatin1Char('b'))
            + QStringLiteral("cccc");
    w.row({{6, kLeft, longText}, {6, kRight, QStringLiteral("R$ 1,00")}});
    // R$ 1,00 right-aligned: 552 - 7*11.625 = 470.625 -> 471 (D7 01); empty: 552 (28 02).
    const QByteArray expected = hex("1B 24 00 00 1C 2E") + QByteArray(23, 'a')
            + hex("1B 24 D7 01 1B 61 32 1C 2E") + "R$ 1,00" + hex("0A")
            + hex("1B 24 00 00 1B 61 30 1C 2E") + QByteArray(23, 'b')
            + hex("1B 24 28 02 1B 61 32 1C 2E 0A") + hex("1B 24 00 00 1B 61 30 1C 2E") + "cccc"
            + hex("1B 24 28 02 1B 61 32 1C 2E 0A");
    EXPECT_EQ(show(w.bytes()), show(expected));
}

TEST(EscPosWriter, TextThatExactlyFillsItsCellNeedsNoContinuation)
{
    // Grid 2..12 holds floor((557 - 5 - 92) / 11.625) = 39 characters.
    for (const auto &[length, lines] : {std::pair {39, 1}, std::pair {40, 2}}) {
        EscPosWriter w;
        w.row({{2, kRight, QStringLiteral("R$ 9,99")},
               {10, kLeft, QString(length, QLatin1Char('x'))}});
        EXPECT_EQ(w.bytes().count('\n'), lines) << length;
    }
}

TEST(EscPosWriter, RowRefusesBadWidthsWithoutWritingAnything)
{
    struct Case
    {
        std::vector<int> widths;
        ReceiptError::Reason reason;
        const char *message;
    };
    const char *column = "Column width must be between 1..12";
    const char *total = "Total columns width must be equal to 12";
    const std::vector<Case> cases = {
            // every width is checked before the sum: these add up to 12
            {{0, 12}, ReceiptError::Reason::ColumnWidth, column},
            {{13, -1}, ReceiptError::Reason::ColumnWidth, column},
            {{6, 5}, ReceiptError::Reason::TotalWidth, total},
            {{6, 7}, ReceiptError::Reason::TotalWidth, total},
            {{12, 12}, ReceiptError::Reason::TotalWidth, total},
            {{}, ReceiptError::Reason::TotalWidth, total},
    };
    for (const Case &c : cases) {
        EscPosWriter w;
        std::vector<RowCell> cells;
        for (int width : c.widths)
            cells.push_back({width, kLeft, QStringLiteral("x")});
        try {
            w.row(cells);
            ADD_FAILURE() << "no error for " << ::testing::PrintToString(c.widths);
        } catch (const ReceiptError &e) {
            EXPECT_EQ(e.reason(), c.reason) << ::testing::PrintToString(c.widths);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(w.bytes().isEmpty());
    }
}

TEST(EscPosWriter, PrintedTextIsLatin1WithTypographicCharactersMadePlain)
{
    // Right quote and acute accent become an apostrophe, the closing guillemet a quotation
    // mark, the no-break space a space and the bullet a full stop; other Latin-1 letters stay.
    const QString text = QStringLiteral("D\u2019Ávila \u00B4\u00BB\u00A0\u2022 ção");
    EXPECT_EQ(show(EscPosWriter::encode(text, true)),
              show(QByteArray("D'\xC1vila '\" . \xE7\xE3o")));
    // The QR payload is not touched: the no-break space keeps its own byte.
    EXPECT_EQ(show(EscPosWriter::encode(QStringLiteral("a\u00A0b"), false)),
              show(QByteArray("a\xA0"
                              "b")));
}

TEST(EscPosWriter, CharactersOutsideLatin1AreRefused)
{
    struct Case
    {
        QString text;
        bool printable;
        const char *codePoint;
    };
    const std::vector<Case> cases = {
            {QStringLiteral("R$ 5 \u20AC"), true, "U+20AC"}, // euro sign
            {QStringLiteral("caf\u00E9 \U0001F600"), true, "U+1F600"}, // outside the BMP
            {QStringLiteral("a\u2019b"), false, "U+2019"}, // the QR payload is not made plain
            {QStringLiteral("\u0141\u00F3d\u017A"), true, "U+0141"},
    };
    for (const Case &c : cases) {
        try {
            (void)EscPosWriter::encode(c.text, c.printable);
            ADD_FAILURE() << "no error for " << c.text.toStdString();
        } catch (const ReceiptError &e) {
            EXPECT_EQ(e.reason(), ReceiptError::Reason::Unencodable);
            EXPECT_NE(std::string(e.what()).find(c.codePoint), std::string::npos) << e.what();
        }
    }

    EscPosWriter w;
    EXPECT_THROW(w.text(QStringLiteral("\u20AC"), kLeft), ReceiptError);
    EXPECT_THROW(w.row({{12, kLeft, QStringLiteral("\u20AC")}}), ReceiptError);
    EXPECT_TRUE(w.bytes().isEmpty());
}

TEST(EscPosWriter, QrStoreCarriesTheDataLengthInTwoBytes)
{
    struct Case
    {
        qsizetype size;
        const char *lengthBytes; // pL pH = n + 3
    };
    const std::vector<Case> cases = {
            {0, "03 00"},    {252, "FF 00"}, {253, "00 01"},
            {413, "A0 01"}, // a CF-e payload with a 344-character signature and no consumer
            {7089, "B4 1B"}, // the most the store function accepts
    };
    for (const Case &c : cases) {
        EscPosWriter w;
        const QString payload(c.size, QLatin1Char('7'));
        w.qrCode(payload);
        const QByteArray expected = hex("1B 61 31 1C 2E" // centre, not bold
                                        "1D 28 6B 03 00 31 43 04" // module size 4
                                        "1D 28 6B 03 00 31 45 30" // error correction L
                                        "1D 28 6B")
                + hex(c.lengthBytes) + hex("31 50 30") + QByteArray(c.size, '7')
                + hex("1D 28 6B 03 00 31 52 30" // symbol size information
                      "1D 28 6B 03 00 31 51 30"); // print
        EXPECT_EQ(show(w.bytes()), show(expected)) << "n = " << c.size;
    }
}

TEST(EscPosWriter, QrPayloadBeyondTheStoreFunctionIsRefused)
{
    EscPosWriter w;
    try {
        w.qrCode(QString(EscPosWriter::kMaxQrPayload + 1, QLatin1Char('7')));
        ADD_FAILURE() << "no error";
    } catch (const ReceiptError &e) {
        EXPECT_EQ(e.reason(), ReceiptError::Reason::QrPayloadTooLong);
    }
    EXPECT_TRUE(w.bytes().isEmpty());
}
