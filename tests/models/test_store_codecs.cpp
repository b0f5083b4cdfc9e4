#include "models/errors.h"
#include "models/record_adapters.h"
#include "models/store_codec.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace balcor;

namespace {

const StoreCodecs &codecs()
{
    static const StoreCodecs c = [] {
        StoreCodecs r;
        registerRecordAdapters(r);
        return r;
    }();
    return c;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Value encoding pieces, to spell expected streams out byte for byte.
QByteArray nothing()
{
    return bytes({0});
}
QByteArray text(const char *utf8)
{
    const QByteArray s(utf8);
    return bytes({1, int(s.size())}) + s;
}
QByteArray integer(qint64 v)
{
    QByteArray out = bytes({2});
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((quint64(v) >> (8 * i)) & 0xFF));
    return out;
}
QByteArray boolean(bool v)
{
    return bytes({v ? 5 : 4});
}
QByteArray field(int number, const QByteArray &value)
{
    return bytes({number}) + value;
}

template<class T>
std::shared_ptr<T> readRecord(const QByteArray &stream)
{
    // A stored record: tag 8, the type number, then the codec's own bytes.
    const int number = int(codecs().byType(std::type_index(typeid(T)))->typeNumber());
    const QByteArray stored = bytes({8, number}) + stream;
    return codecs().decode(stored).template asRecord<T>();
}

} // namespace

TEST(RecordCodecs, ProfessionalLayoutByteForByte)
{
    auto p = std::make_shared<Professional>();
    p->id = 5;
    p->name = QStringLiteral("Zé");
    p->profile = std::nullopt;
    const QByteArray expected = bytes({8, 2, 3}) + field(0, integer(5))
            + field(1, text("Z\xC3\xA9")) + field(2, nothing());
    EXPECT_EQ(codecs().encode(StoreValue::record(p)), expected);
}

TEST(RecordCodecs, UnitWritesSixteenFieldsInAscendingOrder)
{
    auto u = std::make_shared<Unit>();
    u->id = 7;
    u->fiscal = true;
    u->satActivationCode = QStringLiteral("123");
    u->crt = 4;
    u->pCbsSn = QStringLiteral("0.6132");
    u->regimeRegularIbsCbs = false;
    const QByteArray encoded = codecs().encode(StoreValue::record(u));
    QByteArray expected = bytes({8, 0, 16}) + field(0, integer(7));
    for (int n = 1; n <= 9; ++n)
        expected += field(n, nothing());
    expected += field(10, boolean(true)) + field(11, text("123")) + field(12, integer(4))
            + field(13, nothing()) + field(14, text("0.6132")) + field(15, boolean(false));
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(*codecs().decode(encoded).asRecord<Unit>(), *u);
}

TEST(RecordCodecs, ProductRoundTripsEveryField)
{
    auto p = std::make_shared<Product>();
    p->id = 1;
    p->ncm = QStringLiteral("33049910");
    p->cfop = QStringLiteral("5102");
    p->measurementId = QStringLiteral("UN");
    p->originId = 0;
    p->csosnId = QStringLiteral("102");
    p->pisId = QStringLiteral("49");
    p->cofinsId = QStringLiteral("49");
    p->cAtivSn = QStringLiteral("01");
    p->ibsCbsCst = QStringLiteral("000");
    p->cClassTrib = QStringLiteral("000001");
    const QByteArray encoded = codecs().encode(StoreValue::record(p));
    EXPECT_EQ(encoded.mid(2, 1), bytes({11}));
    EXPECT_EQ(*codecs().decode(encoded).asRecord<Product>(), *p);
}

TEST(RecordCodecs, OlderLayoutReadsMissingFieldsEmpty)
{
    // A unit written before the activation code existed: 11 fields.
    QByteArray stream = bytes({11});
    stream += field(0, integer(3));
    for (int n = 1; n <= 9; ++n)
        stream += field(n, nothing());
    stream += field(10, boolean(false));
    const auto unit = readRecord<Unit>(stream);
    EXPECT_EQ(unit->id, 3);
    EXPECT_EQ(unit->fiscal, false);
    EXPECT_FALSE(unit->satActivationCode.has_value());
    EXPECT_FALSE(unit->crt.has_value());
    EXPECT_FALSE(unit->regimeRegularIbsCbs.has_value());

    // A product written before the IBS/CBS codes existed: 8 fields.
    QByteArray product = bytes({8}) + field(0, integer(5));
    for (int n = 1; n <= 7; ++n)
        product += field(n, nothing());
    const auto old = readRecord<Product>(product);
    EXPECT_EQ(old->id, 5);
    EXPECT_FALSE(old->cAtivSn.has_value());
    EXPECT_FALSE(old->cClassTrib.has_value());
}

TEST(RecordCodecs, NewerLayoutExtraFieldsIgnoredAndLaterDuplicatesWin)
{
    const QByteArray stream = bytes({5}) + field(0, integer(1)) + field(1, text("Ana"))
            + field(2, text("PROFESSIONAL")) + field(9, text("future")) + field(1, text("Bia"));
    const auto p = readRecord<Professional>(stream);
    EXPECT_EQ(p->id, 1);
    EXPECT_EQ(p->name, QStringLiteral("Bia"));
    EXPECT_EQ(p->profile, QStringLiteral("PROFESSIONAL"));
}

