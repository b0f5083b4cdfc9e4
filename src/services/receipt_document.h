#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace balcor {

/// One product line of a receipt. Amounts stay decimal texts as the document wrote them; the
/// layout parses them itself, so a document's oddities surface as layout failures.
struct ReceiptItem
{
    std::optional<QString> description; ///< prod/xProd
    std::optional<QString> quantity; ///< prod/qCom
    std::optional<QString> unitValue; ///< prod/vUnCom
    /// prod/vDesc; the empty text when the item has none (the receipt shows "R$ 00,00" then).
    QString discount;
    /// prod/vItem, else prod/vUnCom (an NFC-e has no vItem), else the empty text.
    QString value;

    friend bool operator==(const ReceiptItem &, const ReceiptItem &) = default;
};

/// One payment line of a receipt.
struct ReceiptPayment
{
    /// Name of the payment code; absent for a code we have no name for.
    std::optional<QString> name;
    std::optional<QString> paidValue; ///< pgto/MP/vMP or pag/detPag/vPag

    friend bool operator==(const ReceiptPayment &, const ReceiptPayment &) = default;
};

/// The values a CF-e's QR code is made of. The consumer app checks the device's signature
/// (assinaturaQRCODE) against exactly these values joined with "|", so they are kept as written.
struct CfeQrData
{
    QString issuedAt; ///< ide/dEmi followed by ide/hEmi: AAAAMMDDHHMMSS
    QString total; ///< total/vCFe; empty when the document has none
    QString consumerTaxId; ///< dest/CPF, else dest/CNPJ; empty for an anonymous sale
    QString signature; ///< ide/assinaturaQRCODE, whole

    friend bool operator==(const CfeQrData &, const CfeQrData &) = default;
};

/// The part of an authorised CF-e SAT or NFC-e document that its printed receipt shows.
/// Text fields are absent when the document lacks them.
struct ReceiptDocument
{
    QString kind; ///< "CFe" or "NFe"
    std::optional<QString> emitterTradeName;
    std::optional<QString> emitterName;
    std::optional<QString> emitterCnpj;
    std::optional<QString> emitterStreet;
    std::optional<QString> emitterNumber;
    std::optional<QString> consumerCpf; ///< dest/CPF, else dest/CNPJ (a company buying)
    std::optional<QString> documentNumber;
    std::vector<ReceiptItem> items;
    std::optional<QString> subtotal;
    std::optional<QString> discount;
    std::optional<QString> surcharge;
    std::optional<QString> total;
    /// Absent when the document has no payments block; present and empty when the block holds
    /// no payment (the layout refuses that).
    std::optional<std::vector<ReceiptPayment>> payments;
    std::optional<QString> change;
    std::optional<QString> accessKey; ///< 44 digits
    /// Text of the QR code as the document gives it (an NFC-e's infNFeSupl/qrCode).
    std::optional<QString> qrPayload;
    /// For a CF-e: what its QR code is built from (the document carries no ready QR text).
    std::optional<CfeQrData> cfeQr;
    /// The document was cancelled, so its receipt must not pass for a valid one. Not read from
    /// the document (an authorised document never says so): the sale knows it.
    bool cancelled = false;
    /// When it was cancelled, "dd/MM/yyyy HH:mm:ss"; empty when not known.
    QString cancelledAt;

    friend bool operator==(const ReceiptDocument &, const ReceiptDocument &) = default;
};

} // namespace balcor
