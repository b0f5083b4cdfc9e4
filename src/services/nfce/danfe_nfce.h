#pragma once

#include "services/receipt_document.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

namespace balcor::nfce {

/// What the DANFE NFC-e prints, read from a note (NFe) or an authorised note (nfeProc). Texts are
/// as the document has them; the layout makes them printable.
struct DanfeData
{
    struct Item
    {
        QString code, description, quantity, unit, unitValue, total;
    };
    struct Payment
    {
        QString code, name, value;
    };
    QString emitterName, emitterCnpj, emitterIe, emitterAddress;
    std::vector<Item> items;
    QString vProd, vDesc, vNF, vTroco, vTotTrib;
    std::vector<Payment> payments;
    int tpAmb = 2;
    int tpEmis = 1;
    QString number, serie, issuedAt; ///< issuedAt as in dhEmi
    QString accessKey, urlChave, qrCode;
    QString protocol, protocolAt; ///< empty without protNFe
    QString consumerKind, consumerId, consumerName; ///< kind: "CPF", "CNPJ", "ID" or empty
    QString additionalInfo; ///< infAdic/infCpl
    /// The note was cancelled (the sale knows it, the note does not): its DANFE says so.
    bool cancelled = false;
    QString cancelledAt; ///< "dd/MM/yyyy HH:mm:ss"; empty when not known
};

/// The note cannot be printed (not an NFC-e, or a part the receipt needs is missing).
class DanfeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The DANFE NFC-e (the consumer's receipt of a note) on the 80 mm ESC/POS printer, through the
/// receipt writer: the sections in the standard's order, the QR code by the printer's own
/// command.
class DanfeNfce
{
public:
    DanfeNfce() = delete;

    enum class Copy { Single, Consumer, Shop };

    /// Reads the parts of the note the DANFE shows. Raises DanfeError.
    static DanfeData read(const QByteArray &noteXml);
    /// One receipt of the note; an offline copy says which it is ("Via Consumidor" or "Via
    /// Estabelecimento"). Raises DanfeError, or ReceiptError when a value cannot be printed.
    static QByteArray layout(const DanfeData &data, Copy copy = Copy::Single);
    /// What the printer gets for a note: one receipt, or for an offline (contingency) note not
    /// yet authorised the consumer's and the shop's copies one after the other.
    static QByteArray receipt(const QByteArray &noteXml);
    static QByteArray receipt(const DanfeData &data);
    /// The name the DANFE gives a payment code (tPag).
    static QString paymentName(const QString &code);
};

/// The receipt bytes of an authorised document as the program prints it: the DANFE NFC-e for an
/// NFC-e (`document` read from `xmlUtf8`), the CF-e receipt stamped with `printedAt` otherwise.
/// Raises ReceiptError (NotADanfe for an NFC-e that cannot be laid out).
QByteArray receiptBytes(const QByteArray &xmlUtf8, const ReceiptDocument &document,
                        const QDateTime &printedAt);

} // namespace balcor::nfce
