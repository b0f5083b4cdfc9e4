#pragma once

#include "services/receipt_document.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace balcor {

/// Reads an authorised CF-e SAT (root CFe) or NFC-e (root nfeProc or NFe) into the fields its
/// receipt prints.
class ReceiptReader final
{
public:
    ReceiptReader() = delete;

    /// The document's receipt fields, or nothing when the text is not a document we can print
    /// from. Never throws: every failure while reading gives nothing.
    static std::optional<ReceiptDocument> parseXml(const QString &xmlText) noexcept;
    /// The same for a document held as UTF-8 bytes (a decoded arquivoCFeBase64, a file).
    static std::optional<ReceiptDocument> parseXmlUtf8(QByteArrayView xmlUtf8) noexcept;

    /// Printed name of a payment code (cMP of a CF-e, tPag of an NFC-e), compared as exact
    /// text: "17" is PIX, "1" is nothing.
    static std::optional<QString> paymentName(const QString &code);
};

} // namespace balcor
