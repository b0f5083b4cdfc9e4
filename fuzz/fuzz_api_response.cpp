// Feeds arbitrary back-office responses to what reads them, without the network: the body's
// decoding by the charset of its Content-Type, the failure path, and the JSON readers of every
// whole answer the app reads. The input is the Content-Type header, a line feed, then the body:
//
//   application/json; charset=utf-8
//   {"sales": [...]}
//
// The failure path always raises, with ApiError, TypeError or FormatError; the readers may refuse
// an answer only with TypeError or FormatError. Anything else escaping, a crash or a broken
// invariant is a finding.
//
//   build/fuzz/fuzz/fuzz_api_response -dict=fuzz/records.dict -max_total_time=60
//       /tmp/corpus fuzz/corpus/api_response

#include "models/errors.h"
#include "models/json.h"
#include "models/product.h"
#include "models/professional.h"
#include "models/record_adapters.h"
#include "models/sale.h"
#include "models/store_codec.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "services/api_service.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace balcor;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

template<class Read>
void tryRead(Read &&read)
{
    try {
        read();
    } catch (const TypeError &) {
    } catch (const FormatError &) { }
}

/// How the app looks up a key of an answer: absent reads as null, and an answer that is not an
/// object is a TypeError (never nlohmann's own exceptions or its assertion on a missing key).
const Json &member(const Json &object, const char *key)
{
    if (!object.is_object())
        throw TypeError(std::string("the answer is not an object (looking for \"") + key + "\")");
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

const StoreCodecs &codecs()
{
    static const StoreCodecs registered = [] {
        StoreCodecs c;
        registerRecordAdapters(c);
        return c;
    }();
    return registered;
}

/// The sign-in answer's values go into the store as they come; what is put must read back.
void storeAndReadBack(const Json &value)
{
    const QByteArray bytes = codecs().encode(StoreValue::fromJson(value));
    try {
        (void)codecs().decode(bytes);
    } catch (const std::exception &) {
        require(false);
    }
}

void checkFailure(int status, const QByteArray &body, const QByteArray &contentType)
{
    try {
        ApiService::raiseFailure(status, body, contentType);
    } catch (const ApiError &e) {
        require(e.status() == status);
        // "messages" of any JSON type reaches the dialog, but never null.
        require(!e.value().is_null());
        (void)e.value().dump();
    } catch (const TypeError &) {
    } catch (const FormatError &) { }
}

void readAnswers(const Json &answer)
{
    tryRead([&] {
        for (const SalePtr &sale : salesFromJsonArray(member(answer, "sales")))
            (void)sale->toJson().dump();
    });
    tryRead([&] { (void)Sale::fromJson(member(answer, "sale")).toJson().dump(); });
    tryRead([&] { (void)productsFromJsonArray(member(answer, "products")); });
    tryRead([&] { (void)professionalsFromJsonArray(answer); });
    tryRead([&] {
        const Unit unit = Unit::fromJson(member(answer, "company"));
        require(Unit::fromJson(unit.toJson()) == unit);
    });
    // The rest of the sign-in answer, as ApiService::signin stores it.
    tryRead([&] {
        storeAndReadBack(member(answer, "auth_token"));
        storeAndReadBack(member(answer, "id"));
        storeAndReadBack(member(member(answer, "company"), "id"));
        storeAndReadBack(member(answer, "companies"));
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? QByteArray() : input.left(newline);
    const QByteArray body = newline < 0 ? input : input.mid(newline + 1);

    const QString text = ApiService::decodeBody(body, contentType);
    // Without a charset the body reads as UTF-8 when it is valid UTF-8, else as ISO-8859-1: one
    // character per byte.
    if (!contentType.toLower().contains("charset"))
        require(text == (body.isValidUtf8() ? QString::fromUtf8(body) : QString::fromLatin1(body)));

    // Any status but 200 takes the failure path; the value only travels in the error.
    checkFailure(400 + static_cast<int>(size % 200), body, contentType);

    Json answer;
    try {
        answer = ApiService::parseJson(body, contentType);
    } catch (const FormatError &) {
        return 0;
    }
    readAnswers(answer);
    return 0;
}
