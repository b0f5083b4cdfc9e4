#include "models/errors.h"
#include "services/text_decoding.h"

#include <gtest/gtest.h>

using namespace balcor;

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(static_cast<char>(v));
    return out;
}

} // namespace

struct Utf8Case
{
    const char *name;
    QByteArray bytes;
    bool valid;
};

class Utf8Validity : public testing::TestWithParam<Utf8Case>
{
};

TEST_P(Utf8Validity, AcceptsOnlyWellFormedSequences)
{
    const Utf8Case c = GetParam();
    EXPECT_EQ(TextDecoding::isValidUtf8(c.bytes), c.valid) << c.name;
    if (c.valid) { // what we accept as UTF-8 reads back byte for byte, a leading BOM included
        EXPECT_EQ(TextDecoding::fromUtf8OrWindows1252(c.bytes).toUtf8(), c.bytes) << c.name;
        EXPECT_EQ(TextDecoding::fromUtf8OrLatin1(c.bytes).toUtf8(), c.bytes) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Cases, Utf8Validity,
        testing::Values(Utf8Case {"empty", QByteArray(), true},
                        Utf8Case {"ascii", QByteArray("06000|0000"), true},
                        Utf8Case {"two bytes",
                                  QByteArray("C\xC3\xB3"
                                             "digo"),
                                  true},
                        Utf8Case {"three bytes (euro)", bytes({0xE2, 0x82, 0xAC}), true},
                        Utf8Case {"four bytes", bytes({0xF0, 0x9F, 0x98, 0x80}), true},
                        Utf8Case {"U+10FFFF", bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
                        Utf8Case {"byte order mark", bytes({0xEF, 0xBB, 0xBF, 'a'}), true},
                        Utf8Case {"windows-1252 accent",
                                  QByteArray("C\xF3"
                                             "digo"),
                                  false},
                        Utf8Case {"lone continuation", bytes({0x80}), false},
                        Utf8Case {"truncated at end", bytes({'a', 0xC3}), false},
                        Utf8Case {"truncated three", bytes({0xE2, 0x82}), false},
                        Utf8Case {"overlong slash", bytes({0xC0, 0xAF}), false},
                        Utf8Case {"overlong C1", bytes({0xC1, 0xBF}), false},
                        Utf8Case {"overlong three", bytes({0xE0, 0x9F, 0xBF}), false},
                        Utf8Case {"overlong four", bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
                        Utf8Case {"surrogate", bytes({0xED, 0xA0, 0x80}), false},
                        Utf8Case {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), false},
                        Utf8Case {"F5 lead", bytes({0xF5, 0x80, 0x80, 0x80}), false},
                        Utf8Case {"bad third byte", bytes({0xE2, 0x82, 0x41}), false}));

TEST(Windows1252, MapsTheWholeHighRangeLikeWindows)
{
    // The 0x80–0x9F table in full, the five undefined bytes as the C1 control of their value.
    const char16_t expected[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                   0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QByteArray high;
    for (int b = 0x80; b <= 0x9F; ++b)
        high.append(static_cast<char>(b));
    EXPECT_EQ(TextDecoding::fromWindows1252(high), QString::fromUtf16(expected, 32));

    // Everything else is Latin-1.
    QByteArray rest;
    for (int b = 0; b < 256; ++b) {
        if (b < 0x80 || b > 0x9F)
            rest.append(static_cast<char>(b));
    }
    EXPECT_EQ(TextDecoding::fromWindows1252(rest), QString::fromLatin1(rest));
}

TEST(Windows1252, ChoosesTheEncodingByUtf8Validity)
{
    // The device's own message, in windows-1252, reaches the user readable.
    EXPECT_EQ(TextDecoding::fromUtf8OrWindows1252("123|06001|0000|C\xF3"
                                                  "digo de ativa\xE7\xE3o inv\xE1lido||"),
              QStringLiteral("123|06001|0000|Código de ativação inválido||"));
    EXPECT_EQ(TextDecoding::fromUtf8OrWindows1252("\x80 10,00"), QStringLiteral("€ 10,00"));
    // Valid UTF-8 wins even where windows-1252 would also read it.
    EXPECT_EQ(TextDecoding::fromUtf8OrWindows1252("S\xC3\xA3o Jo\xC3\xA3o"),
              QStringLiteral("São João"));
}

TEST(Base64Document, ReadsUtf8DocumentsWithTheirAccents)
{
    const QString document = QStringLiteral("<xNome>Comércio São João — Ltda</xNome>");
    const QString base64 = QString::fromLatin1(document.toUtf8().toBase64());
    EXPECT_EQ(TextDecoding::documentFromBase64(base64), document);
}

TEST(Base64Document, FallsBackToOneCharacterPerByte)
{
    // A document in Latin-1 is not UTF-8: each byte becomes the character of its value.
    const QByteArray latin1("<xNome>Com\xE9rcio S\xE3o Jo\xE3o</xNome>");
    EXPECT_EQ(TextDecoding::documentFromBase64(QString::fromLatin1(latin1.toBase64())),
              QStringLiteral("<xNome>Comércio São João</xNome>"));
    // Byte 195 alone (the lead of "Ã" in UTF-8, here with nothing after it) is "Ã".
    EXPECT_EQ(TextDecoding::documentFromBase64(u"ww=="), QStringLiteral("Ã"));
    EXPECT_EQ(TextDecoding::documentFromBase64(u"w4M="), QStringLiteral("Ã")); // C3 83 in UTF-8
    // Bytes 0x80–0x9F stay the C1 controls of Latin-1, not windows-1252's letters.
    EXPECT_EQ(TextDecoding::documentFromBase64(u"gA=="), QString(QChar(0x80)));
}

TEST(Base64Document, RefusesWhatIsNotStrictBase64)
{
    for (const char16_t *text : {u"PD94bWwgdmV", // cut short: 11 characters
                                 u"PD94b", // one character past a group: never Base64
                                 u"PD94bWw", // padding left out
                                 u"*D94bWwgdmVy", // a character outside the alphabet
                                 u"PD94bWwg\ndmVy", // a line break
                                 u"PD9=bWwg", // padding in the middle
                                 u"PD94bW-_", // the URL alphabet
                                 u"PD94bWwgdmVyé"}) { // outside ASCII
        EXPECT_THROW(TextDecoding::fromBase64(text), FormatError)
                << QString::fromUtf16(text).toStdString();
    }
    EXPECT_EQ(TextDecoding::fromBase64(u""), QByteArray());
    EXPECT_EQ(TextDecoding::fromBase64(u"PD94bWwgdmVy"), QByteArray("<?xml ver"));
}
