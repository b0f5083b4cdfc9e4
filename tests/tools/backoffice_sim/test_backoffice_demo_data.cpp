// The demo data is what every app test and the demo run against, so its invariants are the app's
// preconditions: sales that add up, product lines that find their product, tax ids that pass their
// check digits, emitted sales whose CF-e is consistent with the sale.

#include "cfe_document.h"
#include "demo_data.h"

#include "services/tax_id.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace balcor::sim;

namespace {

// A fixed moment: 15 December 2026, 16:00 in São Paulo (the test runs with that zone).
const QDateTime Now(QDate(2026, 12, 15), QTime(16, 0));

const Json &data()
{
    static const Json value = makeDemoData(Now);
    return value;
}

QString text(const Json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

// Money and quantities as the back office writes them: decimal texts.
qint64 scaled(const Json &value, int decimals)
{
    const QString t = text(value);
    const qsizetype point = t.indexOf(QLatin1Char('.'));
    QString fraction = point < 0 ? QString() : t.mid(point + 1);
    EXPECT_LE(fraction.size(), decimals) << t.toStdString();
    fraction = fraction.leftJustified(decimals, QLatin1Char('0'));
    return (point < 0 ? t : t.left(point)).toLongLong() * qint64(std::pow(10, decimals))
            + fraction.toLongLong();
}

bool checkDigitsHold(const QString &digits)
{
    auto digit = [&digits](const std::vector<int> &weights) {
        int sum = 0;
        for (size_t i = 0; i < weights.size(); ++i)
            sum += digits.at(qsizetype(i)).digitValue() * weights[i];
        return sum % 11 < 2 ? 0 : 11 - sum % 11;
    };
    if (digits.size() == 11) {
        return digit({10, 9, 8, 7, 6, 5, 4, 3, 2}) == digits.at(9).digitValue()
                && digit({11, 10, 9, 8, 7, 6, 5, 4, 3, 2}) == digits.at(10).digitValue();
    }
    if (digits.size() == 14) {
        return digit({5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}) == digits.at(12).digitValue()
                && digit({6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}) == digits.at(13).digitValue();
    }
    return false;
}

bool accessKeyHolds(const QString &key)
{
    if (key.size() != 44)
        return false;
    int sum = 0;
    int weight = 2;
    for (int i = 42; i >= 0; --i) {
        sum += key.at(i).digitValue() * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int digit = 11 - sum % 11;
    return (digit >= 10 ? 0 : digit) == key.at(43).digitValue();
}

std::map<qint64, Json> productsById()
{
    std::map<qint64, Json> products;
    for (const Json &product : data()["products"])
        products[product["id"].get<qint64>()] = product;
    return products;
}

} // namespace

TEST(DemoData, IsTheSameForTheSameMomentAndFollowsTheDay)
{
    EXPECT_EQ(makeDemoData(Now), data());
    const Json tomorrow = makeDemoData(Now.addDays(1));
    EXPECT_EQ(tomorrow["products"], data()["products"]); // the catalogue does not move
    EXPECT_NE(tomorrow["sales"], data()["sales"]);
}

TEST(DemoData, UnitsCarryTheFiscalSettings)
{
    const Json &units = data()["units"];
    ASSERT_EQ(units.size(), 4u);
    int paulista = 0;
    for (const Json &unit : units) {
        for (const char *key : {"id", "name", "env_id", "sat_sign_ac", "federal_tax_id",
                                "state_tax_id", "printer_model", "state_name", "csc_id",
                                "csc_token", "fiscal", "sat_activation_code"})
            EXPECT_TRUE(unit.contains(key)) << key;
        EXPECT_TRUE(unit["id"].is_number_integer());
        EXPECT_EQ(unit["env_id"], 2);
        EXPECT_TRUE(unit["fiscal"].is_boolean());
        EXPECT_TRUE(unit["csc_id"].is_number_integer());
        EXPECT_EQ(unit["sat_activation_code"], "12345678");
        EXPECT_EQ(text(unit["sat_sign_ac"]).size(), 344);
        // CNPJs registered from July 2026 have letters in their first twelve places.
        const QString cnpj = text(unit["federal_tax_id"]);
        EXPECT_TRUE(QRegularExpression(
                            QStringLiteral(
                                    "^[0-9A-Z]{2}\\.[0-9A-Z]{3}\\.[0-9A-Z]{3}/[0-9A-Z]{4}-\\d\\d$"))
                            .match(cnpj)
                            .hasMatch());
        EXPECT_TRUE(balcor::isValidCnpj(balcor::cnpjCharacters(cnpj))) << cnpj.toStdString();
        paulista += unit["state_name"] == "SP" && unit["fiscal"] == true;
    }
    EXPECT_EQ(units[0]["federal_tax_id"], "61.099.008/0001-41");
    EXPECT_EQ(units[0]["state_tax_id"], "111.111.111.111");
    EXPECT_EQ(paulista, 3); // one unit is there for the negative cases
    // The Simples Nacional's IBS/CBS data: rates sent, rates not sent, and a MEI.
    EXPECT_EQ(units[0]["crt"], 1);
    EXPECT_EQ(units[0]["p_ibs_sn"], "0.0068");
    EXPECT_EQ(units[0]["p_cbs_sn"], "0.6132");
    EXPECT_EQ(units[1]["crt"], 1);
    EXPECT_FALSE(units[1].contains("p_ibs_sn"));
    EXPECT_EQ(units[3]["crt"], 4);
    EXPECT_EQ(units[3]["federal_tax_id"], "12.ABC.345/01DE-35");
    EXPECT_EQ(data()["accounts"][0]["email"], DemoEmail);
    EXPECT_EQ(data()["accounts"][0]["password"], DemoPassword);
}

TEST(DemoData, PeopleCoverEveryProfile)
{
    QSet<QString> profiles;
    bool withoutProfile = false;
    const Json &people = data()["people"];
    EXPECT_GE(people.size(), 10u);
    EXPECT_LE(people.size(), 15u);
    for (const Json &person : people) {
        EXPECT_TRUE(person["id"].is_number_integer());
        EXPECT_TRUE(person["name"].is_string());
        if (person["profile"].is_null())
            withoutProfile = true;
        else
            profiles.insert(text(person["profile"]));
    }
    EXPECT_TRUE(withoutProfile);
    EXPECT_EQ(profiles,
              (QSet<QString> {QStringLiteral("PROFESSIONAL"), QStringLiteral("OPERATOR"),
                              QStringLiteral("MANAGER")}));
}

TEST(DemoData, ProductsHaveRealLookingFiscalCodes)
{
    const Json &products = data()["products"];
    EXPECT_GE(products.size(), 200u);
    QSet<qint64> ids;
    for (const Json &product : products) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}$"))
                            .match(text(product["ncm_id"]))
                            .hasMatch());
        EXPECT_TRUE(product["cfop"] == "5102" || product["cfop"] == "5405");
        EXPECT_TRUE(product["unit_id"] == "UN" || product["unit_id"] == "KG"
                    || product["unit_id"] == "CX");
        EXPECT_TRUE(product["origin_id"].is_number_integer());
        EXPECT_TRUE(product["csosn_id"] == "102" || product["csosn_id"] == "500");
        EXPECT_EQ(product["pis_id"], product["cofins_id"]);
        EXPECT_TRUE(product["price"].is_string());
        ids.insert(product["id"].get<qint64>());
    }
    EXPECT_EQ(ids.size(), qsizetype(products.size()));
}

