// The NFC-e without the network: the note of a sale with 1, 50 and 500 product lines built,
// signed, its signature verified and the QR code added (what happens before a note leaves the
// program); the builder and the verification alone; the DANFE laid out.
//   build/dev/bench/bench_nfce [--benchmark_filter=...]
// The A1 certificate (RSA-2048) is made at start by the tests' own test CA.

#include "fiscal_inputs.h"
#include "models/json.h"
#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/nfce/danfe_nfce.h"
#include "services/nfce/nfce_test_support.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/xml_signer.h"

#include <QCoreApplication>
#include <QTimeZone>

#include <benchmark/benchmark.h>

using namespace balcor;
using namespace balcor::nfce;

namespace {

struct Fixture : bench::NfceInputs
{
    test::TestPki pki;
    A1Certificate certificate = A1Certificate::fromPkcs12(pki.makeA1({}), "senha-de-teste");

    /// The sale of the note tests with its product lines repeated up to `items` lines, paid in
    /// cash with change.
    Sale saleOf(int items) const
    {
        Json sale = bench::readJson("tests/data/nfce/venda.json", "sale");
        Json products = Json::array();
        for (const auto &line : sale["sale_items"])
            if (line["item_type"] == "Product")
                products.push_back(line);
        Json lines = Json::array();
        for (int i = 0; i < items; ++i)
            lines.push_back(products[std::size_t(i) % products.size()]);
        sale["sale_items"] = lines;
        sale["sale_payments"] = Json::array({{{"id", 1},
                                              {"amount", std::to_string(items * 20)},
                                              {"payment_method_id", "1"},
                                              {"payment_method_name", "Dinheiro"},
                                              {"sefaz_id", "1"}}});
        return Sale::fromJson(sale);
    }

    /// The unit as a Simples Nacional shop with its IBS and CBS rates.
    Unit simplesUnit() const
    {
        Unit u = unit;
        u.crt = 1;
        u.pIbsSn = QStringLiteral("0.0068");
        u.pCbsSn = QStringLiteral("0.6132");
        return u;
    }

    /// The settings with the IBS/CBS groups written from the day of request().
    Settings groupsFromTheDay() const
    {
        Settings s = settings;
        s.nfceIbsCbsSince = request().issuedAt.date();
        return s;
    }

    NoteRequest request() const
    {
        NoteRequest r;
        r.number = 1234;
        r.cNF = 87654321;
        r.issuedAt = QDateTime(QDate(2026, 12, 16), QTime(10, 0), QTimeZone(-3 * 3600));
        return r;
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_NfceIssue(benchmark::State &state)
{
    Fixture &f = fixture();
    Sale sale = f.saleOf(int(state.range(0)));
    for (auto _ : state) {
        IssuedNote note = NoteIssuer::issue(sale, f.unit, f.catalogue, f.settings, f.request(),
                                            f.certificate);
        benchmark::DoNotOptimize(note.xml.data());
        state.counters["bytes"] = double(note.xml.size());
    }
}
BENCHMARK(BM_NfceIssue)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// The same note with the IBS/CBS groups of the Simples Nacional in every item and the total.
void BM_NfceIssueIbsCbs(benchmark::State &state)
{
    Fixture &f = fixture();
    Sale sale = f.saleOf(int(state.range(0)));
    const Unit unit = f.simplesUnit();
    const Settings settings = f.groupsFromTheDay();
    for (auto _ : state) {
        IssuedNote note
                = NoteIssuer::issue(sale, unit, f.catalogue, settings, f.request(), f.certificate);
        benchmark::DoNotOptimize(note.xml.data());
        state.counters["bytes"] = double(note.xml.size());
    }
}
BENCHMARK(BM_NfceIssueIbsCbs)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_NfceBuildIbsCbs(benchmark::State &state)
{
    Fixture &f = fixture();
    Sale sale = f.saleOf(int(state.range(0)));
    const Unit unit = f.simplesUnit();
    const Settings settings = f.groupsFromTheDay();
    for (auto _ : state) {
        BuiltNote note = NoteBuilder::build(sale, unit, f.catalogue, settings, f.request());
        benchmark::DoNotOptimize(note.xml.data());
    }
}
BENCHMARK(BM_NfceBuildIbsCbs)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_NfceBuild(benchmark::State &state)
{
    Fixture &f = fixture();
    Sale sale = f.saleOf(int(state.range(0)));
    for (auto _ : state) {
        BuiltNote note = NoteBuilder::build(sale, f.unit, f.catalogue, f.settings, f.request());
        benchmark::DoNotOptimize(note.xml.data());
    }
}
BENCHMARK(BM_NfceBuild)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_NfceVerify(benchmark::State &state)
{
    Fixture &f = fixture();
    Sale sale = f.saleOf(int(state.range(0)));
    const IssuedNote note
            = NoteIssuer::issue(sale, f.unit, f.catalogue, f.settings, f.request(), f.certificate);
    for (auto _ : state)
        benchmark::DoNotOptimize(XmlSigner::verify(note.xml));
}
BENCHMARK(BM_NfceVerify)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_NfceDanfe(benchmark::State &state)
{
    Fixture &f = fixture();
    Sale sale = f.saleOf(int(state.range(0)));
    const IssuedNote note
            = NoteIssuer::issue(sale, f.unit, f.catalogue, f.settings, f.request(), f.certificate);
    for (auto _ : state)
        benchmark::DoNotOptimize(DanfeNfce::receipt(note.xml));
}
BENCHMARK(BM_NfceDanfe)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
