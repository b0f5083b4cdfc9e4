#include "services/pending_reports.h"

#include "models/json.h"
#include "models/store_value.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/storage_service.h"

#include <QDebug>

#include <memory>
#include <optional>

namespace balcor {

using namespace Qt::StringLiterals;

namespace {

bool g_retrying = false;

Json optionalJson(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json();
}

Json optionalJson(const std::optional<DateTime> &value)
{
    return value ? Json(value->toIsoText().toStdString()) : Json();
}

std::optional<QString> readText(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

std::optional<DateTime> readDate(const Json &json, const char *key)
{
    const std::optional<QString> value = readText(json, key);
    if (!value)
        return std::nullopt;
    try {
        return DateTime::parseIso8601(value->toStdString());
    } catch (...) {
        return std::nullopt;
    }
}

qint64 currentUnit()
{
    const StoreValue unit = StorageService::storage().get(QString(StoreKey::unitId));
    return unit.kind() == StoreValue::Kind::Int ? unit.asInt() : 0;
}

std::vector<Json> load()
{
    std::vector<Json> reports;
    const StoreValue value = StorageService::storage().get(QString(PendingReports::storeKey));
    if (value.kind() != StoreValue::Kind::List)
        return reports;
    for (const StoreValue &item : *value.asList()) {
        if (item.kind() != StoreValue::Kind::Text)
            continue;
        try {
            reports.push_back(Json::parse(item.asText().toStdString()));
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: a kept report could not be read:" << e.what();
        }
    }
    return reports;
}

void save(const std::vector<Json> &reports)
{
    auto items = std::make_shared<StoreList>();
    for (const Json &report : reports)
        items->push_back(StoreValue::text(QString::fromStdString(report.dump())));
    LocalStore &store = StorageService::storage();
    store.put(QString(PendingReports::storeKey), StoreValue::list(std::move(items)));
    // On disk at once: the program may be closed right after the notice.
    store.flush();
}

void keep(Json report)
{
    try {
        report["unit_id"] = currentUnit();
        std::vector<Json> reports = load();
        // A newer report of the same kind for the same sale replaces the older one.
        std::erase_if(reports, [&](const Json &old) {
            return old.value("kind", std::string()) == report["kind"].get<std::string>()
                    && old.value("id", qint64(0)) == report["id"].get<qint64>();
        });
        reports.push_back(std::move(report));
        save(reports);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the report could not be kept for later:" << e.what();
    }
}

SalePtr saleOf(const Json &report)
{
    auto sale = std::make_shared<Sale>();
    sale->id = report.value("id", qint64(0));
    sale->authorizationXml = readText(report, "authorization_xml");
    sale->accessKey = readText(report, "access_key");
    sale->invoiceNumber = readText(report, "invoice_number");
    sale->invoiceSerie = readText(report, "invoice_serie");
    sale->emissionAt = readDate(report, "emission_at");
    sale->reason = readText(report, "reason");
    sale->canceledAt = readDate(report, "canceled_at");
    sale->cancelXml = readText(report, "cancel_xml");
    return sale;
}

QCoro::Task<bool> send(const Json &report)
{
    const SalePtr sale = saleOf(report);
    if (report.value("kind", std::string()) == "cancel")
        co_return co_await ApiService::cancelSale(sale);
    const Json answer = co_await ApiService::postIssueCfe(sale);
    const auto found = answer.find("result");
    co_return found != answer.end() && found->is_string() && found->get<std::string>() == "success";
}

} // namespace

void PendingReports::keepEmission(const Sale &sale)
{
    keep(Json {{"kind", "cfe"},
               {"id", sale.id.value_or(0)},
               {"authorization_xml", optionalJson(sale.authorizationXml)},
               {"access_key", optionalJson(sale.accessKey)},
               {"invoice_number", optionalJson(sale.invoiceNumber)},
               {"invoice_serie", optionalJson(sale.invoiceSerie)},
               {"emission_at", optionalJson(sale.emissionAt)}});
}

void PendingReports::keepCancellation(const Sale &sale)
{
    keep(Json {{"kind", "cancel"},
               {"id", sale.id.value_or(0)},
               {"reason", optionalJson(sale.reason)},
               {"canceled_at", optionalJson(sale.canceledAt)},
               {"cancel_xml", optionalJson(sale.cancelXml)}});
}

bool PendingReports::hasEmission(qint64 id)
{
    try {
        for (const Json &report : load()) {
            if (report.value("kind", std::string()) == "cfe" && report.value("id", qint64(0)) == id)
                return true;
        }
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the kept reports could not be read:" << e.what();
    }
    return false;
}

void PendingReports::apply(Sale &sale)
{
    if (!sale.id)
        return;
    try {
        for (const Json &report : load()) {
            if (report.value("id", qint64(0)) != *sale.id)
                continue;
            const SalePtr kept = saleOf(report);
            if (report.value("kind", std::string()) == "cfe") {
                if (!sale.accessKey) {
                    sale.authorizationXml = kept->authorizationXml;
                    sale.accessKey = kept->accessKey;
                    sale.invoiceNumber = kept->invoiceNumber;
                    sale.invoiceSerie = kept->invoiceSerie;
                    sale.emissionAt = kept->emissionAt;
                }
            } else if (!sale.canceledAt) {
                sale.reason = kept->reason;
                sale.canceledAt = kept->canceledAt;
                sale.cancelXml = kept->cancelXml;
            }
        }
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the kept reports could not be read:" << e.what();
    }
}

int PendingReports::count()
{
    try {
        return int(load().size());
    } catch (...) {
        return 0;
    }
}

QCoro::Task<> PendingReports::retry()
{
    if (g_retrying)
        co_return;
    g_retrying = true;
    try {
        const qint64 unit = currentUnit();
        const std::vector<Json> reports = load();
        for (const Json &report : reports) {
            // Reports go with the unit that made them (the request names the signed-in one).
            if (report.value("unit_id", qint64(0)) != unit)
                continue;
            bool done = false;
            try {
                done = co_await send(report);
                if (done)
                    qInfo().noquote() << "balcor: a kept report of sale"
                                      << report.value("id", qint64(0)) << "was taken";
            } catch (const ApiError &e) {
                // A refusal on the merits (the sale already has its CF-e, because an answer lost
                // on the way hid that the report was taken; the sale is gone) will not change on
                // a later attempt. The document stays in the archive and in this line.
                const int status = e.status();
                done = status >= 400 && status < 500 && status != 401 && status != 403
                        && status != 408 && status != 429;
                qWarning().noquote() << "balcor: a kept report was refused (" << status
                                     << "):" << QString::fromStdString(e.value().dump())
                                     << (done ? "; it is dropped:" : "; it stays")
                                     << (done ? QString::fromStdString(report.dump()) : QString());
            } catch (const std::exception &e) {
                qWarning().noquote() << "balcor: a kept report was not taken yet:" << e.what();
            }
            if (!done)
                continue;
            // Read again: a report may have been kept while this one was under way.
            std::vector<Json> current = load();
            std::erase(current, report);
            save(current);
        }
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the kept reports could not be sent:" << e.what();
    }
    g_retrying = false;
}

} // namespace balcor
