/*
 * Checks how sale, item, payment, product, professional and unit records are read from JSON and
 * written back. Most tests walk a table whose rows hold a JSON text, the expected value and the
 * expected failure; a helper puts the text into a minimal valid object and another catches and
 * sorts the error. The first tests try each reading rule in depth on one field, then a table of
 * fields is swept with a few probes per kind. Later tests pin exact values, whole arrays and exact
 * output text. The tests share only constants, so they can run in any order.
 */
#include "models/errors.h"
#include "models/product.h"
#include "models/professional.h"
#include "models/sale.h"
#include "models/unit.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

// GoogleTest finds this through the argument's namespace, so it has to stay in the global
// namespace next to QString. Inside the unnamed namespace below it would not be found, and a
// failed comparison would no longer print readable text.
void PrintTo(const QString &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

namespace balcor {

// Sits in balcor for the same lookup reason, as DateTime is declared there. The " local" suffix
// shows whether a value is UTC or local time, a difference that a failure message must reveal when
// the clock digits alone look right.
void PrintTo(const DateTime &value, std::ostream *out)
{
    *out << (value.isValid() ? value.toIsoText().toStdString() : std::string("<invalid>"))
         << (value.isUtc() ? "" : " local");
}

} // namespace balcor

namespace {

using namespace balcor;

// What a table row expects from a read: No for success, Type for a TypeError and Format for a
// FormatError. The tables draw the line like this: the wrong sort of JSON value is Type, while a
// string whose content cannot be understood is Format. So for money 10.5 is Type and "abc" is
// Format.
enum class Fails { No, Type, Format };
// Short aliases keep the table rows narrow.
constexpr Fails Ok = Fails::No;
constexpr Fails Type = Fails::Type;
constexpr Fails Format = Fails::Format;

/// Marks a table row whose key is left out of the object.
constexpr const char *kAbsent = nullptr;

/// `base` with `key` set to the JSON text `value`, or without `key` when `value` is kAbsent.
Json with(Json base, const std::string &key, const char *value)
{
    // This compares pointers, not characters. The text "null" is therefore a different case from
    // kAbsent: it leaves the key in place with a JSON null, and the tables test both.
    if (value == kAbsent) {
        base.erase(key);
    } else {
        // Adds the key or replaces the one already in the base. The text has to be valid JSON,
        // since parse throws otherwise, so a string value needs its own inner quotes.
        base[key] = Json::parse(value);
    }
    // The base came in by value, so shared constants such as kItemBase stay unchanged from row to
    // row.
    return base;
}

std::string describe(const char *value)
{
    // Building a std::string from a null pointer is undefined behaviour, so the absent marker
    // needs its own text before it can go into a trace.
    return value == kAbsent ? std::string("<absent>") : std::string(value);
}

/// Runs `read` and checks that it fails the way `fails` says; returns the error message.
template<class Read>
std::string expectFailure(Fails fails, Read &&read)
{
    // Only the two reading errors are caught. Another exception type leaves this function and
    // GoogleTest reports it as a failure of the calling test.
    try {
        read();
        // Records the failure without leaving the function, so the remaining rows of the caller's
        // table still run.
        ADD_FAILURE() << "read succeeded";
    } catch (const TypeError &error) {
        // This has to be an EXPECT, because ASSERT macros return without a value and do not
        // compile in a function that returns a string. After a mismatch the message is still
        // returned, so the caller can go on to check its text.
        EXPECT_EQ(fails, Type) << "type error: " << error.what();
        return error.what();
    } catch (const FormatError &error) {
        EXPECT_EQ(fails, Format) << "format error: " << error.what();
        return error.what();
    }
    // Reached only when the read succeeded. The empty text then also fails a caller's check on the
    // message.
    return {};
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    // Comparing at position 0 is valid even for an empty text, and compare shortens the range when
    // the text is shorter than the prefix. The empty result of expectFailure thus simply fails to
    // match.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Minimal objects each record reads without error; the required fields of lines and payments are
// filled in.
const Json kItemBase = Json::parse(R"({"price":"1","discount":"0","qty":"1"})");
// Leaves out id, parcels and payment_method_id, which may be missing. The three keys kept here are
// the ones whose absence makes a payment fail.
const Json kPaymentBase
        = Json::parse(R"({"amount":"1","payment_method_name":"Dinheiro","sefaz_id":"01"})");

// --- Reading rules, each on one representative field -------------------------------------------

struct WholeCase
{
    // JSON source text rather than a value: "\"5\"" is the string and "5" the number, which is the
    // difference many rows are about.
    const char *value;
    // Compared only when fails is Ok; failing rows leave it empty as a filler. In an Ok row,
    // nullopt means the field must come out unset.
    std::optional<qint64> expected;
    Fails fails;
};

TEST(ReadingRules, WholeNumberTakesOnlyJsonIntegersOrNull)
{
    // The parsed JSON type decides, not the numeric value. 5.0 and 1e2 are whole in value, but
    // nlohmann parses a number with a fraction or exponent as a float, so they are refused. The
    // two 19-digit rows marked Ok are the exact ends of the signed 64-bit range, and one step
    // above the upper end already fails.
    const WholeCase cases[] = {
            {"5", 5, Ok},
            {"-7", -7, Ok},
            {"0", 0, Ok},
            {"9223372036854775807", std::numeric_limits<qint64>::max(), Ok},
            {"-9223372036854775808", std::numeric_limits<qint64>::min(), Ok},
            {"null", std::nullopt, Ok},
            {kAbsent, std::nullopt, Ok},
            {"\"5\"", {}, Type},
            {"5.0", {}, Type},
            {"1e2", {}, Type},
            {"-0.0", {}, Type},
            {"true", {}, Type},
            {"[]", {}, Type},
            {"[5]", {}, Type},
            {"{}", {}, Type},
            // Fits 64 bits only unsigned, and beyond 64 bits (nlohmann reads that one as a float).
            {"9223372036854775808", {}, Type},
            {"18446744073709551616", {}, Type},
    };
    for (const WholeCase &c : cases) {
        // Attaches the row's text to failures raised in this iteration; without it, a failure in
        // the loop would not say which row caused it.
        SCOPED_TRACE(describe(c.value));
        // The object holds this one key or none, so the rows also rely on Professional accepting
        // its other fields as absent.
        const Json json = with(Json::object(), "id", c.value);
        if (c.fails == Ok) {
            EXPECT_EQ(Professional::fromJson(json).id, c.expected);
        } else {
            // Only the error type matters here, so the returned message is dropped. Its wording is
            // checked by the tests on messages further down.
            expectFailure(c.fails, [&] { Professional::fromJson(json); });
        }
    }
}

// Shared by the optional and the required text tests. In the required test the empty expected
// values belong to failing rows and are not compared.
struct TextCase
{
    const char *value;
    std::optional<QString> expected;
    Fails fails;
};

TEST(ReadingRules, TextTakesStringsOrNull)
{
    const TextCase cases[] = {
            {"\"Ana\"", QStringLiteral("Ana"), Ok},
            {"\"\"", QString(), Ok},
            {"\"  x  \"", QStringLiteral("  x  "), Ok},
            // UTF-8 in, UTF-16 out, including a character outside the BMP.
            {"\"A\xc3\xa7\x61\xc3\xad\"", QStringLiteral("A\u00e7a\u00ed"), Ok},
            {R"("\u00e9\ud83d\ude00")", QStringLiteral("\u00e9\U0001F600"), Ok},
            {"null", std::nullopt, Ok},
            {kAbsent, std::nullopt, Ok},
            {"5", {}, Type},
            {"true", {}, Type},
            {"[]", {}, Type},
            {"[\"Ana\"]", {}, Type},
            {"{}", {}, Type},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(describe(c.value));
        const Json json = with(Json::object(), "name", c.value);
        if (c.fails == Ok) {
            EXPECT_EQ(Professional::fromJson(json).name, c.expected);
        } else {
            expectFailure(c.fails, [&] { Professional::fromJson(json); });
        }
    }
}

TEST(ReadingRules, RequiredTextAlsoFailsOnNullAndAbsence)
{
    // Required means present and a string, not non-empty: "" still passes. Null and a missing key,
    // which optional text reads as nullopt, are type errors here.
    const TextCase cases[] = {
            {"\"01\"", QStringLiteral("01"), Ok},
            {"\"\"", QString(), Ok},
            {"null", {}, Type},
            {kAbsent, {}, Type},
            {"1", {}, Type},
            {"false", {}, Type},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(describe(c.value));
        // Starts from the full payment because amount and payment_method_name are required too.
        // From an empty object the failing rows could pass because of those fields instead of
        // sefaz_id.
        const Json json = with(kPaymentBase, "sefaz_id", c.value);
        if (c.fails == Ok) {
            EXPECT_EQ(SalePayment::fromJson(json).sefazID, c.expected);
        } else {
            expectFailure(c.fails, [&] { SalePayment::fromJson(json); });
        }
    }
}

TEST(ReadingRules, BooleanTakesOnlyTrueFalseOrNull)
{
    // Nothing is converted to a boolean: 1, 0 and the quoted words are refused. The optional
    // result keeps an explicit false apart from null or absence, which give nullopt.
    const struct
    {
        const char *value;
        std::optional<bool> expected;
        Fails fails;
    } cases[] = {
            {"true", true, Ok},
            {"false", false, Ok},
            {"null", std::nullopt, Ok},
            {kAbsent, std::nullopt, Ok},
            {"\"true\"", {}, Type},
            {"\"false\"", {}, Type},
            {"1", {}, Type},
            {"0", {}, Type},
            {"[]", {}, Type},
            {"{}", {}, Type},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.value));
        const Json json = with(Json::object(), "fiscal", c.value);
        if (c.fails == Ok) {
            EXPECT_EQ(Unit::fromJson(json).fiscal, c.expected);
        } else {
            expectFailure(c.fails, [&] { Unit::fromJson(json); });
        }
    }
}

// The expected value is a plain double because a money field has no unset state; where absence is
// allowed, it reads as 0.
struct MoneyCase
{
    // The JSON type is judged before the content, so an unquoted 10.5 is Type although its value
    // would be fine. Within a string, spaces around the number are accepted, as in " 12.50 "
    // giving 12.5, but "1 2" is Format. "1e400" lies beyond the largest double, near 1.8e308, and
    // must fail instead of becoming infinity.
    const char *value;
    double expected;
    Fails fails;
};

/// Cases that read the same whether absence gives 0 or fails.
const MoneyCase kMoneyCases[] = {
        {"\"10.5\"", 10.5, Ok},
        {"\"12.50\"", 12.5, Ok},
        {"\" 12.50 \"", 12.5, Ok},
        {R"("\t7\n")", 7.0, Ok},
        {"\"-3\"", -3.0, Ok},
        {"\"+3\"", 3.0, Ok},
        {"\"1e2\"", 100.0, Ok},
        {"\"1.5E-1\"", 0.15, Ok},
        {"\"-2.5e+1\"", -25.0, Ok},
        {"\".5\"", 0.5, Ok},
        {"\"5.\"", 5.0, Ok},
        {"\"007.50\"", 7.5, Ok},
        {"\"0\"", 0.0, Ok},
        {"\"0.1\"", 0.1, Ok},
        {"10.5", 0, Type},
        {"10", 0, Type},
        {"1e2", 0, Type},
        {"true", 0, Type},
        {"[]", 0, Type},
        {"[\"10.5\"]", 0, Type},
        {"{}", 0, Type},
        {"\"abc\"", 0, Format},
        {"\"\"", 0, Format},
        {"\"   \"", 0, Format},
        {"\"1,5\"", 0, Format},
        {"\"1.234,56\"", 0, Format},
        {"\"R$ 12,50\"", 0, Format},
        {"\"12.50R$\"", 0, Format},
        {"\"0x10\"", 0, Format},
        {"\"inf\"", 0, Format},
        {"\"-Infinity\"", 0, Format},
        {"\"nan\"", 0, Format},
        {"\"1e\"", 0, Format},
        {"\"e5\"", 0, Format},
        {"\".\"", 0, Format},
        {"\"-\"", 0, Format},
        {"\"--1\"", 0, Format},
        {"\"+-1\"", 0, Format},
        {"\"1.2.3\"", 0, Format},
        {"\"1 2\"", 0, Format},
        {"\"1_000\"", 0, Format},
        {"\"1e400\"", 0, Format},
};

TEST(ReadingRules, MoneyIsADecimalTextAndAbsenceGivesZeroWhereAllowed)
{
    // The shared rows are copied so that the two on which optional and required fields differ can
    // be added. Here null and an absent key read as 0; the next test adds the same two inputs as
    // type errors.
    std::vector<MoneyCase> cases(std::begin(kMoneyCases), std::end(kMoneyCases));
    cases.push_back({"null", 0.0, Ok});
    cases.push_back({kAbsent, 0.0, Ok});
    for (const MoneyCase &c : cases) {
        SCOPED_TRACE(describe(c.value));
        const Json json = with(Json::object(), "total", c.value);
        if (c.fails == Ok) {
            // Tolerates a difference of a few units in the last place, so rows such as "1.5E-1"
            // against 0.15 do not depend on how the final bit is rounded.
            EXPECT_DOUBLE_EQ(Sale::fromJson(json).total, c.expected);
        } else {
            expectFailure(c.fails, [&] { Sale::fromJson(json); });
        }
    }
}

TEST(ReadingRules, RequiredQuantityFailsOnNullAndAbsence)
{
    std::vector<MoneyCase> cases(std::begin(kMoneyCases), std::end(kMoneyCases));
    cases.push_back({"null", 0, Type});
    cases.push_back({kAbsent, 0, Type});
    for (const MoneyCase &c : cases) {
        SCOPED_TRACE(describe(c.value));
        // Price and discount are filled in by the base, which leaves qty as the only possible
        // cause of a failure.
        const Json json = with(kItemBase, "qty", c.value);
        if (c.fails == Ok) {
            EXPECT_DOUBLE_EQ(SaleItem::fromJson(json).qty, c.expected);
        } else {
            expectFailure(c.fails, [&] { SaleItem::fromJson(json); });
        }
    }
}

TEST(ReadingRules, DateTimeTakesIsoTextOrNull)
{
    // A text with an offset becomes UTC: 14:07:09 at -03:00 is 17:07:09. Without an offset the
    // time is local, and a bare date means local midnight. Fractions are kept to microseconds and
    // cut, not rounded, so .1234567 gives 123456. Unlike money, a trailing space is refused here,
    // and so is an impossible day such as 30 February.
    const struct
    {
        const char *value;
        std::optional<DateTime> expected;
        Fails fails;
    } cases[] = {
            {"\"2024-03-05T14:07:09.000-03:00\"", DateTime::utc(QDate(2024, 3, 5), 17, 7, 9), Ok},
            {"\"2024-03-05 14:07:09\"", DateTime::local(QDate(2024, 3, 5), 14, 7, 9), Ok},
            {"\"2024-03-05\"", DateTime::local(QDate(2024, 3, 5), 0, 0, 0), Ok},
            {"\"2024-03-05T14:07:09.1234567Z\"", DateTime::utc(QDate(2024, 3, 5), 14, 7, 9, 123456),
             Ok},
            {"null", std::nullopt, Ok},
            {kAbsent, std::nullopt, Ok},
            {"\"05/03/2024\"", {}, Format},
            {"\"\"", {}, Format},
            {"\"2024-02-30\"", {}, Format},
            {"\"2024-03-05T14:07:09+03:00 \"", {}, Format},
            {"20240305", {}, Type},
            {"1709658429", {}, Type},
            {"true", {}, Type},
            {"[]", {}, Type},
            {"{}", {}, Type},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.value));
        const Json json = with(Json::object(), "created_at", c.value);
        if (c.fails == Ok) {
            EXPECT_EQ(Sale::fromJson(json).createdAt, c.expected);
        } else {
            expectFailure(c.fails, [&] { Sale::fromJson(json); });
        }
    }
}

