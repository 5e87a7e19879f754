// The controller's HTTP request parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devctl_http.h"

namespace {

using devctl::http::parse_status;

TEST(DevctlHttp, ParsesAnAgentPostHead) {
  const std::string head =
      "POST /gathernet/log/agent/ffc HTTP/1.1\r\n"
      "Host: 127.0.0.1:8443\r\n"
      "X-Proto-Version: 1.0\r\n"
      "Content-Type: application/x-cvc-proto\r\n"
      "X-SSL-Certificate-Subject:   /C=US/OU=host/CN=x \t\r\n"
      "Content-Length: 28\r\n"
      "\r\n";
  const std::string buf = head + "BODY";
  devctl::http::request_head h;
  std::size_t len = 0;
  std::string err;
  ASSERT_EQ(devctl::http::parse_request_head(buf, h, len, err), parse_status::ok) << err;
  EXPECT_EQ(len, head.size());
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/gathernet/log/agent/ffc");
  EXPECT_EQ(h.version_minor, 1);
  ASSERT_EQ(h.headers.size(), 5u);
  const std::string *subj = devctl::http::find_header(h.headers, "x-ssl-certificate-subject");
  ASSERT_NE(subj, nullptr);
  EXPECT_EQ(*subj, "/C=US/OU=host/CN=x");  // surrounding blanks trimmed
  devctl::http::body_framing f;
  ASSERT_TRUE(devctl::http::get_body_framing(h, f, err)) << err;
  EXPECT_FALSE(f.chunked);
  EXPECT_EQ(f.length, 28u);

  // Every proper prefix of the head is incomplete, not bad.
  for (std::size_t n = 0; n < head.size(); ++n) {
    EXPECT_EQ(devctl::http::parse_request_head(head.substr(0, n), h, len, err),
              parse_status::incomplete)
        << "prefix of " << n;
  }
}

TEST(DevctlHttp, RejectsMalformedHeads) {
  struct bad_case {
    const char *what;
    std::string head;
  };
  const std::vector<bad_case> cases = {
      {"no target", "POST HTTP/1.1\r\n\r\n"},
      {"extra token", "POST / x HTTP/1.1\r\n\r\n"},
      {"HTTP/2.0", "POST / HTTP/2.0\r\n\r\n"},
      {"bad method char", "PO(ST / HTTP/1.1\r\n\r\n"},
      {"header without colon", "POST / HTTP/1.1\r\nHost 1\r\n\r\n"},
      {"empty header name", "POST / HTTP/1.1\r\n: v\r\n\r\n"},
      {"space in header name", "POST / HTTP/1.1\r\nBad Name: v\r\n\r\n"},
      {"folded header", "POST / HTTP/1.1\r\nA: v\r\n  w\r\n\r\n"},
      {"control char in target", "POST /a\x01 HTTP/1.1\r\n\r\n"},
      {"head too long", "POST / HTTP/1.1\r\nA: " + std::string(devctl::http::max_head, 'a') + "\r\n\r\n"},
      {"endless head", "POST / HTTP/1.1\r\nA: " + std::string(devctl::http::max_head, 'a')},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    devctl::http::request_head h;
    std::size_t len = 0;
    std::string err;
    EXPECT_EQ(devctl::http::parse_request_head(c.head, h, len, err), parse_status::bad);
    EXPECT_FALSE(err.empty());
  }
}

TEST(DevctlHttp, BodyFraming) {
  struct framing_case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
    bool chunked;
    std::uint64_t length;
  };
  const std::vector<framing_case> cases = {
      {"none", {}, true, false, 0},
      {"length", {{"content-length", "12"}}, true, false, 12},
      {"same length twice", {{"Content-Length", "5"}, {"Content-Length", "5"}}, true, false, 5},
      {"conflicting lengths", {{"Content-Length", "5"}, {"Content-Length", "6"}}, false, false, 0},
      {"signed length", {{"Content-Length", "+5"}}, false, false, 0},
      {"hex length", {{"Content-Length", "0x5"}}, false, false, 0},
      {"length too big", {{"Content-Length", "99999999999999999999"}}, false, false, 0},
      {"chunked", {{"Transfer-Encoding", "Chunked"}}, true, true, 0},
      {"chunked and length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false, false, 0},
      {"gzip", {{"Transfer-Encoding", "gzip"}}, false, false, 0},
  };
  for (const framing_case &c : cases) {
    SCOPED_TRACE(c.what);
    devctl::http::request_head h;
    h.method = "POST";
    h.target = "/";
    h.headers = c.headers;
    devctl::http::body_framing f;
    std::string err;
    ASSERT_EQ(devctl::http::get_body_framing(h, f, err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(f.chunked, c.chunked);
      EXPECT_EQ(f.length, c.length);
    }
  }
}

TEST(DevctlHttp, ChunkedBodyDecodesWhateverTheReadSizes) {
  const std::string wire =
      "5;ext=1\r\nhello\r\n"
      "1A\r\n" + std::string(26, 'x') + "\r\n"
      "0\r\nTrailer: t\r\n\r\n"
      "NEXT REQUEST";
  const std::string expected = "hello" + std::string(26, 'x');
  const std::size_t body_end = wire.size() - std::string("NEXT REQUEST").size();
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE("step " + std::to_string(step));
    devctl::http::chunked_decoder dec;
    std::string body, err, buf;
    parse_status st = parse_status::incomplete;
    for (std::size_t at = 0; at < wire.size() && st == parse_status::incomplete; at += step) {
      buf = wire.substr(0, std::min(wire.size(), at + step));
      st = dec.feed(buf, body, err);
    }
    ASSERT_EQ(st, parse_status::ok) << err;
    EXPECT_EQ(body, expected);
    EXPECT_EQ(dec.consumed(), body_end);
  }

  for (const std::string &bad : {std::string("zz\r\n"), std::string("3\r\nabcX\r\n0\r\n\r\n"),
                                std::string("\r\n")}) {
    devctl::http::chunked_decoder dec;
    std::string body, err;
    EXPECT_EQ(dec.feed(bad, body, err), parse_status::bad) << bad;
  }
}

}  // namespace
