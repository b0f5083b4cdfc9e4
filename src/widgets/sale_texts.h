#pragma once

#include "models/date_time.h"
#include "models/sale.h"

#include <QColor>
#include <QString>

#include <optional>

namespace balcor::saletext {

/// Status colours of the sales screens: the stripe of a table row and the dialog's badge.
inline const QColor doneColor {0x4C, 0xAF, 0x50};
inline const QColor cancelledColor {0xF4, 0x43, 0x36};

/// Only the exact status "DONE" is a completed sale; anything else, or none, reads as cancelled,
/// and so does a sale whose fiscal document is cancelled.
bool isDone(const Sale &sale);
/// "Realizada" or "Cancelada".
QString statusText(const Sale &sale);
/// The customer's name; a sale without one was made at the counter.
QString customerText(const Sale &sale);
/// "dd/MM/yyyy HH:mm:ss" of the fields as the back office sent them, with no zone conversion (a
/// time sent with a zone designator is held, and shown, in UTC). Empty when absent.
QString heldDateTimeText(const std::optional<DateTime> &value);
/// The sales table's money: "R$1234,50" (two decimals, decimal comma, no grouping).
QString tableMoneyText(double value);
/// The details dialog's money: "R$ 1234,50".
QString detailsMoneyText(double value);
/// The shortest decimal form with at least one fractional digit: 2 gives "2.0", 1.5 "1.5".
QString quantityText(double value);
/// The method's name, followed by the instalments ("3x") unless there is one (or none given).
QString paymentText(const SalePayment &payment);

} // namespace balcor::saletext
