#pragma once

#include "models/date_time.h"
#include "models/json.h"
#include "models/product.h"
#include "models/professional.h"
#include "models/sale.h"

#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace balcor {

/// The back office answered with a failure: `value` is what it sent under "messages" (any JSON
/// type), or false for a refused cancellation.
class ApiError : public std::runtime_error
{
public:
    ApiError(int status, Json value);
    int status() const { return m_status; }
    const Json &value() const { return m_value; }

private:
    int m_status;
    Json m_value;
};

/// The request did not get an answer: no route, name resolution, TLS, a dropped connection, a
/// transfer that stalled beyond the timeout, or a URL the program refuses to use.
class NetworkError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Header name and value pairs, in the order they are sent.
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

/// The program's only client of the back office (JSON over HTTPS). Sign-in state lives in the
/// local store and is read at each call.
class ApiService
{
public:
    ApiService() = delete;

    /// The fixed headers: JSON content, origin "TABLET", company "1".
    static const HeaderList &headers();
    /// The authenticated headers, from the store now: company = "unitId", Authorization = the
    /// bare token ("null" for either when the store has none).
    static HeaderList authHeader();

    /// Signs in and fills the store: authToken, userId, unit, unitId, units, then products and
    /// professionals from the follow-up requests (which already carry the new token and unit).
    static QCoro::Task<bool> signin(QString email, QString password);
    /// Nothing to tell the back office; the store stays as it is.
    static QCoro::Task<bool> signout();
    static QCoro::Task<bool> forgetPassword(QString email);
    static QCoro::Task<ProductList> getProducts();
    static QCoro::Task<ProfessionalList> getProfessionals();
    static QCoro::Task<SaleList> getSales(DateTime date, std::optional<qint64> salesmanId,
                                          std::optional<qint64> chargedId);
    static QCoro::Task<SalePtr> getSale(qint64 id);
    /// Reports an emitted CF-e; the answer object (the caller looks for "result": "success").
    static QCoro::Task<Json> postIssueCfe(SalePtr sale);
    /// Reports a cancellation; a refusal raises ApiError with the value false.
    static QCoro::Task<bool> cancelSale(SalePtr sale);

    /// The path and query of getSales, e.g. "/sales?date=2024-03-05%2000:00:00.000&salesman_id=
    /// &charged_id=12".
    static QByteArray salesPath(const DateTime &date, std::optional<qint64> salesmanId,
                                std::optional<qint64> chargedId);
    /// Body bytes to text: the charset the content type names; when it names none, UTF-8 for
    /// valid UTF-8 and ISO-8859-1 otherwise; ISO-8859-1 for a charset we cannot decode.
    static QString decodeBody(const QByteArray &body, const QByteArray &contentType);
    /// A body read as decodeBody() reads it, parsed as JSON. FormatError when it is not JSON or
    /// nests deeper than kMaxJsonDepth.
    static Json parseJson(const QByteArray &body, const QByteArray &contentType);
    /// The common failure path: parse the body and raise ApiError with its "messages" value
    /// (FormatError when the body is not JSON, TypeError when "messages" is missing or null).
    [[noreturn]] static void raiseFailure(int status, const QByteArray &body,
                                          const QByteArray &contentType);

    /// Inactivity limit of every request (a stalled transfer fails after this long).
    static void setTransferTimeout(int milliseconds);
    static int transferTimeout();
    /// Bounds of every answer: its body's size (32 MiB) and the whole exchange's time (5 min),
    /// beyond which it fails with NetworkError.
    static void setAnswerLimits(qint64 maxBytes, std::chrono::milliseconds deadline);
    static qint64 maxAnswerBytes();
    static std::chrono::milliseconds answerDeadline();
};

} // namespace balcor