TEST(ReadingRules, ListTakesNullOrAnArrayOfObjectsInOrder)
{
    // Two valid lines that differ only in id, so that the ids read back show both the order and
    // any repeats.
    const Json first = with(kItemBase, "id", "1");
    const Json second = with(kItemBase, "id", "2");
    const struct
    {
        Json value; // a discarded value marks an absent key
        // Expected ids in reading order. The rows with {2, 1} and {1, 2, 1} show that the reader
        // neither sorts nor removes duplicates.
        std::vector<qint64> ids;
        Fails fails;
    } cases[] = {
            {Json(Json::value_t::discarded), {}, Ok},
            {Json(), {}, Ok},
            {Json::array(), {}, Ok},
            {Json::array({second, first}), {2, 1}, Ok},
            {Json::array({first, second, first}), {1, 2, 1}, Ok},
            {Json("x"), {}, Type},
            {Json(5), {}, Type},
            {Json(true), {}, Type},
            {first, {}, Type},
            {Json::array({1}), {}, Type},
            {Json::array({Json()}), {}, Type},
            {Json::array({first, Json::array()}), {}, Type},
            // A line that fails its own read fails the sale.
            {Json::array({first, with(kItemBase, "qty", kAbsent)}), {}, Type},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.is_discarded() ? std::string("<absent>") : c.value.dump());
        Json json = Json::object();
        // Json() is already taken by the row for an explicit null, so the discarded type serves as
        // the sign to leave the key out. It must not be stored in the object itself.
        if (!c.value.is_discarded()) {
            json["sale_items"] = c.value;
        }
        if (c.fails == Ok) {
            std::vector<qint64> ids;
            // The temporary Sale lives until the loop ends, because binding its data member to the
            // range extends the life of the whole object. Going through a function that returns a
            // reference would not give this guarantee before C++23.
            for (const SaleItem &item : Sale::fromJson(json).saleItems) {
                // No row expects -1, so a line whose id was lost shows up as a mismatch.
                ids.push_back(item.id.value_or(-1));
            }
            EXPECT_EQ(ids, c.ids);
        } else {
            expectFailure(c.fails, [&] { Sale::fromJson(json); });
        }
    }
}

