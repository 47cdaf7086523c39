/*
 * Feeds raw byte strings to the HTTP request parser and compares the result field by field. The
 * table test goes through HTTPRequest::parse, where an absent result stands both for a request
 * that is still arriving and for bytes that can't be read as one. The second test calls
 * HTTPRequestHead::parse directly, with a head that lacks its closing blank line. Nothing is
 * shared between cases, so they can be added or reordered freely.
 */
#include "Server/HTTPRequest.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct ParseCase {
    const char *name;
    // Built from plain string literals, so the bytes end at the first NUL; a case with a zero byte
    // inside would need an explicit length.
    QByteArray bytes;
    // Absent: the bytes do not (yet) hold a request.
    std::optional<HTTPRequest> expected;
};

HTTPRequest request(const char *method, const char *path, QByteArray body = {})
{
    return HTTPRequest{QString::fromUtf8(method), QString::fromUtf8(path), body};
}

TEST(HTTPRequestTests, ParsesCompleteRequestsOnly)
{
    // Inputs are chosen so that a wrong rule changes the outcome. With lengths 9 and then 1 before
    // "abc", taking the first would leave the body incomplete and give no request, while taking
    // the last gives "a".
    const ParseCase cases[] = {
        {"no end of head", "GET /health HTTP/1.1\r\nHost: x\r\n", std::nullopt},
        {"no end of head, lone line feeds", "GET /health HTTP/1.1\n\n", std::nullopt},
        {"simple GET", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", request("GET", "/health")},
        {"method and path exactly as sent", "get /Health/?a=%20b HTTP/1.1\r\n\r\n", request("get", "/Health/?a=%20b")},
        {"request line without version", "OPTIONS /x\r\n\r\n", request("OPTIONS", "/x")},
        {"request line without blank", "GET\r\n\r\n", std::nullopt},
        {"double blank keeps an empty path", "GET  /health HTTP/1.1\r\n\r\n", request("GET", "")},
        {"head that is not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", std::nullopt},
        {"body waits for its declared length", "POST /capture HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", std::nullopt},
        {"body complete", "POST /capture HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", request("POST", "/capture", "abcde")},
        {"bytes beyond the body ignored", "POST /c HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n", request("POST", "/c", "ab")},
        {"name in any case, blanks around value", "POST /c HTTP/1.1\r\ncOnTeNt-LeNgTh: \t 3 \t\r\n\r\nabcd", request("POST", "/c", "abc")},
        {"blanks around the name", "POST /c HTTP/1.1\r\n Content-Length :2\r\n\r\nabcd", request("POST", "/c", "ab")},
        {"missing length means empty body", "POST /c HTTP/1.1\r\n\r\n{\"text\":\"x\"}", request("POST", "/c")},
        {"unreadable length means empty body", "POST /c HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", request("POST", "/c")},
        {"length too big for 64 bits reads as 0", "POST /c HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nab", request("POST", "/c")},
        {"plus sign accepted", "POST /c HTTP/1.1\r\nContent-Length: +2\r\n\r\nabc", request("POST", "/c", "ab")},
        {"last length counts", "POST /c HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nabc", request("POST", "/c", "a")},
        {"field without value skipped", "POST /c HTTP/1.1\r\nContent-Length:\r\n\r\nabc", request("POST", "/c")},
        {"negative length reads as empty body", "POST /c HTTP/1.1\r\nContent-Length: -4\r\n\r\nabc", request("POST", "/c")},
        {"chunked body without length is empty", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", request("POST", "/c")},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = HTTPRequest::parse(c.bytes);
        // Has to be an ASSERT: once both sides agree, a parsed request guarantees that c.expected
        // holds one too, which the comparisons below dereference.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->method, c.expected->method);
        EXPECT_EQ(parsed->path, c.expected->path);
        EXPECT_EQ(parsed->body, c.expected->body);
    }
}

TEST(HTTPRequestTests, HeadKeepsFieldsAndSignedLength)
{
    const auto head = HTTPRequestHead::parse("POST /capture HTTP/1.1\r\nHost: 127.0.0.1:7434\r\nORIGIN:  moz-extension://abc \r\n"
                                             "Origin: https://example.com\r\nContent-Length: -12\r\nno colon here");
    ASSERT_TRUE(head);
    // The sign survives in the head; turning a negative length into an empty body, as in the -4
    // case above, happens in HTTPRequest::parse.
    EXPECT_EQ(head->contentLength, -12);
    EXPECT_EQ(head->values(QStringLiteral("host")), QStringList{QStringLiteral("127.0.0.1:7434")});
    EXPECT_EQ(head->values(QStringLiteral("origin")),
              (QStringList{QStringLiteral("moz-extension://abc"), QStringLiteral("https://example.com")}));
    // Host, ORIGIN, Origin and Content-Length: repeated names count separately, and the last line
    // adds nothing because it has no colon.
    EXPECT_EQ(head->fields.size(), 4);
}

} // namespace
