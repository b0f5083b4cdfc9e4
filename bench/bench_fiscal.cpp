// The fiscal path without the device: the CF-e sale document for 1, 50 and 500 items, the cancel
// document, the SAT answer split and decoded, the authorised document read for printing, and
// the receipt laid out as printer bytes.
//   build/dev/bench/bench_fiscal [--benchmark_filter=...]
// Inputs come from tests/data (the sale, unit and catalogue the document tests use); the sale is
// widened to N product lines and the authorised document to N items.

#include "fiscal_inputs.h"
#include "models/json.h"
#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/custom_printer.h"
#include "services/nfc_service.h"
#include "services/receipt_reader.h"
#include "services/sat_service.h"
#include "services/text_decoding.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>

using namespace balcor;
using namespace balcor::bench;

namespace {

void SaleDocument(benchmark::State &state)
{
    const Json json = saleOf(int(state.range(0)));
    Sale sale = Sale::fromJson(json);
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QString xml = NfcService::saleXml(sale, inputs().unit, inputs().catalogue);
        bytes = xml.size();
        benchmark::DoNotOptimize(xml.constData());
    }
    state.counters["document_chars"] = double(bytes);
}
BENCHMARK(SaleDocument)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void CancelDocument(benchmark::State &state)
{
    const QString key = QStringLiteral("35150708723218000186599000040190000215133408");
    for (auto _ : state) {
        const QString xml = NfcService::cancelXml(key, inputs().unit);
        benchmark::DoNotOptimize(xml.constData());
    }
}
BENCHMARK(CancelDocument)->Unit(benchmark::kMicrosecond);

void SatAnswerParsed(benchmark::State &state)
{
    // A successful sale answer carrying the authorised document of N items in Base64.
    const QByteArray document = authorisedOf(int(state.range(0))).toUtf8().toBase64();
    const QByteArray raw = QByteArrayLiteral("123456|06000|0000|Emitido com sucesso + conteúdo "
                                             "notas.|||")
            + document
            + QByteArrayLiteral("|20150718154423|CFe35150708723218000186599000040190000215133408|"
                                "2.00||Z5nVOlWceotpRwFEPDETl");
    for (auto _ : state) {
        SatAnswer answer = SatService::parseAnswer(raw);
        answer.insert(
                QStringLiteral("xml"),
                TextDecoding::documentFromBase64(answer.value(QStringLiteral("arquivoCFeBase64"))));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(SatAnswerParsed)->Arg(1)->Arg(500)->Unit(benchmark::kMicrosecond);

void ReceiptParseXml(benchmark::State &state)
{
    const QString xml = authorisedOf(int(state.range(0)));
    for (auto _ : state) {
        auto document = ReceiptReader::parseXml(xml);
        if (!document)
            state.SkipWithError("the document was not read");
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(ReceiptParseXml)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void ReceiptLayout(benchmark::State &state)
{
    const auto document = ReceiptReader::parseXml(authorisedOf(int(state.range(0))));
    if (!document) {
        state.SkipWithError("the document was not read");
        return;
    }
    const CustomPrinter printer;
    const QDateTime printedAt(QDate(2024, 3, 5), QTime(10, 15));
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray out = printer.bufferDanfe(*document, printedAt);
        bytes = out.size();
        benchmark::DoNotOptimize(out.constData());
    }
    state.counters["receipt_bytes"] = double(bytes);
}
BENCHMARK(ReceiptLayout)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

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
        std::fprintf(stderr, "bench_fiscal: %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