// --- Every field is read with its own rule, and its errors name it ------------------------------

enum class Kind { Whole, Text, RequiredText, Boolean, Money, RequiredMoney, Date, List, MethodId };

// One row of the sweep: the record to read, the JSON key to vary and the rule that key must
// follow. The key is the JSON name, which can differ from the member name, as with unit_id and
// measurementId.
struct Field
{
    const char *record;
    const char *key;
    Kind kind;
};

// Hides the record type behind one call, so a single loop can drive six unrelated classes. The
// record read is thrown away, since the sweep only cares whether reading throws. The base is the
// smallest object that the record accepts.
struct RecordReader
{
    std::function<void(const Json &)> read;
    Json base;
};

// A name that matches no branch above ends at Unit, so a new record needs its own branch before
// its rows in kFields mean anything.
RecordReader readerOf(const std::string &record)
{
    if (record == "Sale") {
        return {[](const Json &json) { Sale::fromJson(json); }, Json::object()};
    }
    if (record == "SaleItem") {
        return {[](const Json &json) { SaleItem::fromJson(json); }, kItemBase};
    }
    if (record == "SalePayment") {
        return {[](const Json &json) { SalePayment::fromJson(json); }, kPaymentBase};
    }
    if (record == "Product") {
        return {[](const Json &json) { Product::fromJson(json); }, Json::object()};
    }
    if (record == "Professional") {
        return {[](const Json &json) { Professional::fromJson(json); }, Json::object()};
    }
    return {[](const Json &json) { Unit::fromJson(json); }, Json::object()};
}

