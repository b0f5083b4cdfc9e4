#pragma once

#include "backoffice_server.h"
#include "demo_data.h"
#include "models/store_value.h"
#include "services/api_service.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/store_fixture.h"

#include <QDate>

#include <memory>
#include <string>

namespace balcor::test {

/// A sale as the back office sends it: one product line and one cash payment of R$ 10,00,
/// created at 10:00 local time of `day`. Tests change the fields they look at.
inline sim::Json saleJson(qint64 id, const QDate &day, qint64 unit)
{
    const std::string created = day.toString(Qt::ISODate).toStdString() + " 10:00:00";
    return sim::Json {
            {"id", id},
            {"company_id", unit},
            {"created_at", created},
            {"status", "DONE"},
            {"customer_name", "Cliente " + std::to_string(id)},
            {"salesman_id", 102},
            {"salesman_name", "Ana Beatriz"},
            {"charged_id", 108},
            {"charged_name", "Patrícia"},
            {"total", "10.00"},
            {"discount", "0.00"},
            {"emission_at", nullptr},
            {"access_key", nullptr},
            {"canceled_at", nullptr},
            {"sale_items",
             sim::Json::array({{{"id", id * 10},
                                {"item_id", 1121},
                                {"item_type", "Product"},
                                {"item_name", "Esmalte"},
                                {"qty", "1.0"},
                                {"price", "10.00"},
                                {"discount", "0.00"}}})},
            {"sale_payments",
             sim::Json::array({{{"id", id * 10},
                                {"payment_method_id", 1},
                                {"payment_method_name", "Dinheiro"},
                                {"sefaz_id", "01"},
                                {"parcels", 1},
                                {"amount", "10.00"}}})},
    };
}

/// A catalogue product as GET /products lists it, with the fiscal codes of a cosmetic.
inline sim::Json productJson(qint64 id, const std::string &name)
{
    return sim::Json {{"id", id},          {"name", name},    {"ncm_id", "33049910"},
                      {"cfop", "5405"},    {"unit_id", "UN"}, {"origin_id", 0},
                      {"csosn_id", "500"}, {"pis_id", "04"},  {"cofins_id", "04"}};
}

/// The back-office simulator on a free port with the program pointed at it, and a store of
/// this process that signIn() fills as the login screen does.
class SignedInBackoffice
{
public:
    SignedInBackoffice()
        : m_store(std::make_unique<ScopedAppStore>())
        , m_server(std::make_unique<sim::BackofficeServer>())
    {
        m_listening = m_server->listen();
        Settings s = Settings::defaults();
        s.apiBaseUrl = m_server->baseUrl();
        Settings::setCurrent(s);
        ApiService::setTransferTimeout(10000);
    }
    ~SignedInBackoffice()
    {
        m_server.reset();
        m_store.reset();
    }

    /// Signs the demo user in; the store then holds the token, units and people.
    bool signIn()
    {
        if (!m_listening)
            return false;
        const auto outcome = run(ApiService::signin(QString::fromLatin1(sim::DemoEmail),
                                                    QString::fromLatin1(sim::DemoPassword)));
        if (!outcome.ok() || !outcome.value.value_or(false))
            return false;
        m_unitId = m_store->store().get(StoreKey::unitId).asInt();
        m_server->clearRequests();
        return true;
    }

    /// Drops the store (as if it were lost or set aside) and signs in again on a new one.
    bool freshStore()
    {
        m_store.reset();
        m_store = std::make_unique<ScopedAppStore>();
        return signIn();
    }

    /// Closes the store and opens the same one again (what a restart does).
    void reopenStore() { m_store->reopen(); }

    sim::BackofficeServer &server() { return *m_server; }
    LocalStore &store() { return m_store->store(); }
    /// The unit the sign-in chose.
    qint64 unitId() const { return m_unitId; }

private:
    std::unique_ptr<ScopedAppStore> m_store;
    std::unique_ptr<sim::BackofficeServer> m_server;
    bool m_listening = false;
    qint64 m_unitId = 0;
};

} // namespace balcor::test
