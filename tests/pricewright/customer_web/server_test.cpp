/*
 * Exercises CustomerHTTPServer end to end over real loopback sockets, with a FakeService standing
 * behind it and a fixed CSRF token. Each fixture case binds the server, runs serve_forever on a
 * named thread, writes raw HTTP bytes through connect_to and send_text, collects everything up to
 * the server's close with read_all, and splits the reply with parse_answer. Table-driven cases
 * call stop between servers, which must shut down, join the loop, close the listener and drain
 * handlers in that order. The tests cover the exact response header block, static files, Host,
 * Origin and CSRF checks, body limits and error mapping. They also cover time-outs, the connection
 * cap, both kinds of shutdown and the check on which local user owns the peer.
 */
#include "pricewright/customer_web/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/threads.hpp"
#include "fakes/fake_service.hpp"
#include "platform/peer_owner.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using customer_web::CustomerHTTPServer;

// Forty-three characters from the base64url alphabet, the same shape make_csrf_token yields, so
// tests can expect it verbatim in the bootstrap body and send it as the CSRF header.
constexpr const char* TOKEN = "Abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE";

// A loopback client: IPv4, or an IPv6 socket reaching the IPv4 listener
// through the mapped address ::ffff:127.0.0.1.
sockaddr_storage loopback(std::uint16_t port, bool mapped, socklen_t& len) {
  // Zero-filled storage leaves every field the branches below do not set (IPv6 flow info, scope
  // id, padding) at zero.
  sockaddr_storage addr{};
  if (mapped) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    // len reports the size of the family's own address struct, which callers hand to connect
    // together with the storage.
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    len = sizeof a;
  }
  return addr;
}

// Opens a blocking TCP socket to the server, using IPv4 or the mapped IPv6 address, and expects
// connect to succeed.
int connect_to(std::uint16_t port, bool mapped = false) {
  socklen_t len = 0;
  const sockaddr_storage addr = loopback(port, mapped, len);
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len), 0);
  // A 60 second receive time-out bounds every later recv, so a server that neither answers nor
  // closes makes read_all end instead of hanging the test.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_text(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure rather than a SIGPIPE that
  // would kill the test process; a failed ASSERT here returns only from this helper.
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Everything the server sends until it closes ("" when it closes unanswered).
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Both an orderly close (0) and an error or receive time-out (-1) end the loop; bytes gathered
    // before a reset are kept.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One parsed reply; raw always holds the full bytes, so a test can assert that the server closed
// without sending anything.
struct Answer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  // json and error are meant for bodies shaped like {"ok":false,"error":"..."} or other JSON
  // objects the server returns.
  Value json() const { return core::json::parse(body); }
  std::string error() const { return json()["error"].as_string(); }
  // Exact, case-sensitive match on the first header with that name; an empty result also serves to
  // assert a header's absence.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