// The sweep sees only what is listed here, so a field added to a record needs a row as well.
// payment_method_id has a kind of its own because it accepts both strings and whole numbers, which
// neither Text nor Whole does.
const Field kFields[] = {
        {"Sale", "id", Kind::Whole},
        {"Sale", "created_at", Kind::Date},
        {"Sale", "emission_at", Kind::Date},
        {"Sale", "canceled_at", Kind::Date},
        {"Sale", "status", Kind::Text},
        {"Sale", "customer_name", Kind::Text},
        {"Sale", "customer_federal_tax_id", Kind::Text},
        {"Sale", "salesman_name", Kind::Text},
        {"Sale", "charged_name", Kind::Text},
        {"Sale", "authorization_xml", Kind::Text},
        {"Sale", "access_key", Kind::Text},
        {"Sale", "reason", Kind::Text},
        {"Sale", "cancel_xml", Kind::Text},
        {"Sale", "total", Kind::Money},
        {"Sale", "discount", Kind::Money},
        {"Sale", "sale_items", Kind::List},
        {"Sale", "sale_payments", Kind::List},
        {"SaleItem", "id", Kind::Whole},
        {"SaleItem", "item_id", Kind::Whole},
        {"SaleItem", "item_type", Kind::Text},
        {"SaleItem", "item_name", Kind::Text},
        {"SaleItem", "price", Kind::RequiredMoney},
        {"SaleItem", "discount", Kind::RequiredMoney},
        {"SaleItem", "qty", Kind::RequiredMoney},
        {"SalePayment", "id", Kind::Whole},
        {"SalePayment", "parcels", Kind::Whole},
        {"SalePayment", "amount", Kind::RequiredMoney},
        {"SalePayment", "payment_method_id", Kind::MethodId},
        {"SalePayment", "payment_method_name", Kind::RequiredText},
        {"SalePayment", "sefaz_id", Kind::RequiredText},
        {"Product", "id", Kind::Whole},
        {"Product", "ncm_id", Kind::Text},
        {"Product", "cfop", Kind::Text},
        {"Product", "unit_id", Kind::Text},
        {"Product", "origin_id", Kind::Whole},
        {"Product", "csosn_id", Kind::Text},
        {"Product", "pis_id", Kind::Text},
        {"Product", "cofins_id", Kind::Text},
        {"Product", "c_ativ_sn", Kind::Text},
        {"Product", "ibs_cbs_cst", Kind::Text},
        {"Product", "c_class_trib", Kind::Text},
        {"Professional", "id", Kind::Whole},
        {"Professional", "name", Kind::Text},
        {"Professional", "profile", Kind::Text},
        {"Unit", "id", Kind::Whole},
        {"Unit", "name", Kind::Text},
        {"Unit", "env_id", Kind::Whole},
        {"Unit", "sat_sign_ac", Kind::Text},
        {"Unit", "federal_tax_id", Kind::Text},
        {"Unit", "state_tax_id", Kind::Text},
        {"Unit", "printer_model", Kind::Text},
        {"Unit", "state_name", Kind::Text},
        {"Unit", "csc_id", Kind::Whole},
        {"Unit", "csc_token", Kind::Text},
        {"Unit", "fiscal", Kind::Boolean},
        {"Unit", "sat_activation_code", Kind::Text},
        {"Unit", "crt", Kind::Whole},
        {"Unit", "p_ibs_sn", Kind::Text},
        {"Unit", "p_cbs_sn", Kind::Text},
        {"Unit", "regime_regular_ibs_cbs", Kind::Boolean},
};

struct Probe
{
    const char *value;
    Fails fails;
};

/// Values each kind must refuse, and how.
std::vector<Probe> refusedBy(Kind kind)
{
    // A short sample per kind is enough, as the full tables above cover each rule in depth; these
    // probes only have to tell the kinds apart. There is no default branch, so compilers that warn
    // about unhandled enum values can point out a new kind.
    switch (kind) {
    case Kind::Whole:
        return {{"\"5\"", Type}, {"5.5", Type}, {"true", Type}, {"[]", Type}};
    case Kind::Text:
        return {{"5", Type}, {"true", Type}, {"{}", Type}};
    case Kind::RequiredText:
        // Null and absence appear only for the required kinds. For the other kinds they are legal,
        // and the sweep checks separately that they are accepted.
        return {{"5", Type}, {"null", Type}, {kAbsent, Type}};
    case Kind::Boolean:
        return {{"\"true\"", Type}, {"1", Type}};
    case Kind::Money:
        return {{"10.5", Type}, {"\"abc\"", Format}};
    case Kind::RequiredMoney:
        return {{"10.5", Type}, {"\"abc\"", Format}, {"null", Type}, {kAbsent, Type}};
    case Kind::Date:
        return {{"20240305", Type}, {"\"05/03/2024\"", Format}};
    case Kind::List:
        // The probe [1] is an array, so it passes the outer check and fails on its element. The
        // error then names sale_items[0] rather than sale_items.
        return {{"\"x\"", Type}, {"{}", Type}, {"[1]", Type}};
    case Kind::MethodId:
        // Strings and whole numbers are missing from this list because both are valid ids. 3.0 is
        // refused for the same reason as in a whole number field.
        return {{"3.0", Type}, {"true", Type}, {"[]", Type}, {"{}", Type}};
    }
    // Reached only for a value outside the enum. An empty list would mean that the field gets no
    // probes.
    return {};
}

bool mayBeMissing(Kind kind)
{
    // Has to agree with refusedBy: the two kinds excluded here are exactly those that list null
    // and absence among their refused values.
    return kind != Kind::RequiredText && kind != Kind::RequiredMoney;
}

