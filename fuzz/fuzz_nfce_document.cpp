// Feeds arbitrary bytes, as an NFC-e (NFe or nfeProc) from outside, to what prints it: the
// DANFE NFC-e's reading and layout, and the print path's choice between the DANFE and the CF-e
// receipt. Reading may refuse a document only with DanfeError, the layout only with
// ReceiptError for a value that cannot be printed. A crash, another exception, or a receipt in
// which the document's text reaches the printer as a command (a control byte outside the
// writer's own sequences, a QR store whose length does not match its data) is a finding.

#include "services/escpos_writer.h"
#include "services/nfce/danfe_nfce.h"
#include "services/receipt_reader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cstddef>
#include <cstdint>

namespace {

using namespace balcor;
using namespace balcor::nfce;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Walks a receipt through the writer's own commands; every other byte must be printable text.
// Returns the number of copies (cuts) and the data of the last QR store.
struct Walk
{
    int cuts = 0;
    QByteArray qrData;
};

Walk walk(const QByteArray &bytes)
{
    Walk w;
    const auto at = [&](qsizetype i) -> unsigned char {
        require(i < bytes.size());
        return static_cast<unsigned char>(bytes[i]);
    };
    for (qsizetype i = 0; i < bytes.size();) {
        const unsigned char c = at(i);
        if (c == 0x0A) {
            ++i;
        } else if (c == 0x1B) { // ESC a n, ESC E n, ESC $ nL nH, ESC @
            const unsigned char f = at(i + 1);
            if (f == 'a') {
                require(at(i + 2) >= '0' && at(i + 2) <= '2');
                i += 3;
            } else if (f == 'E') {
                require(at(i + 2) <= 1);
                i += 3;
            } else if (f == '$') {
                (void)at(i + 3);
                i += 4;
            } else {
                require(f == '@');
                i += 2;
            }
        } else if (c == 0x1C) { // FS . (Kanji off)
            require(at(i + 1) == '.');
            i += 2;
        } else if (c == 0x1D) { // GS ( k pL pH cn fn ..., GS V 0
            if (at(i + 1) == 'V') {
                require(at(i + 2) == '0');
                ++w.cuts;
                i += 3;
                continue;
            }
            require(at(i + 1) == '(' && at(i + 2) == 'k');
            const qsizetype length = at(i + 3) | (qsizetype(at(i + 4)) << 8);
            require(length >= 3 && i + 5 + length <= bytes.size());
            require(at(i + 5) == 0x31);
            const unsigned char function = at(i + 6);
            require(function == 0x43 || function == 0x45 || function == 0x50 || function == 0x51
                    || function == 0x52);
            if (function == 0x50)
                w.qrData = bytes.mid(i + 8, length - 3);
            else
                require(length == 3);
            i += 5 + length;
        } else {
            // Text: Latin-1 without C0, DEL or C1.
            require(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
            ++i;
        }
    }
    return w;
}

bool onlyLatin1(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

void checkLayout(const DanfeData &data, DanfeNfce::Copy copy)
{
    QByteArray bytes;
    try {
        bytes = DanfeNfce::layout(data, copy);
    } catch (const ReceiptError &e) {
        // Amounts that are no numbers; a QR code the printer cannot hold.
        switch (e.reason()) {
        case ReceiptError::Reason::NotANumber:
            return;
        case ReceiptError::Reason::Unencodable:
            require(!onlyLatin1(data.qrCode));
            return;
        case ReceiptError::Reason::QrPayloadTooLong:
            require(data.qrCode.size() > EscPosWriter::kMaxQrPayload);
            return;
        default:
            require(false);
        }
    }
    const Walk w = walk(bytes);
    require(w.cuts == 1);
    // The QR code carries the document's text exactly: the consumer's app checks its hash.
    require(w.qrData == data.qrCode.toLatin1());
    require(bytes.startsWith(QByteArray("\x1C.\x1B"
                                        "a1",
                                        5)));
    require(bytes.endsWith(QByteArray("\x1DV0\x1B@", 5)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    DanfeData note;
    bool read = true;
    try {
        note = DanfeNfce::read(bytes);
    } catch (const DanfeError &) {
        read = false;
    }
    if (read) {
        require(note.accessKey.size() == 44 && !note.qrCode.isEmpty() && !note.items.empty());
        checkLayout(note, DanfeNfce::Copy::Single);
        checkLayout(note, DanfeNfce::Copy::Consumer);
    }

    // The print path: the document as the receipt reader sees it decides which receipt.
    const std::optional<ReceiptDocument> document
            = ReceiptReader::parseXmlUtf8(QByteArrayView(bytes));
    if (!document || document->kind != QLatin1String("NFe"))
        return 0;
    QByteArray receipt;
    try {
        receipt = receiptBytes(bytes, *document, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    } catch (const ReceiptError &e) {
        require(e.reason() == ReceiptError::Reason::NotADanfe
                || e.reason() == ReceiptError::Reason::NotANumber
                || e.reason() == ReceiptError::Reason::Unencodable
                || e.reason() == ReceiptError::Reason::QrPayloadTooLong);
        require(read || e.reason() == ReceiptError::Reason::NotADanfe);
        return 0;
    }
    require(read);
    // An offline note not yet authorised prints twice: the consumer's copy and the shop's.
    const bool twice = note.tpEmis == 9 && note.protocol.isEmpty();
    require(walk(receipt).cuts == (twice ? 2 : 1));
    return 0;
}