TEST(DemoData, SalesAddUpAndReferToTheCatalogue)
{
    const std::map<qint64, Json> products = productsById();
    const QRegularExpression money(QStringLiteral("^\\d+\\.\\d\\d$"));
    const QSet<QString> satPis {QStringLiteral("04"), QStringLiteral("06"), QStringLiteral("07"),
                                QStringLiteral("08"), QStringLiteral("09"), QStringLiteral("49")};
    QSet<qint64> saleIds;
    bool integerMethod = false;
    bool textMethod = false;
    bool serviceLine = false;
    bool counterSale = false;
    bool company = false;
    bool canceled = false;
    for (const Json &sale : data()["sales"]) {
        const qint64 id = sale["id"].get<qint64>();
        EXPECT_FALSE(saleIds.contains(id));
        saleIds.insert(id);
        EXPECT_TRUE(money.match(text(sale["total"])).hasMatch());
        EXPECT_TRUE(money.match(text(sale["discount"])).hasMatch());
        EXPECT_TRUE(sale["salesman_name"].is_string() && sale["charged_name"].is_string());

        qint64 gross = 0;
        qint64 discounts = 0;
        qint64 products_ = 0;
        for (const Json &item : sale["sale_items"]) {
            const qint64 line = (scaled(item["price"], 2) * scaled(item["qty"], 3) + 500) / 1000;
            gross += line;
            discounts += scaled(item["discount"], 2);
            EXPECT_LT(scaled(item["discount"], 2), line);
            if (item["item_type"] == "Product") {
                const auto product = products.find(item["item_id"].get<qint64>());
                ASSERT_NE(product, products.end()) << "sale " << id;
                EXPECT_EQ(product->second["price"], item["price"]);
                // Codes the CF-e carries without rates: PISNT's, and PISSN's 49.
                EXPECT_TRUE(satPis.contains(text(product->second["pis_id"])));
                products_ += line - scaled(item["discount"], 2);
            } else {
                EXPECT_EQ(item["item_type"], "Service");
                serviceLine = true;
            }
        }
        EXPECT_EQ(scaled(sale["discount"], 2), discounts) << "sale " << id;
        EXPECT_EQ(scaled(sale["total"], 2), gross - discounts) << "sale " << id;

        qint64 paid = 0;
        for (const Json &payment : sale["sale_payments"]) {
            paid += scaled(payment["amount"], 2);
            integerMethod |= payment["payment_method_id"].is_number_integer();
            textMethod |= payment["payment_method_id"].is_string();
            EXPECT_TRUE(payment["sefaz_id"].is_string()
                        && payment["payment_method_name"].is_string());
            EXPECT_GE(payment["parcels"].get<int>(), 1);
            EXPECT_LE(payment["parcels"].get<int>(), 3);
        }
        EXPECT_GE(paid, scaled(sale["total"], 2)) << "sale " << id;
        EXPECT_GE(paid, products_);

        if (sale["customer_federal_tax_id"].is_null()) {
            counterSale |= sale["customer_name"].is_null();
        } else {
            const QString taxId = text(sale["customer_federal_tax_id"]);
            QString digits = taxId;
            digits.remove(QRegularExpression(QStringLiteral("\\D")));
            // Written with punctuation, but for some companies' bare CNPJ.
            EXPECT_TRUE(digits != taxId || digits.size() == 14) << taxId.toStdString();
            EXPECT_TRUE(checkDigitsHold(digits)) << taxId.toStdString();
            company |= digits.size() == 14;
        }
        EXPECT_TRUE(sale["status"] == "DONE" || sale["status"] == "CANCELED");
        if (sale["status"] == "CANCELED") {
            canceled = true;
            EXPECT_TRUE(sale["reason"].is_string());
            EXPECT_GE(text(sale["reason"]).size(), 15);
            EXPECT_TRUE(sale["canceled_at"].is_string());
        }
    }
    EXPECT_TRUE(integerMethod && textMethod);
    EXPECT_TRUE(serviceLine && counterSale && company && canceled);
}

