// Feeds arbitrary bytes to what reads a SAT library's answer: the decoding of the answer text,
// its split into named fields, the Base64 decoding of the document it carries and that
// document's conversion to JSON. They may refuse input only with SatError or FormatError;
// anything else escaping, a crash or a broken invariant is a finding.

#include "models/errors.h"
#include "services/nfc_service.h"
#include "services/sat_service.h"
#include "services/text_decoding.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

using namespace balcor;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

const QStringList &fieldNames()
{
    static const QStringList names = QString(SatService::fieldNames).split(u'|');
    return names;
}

void checkDecoding(const QByteArray &bytes)
{
    const bool utf8 = TextDecoding::isValidUtf8(bytes);
    const QString windows1252 = TextDecoding::fromWindows1252(bytes);
    // A single-byte code page: one character per byte, never a replacement character.
    require(windows1252.size() == bytes.size());
    require(!windows1252.contains(QChar::ReplacementCharacter));
    if (utf8) {
        // What we call UTF-8 reads back byte for byte, and as Qt's decoder reads it (which only
        // drops a leading byte order mark).
        const QString text = TextDecoding::fromUtf8OrWindows1252(bytes);
        require(text.toUtf8() == bytes);
        require(TextDecoding::fromUtf8OrLatin1(bytes) == text);
        const QString qt = QString::fromUtf8(bytes);
        require(qt == text || (text.startsWith(QChar(0xFEFF)) && qt == text.sliced(1)));
    } else {
        require(TextDecoding::fromUtf8OrWindows1252(bytes) == windows1252);
        require(TextDecoding::fromUtf8OrLatin1(bytes) == QString::fromLatin1(bytes));
    }
}

void checkAnswer(const QByteArray &bytes)
{
    const QString text = TextDecoding::fromUtf8OrWindows1252(bytes);
    SatAnswer answer;
    try {
        answer = SatService::parseAnswer(bytes);
    } catch (const SatError &e) {
        require(e.reason() == SatError::Reason::TooManyFields);
        require(text.count(u'|') >= fieldNames().size());
        return;
    }
    // Every field by position, values exactly as received: joined again they are the text.
    require(answer.size() >= 1 && answer.size() <= fieldNames().size());
    QStringList values;
    for (qsizetype i = 0; i < answer.size(); ++i) {
        require(answer.fields()[i].first == fieldNames()[i]);
        values.append(answer.fields()[i].second);
    }
    // Empty fields past the last known one are dropped (a library that ends its answer with
    // "|"), so the text may go on with separators alone after a full answer.
    const QString joined = values.join(u'|');
    require(text.startsWith(joined));
    const QString rest = text.sliced(joined.size());
    require(rest.isEmpty()
            || (answer.size() == fieldNames().size() && rest.count(u'|') == rest.size()));

    // The cancellation's document, whatever the device put in the seventh field.
    const qsizetype before = answer.size();
    try {
        SatService::decodeDocument(answer);
    } catch (const SatError &e) {
        require(e.reason() == SatError::Reason::BadDocument);
        return;
    }
    const QString document = answer.value(u"arquivoCFeBase64");
    require(answer.contains(u"xml") == (document.size() > SatService::minimumDocumentLength));
    require(answer.size() == before + (answer.contains(u"xml") ? 1 : 0));
}

void checkBase64(const QByteArray &bytes)
{
    const QString text = QString::fromLatin1(bytes);
    QByteArray decoded;
    try {
        decoded = TextDecoding::fromBase64(text);
    } catch (const FormatError &) {
        return;
    }
    // Strict Base64: whole groups of four, each giving three bytes less the padding.
    require(text.size() % 4 == 0);
    require(decoded.size() == text.size() / 4 * 3 - text.count(u'='));
    require(TextDecoding::documentFromBase64(text) == TextDecoding::fromUtf8OrLatin1(decoded));
}

// The device's document as the emission reads it; a document nested without bound must be
// refused, not overflow the stack.
void checkDocument(const QByteArray &bytes)
{
    try {
        (void)NfcService::parker(TextDecoding::fromUtf8OrLatin1(bytes)).dump();
    } catch (const FormatError &) { }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    checkDecoding(bytes);
    checkAnswer(bytes);
    checkBase64(bytes);
    checkDocument(bytes);
    return 0;
}
