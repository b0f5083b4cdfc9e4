#pragma once

#include "services/escpos_writer.h"
#include "services/receipt_document.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace balcor {

/// Lays out the simplified receipt of an authorised CF-e or NFC-e as ESC/POS bytes.
class CustomPrinter final
{
public:
    explicit CustomPrinter(PaperSize paperSize = PaperSize::Mm80);

    PaperSize paperSize() const { return m_paperSize; }

    /// The whole receipt, stamped with the current local time. Throws ReceiptError, and yields
    /// nothing, when a value cannot be formatted or printed.
    QByteArray bufferDanfe(const ReceiptDocument &document) const;
    /// The same, stamped with `printedAt` (the "Data:" line), so that a receipt can be rebuilt
    /// byte for byte.
    QByteArray bufferDanfe(const ReceiptDocument &document, const QDateTime &printedAt) const;

    /// The text the receipt's QR code holds. For a CF-e it is the payload the consumer app
    /// verifies: key|dEmi hEmi|vCFe|consumer CPF or CNPJ|assinaturaQRCODE; for an NFC-e the
    /// document's own qrCode.
    static QString qrPayload(const ReceiptDocument &document);

    /// "R$", a no-break space and the value with grouped thousands and two decimals
    /// ("R$\u00A01.234,50"). Throws ReceiptError when the text is not a decimal number.
    static QString money(const QString &decimalText);
    /// At most two decimals, no trailing zeros, no grouping: "2.0000" gives "2", "0.333" "0.33".
    /// Throws ReceiptError when the text is not a decimal number.
    static QString quantity(const QString &decimalText);
    /// The access key in groups of four digits separated by spaces.
    static QString groupedKey(const QString &key);
    /// The block that marks the receipt of a cancelled document, printed under its title and at
    /// its end: "CANCELADO" in large letters and when it was cancelled, between two rules (the
    /// closing one left to the caller when a rule follows anyway).
    static void cancelledBlock(EscPosWriter &out, const QString &cancelledAt,
                               bool closingRule = true);

private:
    PaperSize m_paperSize;
};

} // namespace balcor
