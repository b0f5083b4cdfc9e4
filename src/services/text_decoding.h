#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace balcor {

/// Turns bytes that come from outside the program (SAT answers, authorised documents) into text
/// without ever refusing them: a device's message must reach the user whatever its encoding.
class TextDecoding
{
public:
    TextDecoding() = delete;

    /// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
    /// U+10FFFF, no truncated sequence.
    static bool isValidUtf8(QByteArrayView bytes);

    /// windows-1252: 0x80–0x9F through the code page's table (the five bytes it leaves undefined
    /// become the C1 control of the same value, as Windows itself decodes them), every other byte
    /// the Latin-1 character of its value.
    static QString fromWindows1252(QByteArrayView bytes);

    /// UTF-8 when the bytes are valid UTF-8, windows-1252 otherwise. Vendors' SAT libraries answer
    /// in either, and the ASCII codes read the same in both. Nothing is dropped: a leading byte
    /// order mark stays as U+FEFF.
    static QString fromUtf8OrWindows1252(QByteArrayView bytes);

    /// UTF-8 when the bytes are valid UTF-8, otherwise one character per byte (Latin-1), so that
    /// a document in a single-byte encoding still reads back byte for byte.
    static QString fromUtf8OrLatin1(QByteArrayView bytes);

    /// Strict standard Base64: whole groups of four with their padding, no whitespace, no URL
    /// alphabet. Raises FormatError when the text is not Base64.
    static QByteArray fromBase64(QStringView text);

    /// The document carried as Base64 in a SAT answer, as text: fromBase64, then
    /// fromUtf8OrLatin1. Raises FormatError.
    static QString documentFromBase64(QStringView text);
};

} // namespace balcor