// A day that looks like a real one: nothing in the future, ids that rise with the time, and
// the cases a shop's counter sees (a company's bare CNPJ, an id without a name, a CST 49
// product, discounts).
TEST(DemoData, TheDayEndsNowWithIdsRisingAndTheCasesOfARealCounter)
{
    const std::map<qint64, Json> products = productsById();
    std::vector<std::pair<QDateTime, qint64>> byTime;
    bool bareCnpj = false;
    bool idWithoutName = false;
    bool cst49 = false;
    bool discount = false;
    for (const Json &sale : data()["sales"]) {
        const QDateTime at = QDateTime::fromString(text(sale["created_at"]), Qt::ISODateWithMs);
        ASSERT_TRUE(at.isValid());
        EXPECT_LE(at, Now) << "sale " << sale["id"] << " made in the future";
        byTime.emplace_back(at, sale["id"].get<qint64>());
        const Json &taxId = sale["customer_federal_tax_id"];
        if (taxId.is_string() && text(taxId).size() == 14
            && QRegularExpression(QStringLiteral("^\\d{14}$")).match(text(taxId)).hasMatch())
            bareCnpj = true;
        if (taxId.is_string() && sale["customer_name"].is_null())
            idWithoutName = true;
        for (const Json &item : sale["sale_items"]) {
            const auto product = products.find(item["item_id"].get<qint64>());
            if (item["item_type"] == "Product" && product != products.end()
                && product->second["pis_id"] == "49")
                cst49 = true;
            if (text(item["discount"]) != QLatin1String("0.00"))
                discount = true;
        }
    }
    std::sort(byTime.begin(), byTime.end());
    for (std::size_t i = 1; i < byTime.size(); ++i)
        EXPECT_LT(byTime[i - 1].second, byTime[i].second)
                << "ids do not rise with the time at " << byTime[i].first.toString().toStdString();
    EXPECT_TRUE(bareCnpj && idWithoutName && cst49 && discount);

    // Before the opening hour, today's sales are the few hours up to now.
    const QDateTime early(Now.date(), QTime(7, 30));
    // Named: a range over a member of a temporary outlives the temporary.
    const Json earlyData = makeDemoData(early);
    for (const Json &sale : earlyData["sales"]) {
        const QDateTime at = QDateTime::fromString(text(sale["created_at"]), Qt::ISODateWithMs);
        EXPECT_LE(at, early);
    }
}

