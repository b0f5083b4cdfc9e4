#pragma once

#include "models/sale.h"

#include <QLatin1String>

#include <qcoro/qcorotask.h>

namespace balcor {

/// Reports to the back office that failed after the SAT device had acted. The CF-e exists, so
/// its report must not be lost: it is kept in the local store and sent again after the next
/// sign-in and after every later report the back office takes, until it takes this one too.
class PendingReports
{
public:
    PendingReports() = delete;

    /// Store key of the waiting reports: a list of texts, each a JSON object.
    static constexpr QLatin1String storeKey {"pendingReports"};

    /// Keeps the emission report of `sale` (its CF-e fields) for a later attempt.
    static void keepEmission(const Sale &sale);
    /// Keeps the cancellation report of `sale` (reason, time and document).
    static void keepCancellation(const Sale &sale);
    /// True when an emission report of sale `id` waits.
    static bool hasEmission(qint64 id);
    /// Gives `sale` the CF-e fields of its waiting emission report, if any, so that it shows as
    /// emitted (printing and cancelling, never a second emission).
    static void apply(Sale &sale);
    /// How many reports wait.
    static int count();

    /// Sends the waiting reports of the signed-in unit once each, in order; those the back
    /// office takes leave the store. Never raises; a retry already under way makes it return.
    static QCoro::Task<> retry();
};

} // namespace balcor
