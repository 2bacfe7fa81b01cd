/*
 * Checks the request parser on bytes in memory, with no socket. One test reads two requests from a
 * single buffer, using the returned length to find the second; the other runs a table of refused
 * inputs under small limits and compares the status each error maps to.
 */
#include "http/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::http {
namespace {

TEST(ParseRequest, PipelinedRequestsAndTheirParts) {
  const std::string first =
      "POST /quillmard/v1/a%20b?x=1&y=%41+b&flag HTTP/1.1\r\nHost: n\r\nX-A: 1\r\nx-a: 2\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n";
  const std::string second = "GET /healthz HTTP/1.1\r\nHost: n\r\nContent-Length: 2\r\n\r\nok";
  const std::string bytes = first + second;

  Request a;
  auto used = ParseRequest(bytes, a);
  ASSERT_TRUE(used) << used.error().Message();
  // The count stops right after the last chunk's blank line, so the next parse starts exactly at
  // "GET".
  EXPECT_EQ(*used, first.size());
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.target, "/quillmard/v1/a%20b?x=1&y=%41+b&flag");
  EXPECT_EQ(a.path, "/quillmard/v1/a b");
  // "+" turns into a blank and "%41" into "A", so "%41+b" reads "A b".
  EXPECT_EQ(a.Query("y"), "A b");
  EXPECT_EQ(a.Query("flag"), "");
  // Host, X-A, x-a and Transfer-Encoding: repeated names stay separate fields, and Get returns the
  // first.
  EXPECT_EQ(a.headers.All().size(), 4u);
  EXPECT_EQ(a.headers.Get("x-a"), "1");
  EXPECT_EQ(a.body, "abcde");

  Request b;
  used = ParseRequest(std::string_view(bytes).substr(first.size()), b);
  ASSERT_TRUE(used) << used.error().Message();
  EXPECT_EQ(*used, second.size());
  EXPECT_EQ(b.path, "/healthz");
  EXPECT_EQ(b.body, "ok");
}

TEST(ParseRequest, RefusalsCarryTheServersAnswer) {
  // Small enough for short inputs to cross: 80 header characters exceed 64, a length of 9 exceeds
  // 8, and two chunks of 5 add up to 10.
  const RequestLimits limits{.max_header = 64, .max_body = 8};
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: incomplete
  } cases[] = {
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: n\r\n\r\n", 400},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"header over the limit", "GET / HTTP/1.1\r\nX: " + std::string(80, 'x') + "\r\n\r\n", 431},
      {"sized body over the limit", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n12345\r\n0\r\n\r\n", 413},
      {"header cut short", "GET / HTTP/1.1\r\nHost:", 0},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n12", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    auto used = ParseRequest(c.bytes, r, limits);
    ASSERT_FALSE(used);
    EXPECT_EQ(ParseErrorStatus(used.error()), c.status) << used.error().Message();
    // Status 0 is also what ParseErrorStatus gives for errors it does not know, so the kind is
    // checked as well.
    if (c.status == 0) {
      EXPECT_TRUE(used.error().Is(ErrRequestIncomplete));
    }
  }
}

}  // namespace
}  // namespace quillmar::http