TEST(FieldRules, EveryFieldRefusesWhatItsKindRefusesAndNamesItself)
{
    for (const Field &field : kFields) {
        const RecordReader reader = readerOf(field.record);
        SCOPED_TRACE(std::string(field.record) + "." + field.key);
        // If the untouched base already failed, each probe would fail for the wrong reason. This
        // is an ASSERT, so it ends the whole test rather than just this field.
        ASSERT_NO_THROW(reader.read(reader.base));
        if (mayBeMissing(field.kind)) {
            EXPECT_NO_THROW(reader.read(with(reader.base, field.key, "null")));
            EXPECT_NO_THROW(reader.read(with(reader.base, field.key, kAbsent)));
        }
        for (const Probe &probe : refusedBy(field.kind)) {
            SCOPED_TRACE(describe(probe.value));
            const Json json = with(reader.base, field.key, probe.value);
            const std::string message = expectFailure(probe.fails, [&] { reader.read(json); });
            // The prefix stops before the closing quote on purpose. For a list the message can go
            // on with an index, as in field "sale_items[0]", and must still match.
            EXPECT_TRUE(startsWith(message, std::string("field \"") + field.key)) << message;
        }
    }
}

TEST(FieldRules, RecordInputMustBeAnObject)
{
    for (const char *record :
         {"Sale", "SaleItem", "SalePayment", "Product", "Professional", "Unit"}) {
        SCOPED_TRACE(record);
        const RecordReader reader = readerOf(record);
        // Null is among the refused inputs: a record that is null is an error, even for records
        // whose fields may all be missing.
        for (const char *input : {"[]", "null", "\"x\"", "5"}) {
            SCOPED_TRACE(input);
            expectFailure(Type, [&] { reader.read(Json::parse(input)); });
        }
    }
}

TEST(FieldRules, MessagesSayWhatWasWrongAndWhere)
{
    // The messages are compared in full, so changing their wording means changing these rows.
    // Paths use indexes from zero: in the row with two items the second has an unquoted qty, which
    // gives sale_items[1].qty. When the root itself is not an object there is no key to name, so
    // the message has no field part.
    const struct
    {
        const char *json;
        const char *message;
    } cases[] = {
            {R"({"total":10.5})", R"(field "total": expected a decimal text, got number)"},
            {R"({"total":"abc"})", R"(field "total": not a decimal number: "abc")"},
            {R"({"id":"5"})", R"(field "id": expected a whole number, got string)"},
            {R"({"id":5.0})",
             R"(field "id": expected a whole number, got a number with a fraction or exponent)"},
            {R"({"created_at":"05/03/2024"})",
             R"(field "created_at": not an ISO 8601 date-time: "05/03/2024")"},
            {R"({"sale_items":[{"price":"1","discount":"0","qty":"1"},{"price":"1","discount":"0","qty":2}]})",
             R"(field "sale_items[1].qty": expected a decimal text, got number)"},
            {R"({"sale_items":[{"price":"1","discount":"0","qty":"x"}]})",
             R"(field "sale_items[0].qty": not a decimal number: "x")"},
            {R"({"sale_payments":[{"amount":"1","payment_method_name":"Pix"}]})",
             R"(field "sale_payments[0].sefaz_id": required text is null or absent)"},
            {R"({"sale_items":["x"]})", R"(field "sale_items[0]": expected an object, got string)"},
            {R"({"sale_items":{}})",
             R"(field "sale_items": expected an array of objects, got object)"},
            {R"([])", R"(expected a JSON object, got array)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            Sale::fromJson(Json::parse(c.json));
            ADD_FAILURE() << "read succeeded";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// --- Values land in their fields
// ------------------------------------------------------------------

const char *const kFullSale = R"({
  "id": 42, "created_at": "2024-03-05T14:07:09.000-03:00", "emission_at": "2024-03-05 14:10:00",
  "canceled_at": "2024-03-05T14:20:00.000123", "status": "DONE", "customer_name": "Maria",
  "customer_federal_tax_id": "123.456.789-09", "salesman_name": "Ana", "charged_name": "Caio",
  "authorization_xml": "<CFe/>", "access_key": "CFe35240312345678000190590001234560000011234567",
  "reason": "cliente desistiu da compra", "cancel_xml": "<CFeCanc/>", "total": "12.50",
  "discount": "0.50", "invoice_number": "000123", "invoice_serie": "900001", "extra": [1, {}],
  "sale_items": [
    {"id": 1, "item_id": 7, "item_type": "Product", "item_name": "Caf\u00e9", "price": "6.25",
     "discount": "0", "qty": "2"},
    {"id": 2, "item_id": 8, "item_type": "Service", "item_name": "Corte", "price": "30",
     "discount": "1.5", "qty": "1"}],
  "sale_payments": [
    {"id": 3, "parcels": 1, "amount": "12.00", "payment_method_id": 4,
     "payment_method_name": "Dinheiro", "sefaz_id": "01"}]
})";

TEST(RecordValues, SaleReadsEveryFieldFromItsKey)
{
    // Within the sale, the first item and the payment, no two fields share a value, so a member
    // filled from the wrong key shows up. The sample also carries an unknown key, "extra", which
    // must be ignored, and invoice keys that must have no effect.
    const Sale sale = Sale::fromJson(Json::parse(kFullSale));
    EXPECT_EQ(sale.id, 42);
    // 14:07:09 at -03:00 becomes 17:07:09 UTC, while the two times below carry no offset and stay
    // local. In the last of them, the fraction .000123 is 123 microseconds.
    EXPECT_EQ(sale.createdAt, DateTime::utc(QDate(2024, 3, 5), 17, 7, 9));
    EXPECT_EQ(sale.emissionAt, DateTime::local(QDate(2024, 3, 5), 14, 10, 0));
    EXPECT_EQ(sale.canceledAt, DateTime::local(QDate(2024, 3, 5), 14, 20, 0, 123));
    EXPECT_EQ(sale.status, QStringLiteral("DONE"));
    EXPECT_EQ(sale.customerName, QStringLiteral("Maria"));
    EXPECT_EQ(sale.customerFederalTaxId, QStringLiteral("123.456.789-09"));
    EXPECT_EQ(sale.salesmanName, QStringLiteral("Ana"));
    EXPECT_EQ(sale.chargedName, QStringLiteral("Caio"));
    EXPECT_EQ(sale.authorizationXml, QStringLiteral("<CFe/>"));
    EXPECT_EQ(sale.accessKey, QStringLiteral("CFe35240312345678000190590001234560000011234567"));
    EXPECT_EQ(sale.reason, QStringLiteral("cliente desistiu da compra"));
    EXPECT_EQ(sale.cancelXml, QStringLiteral("<CFeCanc/>"));
    // Set by emission only, never read.
    EXPECT_EQ(sale.invoiceNumber, std::nullopt);
    EXPECT_EQ(sale.invoiceSerie, std::nullopt);
    EXPECT_DOUBLE_EQ(sale.total, 12.5);
    EXPECT_DOUBLE_EQ(sale.discount, 0.5);

    // Must stop the test on a wrong size, since the lines below index into the vector.
    ASSERT_EQ(sale.saleItems.size(), 2u);
    const SaleItem &item = sale.saleItems[0];
    EXPECT_EQ(item.id, 1);
    EXPECT_EQ(item.itemId, 7);
    EXPECT_EQ(item.itemType, QStringLiteral("Product"));
    EXPECT_EQ(item.itemName, QStringLiteral("Caf\u00e9"));
    EXPECT_DOUBLE_EQ(item.price, 6.25);
    EXPECT_DOUBLE_EQ(item.discount, 0.0);
    EXPECT_DOUBLE_EQ(item.qty, 2.0);
    // Reading does not attach a product, even for a line whose type is "Product"; the pointer
    // stays null.
    EXPECT_EQ(item.product, nullptr);
    EXPECT_EQ(sale.saleItems[1].itemType, QStringLiteral("Service"));
    EXPECT_DOUBLE_EQ(sale.saleItems[1].discount, 1.5);

    ASSERT_EQ(sale.salePayments.size(), 1u);
    const SalePayment &payment = sale.salePayments[0];
    EXPECT_EQ(payment.id, 3);
    EXPECT_EQ(payment.parcels, 1);
    EXPECT_DOUBLE_EQ(payment.amount, 12.0);
    // The sample holds the number 4, which is stored as text.
    EXPECT_EQ(payment.paymentMethodId, QStringLiteral("4"));
    EXPECT_EQ(payment.paymentMethodName, QStringLiteral("Dinheiro"));
    EXPECT_EQ(payment.sefazID, QStringLiteral("01"));
}

TEST(RecordValues, SaleWithoutTotalsOrLinesReadsAsZeroAndEmpty)
{
    // An empty object and explicit nulls have to give the same result. An empty sale is thus valid
    // input, with zero totals rather than unset ones.
    for (const char *json : {R"({})", R"({"total":null,"discount":null,"sale_items":null,
                                           "sale_payments":null})"}) {
        SCOPED_TRACE(json);
        const Sale sale = Sale::fromJson(Json::parse(json));
        // Exact comparison is fine here: zero is the default, not the result of parsing a decimal.
        EXPECT_EQ(sale.total, 0.0);
        EXPECT_EQ(sale.discount, 0.0);
        EXPECT_TRUE(sale.saleItems.empty());
        EXPECT_TRUE(sale.salePayments.empty());
        EXPECT_FALSE(sale.hasProducts());
        EXPECT_EQ(sale.id, std::nullopt);
        EXPECT_EQ(sale.createdAt, std::nullopt);
    }
}

