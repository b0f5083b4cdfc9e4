#include "demo_data.h"

#include "backoffice_dates.h"
#include "cfe_document.h"
#include "decimal_text.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <vector>

namespace balcor::sim {

namespace {

// splitmix64: tiny and identical on every platform, unlike the standard distributions, so the
// same day gives the same data everywhere.
class Random
{
public:
    explicit Random(quint64 seed)
        : m_state(seed)
    { }
    quint64 next()
    {
        quint64 z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    int below(int n) { return int(next() % quint64(n)); }
    int between(int low, int high) { return low + below(high - low + 1); }
    int between(const Json &range) { return between(range[0].get<int>(), range[1].get<int>()); }
    bool percent(int p) { return below(100) < p; }
    template<typename T>
    const T &pick(const std::vector<T> &list)
    {
        return list[size_t(below(int(list.size())))];
    }
    const Json &pick(const Json &array) { return array[size_t(below(int(array.size())))]; }

private:
    quint64 m_state;
};

const Json &catalogue()
{
    static const Json data = [] {
        QFile file(QStringLiteral(":/backoffice-sim/demo_catalogue.json"));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("the demo catalogue is missing from the resources");
        const QByteArray bytes = file.readAll();
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    }();
    return data;
}

QString text(const Json &value)
{
    return value.is_string() ? toQt(value.get<std::string>()) : QString();
}

qint64 cents(const Json &decimal)
{
    const QString t = text(decimal);
    const qsizetype point = t.indexOf(QLatin1Char('.'));
    return t.left(point).toLongLong() * 100
            + t.mid(point + 1).leftJustified(2, QLatin1Char('0')).toLongLong();
}

// --- Tax ids -------------------------------------------------------------------------------------

int checkDigit(const QString &digits, const std::vector<int> &weights)
{
    int sum = 0;
    for (size_t i = 0; i < weights.size(); ++i)
        sum += digits.at(qsizetype(i)).digitValue() * weights[i];
    const int rest = sum % 11;
    return rest < 2 ? 0 : 11 - rest;
}

QString randomDigits(Random &random, int count)
{
    QString digits;
    for (int i = 0; i < count; ++i)
        digits += QLatin1Char(char('0' + random.below(10)));
    return digits;
}

QString randomCpf(Random &random)
{
    QString digits = randomDigits(random, 9);
    digits += QString::number(checkDigit(digits, {10, 9, 8, 7, 6, 5, 4, 3, 2}));
    digits += QString::number(checkDigit(digits, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
    return digits;
}

QString randomCnpj(Random &random)
{
    QString digits = randomDigits(random, 8) + QStringLiteral("0001");
    digits += QString::number(checkDigit(digits, {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}));
    digits += QString::number(checkDigit(digits, {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}));
    return digits;
}

QString withPunctuation(const QString &d)
{
    if (d.size() == 11)
        return d.mid(0, 3) + QLatin1Char('.') + d.mid(3, 3) + QLatin1Char('.') + d.mid(6, 3)
                + QLatin1Char('-') + d.mid(9, 2);
    return d.mid(0, 2) + QLatin1Char('.') + d.mid(2, 3) + QLatin1Char('.') + d.mid(5, 3)
            + QLatin1Char('/') + d.mid(8, 4) + QLatin1Char('-') + d.mid(12, 2);
}

QString ean13(const QString &twelve)
{
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += twelve.at(i).digitValue() * (i % 2 == 0 ? 1 : 3);
    return twelve + QString::number((10 - sum % 10) % 10);
}

QByteArray pseudoRandomBytes(const QByteArray &seed, int count)
{
    QByteArray bytes;
    QByteArray block = seed;
    while (bytes.size() < count) {
        block = QCryptographicHash::hash(block, QCryptographicHash::Sha256);
        bytes += block;
    }
    return bytes.first(count);
}

// --- Reference records ---------------------------------------------------------------------------

Json unitJson(const Json &unit)
{
    const QByteArray seed = "balcor-unit-" + QByteArray::number(unit["id"].get<qint64>());
    Json json {
            {"id", unit["id"]},
            {"name", unit["name"]},
            {"env_id", 2},
            // A signature of the commercial application has the size of an RSA-2048 one.
            {"sat_sign_ac", pseudoRandomBytes(seed, 256).toBase64().toStdString()},
            {"federal_tax_id", unit["federal_tax_id"]},
            {"state_tax_id", unit["state_tax_id"]},
            {"printer_model", "Térmica 80mm"},
            {"state_name", unit["state_name"]},
            {"csc_id", unit["id"]},
            {"csc_token", pseudoRandomBytes(seed + "-csc", 16).toHex().toUpper().toStdString()},
            {"fiscal", unit["fiscal"]},
            {"sat_activation_code", "12345678"},
            {"city", unit["city"]},
    };
    // The Simples Nacional's IBS/CBS data, only where the back office has it.
    for (const char *key : {"crt", "p_ibs_sn", "p_cbs_sn", "regime_regular_ibs_cbs"})
        if (unit.contains(key))
            json[key] = unit[key];
    return json;
}

CfeEmitter emitterOf(const Json &sat)
{
    return {text(sat["cnpj"]),       text(sat["ie"]),     text(sat["legal_name"]),
            text(sat["trade_name"]), text(sat["street"]), text(sat["number"]),
            text(sat["district"]),   text(sat["city"]),   text(sat["zip"])};
}

struct Product
{
    qint64 id;
    QString name;
    QString unit;
    qint64 priceCents;
    QString ncm;
    const Json *tax;
    bool sold;
};

std::vector<Product> makeProducts()
{
    // A seed of its own: the catalogue does not change with the day.
    Random random(0xBA1C0Bu);
    std::vector<Product> products;
    qint64 id = 1001;
    const Json &taxClasses = catalogue()["tax_classes"];
    for (const Json &family : catalogue()["families"]) {
        const Json &tax = taxClasses[family["tax"].get<std::string>()];
        for (const Json &brand : family["brands"]) {
            for (const Json &variant : family["variants"]) {
                const qint64 reais = random.between(family["price"]);
                const qint64 centsPart = random.pick(std::vector<int> {0, 50, 90, 90, 99});
                products.push_back({id++,
                                    text(family["name"]) + QLatin1Char(' ') + text(brand)
                                            + QLatin1Char(' ') + text(variant),
                                    text(family["unit"]), reais * 100 + centsPart,
                                    text(family["ncm"]), &tax, tax.value("sold", true)});
            }
        }
    }
    return products;
}

Json productJson(const Product &product)
{
    const QString pis = text((*product.tax)["pis"]);
    Json json {
            {"id", product.id},
            {"name", toStd(product.name)},
            {"barcode",
             toStd(ean13(QStringLiteral("7898765")
                         + QString::number(product.id).rightJustified(5, QLatin1Char('0'))))},
            {"price", toStd(centsText(product.priceCents))},
            {"ncm_id", toStd(product.ncm)},
            {"cfop", (*product.tax)["cfop"]},
            {"unit_id", toStd(product.unit)},
            {"origin_id", (*product.tax)["origin"]},
            {"csosn_id", (*product.tax)["csosn"]},
            {"pis_id", toStd(pis)},
            {"cofins_id", toStd(pis)},
    };
    for (const char *key : {"c_ativ_sn", "ibs_cbs_cst", "c_class_trib"})
        if (product.tax->contains(key))
            json[key] = (*product.tax)[key];
    return json;
}

// --- Sales ---------------------------------------------------------------------------------------

struct Counters
{
    qint64 sale = 18000;
    qint64 item = 260000;
    qint64 payment = 90000;
    QHash<qint64, int> cfeNumber; // per unit: each SAT kit numbers its own documents
};

struct Line
{
    const Product *product; // null for a service
    qint64 itemId;
    QString name;
    qint64 qtyMilli;
    qint64 priceCents;
    qint64 discountCents = 0;
};

struct Payment
{
    const Json *method;
    qint64 amountCents;
    int parcels;
};

const Json &personNamed(qint64 id)
{
    for (const Json &person : catalogue()["people"]) {
        if (person["id"] == id)
            return person;
    }
    return catalogue()["people"][0];
}

QString qtyText(const Line &line)
{
    // Whole units go out as "1.0", weights with three decimals, as the back office's decimals do.
    if (line.product && line.product->unit == QLatin1String("KG"))
        return decimalText(line.qtyMilli, 3);
    return QString::number(line.qtyMilli / 1000) + QStringLiteral(".0");
}

std::vector<Line> makeLines(Random &random, const std::vector<const Product *> &sellable)
{
    // Some sales are services only (they offer no fiscal action), most have products.
    const int kind = random.below(100);
    const bool servicesOnly = kind < 22;
    const bool productsOnly = kind >= 22 && kind < 70;
    const int count = random.pick(std::vector<int> {1, 1, 1, 2, 2, 2, 3, 3, 4});
    std::vector<Line> lines;
    for (int i = 0; i < count; ++i) {
        const bool product = productsOnly || (!servicesOnly && (i == 0 || random.percent(55)));
        if (product) {
            const Product *p = random.pick(sellable);
            qint64 qty = 1000 * random.pick(std::vector<int> {1, 1, 1, 1, 2, 2, 3});
            if (p->unit == QLatin1String("KG"))
                qty = 50 * random.between(3, 16); // 0.150 to 0.800 kg
            lines.push_back({p, p->id, p->name, qty, p->priceCents});
        } else {
            const Json &service = random.pick(catalogue()["services"]);
            lines.push_back({nullptr, service["id"].get<qint64>(), text(service["name"]), 1000,
                             cents(service["price"])});
        }
    }
    for (Line &line : lines) {
        if (random.percent(22)) {
            line.discountCents = lineCents(line.priceCents, line.qtyMilli)
                    * random.pick(std::vector<int> {5, 10, 15}) / 100;
        }
    }
    return lines;
}

std::vector<Payment> makePayments(Random &random, qint64 totalCents)
{
    const Json &methods = catalogue()["payment_methods"];
    if (totalCents > 6000 && random.percent(15)) {
        const qint64 first = (totalCents * random.between(30, 70) / 100) / 100 * 100;
        return {{&methods["pix"], first, 1},
                {&methods["credit"], totalCents - first, random.between(1, 3)}};
    }
    const int r = random.below(100);
    const char *key = r < 30 ? "credit"
            : r < 55         ? "debit"
            : r < 80         ? "pix"
            : r < 95         ? "cash"
                             : "store_credit";
    qint64 amount = totalCents;
    // Cash is often handed over in round notes; the CF-e then shows the change.
    if (qstrcmp(key, "cash") == 0 && totalCents % 1000 != 0 && random.percent(50))
        amount = (totalCents / 1000 + 1) * 1000;
    const int parcels
            = qstrcmp(key, "credit") == 0 && totalCents > 10000 ? random.between(1, 3) : 1;
    return {{&methods[key], amount, parcels}};
}

Json makeSale(Random &random, Counters &counters, const Json &unit, const QDateTime &createdAt,
              const QDateTime &now, bool today, const std::vector<const Product *> &sellable)
{
    const std::vector<Line> lines = makeLines(random, sellable);
    qint64 grossCents = 0;
    qint64 discountCents = 0;
    for (const Line &line : lines) {
        grossCents += lineCents(line.priceCents, line.qtyMilli);
        discountCents += line.discountCents;
    }
    const qint64 totalCents = grossCents - discountCents;
    const std::vector<Payment> payments = makePayments(random, totalCents);

    // The customer: registered with a CPF, a company with its CNPJ, a CPF given without a name,
    // or nobody (a counter sale).
    const Json &lists = catalogue();
    Json customerName = nullptr;
    QString taxDigits;
    const int who = random.below(100);
    if (who < 55) {
        customerName = toStd(text(random.pick(lists["first_names"])) + QLatin1Char(' ')
                             + text(random.pick(lists["surnames"])) + QLatin1Char(' ')
                             + text(random.pick(lists["surnames"])));
        taxDigits = randomCpf(random);
    } else if (who < 63) {
        customerName = random.pick(lists["companies"]);
        taxDigits = randomCnpj(random);
    } else if (who < 72) {
        taxDigits = randomCpf(random);
    }
    // People type ids as they please: some companies' CNPJ arrives as its bare 14 digits.
    const bool bareDigits = taxDigits.size() == 14 && random.percent(50);

    const qint64 salesman = random.pick(unit["salesmen"]).get<qint64>();
    const qint64 cashier = random.pick(unit["cashiers"]).get<qint64>();
    const DateStyle style = random.pick(std::vector<DateStyle> {
            DateStyle::LocalOffset, DateStyle::LocalOffset, DateStyle::Utc, DateStyle::NoZone});

    Json items = Json::array();
    for (const Line &line : lines) {
        items.push_back(Json {
                {"id", ++counters.item},
                {"item_id", line.itemId},
                {"item_type", line.product ? "Product" : "Service"},
                {"item_name", toStd(line.name)},
                {"qty", toStd(qtyText(line))},
                {"price", toStd(centsText(line.priceCents))},
                {"discount", toStd(centsText(line.discountCents))},
        });
    }
    Json paymentList = Json::array();
    for (const Payment &payment : payments) {
        paymentList.push_back(Json {
                {"id", ++counters.payment},
                {"payment_method_id", (*payment.method)["id"]},
                {"payment_method_name", (*payment.method)["name"]},
                {"sefaz_id", (*payment.method)["sefaz_id"]},
                {"parcels", payment.parcels},
                {"amount", toStd(centsText(payment.amountCents))},
        });
    }

    Json sale {
            {"id", ++counters.sale},
            {"company_id", unit["id"]},
            {"created_at", toStd(backofficeDateText(createdAt, style))},
            {"status", "DONE"},
            {"customer_name", customerName},
            {"customer_federal_tax_id",
             taxDigits.isEmpty()
                     ? Json(nullptr)
                     : Json(toStd(bareDigits ? taxDigits : withPunctuation(taxDigits)))},
            {"salesman_id", salesman},
            {"salesman_name", personNamed(salesman)["name"]},
            {"charged_id", cashier},
            {"charged_name", personNamed(cashier)["name"]},
            {"total", toStd(centsText(totalCents))},
            {"discount", toStd(centsText(discountCents))},
            {"emission_at", nullptr},
            {"authorization_xml", nullptr},
            {"access_key", nullptr},
            {"invoice_number", nullptr},
            {"invoice_serie", nullptr},
            {"canceled_at", nullptr},
            {"reason", nullptr},
            {"cancel_xml", nullptr},
            {"sale_items", items},
            {"sale_payments", paymentList},
    };

    // Already emitted: most product sales of past days at the SAT units, and a few of today's that
    // are old enough for their 15-minute cancellation window to have closed.
    const bool hasProducts
            = std::any_of(lines.begin(), lines.end(), [](const Line &l) { return l.product; });
    const bool satUnit
            = unit["sat"].is_object() && unit["state_name"] == "SP" && unit["fiscal"] == true;
    const bool emitted = hasProducts && satUnit
            && (today ? createdAt.secsTo(now) > 40 * 60 && random.percent(20) : random.percent(85));
    const bool canceled = random.percent(6) && (!today || createdAt.secsTo(now) > 30 * 60);

    CfeSale cfe;
    QString saleKey;
    const QString satSerial = satUnit ? text(unit["sat"]["serial"]) : QString();
    if (emitted) {
        cfe.emitter = emitterOf(unit["sat"]);
        cfe.stamp = {createdAt.addSecs(random.between(40, 240)),
                     ++counters.cfeNumber[unit["id"].get<qint64>()], random.between(100000, 999999),
                     satSerial};
        cfe.customerTaxId = taxDigits;
        cfe.customerName = text(customerName);
        for (const Line &line : lines) {
            if (!line.product)
                continue;
            const Json &tax = *line.product->tax;
            cfe.items.append({line.itemId, line.name, line.product->ncm, text(tax["cfop"]),
                              line.product->unit, line.qtyMilli, line.priceCents,
                              line.discountCents, tax["origin"].get<int>(), text(tax["csosn"]),
                              text(tax["pis"]), text(tax["pis"])});
        }
        for (const Payment &payment : payments)
            cfe.payments.append(
                    {text((*payment.method)["sefaz_id"]).rightJustified(2, QLatin1Char('0')),
                     payment.amountCents});
        saleKey = cfeAccessKey(cfe.emitter, cfe.stamp);
        sale["emission_at"] = toStd(backofficeDateText(cfe.stamp.at, style));
        sale["authorization_xml"] = authorisedSaleXml(cfe).toStdString();
        sale["access_key"] = toStd(saleKey);
        sale["invoice_number"]
                = toStd(QString::number(cfe.stamp.number).rightJustified(6, QLatin1Char('0')));
        sale["invoice_serie"] = toStd(satSerial);
    }
    if (canceled) {
        const QDateTime canceledAt
                = (emitted ? cfe.stamp.at : createdAt).addSecs(random.between(120, 780));
        sale["status"] = "CANCELED";
        sale["canceled_at"] = toStd(backofficeDateText(canceledAt, style));
        sale["reason"] = random.pick(lists["cancel_reasons"]);
        if (emitted) {
            const CfeStamp stamp {canceledAt, ++counters.cfeNumber[unit["id"].get<qint64>()],
                                  random.between(100000, 999999), satSerial};
            sale["cancel_xml"] = authorisedCancelXml(cfe, saleKey, stamp).toStdString();
        }
    }
    return sale;
}

} // namespace

Json makeDemoData(const QDateTime &now)
{
    const QDateTime localNow = now.toLocalTime();
    const QDate today = localNow.date();
    const Json &lists = catalogue();

    Json data;
    data["units"] = Json::array();
    for (const Json &unit : lists["units"])
        data["units"].push_back(unitJson(unit));
    data["accounts"] = Json::array();
    for (const Json &account : lists["accounts"]) {
        Json entry = account;
        entry["name"] = personNamed(account["id"].get<qint64>())["name"];
        data["accounts"].push_back(entry);
    }

    static const std::vector<Product> products = makeProducts();
    data["products"] = Json::array();
    std::vector<const Product *> sellable;
    for (const Product &product : products) {
        data["products"].push_back(productJson(product));
        if (product.sold)
            sellable.push_back(&product);
    }
    data["people"] = lists["people"];

    Random random(quint64(today.toJulianDay()) * 7919u + 17u);
    Counters counters;
    Json sales = Json::array();
    constexpr int PastDays = 6;
    constexpr int Opening = 9 * 3600;
    constexpr int Closing = 20 * 3600 + 30 * 60;
    for (int back = PastDays; back >= 0; --back) {
        const QDate day = today.addDays(-back);
        // Opening hours 09:00 to 20:30; today's end at the current time, since no sale is made
        // in the future (before the opening, today's sales are the night's, up to now).
        int from = Opening;
        int to = Closing;
        if (back == 0) {
            to = std::min(Closing, QTime(0, 0).secsTo(localNow.time()));
            if (to - from < 3600)
                from = std::max(0, to - 3600);
        }
        struct Moment
        {
            int second;
            int millisecond;
            const Json *unit;
        };
        std::vector<Moment> moments;
        for (const Json &unit : lists["units"]) {
            const int count
                    = random.between(back == 0 ? unit["sales_today"] : unit["sales_before"]);
            for (int i = 0; i < count && to > from; ++i)
                moments.push_back({from + random.below(to - from), random.below(1000), &unit});
        }
        // In order of the clock over all units, so that ids rise with the time as a back office
        // numbers them.
        std::stable_sort(moments.begin(), moments.end(), [](const Moment &a, const Moment &b) {
            return std::pair(a.second, a.millisecond) < std::pair(b.second, b.millisecond);
        });
        for (const Moment &moment : moments) {
            const QDateTime createdAt(
                    day, QTime(0, 0).addSecs(moment.second).addMSecs(moment.millisecond));
            sales.push_back(makeSale(random, counters, *moment.unit, createdAt, localNow, back == 0,
                                     sellable));
        }
    }
    // Newest first, as the back office lists them.
    std::reverse(sales.begin(), sales.end());
    data["sales"] = std::move(sales);
    return data;
}

} // namespace balcor::sim
