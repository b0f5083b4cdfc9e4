#pragma once

#include "models/date_time.h"
#include "models/json.h"
#include "models/sale_item.h"
#include "models/sale_payment.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace balcor {

/// One sale of the back office, with what the fiscal flows add to it. Shared by reference: the
/// fiscal flows change the very object the sales screen shows.
struct Sale
{
    std::optional<qint64> id;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> emissionAt;
    std::optional<DateTime> canceledAt;
    std::optional<QString> status;
    std::optional<QString> customerName;
    std::optional<QString> customerFederalTaxId;
    std::optional<QString> salesmanName;
    std::optional<QString> chargedName;
    /// Who sold and who charged, as the back office's people list knows them (not stored: the
    /// sales screen builds its filters from them).
    std::optional<qint64> salesmanId;
    std::optional<qint64> chargedId;
    std::optional<QString> authorizationXml;
    std::optional<QString> invoiceNumber; // not read from JSON
    std::optional<QString> invoiceSerie; // not read from JSON
    std::optional<QString> accessKey;
    std::optional<QString> reason;
    std::optional<QString> cancelXml;
    double total = 0.0;
    double discount = 0.0;
    std::vector<SaleItem> saleItems;
    std::vector<SalePayment> salePayments;

    static Sale fromJson(const Json &json);
    Json toJson() const;

    /// True when at least one line's itemType is exactly "Product".
    bool hasProducts() const;
    /// True when the sale's fiscal document is cancelled: canceledAt is set (by the cancellation
    /// here, or by the back office that learnt of it). The status alone says nothing of the CF-e.
    bool isCancelled() const;

    /// Cancels this sale's CF-e on the SAT device for `reason`: sets reason, canceledAt and
    /// cancelXml, keeps the device's cancellation document in the archive and reports the
    /// cancellation to the back office without waiting for it. The sale must outlive the task.
    /// Raises FiscalError. It talks to the device, so it lives with the fiscal services
    /// (services/sale_cancel.cpp).
    QCoro::Task<> cancel(QString reason);
};

using SalePtr = std::shared_ptr<Sale>;
using SaleList = std::vector<SalePtr>;

SaleList salesFromJsonArray(const Json &array);

} // namespace balcor