TEST(RecordValues, ProductReadsNcmAndUnitOnlyFromTheirIdKeys)
{
    const Product product = Product::fromJson(Json::parse(
            R"({"id": 7, "ncm_id": "21069090", "cfop": "5102", "unit_id": "UN", "origin_id": 0,
                "csosn_id": "102", "pis_id": "49", "cofins_id": "49", "c_ativ_sn": "01",
                "ibs_cbs_cst": "000", "c_class_trib": "000001"})"));
    EXPECT_EQ(product.id, 7);
    EXPECT_EQ(product.ncm, QStringLiteral("21069090"));
    EXPECT_EQ(product.cfop, QStringLiteral("5102"));
    EXPECT_EQ(product.measurementId, QStringLiteral("UN"));
    // Zero is a real value and must not be confused with an absent origin, which would be nullopt.
    EXPECT_EQ(product.originId, 0);
    EXPECT_EQ(product.csosnId, QStringLiteral("102"));
    EXPECT_EQ(product.pisId, QStringLiteral("49"));
    EXPECT_EQ(product.cofinsId, QStringLiteral("49"));
    EXPECT_EQ(product.cAtivSn, QStringLiteral("01"));
    EXPECT_EQ(product.ibsCbsCst, QStringLiteral("000"));
    EXPECT_EQ(product.cClassTrib, QStringLiteral("000001"));

    // These two key names are the ones that Product::toJson writes, but fromJson looks for ncm_id
    // and unit_id and ignores them. A product that is written and read again therefore loses both
    // values.
    const Product stale
            = Product::fromJson(Json::parse(R"({"ncm": "21069090", "measurement_id": "UN"})"));
    EXPECT_EQ(stale.ncm, std::nullopt);
    EXPECT_EQ(stale.measurementId, std::nullopt);
}

TEST(RecordValues, ProfessionalAndUnitReadEveryField)
{
    const Professional professional = Professional::fromJson(
            Json::parse(R"({"id": 9, "name": "Jo\u00e3o", "profile": "PROFESSIONAL"})"));
    // The extra parentheses keep the commas of the braced list from being taken as separate macro
    // arguments.
    EXPECT_EQ(professional,
              (Professional {9, QStringLiteral("Jo\u00e3o"), QStringLiteral("PROFESSIONAL")}));

    const Unit unit = Unit::fromJson(Json::parse(
            R"({"id": 1, "name": "Loja Centro", "env_id": 2, "sat_sign_ac": "SGR-SAT",
                "federal_tax_id": "12.345.678/0001-90", "state_tax_id": "111.111.111.111",
                "printer_model": "i9", "state_name": "SP", "csc_id": 3, "csc_token": "tok",
                "fiscal": true, "sat_activation_code": "12345678", "crt": 1,
                "p_ibs_sn": "0.0068", "p_cbs_sn": "0.6132", "regime_regular_ibs_cbs": false})"));
    // The values go in by position, so this list depends on the order in which Unit declares its
    // members. Inserting or moving a member there means changing it here. The two rates stay text
    // and are compared character by character.
    const Unit expected {1,
                         QStringLiteral("Loja Centro"),
                         2,
                         QStringLiteral("SGR-SAT"),
                         QStringLiteral("12.345.678/0001-90"),
                         QStringLiteral("111.111.111.111"),
                         QStringLiteral("i9"),
                         QStringLiteral("SP"),
                         3,
                         QStringLiteral("tok"),
                         true,
                         QStringLiteral("12345678"),
                         1,
                         QStringLiteral("0.0068"),
                         QStringLiteral("0.6132"),
                         false};
    EXPECT_EQ(unit, expected);
}

