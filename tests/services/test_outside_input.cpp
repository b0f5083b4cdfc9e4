// The bounds every parser of outside input shares: nesting depth of JSON and XML (a value nested
// without bound overflows the stack of whatever copies, dumps or converts it recursively), and
// which redirects stay within an origin.

#include "models/errors.h"
#include "models/json_parse.h"
#include "platform/reply_guard.h"
#include "platform/xml_depth.h"
#include "services/nfc_service.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>

using namespace balcor;

namespace {

std::string nested(int depth, const std::string &open, const std::string &close,
                   const std::string &inside = {})
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inside;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

} // namespace

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings)
{
    struct Case
    {
        const char *what;
        std::string text;
        bool tooDeep;
    };
    const Case cases[] = {
            {"64 arrays", nested(64, "[", "]"), false},
            {"65 arrays", nested(65, "[", "]"), true},
            {"64 objects", nested(64, "{\"a\":", "}", "1"), false},
            {"65 mixed", "{\"a\":" + nested(64, "[", "]") + "}", true},
            {"brackets inside a string", "[\"" + std::string(500, '[') + "\"]", false},
            {"an escaped quote does not end the string", "[\"a\\\"" + std::string(500, '{') + "\"]",
             false},
            {"an escaped backslash does", "[\"a\\\\\"," + nested(64, "[", "]") + "]", true},
            {"100 KB of [", std::string(100 * 1024, '['), true},
            {"deep then shallow again", nested(60, "[", "]") + nested(60, "[", "]"), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jsonNestsDeeperThan(c.text), c.tooDeep) << c.what;
}

TEST(JsonDepth, TooDeepIsAnUnreadableAnswer)
{
    EXPECT_THROW(parseOutsideJson(std::string(100 * 1024, '['), "the answer"), FormatError);
    EXPECT_THROW(parseOutsideJson(nested(10000, "[", "]"), "the answer"), FormatError);
    EXPECT_THROW(parseOutsideJson("{\"a\": [1,", "the answer"), FormatError);
    const Json deepest = parseOutsideJson(nested(64, "[", "]"), "the answer");
    EXPECT_EQ(deepest.dump(), nested(64, "[", "]"));
}

TEST(XmlDepth, DeviceDocumentsNestedWithoutBoundAreRefused)
{
    // The conversion of the device's document recurses per level: 100,000 levels would overflow
    // the stack; they must be refused as a document that does not read.
    const std::string deep = nested(100000, "<a>", "</a>", "x");
    EXPECT_THROW(NfcService::parker(QString::fromStdString("<CFe>" + deep + "</CFe>")),
                 FormatError);
    const std::string ok = "<CFe>" + nested(63, "<a>", "</a>", "x") + "</CFe>";
    EXPECT_NO_THROW(NfcService::parker(QString::fromStdString(ok)));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(nested(64, "<a>", "</a>").c_str()));
    EXPECT_FALSE(xmlNestsDeeperThan(doc));
    ASSERT_TRUE(doc.load_string(nested(65, "<a>", "</a>").c_str()));
    EXPECT_TRUE(xmlNestsDeeperThan(doc));
}

TEST(ReplyGuard, SameOriginIsSchemeHostAndPort)
{
    struct Case
    {
        const char *from;
        const char *to;
        bool same;
    };
    const Case cases[] = {
            {"https://bo.example/api/v3/a", "https://bo.example/other?x=1", true},
            {"https://bo.example/a", "https://BO.example:443/b", true},
            {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
            {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
            {"http://127.0.0.1:8080/a", "http://localhost:8080/a", false},
            {"https://bo.example/a", "http://bo.example/a", false},
            {"https://bo.example/a", "https://bo.example.evil/a", false},
            {"https://bo.example/a", "https://bo.example:8443/a", false},
            {"https://bo.example/a", "file://bo.example/a", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReplyGuard::sameOrigin(QUrl(QString::fromLatin1(c.from)),
                                         QUrl(QString::fromLatin1(c.to))),
                  c.same)
                << c.from << " -> " << c.to;
}
