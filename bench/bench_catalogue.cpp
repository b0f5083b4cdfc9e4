// A large shop: 50,000 products and 1,000 people.
//   - StoreOpen: the local store reopened (decrypting and decoding every record), as at start-up;
//   - SignIn: the whole sign-in against the back-office simulator (seven store writes and the
//     three list requests), compared with PlainGetAndParse: one GET of the same product list,
//     parsed into records, with nothing else around it.
// Run inside a keyring session like the tests: build/dev/bench/bench_catalogue.

#include "models/json.h"
#include "models/product.h"
#include "models/professional.h"
#include "models/store_value.h"
#include "pages/sales_fixture.h"
#include "services/api_service.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/store_fixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace balcor;

namespace {

constexpr int kProducts = 50000;
constexpr int kPeople = 1000;

sim::Json catalogue()
{
    sim::Json products = sim::Json::array();
    for (int i = 0; i < kProducts; ++i) {
        products.push_back(
                test::productJson(100000 + i, "Produto de catálogo " + std::to_string(i)));
    }
    return products;
}

sim::Json people()
{
    sim::Json list = sim::Json::array();
    for (int i = 0; i < kPeople; ++i)
        list.push_back({{"id", 5000 + i},
                        {"name", "Profissional " + std::to_string(i)},
                        {"profile", i % 3 == 0 ? "OPERATOR" : "PROFESSIONAL"}});
    return list;
}

struct Shop
{
    std::unique_ptr<test::SignedInBackoffice> backoffice;
    QTemporaryDir storeDir; // a closed store holding the catalogue, for StoreOpen
    QByteArray token;
    qint64 unitId = 0;
};

Shop *g_shop = nullptr;

bool prepare(Shop &shop)
{
    shop.backoffice = std::make_unique<test::SignedInBackoffice>();
    shop.backoffice->server().setProducts(catalogue());
    shop.backoffice->server().setPeople(people());
    if (!shop.backoffice->signIn())
        return false;
    shop.token = shop.backoffice->store().get(StoreKey::authToken).asText().toUtf8();
    shop.unitId = shop.backoffice->unitId();
    {
        auto store = test::openStore(shop.storeDir.path());
        store->put(StoreKey::products, shop.backoffice->store().get(StoreKey::products));
        store->put(StoreKey::professionals, shop.backoffice->store().get(StoreKey::professionals));
        store->flush();
    }
    return true;
}

void StoreOpen(benchmark::State &state)
{
    for (auto _ : state) {
        auto store = test::openStore(g_shop->storeDir.path());
        const StoreValue products = store->get(StoreKey::products);
        if (products.isNothing()) {
            state.SkipWithError("the catalogue is not in the store");
            break;
        }
        benchmark::DoNotOptimize(products);
        state.PauseTiming(); // closing is not part of opening
        store.reset();
        state.ResumeTiming();
    }
}

void SignIn(benchmark::State &state)
{
    for (auto _ : state) {
        auto outcome = test::run(ApiService::signin(QString::fromLatin1(sim::DemoEmail),
                                                    QString::fromLatin1(sim::DemoPassword)));
        if (!outcome.ok() || !outcome.value.value_or(false)) {
            state.SkipWithError("the sign-in failed");
            break;
        }
    }
}

void PlainGetAndParse(benchmark::State &state)
{
    QNetworkAccessManager network;
    QUrl url = g_shop->backoffice->server().baseUrl();
    url.setPath(url.path() + QStringLiteral("/products"));
    for (auto _ : state) {
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", g_shop->token);
        request.setRawHeader("X-Company-Id", QByteArray::number(g_shop->unitId));
        QNetworkReply *reply = network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        const Json json = Json::parse(body.begin(), body.end());
        const ProductList products = productsFromJsonArray(json.at("products"));
        if (products.size() != size_t(kProducts)) {
            state.SkipWithError("unexpected product list");
            break;
        }
        benchmark::DoNotOptimize(products.data());
    }
}

BENCHMARK(StoreOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(SignIn)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainGetAndParse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Shop shop;
    if (!prepare(shop)) {
        std::fprintf(stderr,
                     "bench_catalogue: the shop could not be prepared (is a keyring running?)\n");
        return 1;
    }
    g_shop = &shop;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_shop = nullptr;
    return 0;
}
