#include "services/text_decoding.h"

#include "models/errors.h"

#include <QStringDecoder>

#include <array>
#include <string>

namespace balcor {

namespace {

// windows-1252 differs from Latin-1 only in 0x80–0x9F.
constexpr std::array<char16_t, 32> Windows1252High = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80–87
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88–8F
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90–97
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98–9F
};

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// QString::fromUtf8 drops a leading byte order mark; the texts read here are kept exactly as
// they came, so the mark stays as U+FEFF.
QString fromValidUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace

bool TextDecoding::isValidUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        // The bounds of the second byte exclude overlong forms (E0, F0), surrogates (ED) and
        // code points above U+10FFFF (F4); C0, C1 and F5–FF never start a sequence.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (size - i < length)
            return false;
        if (p[i + 1] < low || p[i + 1] > high)
            return false;
        for (int k = 2; k < length; ++k) {
            if (!isContinuation(p[i + k]))
                return false;
        }
        i += length;
    }
    return true;
}

QString TextDecoding::fromWindows1252(QByteArrayView bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out[i] = byte >= 0x80 && byte <= 0x9F ? QChar(Windows1252High[byte - 0x80])
                                              : QChar(static_cast<char16_t>(byte));
    }
    return text;
}

QString TextDecoding::fromUtf8OrWindows1252(QByteArrayView bytes)
{
    return isValidUtf8(bytes) ? fromValidUtf8(bytes) : fromWindows1252(bytes);
}

QString TextDecoding::fromUtf8OrLatin1(QByteArrayView bytes)
{
    return isValidUtf8(bytes) ? fromValidUtf8(bytes) : QString::fromLatin1(bytes);
}

QByteArray TextDecoding::fromBase64(QStringView text)
{
    QByteArray ascii;
    ascii.reserve(text.size());
    for (const QChar c : text) {
        // toLatin1() would turn a stray 'é' into a byte and '€' into '?': refuse them here.
        if (c.unicode() >= 0x80)
            throw FormatError("not Base64: a character outside ASCII at position "
                              + std::to_string(ascii.size()));
        ascii.append(static_cast<char>(c.unicode()));
    }
    // Qt's strict mode still accepts a text without its padding, even one character past a whole
    // group, which no encoder writes: such a text is a document cut short, and decoding it would
    // hand on a truncated document as if it were whole.
    if (ascii.size() % 4 != 0)
        throw FormatError("not Base64: " + std::to_string(ascii.size())
                          + " characters is not a whole number of groups of four");
    auto result = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    switch (result.decodingStatus) {
    case QByteArray::Base64DecodingStatus::Ok:
        return std::move(result.decoded);
    case QByteArray::Base64DecodingStatus::IllegalInputLength:
        throw FormatError("not Base64: " + std::to_string(ascii.size())
                          + " characters is not a whole number of groups of four");
    case QByteArray::Base64DecodingStatus::IllegalCharacter:
        throw FormatError("not Base64: a character outside the Base64 alphabet");
    case QByteArray::Base64DecodingStatus::IllegalPadding:
        throw FormatError("not Base64: misplaced padding");
    }
    throw FormatError("not Base64");
}

QString TextDecoding::documentFromBase64(QStringView text)
{
    return fromUtf8OrLatin1(fromBase64(text));
}

} // namespace balcor
