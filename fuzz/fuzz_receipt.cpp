// Feeds arbitrary bytes to the receipt reader and lays out whatever it accepts. The reader must
// never throw; the layout may refuse a document only with ReceiptError. Anything else escaping,
// a crash, or a receipt without its fixed opening and ending is a finding.
//
// Seeds: the public samples and the small fixtures, e.g.
//   build/fuzz/fuzz/fuzz_receipt -max_total_time=60 /tmp/corpus ../shared/reference/samples
//   tests/data/receipt

#include "services/custom_printer.h"
#include "services/receipt_reader.h"

#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cstddef>
#include <cstdint>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace balcor;

    const QByteArrayView input(data, static_cast<qsizetype>(size));
    const std::optional<ReceiptDocument> document = ReceiptReader::parseXmlUtf8(input);
    if (!document)
        return 0;
    require(document->kind == QLatin1String("CFe") || document->kind == QLatin1String("NFe"));
    // The CF-e QR is built from the document's own values, never from an NFC-e's text.
    require(document->kind == QLatin1String("CFe") ? !document->qrPayload.has_value()
                                                   : !document->cfeQr.has_value());

    QByteArray bytes;
    try {
        // A fixed time keeps a finding reproducible byte for byte.
        bytes = CustomPrinter(PaperSize::Mm80)
                        .bufferDanfe(*document, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    } catch (const ReceiptError &) {
        return 0;
    }
    static const QByteArray opening
            = QByteArray::fromHex("1C2E 1B6131 1B240000 1B6131 1B4501 1C2E");
    static const QByteArray ending = QByteArray::fromHex("1C2E 1B6130 0A0A0A0A0A 1D5630 1B40");
    require(bytes.startsWith(opening));
    require(bytes.endsWith(ending));
    return 0;
}
