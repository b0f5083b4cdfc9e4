// The fiscal path without the device: the CF-e sale document for 1, 50 and 500 items, the cancel
// document, the SAT answer split and decoded, the authorised document read for printing, and
// the receipt laid out as printer bytes.
//   build/dev/bench/bench_fiscal [--benchmark_filter=...]
// Inputs come from tests/data (the sale, unit and catalogue the document tests use); the sale is
// widened to N product lines and the authorised document to N items.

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

namespace {

QByteArray readSourceFile(const char *relative)
{
    QFile file(QStringLiteral(BALCOR_SOURCE_DIR "/") + QString::fromUtf8(relative));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("cannot read ") + relative);
    return file.readAll();
}

Json readJson(const char *relative, const char *wrapper)
{
    Json json = Json::parse(readSourceFile(relative).toStdString());
    if (wrapper && json.is_object() && json.contains(wrapper))
        return json[wrapper];
    return json;
}

// The counter sale of the document tests with its product lines repeated up to `items` lines.
Json saleOf(int items)
{
    Json sale = readJson("tests/data/cfe/inputs/venda-balcao.json", "sale");
    Json product;
    for (const auto &line : sale["sale_items"])
        if (line["item_type"] == "Product") {
            product = line;
            break;
        }
    Json lines = Json::array();
    for (int i = 0; i < items; ++i) {
        Json line = product;
        line["id"] = 9000 + i;
        lines.push_back(line);
    }
    sale["sale_items"] = lines;
    return sale;
}

// The smallest authorised CF-e of the receipt tests with its one item repeated `items` times.
QString authorisedOf(int items)
{
    const QString xml = QString::fromUtf8(readSourceFile("tests/data/receipt/minimal_cfe.xml"));
    const qsizetype start = xml.indexOf(QStringLiteral("<det nItem=\"1\">"));
    const qsizetype end = xml.indexOf(QStringLiteral("</det>"), start) + 6;
    const QString det = xml.mid(start, end - start);
    QString all;
    for (int i = 1; i <= items; ++i) {
        QString copy = det;
        copy.replace(QStringLiteral("nItem=\"1\""), QStringLiteral("nItem=\"%1\"").arg(i));
        all += copy;
    }
    QString out = xml;
    out.replace(start, end - start, all);
    return out;
}

struct Inputs
{
    Unit unit = Unit::fromJson(readJson("tests/data/cfe/inputs/unit-teste.json", "company"));
    ProductList catalogue
            = productsFromJsonArray(readJson("tests/data/cfe/inputs/products.json", "products"));
};

const Inputs &inputs()
{
    static const Inputs loaded;
    return loaded;
}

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
