// Reading requests off the wire: framing by Content-Length, requests that arrive in pieces or
// several at once, and the refusals that protect the server from malformed input.

#include "http_message.h"

#include <gtest/gtest.h>

using namespace balcor::sim;

namespace {

const QByteArray Signin = "POST /api/v3/users/signin HTTP/1.1\r\n"
                          "Host: 127.0.0.1:8080\r\n"
                          "Content-Type: application/json; charset=utf-8\r\n"
                          "X-Company-Id:null\r\n"
                          "Authorization: \t null \r\n"
                          "Content-Length: 17\r\n"
                          "\r\n"
                          "{\"email\":\"a@b.c\"}";

} // namespace

TEST(HttpRequestParser, ReadsOneRequestWithHeadersAsSent)
{
    const ParseResult result = parseHttpRequest(Signin);
    ASSERT_EQ(result.state, ParseResult::State::Complete);
    EXPECT_EQ(result.consumed, Signin.size());
    EXPECT_EQ(result.request.method, "POST");
    EXPECT_EQ(result.request.target, "/api/v3/users/signin");
    EXPECT_EQ(result.request.body, "{\"email\":\"a@b.c\"}");
    ASSERT_EQ(result.request.headers.size(), 5);
    EXPECT_EQ(result.request.headers[2].first, "X-Company-Id");
    EXPECT_EQ(result.request.headers[2].second, "null");
    EXPECT_EQ(headerValue(result.request.headers, "authorization"),
              "null"); // blanks and tabs trimmed
    EXPECT_TRUE(headerValue(result.request.headers, "X-Origin").isNull());
    EXPECT_FALSE(result.request.wantsClose());
}

TEST(HttpRequestParser, WaitsForEveryByteOfARequestThatArrivesInPieces)
{
    for (qsizetype cut = 0; cut < Signin.size(); ++cut)
        ASSERT_EQ(parseHttpRequest(Signin.first(cut)).state, ParseResult::State::Incomplete)
                << "cut at " << cut;
    EXPECT_EQ(parseHttpRequest(Signin).state, ParseResult::State::Complete);
}

TEST(HttpRequestParser, TakesOnlyTheFirstOfSeveralRequests)
{
    const QByteArray second = "GET /api/v3/products HTTP/1.1\nHost: x\nConnection: close\n\n";
    const QByteArray buffer = "\r\n" + Signin + second;
    const ParseResult first = parseHttpRequest(buffer);
    ASSERT_EQ(first.state, ParseResult::State::Complete);
    EXPECT_EQ(first.consumed, Signin.size() + 2);
    const ParseResult next = parseHttpRequest(QByteArrayView(buffer).sliced(first.consumed));
    ASSERT_EQ(next.state, ParseResult::State::Complete); // bare LF line ends are accepted
    EXPECT_EQ(next.request.target, "/api/v3/products");
    EXPECT_TRUE(next.request.body.isEmpty());
    EXPECT_TRUE(next.request.wantsClose());
}

TEST(HttpRequestParser, KeepsAliveByVersion)
{
    const auto closes = [](const QByteArray &head) {
        return parseHttpRequest(QByteArray(head + "\r\n")).request.wantsClose();
    };
    EXPECT_FALSE(closes("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(closes("GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n"));
    EXPECT_TRUE(closes("GET / HTTP/1.0\r\n"));
    EXPECT_FALSE(closes("GET / HTTP/1.0\r\nConnection: keep-alive\r\n"));
}

struct Refusal
{
    const char *name;
    QByteArray bytes;
    int status;
};

class HttpRequestRefusal : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(HttpRequestRefusal, AnswersWithTheStatus)
{
    const ParseResult result = parseHttpRequest(GetParam().bytes);
    ASSERT_EQ(result.state, ParseResult::State::Invalid);
    EXPECT_EQ(result.errorStatus, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
        Malformed, HttpRequestRefusal,
        ::testing::Values(
                Refusal {"two_blanks", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                Refusal {"absolute_target", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                Refusal {"not_http", "GET / FTP/1.0\r\n\r\n", 400},
                Refusal {"http_2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
                Refusal {"no_host_in_1_1", "GET / HTTP/1.1\r\n\r\n", 400},
                Refusal {"blank_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
                Refusal {"folded_header", "GET / HTTP/1.1\r\nHost: x\r\n continued\r\n\r\n", 400},
                Refusal {"negative_length",
                         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
                Refusal {"conflicting_lengths",
                         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: "
                         "2\r\n\r\nab",
                         400},
                Refusal {"chunked",
                         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
                Refusal {"body_too_large",
                         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n", 413},
                Refusal {"endless_head", "GET / HTTP/1.1\r\nX: " + QByteArray(MaxHeaderBytes, 'a'),
                         431}),
        [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST(HttpResponseHead, AnnouncesLengthAndConnection)
{
    const HttpResponse response {422, "application/json; charset=utf-8", "{\"messages\":[]}"};
    EXPECT_EQ(serializeHead(response, true),
              "HTTP/1.1 422 Unprocessable Content\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 15\r\n"
              "Connection: keep-alive\r\n\r\n");
    EXPECT_TRUE(serializeHead({599, {}, {}}, false)
                        .endsWith("Content-Length: 0\r\nConnection: close\r\n\r\n"));
}
