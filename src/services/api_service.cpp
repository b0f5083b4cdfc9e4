#include "services/api_service.h"

#include "platform/network_reply.h"

#include "models/errors.h"
#include "models/store_codec.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "platform/local_store.h"
#include "services/off_thread.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "services/url_policy.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace balcor {

namespace {

// Generous: a shop's link can be slow, but a request that stalls this long is not coming back.
int g_transferTimeoutMs = 60000;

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
    static QNetworkAccessManager *manager = [] {
        auto *m = new QNetworkAccessManager(QCoreApplication::instance());
        m->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        return m;
    }();
    return *manager;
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
    const QUrl url = QUrl::fromEncoded(base.toEncoded() + pathAndQuery, QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setTransferTimeout(g_transferTimeoutMs);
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
    co_await reply.get();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (reply->error() == QNetworkReply::OperationCanceledError)
            throw NetworkError("the back office did not answer in time");
        throw NetworkError("back office unreachable: " + reply->errorString().toStdString());
    }
    HttpAnswer answer;
    answer.status = status.toInt();
    answer.contentType = reply->rawHeader("Content-Type");
    answer.body = reply->readAll();
    co_return answer;
}

// Every operation that succeeds reads a JSON body.
Json parseBody(const HttpAnswer &answer)
{
    const QString text = ApiService::decodeBody(answer.body, answer.contentType);
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::exception &e) {
        throw FormatError(std::string("the back office's answer is not JSON: ") + e.what());
    }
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
        ApiService::raiseFailure(answer.status,
                                 ApiService::decodeBody(answer.body, answer.contentType));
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

QString ApiService::decodeBody(const QByteArray &body, const QByteArray &contentType)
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
    if (!charset.isEmpty()) {
        const auto encoding = QStringConverter::encodingForName(charset.constData());
        if (encoding) {
            QStringDecoder decoder(*encoding);
            return decoder.decode(body);
        }
    }
    return QString::fromLatin1(body);
}

void ApiService::raiseFailure(int status, const QString &bodyText)
{
    Json parsed;
    try {
        parsed = Json::parse(bodyText.toStdString());
    } catch (const Json::exception &e) {
        throw FormatError(std::string("the back office's failure answer is not JSON: ") + e.what());
    }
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

} // namespace balcor