TEST(DemoData, TodayHasAFullDayAtTheHomeUnitInEveryDateForm)
{
    int homeToday = 0;
    QSet<QString> forms;
    for (const Json &sale : data()["sales"]) {
        const QString created = text(sale["created_at"]);
        const QDateTime at = QDateTime::fromString(created, Qt::ISODateWithMs);
        ASSERT_TRUE(at.isValid()) << created.toStdString();
        if (sale["company_id"] == 1 && at.toLocalTime().date() == Now.date())
            ++homeToday;
        forms.insert(created.endsWith(QLatin1Char('Z'))                  ? QStringLiteral("utc")
                             : created.contains(QLatin1String("-03:00")) ? QStringLiteral("offset")
                                                                         : QStringLiteral("none"));
    }
    EXPECT_GE(homeToday, 40);
    EXPECT_LE(homeToday, 60);
    EXPECT_EQ(forms.size(), 3);
}

TEST(DemoData, EmittedSalesCarryAConsistentAuthorisedCfe)
{
    int emitted = 0;
    int emittedToday = 0;
    for (const Json &sale : data()["sales"]) {
        if (sale["access_key"].is_null()) {
            EXPECT_TRUE(sale["authorization_xml"].is_null());
            EXPECT_TRUE(sale["emission_at"].is_null());
            continue;
        }
        ++emitted;
        EXPECT_NE(sale["company_id"], 3) << "no SAT outside São Paulo";
        const QString key = text(sale["access_key"]);
        EXPECT_TRUE(accessKeyHolds(key)) << key.toStdString();
        const QDateTime emittedAt
                = QDateTime::fromString(text(sale["emission_at"]), Qt::ISODateWithMs);
        const QDateTime createdAt
                = QDateTime::fromString(text(sale["created_at"]), Qt::ISODateWithMs);
        EXPECT_GT(emittedAt, createdAt);
        if (emittedAt.toLocalTime().date() == Now.date()) {
            ++emittedToday;
            EXPECT_LT(emittedAt.secsTo(Now), 24 * 3600);
            EXPECT_GT(emittedAt.secsTo(Now), 15 * 60) << "outside the cancellation window";
        }

        // The document names the same key and totals the sale's product lines.
        QXmlStreamReader xml(text(sale["authorization_xml"]));
        QString id;
        QString vCfe;
        QString nCfe;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("infCFe"))
                id = xml.attributes().value(QLatin1String("Id")).toString();
            else if (xml.name() == QLatin1String("vCFe"))
                vCfe = xml.readElementText();
            else if (xml.name() == QLatin1String("nCFe"))
                nCfe = xml.readElementText();
        }
        ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
        EXPECT_EQ(id, QStringLiteral("CFe") + key);
        EXPECT_EQ(nCfe, text(sale["invoice_number"]));
        EXPECT_EQ(key.mid(22, 9), text(sale["invoice_serie"]));
        qint64 products = 0;
        for (const Json &item : sale["sale_items"]) {
            if (item["item_type"] == "Product")
                products += (scaled(item["price"], 2) * scaled(item["qty"], 3) + 500) / 1000
                        - scaled(item["discount"], 2);
        }
        EXPECT_EQ(scaled(Json(vCfe.toStdString()), 2), products);

        if (sale["status"] == "CANCELED") {
            const QString cancel = text(sale["cancel_xml"]);
            EXPECT_TRUE(cancel.contains(QStringLiteral("chCanc=\"CFe") + key + QLatin1Char('"')));
        }
    }
    EXPECT_GE(emitted, 20);
    EXPECT_GE(emittedToday, 1);
}
