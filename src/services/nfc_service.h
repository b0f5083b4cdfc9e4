#pragma once

#include "models/date_time.h"
#include "models/json.h"
#include "models/product.h"
#include "models/sale.h"
#include "models/sale_payment.h"
#include "models/unit.h"
#include "services/settings.h"
#include "services/xml_node.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace balcor {

/// Why a CF-e document could not be built. No document is produced; the emission stops.
class DocumentError : public std::runtime_error
{
public:
    enum class Reason {
        NoUnit, // no signed-in unit in the local store
        NoCatalogue, // no product list in the local store
        UnknownProduct, // a product line whose item matches no product of the catalogue
        // What a device would refuse, refused before it with what() as the clerk's notice:
        BadCustomerTaxId, // neither a valid CPF nor a valid CNPJ
        BadPaymentCode, // a payment without a two-digit cMP code
        UnsupportedTaxCode, // a product's CSOSN or PIS/COFINS CST the document cannot carry
        NoSoftwareHouseCnpj, // a production document without the software-house CNPJ
        AlphanumericCnpj, // a CNPJ with letters, which the CF-e layout (digits only) cannot carry
    };

    DocumentError(Reason reason, const std::string &what)
        : std::runtime_error(what)
        , m_reason(reason)
    { }
    /// A refusal whose text is the notice the clerk is shown (UTF-8 in what()).
    static DocumentError refusal(Reason reason, const QString &notice)
    {
        return DocumentError(reason, notice.toStdString());
    }
    /// For UnknownProduct: the line's position among all the sale's lines (from 1), its item id
    /// and its description, so that whoever reads the failure can find the line.
    DocumentError(int lineNumber, std::optional<qint64> itemId, std::optional<QString> itemName);

    Reason reason() const { return m_reason; }
    int lineNumber() const { return m_lineNumber; }
    const std::optional<qint64> &itemId() const { return m_itemId; }
    const std::optional<QString> &itemName() const { return m_itemName; }

private:
    Reason m_reason;
    int m_lineNumber = 0;
    std::optional<qint64> m_itemId;
    std::optional<QString> m_itemName;
};

/// What the emission reads out of the authorised CF-e of a SAT answer.
struct CfeInfo
{
    /// The document as text (UTF-8, or one character per byte when it is not UTF-8).
    QString xml;
    /// The document exactly as the device sent it.
    QByteArray bytes;
    /// The text of CFe/infCFe/ide/nCFe and CFe/infCFe/ide/numeroCaixa; "null" when missing.
    QString invoiceNumber;
    QString invoiceSerie;
    /// When the answer was read (the computer's clock).
    DateTime emissionAt;
};

/// Builds the CF-e SAT documents (data-entry layout 0.07) as tag trees and writes them with
/// XmlParserService.
///
/// The app's operations read the signed-in unit ("unit") and the product catalogue ("products")
/// from the local store; the overloads that take them as arguments are the same builder without
/// the store, for the command-line tool and the benchmarks.
class NfcService
{
public:
    NfcService() = delete;

    /// The sale-data document of `sale`. Sets each product line's `product` to the matched record
    /// of the stored catalogue. Raises DocumentError.
    static QString saleXml(Sale &sale);
    static QString saleXml(Sale &sale, const Unit &unit, const ProductList &catalogue,
                           const Settings &settings = Settings::current());

    /// The `det` elements of the sale's product lines, numbered among the product lines only.
    /// Sets each product line's `product`. Raises DocumentError.
    static XmlList items(Sale &sale);
    static XmlList items(Sale &sale, const ProductList &catalogue);

    /// The `det` elements of items(), handed to `take` one by one as they are built.
    static void forEachItem(Sale &sale, const ProductList &catalogue,
                            const std::function<void(XmlNode)> &take);

    /// The `pgto` element: one `MP` per payment, in order.
    static XmlNode payments(const std::vector<SalePayment> &payments);

    /// What the document's total is, in cents, as the device adds it up from the `det` elements
    /// of the sale's product lines: each line's quantity times its unit value, rounded to the
    /// cent, less its discount.
    static qint64 documentTotalCents(const Sale &sale);
    /// The sale's payments as the CF-e carries them: never more than the document's total
    /// (`documentTotalCents`) except for the change of cash. When lines are left out of the
    /// document (services), the payments of the sale pay more than it: non-cash payments are
    /// applied first and cut to what is left of the total (one cut to nothing is dropped), cash
    /// pays the rest plus the change the sale really gave. Payments that do not exceed the total
    /// come back as they are.
    static std::vector<SalePayment> documentPayments(const Sale &sale);

    /// The cancel document of the sale whose access key (44 digits, no "CFe" prefix) is given.
    /// Raises DocumentError.
    static QString cancelXml(const QString &accessKey);
    static QString cancelXml(const QString &accessKey, const Unit &unit,
                             const Settings &settings = Settings::current());

    /// Reads the authorised CF-e carried as `arquivoCFeBase64` in a SAT answer. Raises
    /// FormatError when the text is not Base64 or the document is not XML.
    static CfeInfo getInfo(const QString &arquivoCFeBase64);
    /// The access key an authorised CF-e names itself by ("CFe" + 44 digits, the Id of its
    /// infCFe), for an answer that left out chaveConsulta; nothing when it has none.
    static std::optional<QString> accessKeyOf(const QString &authorisedXml);
    /// The document as JSON in the Parker convention: element names become keys, an element
    /// without child elements becomes its text, repeated names become lists, attributes are
    /// dropped, and the root element is the single top-level key. Raises FormatError.
    static Json parker(const QString &xmlText);
};

} // namespace balcor