// Splits at the first blank line; for "HTTP/1.0 200 OK\r\nA: b\r\n\r\nxy" this gives status
// "HTTP/1.0 200 OK", headers [("A","b")] and body "xy".
Answer parse_answer(const std::string& raw) {
  Answer a;
  a.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  // An empty or truncated reply has no blank line, so only raw is filled and status, headers and
  // body stay empty.
  if (end == std::string::npos) return a;
  a.body = raw.substr(end + 4);
  std::string head = raw.substr(0, end);
  std::size_t pos = 0;
  bool first = true;
  // The last line has no CRLF, so nl falls back to the end; with head "S\r\nA: b" (7 bytes) the
  // lines are "S" then "A: b", and pos becomes 9, which ends the loop.
  while (pos <= head.size()) {
    std::size_t nl = head.find("\r\n", pos);
    if (nl == std::string::npos) nl = head.size();
    const std::string line = head.substr(pos, nl - pos);
    if (first) {
      a.status_line = line;
      first = false;
    } else {
      const std::size_t colon = line.find(": ");
      // Headers keep their wire order and duplicates stay separate entries, which
      // expect_dashboard_headers relies on to check the exact sequence.
      a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    pos = nl + 2;
  }
  return a;
}

class ServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh sandbox holding three static files, so edits and deletions in one test
  // never reach another.
  void SetUp() override {
    static_dir = support::sandbox("static");
    std::ofstream(static_dir / "index.html") << "<!doctype html><title>t</title>";
    std::ofstream(static_dir / "customer.css") << "body{}";
    std::ofstream(static_dir / "customer.js") << "\"use strict\";";
  }

  // Shorthand for cases that only vary the per-read socket time-out and the connection cap;
  // everything else keeps the Settings defaults.
  void start(double socket_timeout = 5.0, int max_connections = customer_web::MAX_CONNECTIONS) {
    CustomerHTTPServer::Settings settings;
    settings.socket_timeout = socket_timeout;
    settings.max_connections = max_connections;
    start(std::move(settings));
  }

  void start(CustomerHTTPServer::Settings settings) {
    // The static directory is always forced to the sandbox, whatever Settings a case passed in.
    settings.static_dir = static_dir;
    server = CustomerHTTPServer::bind(service, TOKEN, settings);
    // The lambda holds its own shared_ptr copy, so the server outlives the fixture's reset until
    // the accept loop thread has been joined.
    loop.start("test-accept", [s = server] { s->serve_forever(0.05); });
  }

  void TearDown() override { stop(); }

  // Ends the server and its loop, so a case table can start another.
  void stop() {
    // shutdown ends serve_forever, join waits for the loop thread to return, server_close releases
    // the listening socket, and drain_requests waits for handlers still running.
    if (server) {
      server->shutdown();
      loop.join();
      server->server_close();
      server->drain_requests(60);
    }
    server.reset();
    // A fresh NamedThread replaces the joined one so start can launch a new loop in the next table
    // case.
    loop = core::threads::NamedThread();
  }

  // The only Host value the server accepts; GetFromAnotherHostIsForbidden shows that any other
  // spelling of the same address is refused.
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // One connection per request. end_writes half-closes the client side so the server sees end of
  // stream after the request; false leaves it open to test reads that are still waiting for data.
  Answer exchange(const std::string& request, bool end_writes = true, bool mapped = false) {
    const int fd = connect_to(server->port(), mapped);
    send_text(fd, request);
    if (end_writes) ::shutdown(fd, SHUT_WR);
    Answer a = parse_answer(read_all(fd));
    ::close(fd);
    return a;
  }

  // No host_header sends the correct Host, an empty string sends no Host header at all, and any
  // other value goes out verbatim.
  Answer get(const std::string& target, std::optional<std::string> host_header = std::nullopt) {
    std::string req = "GET " + target + " HTTP/1.1\r\n";
    const std::string h = host_header ? *host_header : host();
    if (!h.empty()) req += "Host: " + h + "\r\n";
    return exchange(req + "\r\n");
  }

  // A POST with the headers a dashboard sends; `replace` swaps or removes
  // (empty value) one of them, `length` overrides Content-Length.
  std::string post_request(const std::string& target, const std::string& body,
                           std::vector<std::pair<std::string, std::optional<std::string>>> replace = {}) {
    // The header set a dashboard POST carries; Content-Length is computed from the body here,
    // before replacement, so a replaced length can disagree with the bytes actually sent.
    std::vector<std::pair<std::string, std::optional<std::string>>> headers = {
        {"Host", host()},
        {"Origin", "http://" + host()},
        {"X-Vantrel-CSRF", std::string(TOKEN)},
        {"Content-Type", std::string("application/json")},
        {"Content-Length", std::to_string(body.size())},
    };
    // Names match case-sensitively, so {"x-vantrel-csrf", token} is appended as a new header
    // instead of replacing the mixed-case one.
    for (auto& [name, value] : replace) {
      bool found = false;
      for (auto& h : headers) {
        if (h.first == name) {
          h.second = value;
          found = true;
        }
      }
      if (!found) headers.emplace_back(name, value);
    }
    std::string req = "POST " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
      // A nullopt value drops the header entirely, which is how cases test a missing Host, Origin,
      // token or Content-Type.
      if (value) req += name + ": " + *value + "\r\n";
    }
    return req + "\r\n" + body;
  }

  Answer post(const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::optional<std::string>>> replace = {}) {
    return exchange(post_request(target, body, std::move(replace)));
  }

  std::shared_ptr<fakes::FakeService> service = std::make_shared<fakes::FakeService>();
  fs::path static_dir;
  std::shared_ptr<CustomerHTTPServer> server;
  core::threads::NamedThread loop;
};

