// The fiscal journal's durable write: LocalStore::writeJournal of one emission's entry (a sale of
// 50 items, the device's answer and the authorised document), which returns only once the row is
// committed and synced, on this disk.
//   - JournalWrite: the write alone, as at each step of an emission;
//   - JournalWriteAfterCatalogue: the same write with a catalogue of 50,000 products put just
//     before it (the put itself not timed): the journal write waits for the catalogue's disk
//     write queued ahead of it, as an emission right after a sign-in does.
// Run inside a keyring session like the tests: build/dev/bench/bench_journal.

#include "fiscal_inputs.h"
#include "models/sale.h"
#include "services/fiscal_journal.h"
#include "services/nfc_service.h"
#include "support/store_fixture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace balcor;
using namespace balcor::bench;

namespace {

constexpr int kItems = 50;
constexpr int kProducts = 50000;

// An authorised emission as the journal holds it after the device answered.
QByteArray emissionEntry()
{
    Sale sale = Sale::fromJson(saleOf(kItems));
    const QByteArray authorised = authorisedOf(kItems).toUtf8();
    FiscalOperation op
            = FiscalJournal::start(FiscalOperation::Kind::Emission, sale.id.value_or(1), 7);
    op.state = FiscalOperation::State::Authorised;
    op.session = 123456;
    op.document = NfcService::saleXml(sale, inputs().unit, inputs().catalogue);
    op.rawAnswer = QByteArrayLiteral("123456|06000|0000|Emitido com sucesso + conteúdo notas.|||")
            + authorised.toBase64()
            + QByteArrayLiteral("|20150718154423|CFe35150708723218000186599000040190000215133408|"
                                "2.00||Z5nVOlWceotpRwFEPDETl");
    op.accessKey = QStringLiteral("35150708723218000186599000040190000215133408");
    op.authorisedDocument = authorised;
    op.invoiceNumber = QStringLiteral("021513");
    op.invoiceSerie = QStringLiteral("900004019");
    op.authorisedAt = op.updatedAt = QDateTime::currentDateTimeUtc();
    return op.toBytes();
}

StoreValue catalogue()
{
    const Json first = readJson("tests/data/cfe/inputs/products.json", "products").at(0);
    Json products = Json::array();
    for (int i = 0; i < kProducts; ++i) {
        Json product = first;
        product["id"] = 100000 + i;
        product["name"] = "Produto de catálogo " + std::to_string(i);
        products.push_back(std::move(product));
    }
    return StoreValue::recordList(productsFromJsonArray(products));
}

struct Fixture
{
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = test::openStore(dir.path());
    QByteArray entry = emissionEntry();
    QString id = FiscalOperation::fromBytes(entry).id;
};

void JournalWrite(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state)
        f.store->writeJournal(f.id, f.entry);
    state.counters["entry_bytes"] = double(f.entry.size());
}
BENCHMARK(JournalWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void JournalWriteAfterCatalogue(benchmark::State &state)
{
    Fixture f;
    const StoreValue products = catalogue();
    for (auto _ : state) {
        state.PauseTiming();
        f.store->put(QStringLiteral("products"), products);
        state.ResumeTiming();
        f.store->writeJournal(f.id, f.entry);
    }
}
BENCHMARK(JournalWriteAfterCatalogue)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        inputs();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_journal: %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
