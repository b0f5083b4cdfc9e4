#pragma once
// The fiscal inputs the benchmarks share: the counter sale and the authorised CF-e of the tests
// with their lines repeated to a given size, and the unit and catalogue they are built for; the
// NFC-e tests' unit, catalogue and settings.

#include "models/json.h"
#include "models/product.h"
#include "models/unit.h"
#include "services/settings.h"

#include <QFile>
#include <QString>

#include <stdexcept>
#include <string>

namespace balcor::bench {

inline QByteArray readSourceFile(const char *relative)
{
    QFile file(QStringLiteral(BALCOR_SOURCE_DIR "/") + QString::fromUtf8(relative));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("cannot read ") + relative);
    return file.readAll();
}

inline Json readJson(const char *relative, const char *wrapper)
{
    Json json = Json::parse(readSourceFile(relative).toStdString());
    if (wrapper && json.is_object() && json.contains(wrapper))
        return json[wrapper];
    return json;
}

// The counter sale of the document tests with its product lines repeated up to `items` lines.
inline Json saleOf(int items)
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
inline QString authorisedOf(int items)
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

inline const Inputs &inputs()
{
    static const Inputs loaded;
    return loaded;
}

/// The unit, catalogue and settings the NFC-e note tests build their notes for.
struct NfceInputs
{
    Unit unit = Unit::fromJson(readJson("tests/data/nfce/unit.json", "company"));
    ProductList catalogue
            = productsFromJsonArray(readJson("tests/data/nfce/products.json", "products"));
    Settings settings = [] {
        Settings s = Settings::defaults();
        s.nfceAddress = QStringLiteral("AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029200");
        return s;
    }();
};

} // namespace balcor::bench