TEST(RecordValues, PaymentMethodIdIsAlwaysText)
{
    // A missing or null id becomes the four-letter text "null", not an empty string, so it cannot
    // be told from an id that was sent as "null". Strings are kept as they are, so "07" keeps its
    // zero. Whole numbers turn into their digits up to 18446744073709551615, the unsigned 64-bit
    // maximum, which is beyond the signed limit of ordinary whole fields.
    const struct
    {
        const char *value;
        // Null in failing rows, where it is not looked at.
        const char *expected;
        Fails fails;
    } cases[] = {
            {kAbsent, "null", Ok},
            {"null", "null", Ok},
            {"\"07\"", "07", Ok},
            {"\"\"", "", Ok},
            {"\"null\"", "null", Ok},
            {"3", "3", Ok},
            {"0", "0", Ok},
            {"-2", "-2", Ok},
            {"18446744073709551615", "18446744073709551615", Ok},
            {"3.0", nullptr, Type},
            {"1e2", nullptr, Type},
            {"true", nullptr, Type},
            {"[3]", nullptr, Type},
            {"{}", nullptr, Type},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.value));
        const Json json = with(kPaymentBase, "payment_method_id", c.value);
        if (c.fails == Ok) {
            EXPECT_EQ(SalePayment::fromJson(json).paymentMethodId, QString::fromUtf8(c.expected));
        } else {
            expectFailure(c.fails, [&] { SalePayment::fromJson(json); });
        }
    }
}

TEST(RecordValues, HasProductsNeedsALineOfTypeExactlyProduct)
{
    // One matching line is enough, wherever it stands. The match is exact: other letter case or a
    // trailing space does not count, and neither does a line without a type.
    const struct
    {
        std::vector<const char *> types; // nullptr: a line without a type
        bool expected;
    } cases[] = {
            {{}, false},
            {{"Product"}, true},
            {{"Service", "Product"}, true},
            {{"Product", "Service"}, true},
            {{"product"}, false},
            {{"PRODUCT"}, false},
            {{"Product "}, false},
            {{"Service", nullptr}, false},
    };
    for (const auto &c : cases) {
        // The sale is built by hand instead of read from JSON, so this test depends only on
        // hasProducts and the item types.
        Sale sale;
        std::string trace;
        for (const char *type : c.types) {
            SaleItem item;
            // A null entry leaves itemType unset, which is the case the last row needs.
            if (type != nullptr) {
                item.itemType = QString::fromUtf8(type);
            }
            sale.saleItems.push_back(item);
            trace += type == nullptr ? "<none>," : std::string(type) + ",";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(sale.hasProducts(), c.expected);
    }
}

// --- List readers -----------------------------------------------------------------------------

struct ListReader
{
    const char *name;
    std::function<std::vector<std::optional<qint64>>(const Json &)> ids;
    Json element;
};

template<class List>
std::vector<std::optional<qint64>> idsOf(const List &list)
{
    std::vector<std::optional<qint64>> ids;
    for (const auto &record : list) {
        // Some lists hold the records themselves and others hold pointers to them. The check runs
        // at compile time and drops the branch that does not fit; it works because the element
        // type depends on the template parameter.
        if constexpr (requires { record->id; }) {
            ids.push_back(record->id);
        } else {
            ids.push_back(record.id);
        }
    }
    return ids;
}

const std::vector<ListReader> &listReaders()
{
    // Built on the first call and then shared. The lambdas are needed because the list functions
    // return different types, which idsOf turns into one.
    static const std::vector<ListReader> readers = {
            {"sales", [](const Json &a) { return idsOf(salesFromJsonArray(a)); }, Json::object()},
            {"sale items", [](const Json &a) { return idsOf(saleItemsFromJsonArray(a)); },
             kItemBase},
            {"sale payments", [](const Json &a) { return idsOf(salePaymentsFromJsonArray(a)); },
             kPaymentBase},
            {"products", [](const Json &a) { return idsOf(productsFromJsonArray(a)); },
             Json::object()},
            {"professionals", [](const Json &a) { return idsOf(professionalsFromJsonArray(a)); },
             Json::object()},
            {"units", [](const Json &a) { return idsOf(unitsFromJsonArray(a)); }, Json::object()},
    };
    return readers;
}

TEST(ListReaders, ReadArraysOfObjectsInOrder)
{
    for (const ListReader &reader : listReaders()) {
        SCOPED_TRACE(reader.name);
        // The middle record has a null id and must still keep its place, so the result is 3,
        // nullopt, 1 rather than a shorter list.
        const Json array
                = Json::array({with(reader.element, "id", "3"), with(reader.element, "id", "null"),
                               with(reader.element, "id", "1")});
        EXPECT_EQ(reader.ids(array), (std::vector<std::optional<qint64>> {3, std::nullopt, 1}));
        EXPECT_TRUE(reader.ids(Json::array()).empty());
    }
}

TEST(ListReaders, RefuseAnythingButAnArrayOfGoodObjects)
{
    for (const ListReader &reader : listReaders()) {
        SCOPED_TRACE(reader.name);
        // A null is refused at the top level, although a null sale_items inside a sale reads as an
        // empty list. Json("[]") is a string that merely looks like an array and must not be
        // parsed a second time.
        for (const Json &input : {Json(), Json::object(), reader.element, Json("[]"), Json(1)}) {
            SCOPED_TRACE(input.dump());
            expectFailure(Type, [&] { reader.ids(input); });
        }
        // The good element comes first, so the expected index 1 proves that the message counts
        // positions from zero and does not simply name the first entry.
        const std::string notObject = expectFailure(Type, [&] {
            reader.ids(Json::array({reader.element, Json(5)}));
        });
        EXPECT_EQ(notObject, R"(field "[1]": expected an object, got number)");
        const std::string badId = expectFailure(Type, [&] {
            reader.ids(Json::array({reader.element, with(reader.element, "id", "\"7\"")}));
        });
        EXPECT_EQ(badId, R"(field "[1].id": expected a whole number, got string)");
    }
}

TEST(ListReaders, NestedFailuresCarryTheWholePath)
{
    // Each level adds its part in front of the inner path: price, then sale_items[1], then the
    // outer [1]. The first sale may be an empty object because a sale has no required fields, so
    // the error can only come from the second.
    const std::string message = expectFailure(Type, [] {
        salesFromJsonArray(Json::parse(
                R"([{}, {"sale_items": [{"price":"1","discount":"0","qty":"1"},
                                         {"price":1,"discount":"0","qty":"1"}]}])"));
    });
    EXPECT_EQ(message, R"(field "[1].sale_items[1].price": expected a decimal text, got number)");
}