TEST(RecordCodecs, FieldsInAnyOrderAndMissingOnes)
{
    const QByteArray stream = bytes({2}) + field(2, text("OPERATOR")) + field(0, integer(9));
    const auto p = readRecord<Professional>(stream);
    EXPECT_EQ(p->id, 9);
    EXPECT_FALSE(p->name.has_value());
    EXPECT_EQ(p->profile, QStringLiteral("OPERATOR"));
}

TEST(RecordCodecs, TruncatedStreamsAreRangeErrors)
{
    const QByteArray full
            = bytes({3}) + field(0, integer(1)) + field(1, text("Ana")) + field(2, nothing());
    // Cut after the count, inside a field number, inside a value: all run out of bytes.
    for (qsizetype cut :
         {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(6), full.size() - 1}) {
        SCOPED_TRACE(cut);
        try {
            readRecord<Professional>(full.left(cut));
            FAIL() << "a truncated record was read";
        } catch (const RangeError &e) {
            EXPECT_STREQ(e.what(), "Not enough bytes available.");
        }
    }
}

TEST(RecordCodecs, WrongKindInAFieldIsATypeError)
{
    EXPECT_THROW(readRecord<Professional>(bytes({1}) + field(0, text("5"))), TypeError);
    EXPECT_THROW(readRecord<Professional>(bytes({1}) + field(1, integer(5))), TypeError);
    EXPECT_THROW(readRecord<Unit>(bytes({1}) + field(10, text("true"))), TypeError);
    EXPECT_THROW(readRecord<Product>(bytes({1}) + field(4, boolean(true))), TypeError);
}

TEST(StoreValueEncoding, EveryKindRoundTrips)
{
    auto map = std::make_shared<StoreMap>();
    map->emplace_back(QStringLiteral("zeta"), StoreValue::integer(-1));
    map->emplace_back(QStringLiteral("alfa"), StoreValue::text(QStringLiteral("ação")));
    auto list = std::make_shared<StoreList>(StoreList {
            StoreValue(), StoreValue::text(QString()), StoreValue::integer(INT64_MIN),
            StoreValue::integer(INT64_MAX), StoreValue::real(-0.0), StoreValue::real(1e-300),
            StoreValue::boolean(true), StoreValue::boolean(false), StoreValue::map(map),
            StoreValue::list(std::make_shared<StoreList>())});
    const StoreValue value = StoreValue::list(list);
    const StoreValue back = codecs().decode(codecs().encode(value));
    EXPECT_TRUE(back == value);
    // Map keys keep their order; it is not sorted.
    EXPECT_EQ(back.asList()->at(8).asMap()->at(0).first, QStringLiteral("zeta"));
    const double nan = codecs().decode(codecs().encode(StoreValue::real(std::nan("")))).asDouble();
    EXPECT_TRUE(std::isnan(nan));
}

TEST(StoreValueEncoding, JsonObjectsBecomeMapsAndComeBackTheSame)
{
    const Json json = Json::parse(
            R"([{"id": 7, "name": "Jardins", "fiscal": true, "x": null, "r": 1.5, "l": [1, "a"]}])");
    const StoreValue value = StoreValue::fromJson(json);
    EXPECT_EQ(value.asList()->at(0).kind(), StoreValue::Kind::Map);
    EXPECT_EQ(codecs().decode(codecs().encode(value)).toJson().dump(), json.dump());
    // 1.0 stays a float and 1 an integer.
    EXPECT_EQ(StoreValue::fromJson(Json::parse("1.0")).kind(), StoreValue::Kind::Double);
    EXPECT_EQ(StoreValue::fromJson(Json::parse("1")).kind(), StoreValue::Kind::Int);
}

TEST(StoreValueEncoding, MalformedStreamsFailCleanly)
{
    struct Case
    {
        const char *what;
        QByteArray stream;
        bool range;
    };
    QByteArray deep;
    for (int i = 0; i < 100000; ++i)
        deep += bytes({6, 1});
    const Case cases[] = {
            {"empty", QByteArray(), true},
            {"unknown tag", bytes({99}), false},
            {"text longer than the rest", bytes({1, 50}) + "abc", true},
            {"huge list count", bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true},
            {"unregistered record type", bytes({8, 77, 0}), false},
            {"trailing bytes", bytes({0, 0}), false},
            {"overlong length",
             bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false},
            {"nested too deeply", deep, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.range)
            EXPECT_THROW(codecs().decode(c.stream), RangeError);
        else
            EXPECT_ANY_THROW(codecs().decode(c.stream));
    }
}

TEST(StoreValueEncoding, RegisteringATypeNumberTwiceIsRefused)
{
    StoreCodecs c;
    registerRecordAdapters(c);
    EXPECT_THROW(c.registerCodec(std::make_unique<UnitAdapter>()), std::logic_error);
}