// Checks the full ordered list of ten headers, so an extra, missing, duplicated or reordered
// header fails the test, then checks each fixed value.
void expect_dashboard_headers(const Answer& a, const std::string& status_line, const std::string& type) {
  EXPECT_EQ(a.status_line, status_line);
  std::vector<std::string> names;
  for (const auto& h : a.headers) names.push_back(h.first);
  EXPECT_THAT(names, ::testing::ElementsAre("Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                            "X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy",
                                            "Cross-Origin-Resource-Policy", "Content-Security-Policy"));
  EXPECT_EQ(a.header("Content-Type"), type);
  // Content-Length must equal the body's byte count as parsed.
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(a.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
            "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  // The Date must have the fixed-width GMT format, such as a weekday, two-digit day, month,
  // four-digit year and time.
  EXPECT_THAT(a.header("Date"), ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
}

TEST_F(ServerTest, BootstrapAnswersTheTokenAndViewWithTheExactHeaderBlock) {
  service->answer("view", Object{{"product", "Orbisk Vantrel"}, {"rigs", core::json::Array{}}});
  start();
  // A query, a fragment, an absolute-form target and a target starting with "//" all reach the
  // bootstrap route and produce the same body.
  for (const std::string target :
       {"/api/bootstrap", "/api/bootstrap?x=1#f", "http://127.0.0.1:9/api/bootstrap", "//elsewhere/api/bootstrap"}) {
    const Answer a = get(target);
    expect_dashboard_headers(a, "HTTP/1.0 200 OK", "application/json; charset=utf-8");
    // The body puts csrf first and the view second, with the fake's object serialised compactly.
    EXPECT_EQ(a.body, std::string(R"({"csrf":")") + TOKEN + R"(","view":{"product":"Orbisk Vantrel","rigs":[]}})")
        << target;
  }
  // GET never asks whether the service runs.
  for (const auto& c : service->calls()) EXPECT_NE(c.operation, "ensure_running");
}

TEST(CsrfToken, IsFortyThreeBase64urlCharactersAndFreshEachTime) {
  const std::string a = customer_web::make_csrf_token();
  EXPECT_THAT(a, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  // Two tokens in a row differ, so the token is not a constant.
  EXPECT_NE(a, customer_web::make_csrf_token());
}

// Only "/" serves index.html, while "/index.html" is a 404. A percent-encoded dot is not decoded
// into a match, and "/../" is not normalised into a served file. Every miss is a JSON 404 with the
// full dashboard header block.
TEST_F(ServerTest, StaticFilesAndOtherPaths) {
  start();
  struct Case {
    std::string target, status_line, type, body;
  } cases[] = {
      {"/", "HTTP/1.0 200 OK", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/?v=2", "HTTP/1.0 200 OK", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/customer.css", "HTTP/1.0 200 OK", "text/css; charset=utf-8", "body{}"},
      {"/customer.js", "HTTP/1.0 200 OK", "text/javascript; charset=utf-8", "\"use strict\";"},
      {"/index.html", "HTTP/1.0 404 Not Found", "application/json; charset=utf-8", R"({"error":"not_found"})"},
      {"/customer%2ecss", "HTTP/1.0 404 Not Found", "application/json; charset=utf-8", R"({"error":"not_found"})"},
      {"/../customer.js", "HTTP/1.0 404 Not Found", "application/json; charset=utf-8", R"({"error":"not_found"})"},
  };
  for (const Case& c : cases) {
    const Answer a = get(c.target);
    expect_dashboard_headers(a, c.status_line, c.type);
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // A static file read afresh: a change shows at once; a missing one
  // abandons the request.
  std::ofstream(static_dir / "customer.css") << "p{}";
  EXPECT_EQ(get("/customer.css").body, "p{}");
  fs::remove(static_dir / "customer.js");
  // Once the file is gone the connection closes with no bytes at all, rather than with a 404.
  EXPECT_EQ(get("/customer.js").raw, "");
}

TEST_F(ServerTest, GetFromAnotherHostIsForbidden) {
  start();
  const std::string port = std::to_string(server->port());
  // A different host name, a missing port, the wrong port, a trailing space, upper case, and an
  // empty value that leaves out the header are each refused.
  for (const std::string& h : std::vector<std::string>{"localhost:" + port, "127.0.0.1", "127.0.0.1:1",
                                                       "127.0.0.1:" + port + " ", "LOCALHOST:" + port, ""}) {
    const Answer a = get("/api/bootstrap", h);
    expect_dashboard_headers(a, "HTTP/1.0 403 Forbidden", "application/json; charset=utf-8");
    EXPECT_EQ(a.body, R"({"error":"origin_forbidden"})") << h;
  }
  // The Host refusal happens before the service is consulted at all.
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(ServerTest, FailingViewAbandonsTheGet) {
  // Unlike on a POST, where a ValueError becomes a 400, a failing view ends the GET with a close
  // and no bytes.
  service->fail("view", [] { throw core::ValueError("anything"); });
  start();
  EXPECT_EQ(get("/api/bootstrap").raw, "");
}

// Each case changes one header of an otherwise valid POST. The refusal must come with the body
// never sent, so a server that read the body first would still be waiting on bytes that never
// come.
TEST_F(ServerTest, PostRefusalsComeBeforeTheBodyIsRead) {
  start();
  const std::string origin = "http://" + host();
  using Replace = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const Replace cases[] = {
      {{"Host", "localhost:" + std::to_string(server->port())}},
      {{"Host", std::nullopt}},
      {{"Origin", "http://localhost:" + std::to_string(server->port())}},
      {{"Origin", std::nullopt}},
      {{"Origin", origin + "/"}},
      {{"X-Vantrel-CSRF", std::nullopt}},
      {{"X-Vantrel-CSRF", std::string(TOKEN).substr(1)}},
      {{"X-Vantrel-CSRF", std::string(TOKEN) + "A"}},
      {{"X-Vantrel-CSRF", std::string(TOKEN).replace(0, 1, "B")}},
      {{"Content-Type", std::nullopt}},
      {{"Content-Type", "Application/json"}},
      {{"Content-Type", "application/json ; charset=utf-8"}},
      {{"Content-Type", "text/plain"}},
  };
  for (const Replace& r : cases) {
    // The body is announced but never sent: the answer comes at once.
    std::string req = post_request("/api/history", "", r);
    // 17 is the length of "Content-Length: 0"; the request now promises 10 body bytes while none
    // follow and the write side stays open.
    req.replace(req.find("Content-Length: 0"), 17, "Content-Length: 10");
    const Answer a = exchange(req, /*end_writes=*/false);
    expect_dashboard_headers(a, "HTTP/1.0 403 Forbidden", "application/json; charset=utf-8");
    // One error code covers Host, Origin, token and Content-Type refusals alike. Origin needs an
    // exact match with no trailing slash. The token must match in every character and in length.
    // Content-Type is case-sensitive and allows no space before the ";".
    EXPECT_EQ(a.body, R"({"error":"origin_or_session_forbidden"})") << r[0].first;
  }
  EXPECT_TRUE(service->calls().empty());
  // A charset after the type passes; the header name's case does not matter.
  EXPECT_EQ(post("/api/history", "{}", {{"Content-Type", "application/json; charset=utf-8"}}).status_line,
            "HTTP/1.0 200 OK");
  // Removing the mixed-case header and appending a lower-case one shows the server matches header
  // names without regard to case.
  EXPECT_EQ(post("/api/history", "{}", {{"X-Vantrel-CSRF", std::nullopt}, {"x-vantrel-csrf", std::string(TOKEN)}})
                .status_line,
            "HTTP/1.0 200 OK");
}

TEST_F(ServerTest, PostAnswersTheRouteResult) {
  // The route /api/history dispatches the operation "history"; the reply is the fake's canned
  // value whatever the request body held.
  service->answer("history", core::json::Array{Object{{"kind", "policy"}}});
  start();
  const Answer a = post("/api/history", R"({"ignored":1})");
  expect_dashboard_headers(a, "HTTP/1.0 200 OK", "application/json; charset=utf-8");
  // Success wraps the result as {"ok":true,"result":...}.
  EXPECT_EQ(a.body, R"({"ok":true,"result":[{"kind":"policy"}]})");
  ASSERT_EQ(service->operations().size(), 1u);
  EXPECT_EQ(service->operations()[0].operation, "history");
}

TEST_F(ServerTest, BodySizeLimits) {
  start();
  // 32768 bytes pass the size check.
  std::string big = "{\"pad\":\"" + std::string(32768 - 10, 'x') + "\"}";
  ASSERT_EQ(big.size(), 32768u);
  // With no canned answer the fake returns {"operation":...}, and that is what the result shows
  // here.
  EXPECT_EQ(post("/api/history", big).body, R"({"ok":true,"result":{"operation":"history"}})");
  struct Case {
    std::optional<std::string> length;
    std::string body;
    std::string error;
  } cases[] = {
      {"32769", big + " ", "request_size_invalid"},
      {"-1", "{}", "request_size_invalid"},
      {std::nullopt, "{}", "request_size_invalid"},
      {"99999999999999999999", "{}", "request_size_invalid"},
      {"-99999999999999999999", "{}", "request_size_invalid"},
      {"12abc", "{}", "content_length_not_an_integer"},
      {"", "{}", "content_length_not_an_integer"},
      {"1.0", "{}", "content_length_not_an_integer"},
  };
  for (const Case& c : cases) {
    const Answer a = post("/api/history", c.body, {{"Content-Length", c.length}});
    EXPECT_EQ(a.status_line, "HTTP/1.0 400 Bad Request") << c.length.value_or("missing");
    EXPECT_EQ(a.body, R"({"ok":false,"error":")" + c.error + R"("})") << c.length.value_or("missing");
  }
  // Length 0: an empty body is no JSON value.
  const Answer empty = post("/api/history", "");
  EXPECT_EQ(empty.status_line, "HTTP/1.0 400 Bad Request");
  EXPECT_FALSE(empty.error().empty());
  // Only the 32768-byte request reached the service, so neither the size refusals nor the empty
  // body dispatched anything.
  EXPECT_EQ(service->operations().size(), 1u);
}

TEST_F(ServerTest, BodiesThatAreNoObject) {
  start();
  // Valid JSON that is not an object (array, null, string, number) is rejected as request_invalid.
  for (const std::string body : {"[]", "null", "\"{}\"", "3"}) {
    EXPECT_EQ(post("/api/history", body).body, R"({"ok":false,"error":"request_invalid"})") << body;
  }
  // Malformed input, meaning a truncated object, trailing bytes, a NaN literal, a leading UTF-8
  // byte-order mark or an invalid UTF-8 byte, gets a 400 with a parse error distinct from
  // request_invalid.
  for (const std::string body : {"{", "{\"a\":1}x", "{\"a\":NaN}", "\xef\xbb\xbf{}", "{\"a\":\"\xff\"}"}) {
    const Answer a = post("/api/history", body);
    EXPECT_EQ(a.status_line, "HTTP/1.0 400 Bad Request") << body;
    EXPECT_EQ(a.json()["ok"], Value(false));
    EXPECT_NE(a.error(), "request_invalid");
  }
  EXPECT_TRUE(service->operations().empty());
}

TEST_F(ServerTest, ErrorsAreMappedByKind) {
  start();
  struct Case {
    std::function<void()> thrower;
    std::string status_line;
    std::string error;
  } cases[] = {
      {[] { throw core::ValueError(std::string(100, 'c')); }, "HTTP/1.0 400 Bad Request", std::string(100, 'c')},
      {[] { throw core::ValueError(std::string(101, 'c')); }, "HTTP/1.0 400 Bad Request", "request_failed"},
      {[] { throw core::ValueError("caf\xc3\xa9_invalid"); }, "HTTP/1.0 400 Bad Request", "request_failed"},
      {[] { throw core::CodedError("rig_not_discovered", "The rig is not listed."); }, "HTTP/1.0 400 Bad Request",
       "rig_not_discovered"},
      {[] { throw core::Refusal("API key and secret lengths are invalid", "x"); }, "HTTP/1.0 400 Bad Request",
       "API key and secret lengths are invalid"},
      {[] { throw std::runtime_error("disk on fire"); }, "HTTP/1.0 500 Internal Server Error", "service_unavailable"},
      {[] { throw core::FileError(5, "io"); }, "HTTP/1.0 500 Internal Server Error", "service_unavailable"},
      {[] { throw core::SqliteError(5, "busy"); }, "HTTP/1.0 500 Internal Server Error", "service_unavailable"},
      {[] { throw core::DecimalDivisionByZero(); }, "HTTP/1.0 500 Internal Server Error", "service_unavailable"},
      {[] { throw 42; }, "HTTP/1.0 500 Internal Server Error", "service_unavailable"},
  };
  for (const Case& c : cases) {
    // One server serves the whole table; each iteration swaps in the next failure for "refresh".
    service->fail("refresh", c.thrower);
    const Answer a = post("/api/rigs/refresh", "{}");
    expect_dashboard_headers(a, c.status_line, "application/json; charset=utf-8");
    EXPECT_EQ(a.body, R"({"ok":false,"error":")" + c.error + R"("})");
  }
}

TEST_F(ServerTest, ResultsEscapeNonAsciiAndRefuseNonFiniteNumbers) {
  service->answer("history", Object{{"name", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 </script>"}});
  service->answer("stop", Object{{"ratio", std::numeric_limits<double>::quiet_NaN()}});
  start();
  EXPECT_EQ(post("/api/history", "{}").body,
            R"({"ok":true,"result":{"name":"caf\u00e9 \u20ac \ud83d\ude00 </script>"}})");
  const Answer a = post("/api/automation/stop", "{}");
  EXPECT_EQ(a.status_line, "HTTP/1.0 400 Bad Request");
  // A NaN in a result is refused with a 400 instead of being written as non-standard JSON.
  EXPECT_EQ(a.error(), "Out of range float values are not JSON compliant");
}

TEST_F(ServerTest, ShortBodyTimesOutAsAFailureAndAClosedOneIsAParseFault) {
  start(/*socket_timeout=*/0.3);
  std::string req = post_request("/api/history", "{\"a\":");
  // 17 is the length of "Content-Length: 5"; the header now promises 9 bytes while only 5 are
  // sent.
  req.replace(req.find("Content-Length: 5"), 17, "Content-Length: 9");
  const Answer waited = exchange(req, /*end_writes=*/false);
  // With the client's write side still open, the read hits the 0.3 second time-out and the request
  // ends as a 500.
  EXPECT_EQ(waited.status_line, "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(waited.body, R"({"ok":false,"error":"service_unavailable"})");
  const Answer closed = exchange(req, /*end_writes=*/true);
  // With the write side closed, the short body reaches end of stream and is treated as malformed
  // input.
  EXPECT_EQ(closed.status_line, "HTTP/1.0 400 Bad Request");
  EXPECT_TRUE(service->operations().empty());
}

TEST_F(ServerTest, IdleAndBrokenConnectionsCloseUnanswered) {
  start(/*socket_timeout=*/0.3);
  // Each of these closes without a single byte: one sends nothing, one stops mid-request-line, one
  // ends its stream before the blank line.
  EXPECT_EQ(exchange("", /*end_writes=*/false).raw, "");          // idle
  EXPECT_EQ(exchange("GET / HT", /*end_writes=*/false).raw, "");  // stalls mid-line
  EXPECT_EQ(exchange("GET / HTTP/1.0\r\nHost: x\r\n").raw, "");   // closes mid-headers
}

TEST_F(ServerTest, TheHttpLayerAnswersWhatItCannotAccept) {
  start();
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"HEAD / HTTP/1.0\r\nHost: " + std::string("h") + "\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"PUT /api/history HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"GET /\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTX/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.0 414 Request-URI Too Long"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.0 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "HTTP/1.0 400 Bad Request"},
  };
  for (const Case& c : cases) {
    // Whatever status these get, the missing Content-Security-Policy header shows that the
    // dashboard's header block was never applied.
    const Answer a = exchange(c.request);
    EXPECT_EQ(a.status_line, c.status_line) << c.request.substr(0, 40);
    EXPECT_EQ(a.header("Content-Security-Policy"), "");
  }
  std::string many = "GET / HTTP/1.1\r\n";
  // 101 short headers exceed the header count limit even though the block is far under its byte
  // limit.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(exchange(many + "\r\n").status_line, "HTTP/1.0 431 Request Header Fields Too Large");
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(ServerTest, AfterBeginShutdownNewConnectionsCloseWhileServedOnesFinish) {
  // hold makes the fake set entered when "history" starts and block until release is set, keeping
  // one request in flight.
  auto entered = std::make_shared<core::threads::Event>();
  auto release = std::make_shared<core::threads::Event>();
  service->hold("history", entered, release);
  start();
  const int held = connect_to(server->port());
  send_text(held, post_request("/api/history", "{}"));
  ASSERT_TRUE(entered->wait(std::chrono::seconds(60)));
  server->begin_shutdown();
  EXPECT_TRUE(server->stopping());
  // Zero and negative waits return at once and report false while a request is still active.
  EXPECT_FALSE(server->drain_requests(0));
  EXPECT_FALSE(server->drain_requests(-1));
  // After begin_shutdown a new connection is closed unanswered while the held request goes on.
  EXPECT_EQ(get("/api/bootstrap").raw, "");  // closed unanswered
  release->set();
  const Answer a = parse_answer(read_all(held));
  ::close(held);
  EXPECT_EQ(a.body, R"({"ok":true,"result":{"operation":"history"}})");
  // Once the held request finishes, draining succeeds and the active count is back to zero.
  EXPECT_TRUE(server->drain_requests(60));
  EXPECT_EQ(server->active_requests(), 0);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedUnanswered) {
  auto entered = std::make_shared<core::threads::Event>();
  auto release = std::make_shared<core::threads::Event>();
  service->hold("history", entered, release);
  // A cap of one connection lets the held request occupy the only slot.
  start(5.0, /*max_connections=*/1);
  const int held = connect_to(server->port());
  send_text(held, post_request("/api/history", "{}"));
  ASSERT_TRUE(entered->wait(std::chrono::seconds(60)));
  // The second connection finds the slot taken and is closed with no bytes.
  EXPECT_EQ(get("/api/bootstrap").raw, "");
  release->set();
  EXPECT_EQ(parse_answer(read_all(held)).status_line, "HTTP/1.0 200 OK");
  ::close(held);
  ASSERT_TRUE(server->drain_requests(60));
  // After the held request drains, the slot is free again and a new GET is served.
  EXPECT_EQ(get("/api/bootstrap").status_line, "HTTP/1.0 200 OK");
}

TEST_F(ServerTest, ServiceShutdownRefusesEveryPost) {
  start();
  // Begins shutdown in the service, not in the server, so the HTTP layer still runs.
  service->begin_shutdown();
  for (const std::string target : {"/api/automation/stop", "/api/nowhere", "/api/alerts/x"}) {
    // Every POST, even one to an unknown route, is answered with application_shutting_down, while
    // GET keeps working.
    EXPECT_EQ(post(target, "{}").body, R"({"ok":false,"error":"application_shutting_down"})");
  }
  EXPECT_EQ(get("/api/bootstrap").status_line, "HTTP/1.0 200 OK");
}

TEST_F(ServerTest, ShutdownEndsTheAcceptLoopAndCloseFreesThePort) {
  start();
  const std::uint16_t port = server->port();
  server->shutdown();
  loop.join();
  server->server_close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // With the listener closed, a connection to the old port fails.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Resetting here makes TearDown's stop skip the shutdown steps already done.
  server.reset();
}

// The owner check through its seam: only the user the program runs as is
// served; another user, an unknown owner and a failing lookup are closed
// unanswered, and none of them was counted when the check ran.
TEST_F(ServerTest, OnlyConnectionsOfTheProgramsOwnUserAreServed) {
  struct Case {
    const char* name;
    std::function<std::optional<uid_t>()> owner;
    bool served;
  } cases[] = {
      {"the owner", [] { return std::optional<uid_t>(::geteuid()); }, true},
      {"another user", [] { return std::optional<uid_t>(::geteuid() + 1); }, false},
      {"root when we are not, or the other way round",
       [] { return std::optional<uid_t>(::geteuid() == 0 ? 65534 : 0); }, false},
      {"owner not found", [] { return std::optional<uid_t>(); }, false},
      {"lookup throws", []() -> std::optional<uid_t> { throw std::runtime_error("netlink"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::atomic<int> counted_at_check{-1};
    CustomerHTTPServer::Settings settings;
    settings.max_connections = 1;
    // Captures by reference, so it reads the fixture's current server and this case's counters;
    // counted_at_check records the active count at the moment of the check.
    settings.peer_owner = [&](int fd) {
      EXPECT_GE(fd, 0);
      counted_at_check = server->active_requests();
      ++calls;
      return c.owner();
    };
    start(std::move(settings));
    for (int i = 0; i < 3; ++i) {  // a refused one never holds the only slot
      const Answer a = get("/api/bootstrap");
      if (c.served) {
        EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(a.json()["csrf"].as_string(), TOKEN);
      } else {
        EXPECT_EQ(a.raw, "");
      }
      ASSERT_TRUE(server->drain_requests(60));
    }
    // The owner check runs once per connection, three times per case.
    EXPECT_EQ(calls, 3);
    // Zero shows the check runs before the connection is counted as active.
    EXPECT_EQ(counted_at_check, 0);
    stop();
  }
  // Only the first case reached the service, with one view per GET.
  EXPECT_EQ(service->calls().size(), 3u);  // the owner's three views only
}

// A process of another user (uid 65534) connects while the owner is served:
// it gets not one byte, and so no token. Needs root to switch the child's
// user; CI runs the tests as root.
TEST_F(ServerTest, AnotherUsersProcessGetsNoByteWhileTheOwnerGetsBootstrap) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "runs only as root: it switches a child process to uid 65534 to play another local user";
  }
  start();  // the real owner lookup
  const std::string request = "GET /api/bootstrap HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const std::uint16_t port = server->port();
  int report[2];
  // The pipe carries the child's five results to the parent, and O_CLOEXEC keeps it out of any
  // program that might be executed.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: system calls only. Over IPv4, then over the mapped
    // address: {bytes received, errno that ended the read (0: the server
    // closed)}; then the step that failed (0: none).
    long out[5] = {0, 0, 0, 0, 0};
    const uid_t nobody = 65534;
    // Supplementary groups and the gid are dropped before the uid, since once it loses root the
    // process can no longer change them; the final geteuid check confirms the switch. After fork
    // in a process that has other threads, raw system calls avoid library locks that those missing
    // threads might hold.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 ||
        ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0 || ::geteuid() != nobody) {
      out[4] = 1;
    } else {
      for (int k = 0; k < 2; ++k) {
        socklen_t len = 0;
        const sockaddr_storage addr = loopback(port, /*mapped=*/k == 1, len);
        const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
          out[4] = 2;
          break;
        }
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) {
            // Bytes are counted rather than kept, because the test only asks whether any arrived.
            out[2 * k] += n;
            continue;
          }
          // 0 means the server closed; a nonzero errno records how the read ended otherwise, such
          // as the 30 second time-out if the connection was held open.
          out[2 * k + 1] = n == 0 ? 0 : errno;
          break;
        }
        ::close(fd);
      }
    }
    (void)::write(report[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(report[1]);
  long got[5] = {-1, -1, -1, -1, -1};
  // Pre-filled with -1 so a short or failed read cannot pass as success; the size check below
  // rejects it.
  const ssize_t n = ::read(report[0], got, sizeof got);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  ASSERT_EQ(got[4], 0) << "the child could not become uid 65534 (1) or connect (2)";
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "IPv4" : "::ffff:127.0.0.1");
    EXPECT_EQ(got[2 * k], 0) << "the other user's process received bytes";
    // A reset is accepted as well as an orderly close, as long as nothing was received.
    EXPECT_TRUE(got[2 * k + 1] == 0 || got[2 * k + 1] == ECONNRESET)
        << "the connection was held open, errno " << got[2 * k + 1];
    // The owner is then served over the same address family, so the refusal depends on the user
    // rather than the family.
    const Answer owner = exchange(request, true, /*mapped=*/k == 1);
    EXPECT_EQ(owner.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(owner.json()["csrf"].as_string(), TOKEN);
  }
}

// A client that sends a whole request and closes before the server looks
// its connection up leaves an orphan socket that no file holds (the kernel
// reports it as root's): it is not served, whoever the program runs as. One
// that only ends its writing still holds its socket and is served.
TEST_F(ServerTest, AClientThatClosedBeforeTheLookupIsNotServed) {
  struct Case {
    const char* name;
    bool mapped;
    bool close_at_once;
  } cases[] = {
      {"close() after the whole request", false, true},
      {"close() after the whole request, over ::ffff:127.0.0.1", true, true},
      {"shutdown(SHUT_WR) after the whole request", false, false},
  };
  const std::string body = R"({"rig_layout":"cards","rig_density":"compact"})";
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> looked{0};
    CustomerHTTPServer::Settings settings;
    settings.peer_owner = [&](int fd) {
      // The real lookup, held until the client's end of stream is here,
      // as when the accept thread falls behind.
      pollfd p{fd, POLLRDHUP, 0};
      EXPECT_EQ(::poll(&p, 1, 30000), 1);
      const std::optional<uid_t> owner = platform::accepted_peer_owner(fd);
      ++looked;
      return owner;
    };
    start(std::move(settings));
    const int fd = connect_to(server->port(), c.mapped);
    send_text(fd, post_request("/api/settings/appearance", body));
    std::string answer;
    if (c.close_at_once) {
      ::close(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
      answer = read_all(fd);
      ::close(fd);
    }
    // Gives the accept thread up to 30 seconds to run the lookup.
    for (int i = 0; i < 3000 && looked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(looked, 1);
    ASSERT_TRUE(server->drain_requests(60));
    if (!c.close_at_once) {
      EXPECT_EQ(parse_answer(answer).status_line, "HTTP/1.0 200 OK");
      ++served;
    }
    // Only the shutdown(SHUT_WR) case adds an operation; the closed clients never reach the
    // service.
    EXPECT_EQ(service->operations().size(), served);
    stop();
  }
}

// A client that trickles its request one byte at a time, each within the
// per-read time-out, is closed unanswered at the request's deadline, while
// another client is answered meanwhile.
TEST_F(ServerTest, TricklingRequestsAreClosedAtTheirDeadline) {
  struct Case {
    const char* name;
    bool body;        // trickles the body instead of the headers
    double deadline;  // the deadline of that phase
    double socket_timeout;
    double interval;  // between two bytes
  } cases[] = {
      {"headers at the compiled deadline", false, customer_web::HEADER_DEADLINE, customer_web::SOCKET_TIMEOUT, 2.0},
      {"headers, short deadline", false, 1.0, 0.6, 0.2},
      {"body, short deadline", true, 1.0, 0.6, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomerHTTPServer::Settings settings;
    settings.socket_timeout = c.socket_timeout;
    if (c.body) {
      settings.body_deadline = c.deadline;
    } else {
      settings.header_deadline = c.deadline;
    }
    start(std::move(settings));
    const int fd = connect_to(server->port());
    std::string lead;
    if (c.body) lead = post_request("/api/history", std::string(1000, ' ') + "{}");
    // For a header case lead is empty, find returns npos, npos + 4 wraps to 3, and the substring
    // of an empty string stays empty. For a body case it keeps the headers, whose Content-Length
    // promises 1002 body bytes.
    lead = lead.substr(0, lead.find("\r\n\r\n") + 4);  // whole headers of a POST, or nothing
    send_text(fd, lead);
    const auto began = std::chrono::steady_clock::now();
    int sent = 0;
    bool closed = false;
    std::string answered;
    while (!closed && sent < 1000) {
      // The request line text is 37 bytes; from index 36 onward it repeats the final space, so the
      // header value keeps growing and no line ever ends.
      const char byte = c.body ? ' ' : "GET /api/bootstrap HTTP/1.1\r\nX-Slow: "[std::min(sent, 36)];
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      // At the second byte another client must be served in full, while the trickling one is still
      // open.
      if (sent == 2) {
        EXPECT_EQ(get("/api/bootstrap").status_line, "HTTP/1.0 200 OK");
      }
      pollfd p{fd, POLLIN, 0};
      // Any readability, whether data or end of stream, ends the loop, and read_all then collects
      // what arrived.
      if (::poll(&p, 1, static_cast<int>(c.interval * 1000)) > 0) {
        answered = read_all(fd);
        closed = true;
      }
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answered, "");
    // Alive well past one per-read time-out, and ended by the deadline.
    EXPECT_GE(waited, c.deadline - c.interval);
    EXPECT_GT(waited, c.socket_timeout + c.interval);
    EXPECT_LT(waited, 3 * c.deadline + 5);
    ASSERT_TRUE(server->drain_requests(60));
    stop();
  }
  // Only the side GETs' views ever reached the service; no trickled body was dispatched.
  for (const auto& call : service->operations()) EXPECT_EQ(call.operation, "view");  // no body ever dispatched
}

// The request line and headers are bounded together, through the blank
// line that ends them: 65,536 bytes are served, one more is refused, though
// no line and no header count is at its own limit.
TEST_F(ServerTest, TheWholeHeaderBlockIsBoundedAtSixtyFourKibibytes) {
  start();
  // A head of exactly `block` bytes, CRLF line ends and the blank line included.
  auto head_of = [&](std::size_t block) {
    std::string req = "GET /api/bootstrap HTTP/1.1\r\nHost: " + host() + "\r\n";
    // Keeps adding headers until only the 2 bytes of the final blank line remain. room is the
    // block, minus that blank line, minus what is built so far, minus this header's name and CRLF.
    for (int i = 0; req.size() + 2 < block; ++i) {
      const std::string name = "X-" + std::to_string(i) + ": ";
      const std::size_t room = block - 2 - req.size() - name.size() - 2;  // for this header's value
      // Full headers while the rest would still leave room for a whole one.
      const std::size_t value = room > 2048 ? 1024 : room;
      req += name + std::string(value, 'v') + "\r\n";
    }
    req += "\r\n";
    EXPECT_EQ(req.size(), block);
    return req;
  };
  struct Case {
    std::size_t block;
    const char* status;
  } cases[] = {
      {customer_web::MAX_HEADER_BLOCK - 64, "HTTP/1.0 200 OK"},
      {customer_web::MAX_HEADER_BLOCK, "HTTP/1.0 200 OK"},
      {customer_web::MAX_HEADER_BLOCK + 1, "HTTP/1.0 431 Request Header Fields Too Large"},
      {65 * 1024, "HTTP/1.0 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(head_of(c.block)).status_line, c.status) << c.block << " bytes";
  }
}

}  // namespace
