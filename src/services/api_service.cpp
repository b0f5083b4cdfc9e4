#include "services/api_service.h"

#include "platform/network_reply.h"
#include "platform/reply_guard.h"

#include "models/errors.h"
#include "models/json_parse.h"
#include "models/store_codec.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "platform/local_store.h"
#include "platform/url_policy.h"
#include "services/off_thread.h"
#include "services/settings.h"
#include "services/storage_service.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <memory>

namespace balcor {

namespace {

// Generous: a shop's link can be slow, but a request that stalls this long is not coming back.
int g_transferTimeoutMs = 60000;
// The largest answer is the sign-in's catalogue: 50,000 products are about 9 MiB of JSON. Three
// times that leaves room to grow; beyond it an answer is broken or hostile, and holding it would
// only exhaust memory. Five minutes carry that catalogue over a link of 0.3 Mbit/s.
ReplyLimits g_limits {32 * 1024 * 1024, std::chrono::minutes(5)};

const QByteArray kJson = "application/json";

// Answers at least this large are decoded, parsed and turned into records on a worker thread, so
// that a big catalogue does not freeze the window (parsing a few megabytes takes long enough to
// be seen). Small answers are not worth the thread hop.
constexpr qsizetype kOffThreadBytes = 256 * 1024;

struct HttpAnswer
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

QNetworkAccessManager &network()
{
    static QNetworkAccessManager *manager = makeOutsideNetwork(QCoreApplication::instance());
    return *manager;
}

// "https://host/api/v3/" and "https://host/api/v3" are the same base: an installer's trailing
// slash must not turn every path into "//users/signin".
QByteArray baseText(const QUrl &base)
{
    QByteArray text = base.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (text.endsWith('/'))
        text.chop(1);
    return text;
}

// A stored value in the text form the headers need: "null" for nothing.
QByteArray headerText(const StoreValue &value)
{
    switch (value.kind()) {
    case StoreValue::Kind::Nothing:
        return "null";
    case StoreValue::Kind::Text:
        return value.asText().toUtf8();
    case StoreValue::Kind::Int:
        return QByteArray::number(value.asInt());
    default:
        return QByteArray::fromStdString(value.toJson().dump());
    }
}

QCoro::Task<HttpAnswer> send(QByteArray method, QByteArray pathAndQuery, HeaderList headers,
                             std::optional<Json> body)
{
    const QUrl base = Settings::current().apiBaseUrl;
    if (!isAllowedServiceUrl(base))
        throw NetworkError("refusing back-office URL " + base.toString().toStdString()
                           + " (https, or http to this machine only)");
    const QUrl url = QUrl::fromEncoded(baseText(base) + pathAndQuery, QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setTransferTimeout(g_transferTimeoutMs);
    prepareGuardedRequest(request);
    QByteArray payload;
    for (const auto &[name, value] : headers) {
        // A request with a body declares its encoding; one without keeps the plain type.
        if (body && name == "Content-Type" && value == kJson)
            request.setRawHeader(name, value + "; charset=utf-8");
        else
            request.setRawHeader(name, value);
    }
    if (body)
        payload = QByteArray::fromStdString(body->dump());

    NetworkReplyPtr reply;
    if (method == "GET")
        reply.reset(network().get(request));
    else if (method == "POST")
        reply.reset(network().post(request, payload));
    else
        reply.reset(network().sendCustomRequest(request, method, payload));
    auto *guard = new ReplyGuard(reply.get(), g_limits);
    co_await replyFinished(reply.get());

    if (guard->breach() != ReplyGuard::Breach::None)
        throw NetworkError("back office: " + guard->breachText());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (reply->error() == QNetworkReply::OperationCanceledError)
            throw NetworkError("the back office did not answer in time");
        throw NetworkError("back office unreachable: " + reply->errorString().toStdString());
    }
    HttpAnswer answer;
    answer.status = status.toInt();
    answer.contentType = reply->rawHeader("Content-Type");
    answer.body = guard->takeBody();
    co_return answer;
}

// Every operation that succeeds reads a JSON body.
Json parseBody(const HttpAnswer &answer)
{
    return ApiService::parseJson(answer.body, answer.contentType);
}

const Json &member(const Json &object, const char *key)
{
    if (!object.is_object())
        throw TypeError(std::string("the back office's answer is not an object (looking for \"")
                        + key + "\")");
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

QCoro::Task<Json> call(QByteArray method, QByteArray path, HeaderList headers,
                       std::optional<Json> body = std::nullopt)
{
    const HttpAnswer answer = co_await send(std::move(method), std::move(path), std::move(headers),
                                            std::move(body));
    if (answer.status != 200)
        ApiService::raiseFailure(answer.status, answer.body, answer.contentType);
    if (answer.body.size() >= kOffThreadBytes) {
        auto job = startOffThread([answer] { return parseBody(answer); });
        co_return takeResult(co_await job);
    }
    co_return parseBody(answer);
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

std::string dateText(const std::optional<DateTime> &date)
{
    return date ? date->toApiText().toStdString() : std::string("null");
}

QByteArray idText(const std::optional<qint64> &id)
{
    return id ? QByteArray::number(*id) : QByteArray("null");
}

} // namespace

ApiError::ApiError(int status, Json value)
    : std::runtime_error("the back office refused the request (HTTP " + std::to_string(status)
                         + ")")
    , m_status(status)
    , m_value(std::move(value))
{ }

const HeaderList &ApiService::headers()
{
    static const HeaderList fixed = {
            {"Content-Type", kJson},
            {"X-Origin", "TABLET"},
            {"X-Company-Id", "1"},
    };
    return fixed;
}

HeaderList ApiService::authHeader()
{
    const LocalStore &store = StorageService::storage();
    return {
            {"Content-Type", kJson},
            {"X-Origin", "TABLET"},
            {"X-Company-Id", headerText(store.get(StoreKey::unitId))},
            {"Authorization", headerText(store.get(StoreKey::authToken))},
    };
}

QCoro::Task<bool> ApiService::signin(QString email, QString password)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    const Json answer = co_await call("POST", "/users/signin", authHeader(), std::move(body));

    LocalStore &store = StorageService::storage();
    store.put(StoreKey::authToken, StoreValue::fromJson(member(answer, "auth_token")));
    store.put(StoreKey::userId, StoreValue::fromJson(member(answer, "id")));
    const Json &company = member(answer, "company");
    store.put(StoreKey::unit, StoreValue::record(std::make_shared<Unit>(Unit::fromJson(company))));
    store.put(StoreKey::unitId, StoreValue::fromJson(member(company, "id")));
    store.put(StoreKey::units, StoreValue::fromJson(member(answer, "companies")));

    const ProductList products = co_await getProducts();
    // Encoding a catalogue of tens of thousands of products for the store takes tens of
    // milliseconds: it is done on a worker thread while only this sign-in holds the records.
    StoreValue catalogue = StoreValue::recordList(products);
    const StoreCodecs &codecs = store.codecs();
    auto encoding = startOffThread([catalogue, &codecs] { return codecs.encode(catalogue); });
    QByteArray plain = takeResult(co_await encoding);
    store.putEncoded(StoreKey::products, std::move(catalogue), std::move(plain));
    const ProfessionalList people = co_await getProfessionals();
    store.put(StoreKey::professionals, StoreValue::recordList(people));
    co_return true;
}

QCoro::Task<bool> ApiService::signout()
{
    co_return true;
}

QCoro::Task<bool> ApiService::forgetPassword(QString email)
{
    Json body = Json::object();
    body["user"] = Json::object();
    body["user"]["email"] = email.toStdString();
    co_await call("POST", "/users/forget_password", headers(), std::move(body));
    co_return true;
}

QCoro::Task<ProductList> ApiService::getProducts()
{
    Json answer = co_await call("GET", "/products", authHeader());
    const Json &list = member(answer, "products");
    if (list.is_array() && list.size() >= 1000) {
        auto job = startOffThread([answer = std::move(answer)] {
            return productsFromJsonArray(answer.at("products"));
        });
        co_return takeResult(co_await job);
    }
    co_return productsFromJsonArray(list);
}

QCoro::Task<ProfessionalList> ApiService::getProfessionals()
{
    const Json answer = co_await call("GET", "/users", authHeader());
    co_return professionalsFromJsonArray(answer);
}

QByteArray ApiService::salesPath(const DateTime &date, std::optional<qint64> salesmanId,
                                 std::optional<qint64> chargedId)
{
    QByteArray when = date.toApiText().toUtf8();
    when.replace(' ', "%20");
    return "/sales?date=" + when
            + "&salesman_id=" + (salesmanId ? QByteArray::number(*salesmanId) : QByteArray())
            + "&charged_id=" + (chargedId ? QByteArray::number(*chargedId) : QByteArray());
}

QCoro::Task<SaleList> ApiService::getSales(DateTime date, std::optional<qint64> salesmanId,
                                           std::optional<qint64> chargedId)
{
    const Json answer = co_await call("GET", salesPath(date, salesmanId, chargedId), authHeader());
    co_return salesFromJsonArray(member(answer, "sales"));
}

QCoro::Task<SalePtr> ApiService::getSale(qint64 id)
{
    const Json answer = co_await call("GET", "/sales/" + QByteArray::number(id), authHeader());
    co_return std::make_shared<Sale>(Sale::fromJson(member(answer, "sale")));
}

QCoro::Task<Json> ApiService::postIssueCfe(SalePtr sale)
{
    Json body = Json::object();
    body["authorization_xml"] = textOrNull(sale->authorizationXml);
    body["access_key"] = textOrNull(sale->accessKey);
    body["invoice_number"] = textOrNull(sale->invoiceNumber);
    body["invoice_serie"] = textOrNull(sale->invoiceSerie);
    body["emission_at"] = dateText(sale->emissionAt);
    Json answer = co_await call("POST", "/sales/" + idText(sale->id) + "/cfe", authHeader(),
                                std::move(body));
    if (!answer.is_object())
        throw TypeError("the answer to the emission report is not an object");
    co_return answer;
}

QCoro::Task<bool> ApiService::cancelSale(SalePtr sale)
{
    Json body = Json::object();
    body["reason"] = textOrNull(sale->reason);
    body["canceled_at"] = dateText(sale->canceledAt);
    body["cancel_xml"] = textOrNull(sale->cancelXml);
    const HttpAnswer answer
            = co_await send("DELETE", "/sales/" + idText(sale->id), authHeader(), std::move(body));
    if (answer.status != 200)
        throw ApiError(answer.status, Json(false));
    co_return true;
}

namespace {

QByteArray charsetOf(const QByteArray &contentType)
{
    QByteArray charset;
    for (const QByteArray &param : contentType.split(';')) {
        const QByteArray p = param.trimmed();
        if (p.toLower().startsWith("charset=")) {
            charset = p.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    return charset;
}

bool isUtf8Name(const QByteArray &charset)
{
    const QByteArray name = charset.toLower();
    return name == "utf-8" || name == "utf8";
}

} // namespace

QString ApiService::decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    const QByteArray charset = charsetOf(contentType);
    if (!charset.isEmpty()) {
        const auto encoding = QStringConverter::encodingForName(charset.constData());
        if (encoding) {
            QStringDecoder decoder(*encoding);
            return decoder.decode(body);
        }
    }
    // JSON is UTF-8 by its own definition, and servers that name no charset mostly send it: an
    // ISO-8859-1 reading of valid UTF-8 would turn "Conceição" into "ConceiÃ§Ã£o" on the screen,
    // the CF-e and the receipt. Bytes that are not UTF-8 are read as ISO-8859-1.
    if (body.isValidUtf8())
        return QString::fromUtf8(body);
    return QString::fromLatin1(body);
}

Json ApiService::parseJson(const QByteArray &body, const QByteArray &contentType)
{
    // The parser reads UTF-8: a UTF-8 body (declared, or valid and undeclared) goes to it as it
    // came, without a text copy in between.
    const QByteArray charset = charsetOf(contentType);
    const bool utf8 = charset.isEmpty() ? body.isValidUtf8() : isUtf8Name(charset);
    const QByteArray bytes = utf8 ? body : decodeBody(body, contentType).toUtf8();
    return parseOutsideJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                            "the back office's answer");
}

void ApiService::raiseFailure(int status, const QByteArray &body, const QByteArray &contentType)
{
    const Json parsed = parseJson(body, contentType);
    const Json &messages = member(parsed, "messages");
    if (messages.is_null())
        throw TypeError("the back office's failure answer has no \"messages\"");
    throw ApiError(status, messages);
}

void ApiService::setTransferTimeout(int milliseconds)
{
    g_transferTimeoutMs = milliseconds;
}

int ApiService::transferTimeout()
{
    return g_transferTimeoutMs;
}

void ApiService::setAnswerLimits(qint64 maxBytes, std::chrono::milliseconds deadline)
{
    g_limits = ReplyLimits {maxBytes, deadline};
}

qint64 ApiService::maxAnswerBytes()
{
    return g_limits.maxBytes;
}

std::chrono::milliseconds ApiService::answerDeadline()
{
    return g_limits.deadline;
}

} // namespace balcor