// --- Writers ----------------------------------------------------------------------------------

TEST(Writers, SaleWritesItsKeysInOrderWithMoneyAsNumbers)
{
    Sale sale = Sale::fromJson(Json::parse(kFullSale));
    // Set so that the comparison below shows that the invoice number is not written, even when it
    // has a value.
    sale.invoiceNumber = QStringLiteral("000123");
    // The comparison is on the dumped text, so key order counts. Writing is not the reverse of
    // reading: qty becomes "quantity", price becomes "amount", and money comes out as numbers,
    // which fromJson refuses. The UTC time ends in Z with three fraction digits, while the local
    // one has no suffix and shows six because of its 123 microseconds. One piece is an ordinary
    // literal, since raw strings would not turn \xc3\xa9 into bytes.
    EXPECT_EQ(sale.toJson().dump(),
              R"({"id":42,"status":"DONE","total":12.5,"discount":0.5,)"
              R"("created_at":"2024-03-05 17:07:09.000Z",)"
              R"("sale_items":[)"
              "{\"id\":1,\"quantity\":2.0,\"item_type\":\"Product\",\"item_name\":\"Caf\xc3\xa9\","
              R"("item_id":7,"amount":6.25,"discount":0.0},)"
              R"({"id":2,"quantity":1.0,"item_type":"Service","item_name":"Corte",)"
              R"("item_id":8,"amount":30.0,"discount":1.5}],)"
              R"("sale_payments":[{"id":3,"parcels":1,"amount":12.0,"payment_method_id":"4",)"
              R"("payment_method_name":"Dinheiro","sefaz_id":"01"}],)"
              R"("authorization_xml":"<CFe/>",)"
              R"("access_key":"CFe35240312345678000190590001234560000011234567",)"
              R"("reason":"cliente desistiu da compra","cancel_xml":"<CFeCanc/>",)"
              R"("canceled_at":"2024-03-05 14:20:00.000123"})");
}

TEST(Writers, RecordsWriteTheirKeysInOrderAndEmptyFieldsAsNull)
{
    // Default records pin what an unset field looks like: null for optional ones, 0.0 for money
    // and [] for lists. A default payment writes "" for its method id, whereas a payment read
    // without one holds "null". The filled records set only their leading members, in declaration
    // order, so the trailing ones must still appear as null instead of being left out.
    const struct
    {
        const char *name;
        Json json;
        std::string expected;
    } cases[] = {
            {"empty Sale", Sale().toJson(),
             R"({"id":null,"status":null,"total":0.0,"discount":0.0,"created_at":null,)"
             R"("sale_items":[],"sale_payments":[],"authorization_xml":null,"access_key":null,)"
             R"("reason":null,"cancel_xml":null,"canceled_at":null})"},
            {"empty SaleItem", SaleItem().toJson(),
             R"({"id":null,"quantity":0.0,"item_type":null,"item_name":null,"item_id":null,)"
             R"("amount":0.0,"discount":0.0})"},
            {"empty SalePayment", SalePayment().toJson(),
             R"({"id":null,"parcels":null,"amount":0.0,"payment_method_id":"",)"
             R"("payment_method_name":"","sefaz_id":""})"},
            {"empty Product", Product().toJson(),
             R"({"id":null,"ncm":null,"cfop":null,"measurement_id":null,"origin_id":null,)"
             R"("csosn_id":null,"pis_id":null,"cofins_id":null,"c_ativ_sn":null,)"
             R"("ibs_cbs_cst":null,"c_class_trib":null})"},
            {"empty Professional", Professional().toJson(),
             R"({"id":null,"name":null,"profile":null})"},
            {"empty Unit", Unit().toJson(),
             R"({"id":null,"name":null,"env_id":null,"sat_sign_ac":null,"federal_tax_id":null,)"
             R"("state_tax_id":null,"printer_model":null,"state_name":null,"csc_id":null,)"
             R"("csc_token":null,"fiscal":null,"sat_activation_code":null,"crt":null,)"
             R"("p_ibs_sn":null,"p_cbs_sn":null,"regime_regular_ibs_cbs":null})"},
            {"Product",
             Product {7, QStringLiteral("21069090"), QStringLiteral("5102"), QStringLiteral("UN"),
                      0, QStringLiteral("102"), QStringLiteral("49"), QStringLiteral("01")}
                     .toJson(),
             R"({"id":7,"ncm":"21069090","cfop":"5102","measurement_id":"UN","origin_id":0,)"
             R"("csosn_id":"102","pis_id":"49","cofins_id":"01","c_ativ_sn":null,)"
             R"("ibs_cbs_cst":null,"c_class_trib":null})"},
            {"Professional",
             Professional {9, QStringLiteral("Jo\u00e3o"), QStringLiteral("PROFESSIONAL")}.toJson(),
             "{\"id\":9,\"name\":\"Jo\xc3\xa3o\",\"profile\":\"PROFESSIONAL\"}"},
            {"Unit",
             Unit {1, QStringLiteral("Loja"), 2, QStringLiteral("sig"), QStringLiteral("cnpj"),
                   QStringLiteral("ie"), QStringLiteral("i9"), QStringLiteral("SP"), 3,
                   QStringLiteral("tok"), false, QStringLiteral("123")}
                     .toJson(),
             R"({"id":1,"name":"Loja","env_id":2,"sat_sign_ac":"sig","federal_tax_id":"cnpj",)"
             R"("state_tax_id":"ie","printer_model":"i9","state_name":"SP","csc_id":3,)"
             R"("csc_token":"tok","fiscal":false,"sat_activation_code":"123","crt":null,)"
             R"("p_ibs_sn":null,"p_cbs_sn":null,"regime_regular_ibs_cbs":null})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing dumped text rather than JSON values also catches a changed key order and a
        // money value written as 0 instead of 0.0.
        EXPECT_EQ(c.json.dump(), c.expected);
    }
}

} // namespace
