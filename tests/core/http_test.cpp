/*
 * Tests core::http::send against an in-process HTTPS fake that records every request and answers
 * from handlers registered with on(). Requests are built as aggregates of method, URL, headers and
 * optional body; trusting() gives a Policy that trusts the fake's CA, and tests then change single
 * fields. Failures are checked through expect_failure, which also makes sure the error text
 * carries neither the secret nor the loopback address. Coverage runs from request shaping and
 * refusal before any I/O, through response headers, refused and followed redirects, body caps and
 * error bodies, to certificate trust, time-outs and the proxy setting, and ends with
 * parse_retry_after and parse_retry_after_or_date.
 */
#include "core/http.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "fakes/https_server.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using core::http::FailureKind;
using core::http::HttpError;
using core::http::Policy;
using core::http::Request;
using fakes::HttpsFake;
using fakes::RecordedRequest;
using fakes::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Put into URLs, headers and bodies so that error messages can be searched for it.
const std::string kSecret = "s3cr3t-value";

// Sets ca_file to the fake's own CA so its certificate verifies; the time-outs are generous so
// only tests that lower them on purpose can time out.
Policy trusting(const HttpsFake& server) {
  Policy p;
  p.ca_file = server.ca_file();
  p.connect_timeout = 5s;
  p.idle_timeout = 5s;
  p.total_timeout = 10s;
  return p;
}

// Sends and expects an HttpError of the given kind whose message leaks
// nothing of the request.
// Returns the failure's status.
long expect_failure(const Request& request, const Policy& policy, FailureKind kind) {
  // If send returns, ADD_FAILURE records a non-fatal failure and -1 comes back; otherwise the kind
  // must match, and the message must not contain the secret or the host address.
  try {
    core::http::send(request, policy);
    ADD_FAILURE() << "expected a " << core::http::failure_kind_name(kind) << " failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_THAT(e.what(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(e.what(), Not(HasSubstr("127.0.0.1")));
    // The status of the failure, e.g. the refused 3xx code for a redirect or 0 for a connect
    // failure, as checked at 851.
    return e.status();
  }
  return -1;
}

TEST(Http, SendsExactlyTheGivenHeadersInOrderAndABodyOnGet) {
  HttpsFake server;
  server.on("GET", "/api/v2/rig/mine", [](const RecordedRequest&) { return Reply::json(200, R"({"success":true})"); });
  Request r;
  r.method = "GET";
  r.url = server.base_url() + "/api/v2/rig/mine";
  // The headers are sent in exactly this order and spelling, as the header_names check below
  // confirms.
  r.headers = {{"x-api-key", kSecret},
               {"x-api-sign", "abc"},
               {"x-api-nonce", "17"},
               {"Content-Type", "application/json"},
               {"User-Agent", "Orbisk-Vantrel/0.1"}};
  // A GET with a body still sends it, with Content-Length 2 for "{}".
  r.body = "{}";
  auto response = core::http::send(r, trusting(server));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":true})");

  ASSERT_EQ(server.request_count(), 1u);
  const auto got = server.requests()[0];
  // Only the request line, up to the first CRLF, is compared.
  EXPECT_EQ(got.raw_head.substr(0, got.raw_head.find("\r\n")), "GET /api/v2/rig/mine HTTP/1.1");
  // Host and Content-Length are HTTP/1.1's own; nothing else is added (no
  // Accept, no Expect, no second Content-Type).
  EXPECT_THAT(got.header_names(), ElementsAre("Host", "x-api-key", "x-api-sign", "x-api-nonce", "Content-Type",
                                              "User-Agent", "Content-Length"));
  // Host carries the loopback address and the fake's port.
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.header("Content-Length"), "2");
  EXPECT_EQ(got.body, "{}");
}

TEST(Http, PostWithoutContentTypeGetsNoneAndEmptyValuesAreSent) {
  HttpsFake server;
  // Aggregate order is method, URL, headers, body.
  Request r{"POST", server.base_url() + "/p", {{"Accept", "application/json"}, {"X-Empty", ""}}, std::string("a=1")};
  core::http::send(r, trusting(server));
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  // A POST gets no Content-Type of its own, and the empty value of X-Empty is still sent.
  EXPECT_THAT(got.header_names(), ElementsAre("Host", "Accept", "X-Empty", "Content-Length"));
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.body, "a=1");

  // No body given: no body and no Content-Length.
  server.clear_requests();
  core::http::send({"GET", server.base_url() + "/q", {}, std::nullopt}, trusting(server));
  EXPECT_THAT(server.requests().at(0).header_names(), ElementsAre("Host"));
}

TEST(Http, MalformedRequestsAreRefusedBeforeAnyIo) {
  HttpsFake server;
  HttpsFake plain(fakes::Scheme::http);
  const std::string url = server.base_url() + "/x";
  // Broken cases in order: CRLF in a value, a space in a name, an empty name, a space in the
  // method, an empty URL, an ftp URL and a plain http URL.
  const Request bad[] = {
      {"GET", url, {{"X-A", "v\r\nX-Injected: 1"}}, {}},
      {"GET", url, {{"Bad Name", "v"}}, {}},
      {"GET", url, {{"", "v"}}, {}},
      {"G ET", url, {}, {}},
      {"GET", "", {}, {}},
      {"GET", "ftp://127.0.0.1/x", {}, {}},
      {"GET", plain.base_url() + "/x", {}, {}},  // plain http not allowed by default
  };
  for (const auto& r : bad) {
    // Each must throw core::ValueError, and neither fake may record a request.
    EXPECT_THROW(core::http::send(r, trusting(server)), core::ValueError) << r.method << " " << r.url;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(plain.request_count(), 0u);

  Policy p;
  p.allow_plain_http = true;
  // With allow_plain_http set, the plain fake is reached; a path with no handler answers 404, as
  // at 859.
  EXPECT_EQ(core::http::send({"GET", plain.base_url() + "/x", {}, {}}, p).status, 404);
  EXPECT_EQ(plain.request_count(), 1u);
}

TEST(Http, ResponseHeadersKeepOrderAndSpelling) {
  HttpsFake server;
  server.on("GET", "/h", [](const RecordedRequest&) {
    // Reply::json adds Content-Type ahead of these, which is why at least five headers are
    // expected and it comes first.
    return Reply::json(429, "{}",
                       {{"retry-after", "5"}, {"X-RateLimit-Remaining", "2"}, {"X-Twice", "a"}, {"x-twice", "b"}});
  });
  auto r = core::http::send({"GET", server.base_url() + "/h", {}, {}}, trusting(server));
  EXPECT_EQ(r.status, 429);
  ASSERT_GE(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[0], (core::http::Header{"Content-Type", "application/json"}));
  EXPECT_EQ(r.headers[1], (core::http::Header{"retry-after", "5"}));
  // header() ignores case and header_exact() does not; of the two X-Twice spellings, header()
  // returns the later value "b".
  EXPECT_EQ(r.header("Retry-After"), "5");
  EXPECT_EQ(r.header_exact("Retry-After"), std::nullopt);
  EXPECT_EQ(r.header_exact("retry-after"), "5");
  EXPECT_EQ(r.header("x-ratelimit-remaining"), "2");
  EXPECT_EQ(r.header("X-TWICE"), "b");
  EXPECT_EQ(r.header("Missing"), std::nullopt);
}

TEST(Http, RefusedRedirectIsReportedAndNeverFollowed) {
  HttpsFake server;
  // Every redirect status is refused under the default policy, and one recorded request shows none
  // was followed; the secret rides in the query, a header and the body so the error text is
  // checked against all three.
  for (int status : {301, 302, 303, 307, 308}) {
    server.clear_requests();
    server.on("POST", "/from",
              [&](const RecordedRequest&) { return Reply::redirect(status, server.base_url() + "/to"); });
    Request r{"POST", server.base_url() + "/from?k=" + kSecret, {{"x-api-key", kSecret}}, kSecret};
    EXPECT_EQ(expect_failure(r, trusting(server), FailureKind::redirect), status);
    EXPECT_EQ(server.request_count(), 1u) << status;
  }
  // A 3xx without a Location is an ordinary answer.
  server.on("GET", "/nolocation", [](const RecordedRequest&) { return Reply::text(300, "choices"); });
  auto r = core::http::send({"GET", server.base_url() + "/nolocation", {}, {}}, trusting(server));
  EXPECT_EQ(r.status, 300);
  // A redirect names an http, https or ftp target, or a relative one; a
  // target of another scheme leaves an ordinary answer.
  struct Case {
    const char* location;
    bool redirect;
  };
  // Relative, scheme-relative and mixed-case http, https or ftp targets count as redirects; other
  // schemes do not.
  const Case cases[] = {
      {"/to", true},
      {"//127.0.0.1:1/to", true},
      {"to?x=1", true},
      {"ftp://127.0.0.1:1/x", true},
      {"HTTP://127.0.0.1:1/x", true},
      {"Https://127.0.0.1:1/x", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"mailto:a@example.com", false},
      {"data:text/plain,x", false},
      {"x-app+v1.2:go", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    server.clear_requests();
    server.on("GET", "/odd", [&](const RecordedRequest&) { return Reply::redirect(302, c.location); });
    if (c.redirect) {
      expect_failure({"GET", server.base_url() + "/odd", {}, {}}, trusting(server), FailureKind::redirect);
    } else {
      // Such an answer comes back as a plain 302 with its body left unread and its Location kept.
      const auto answer = core::http::send({"GET", server.base_url() + "/odd", {}, {}}, trusting(server));
      EXPECT_EQ(answer.status, 302);
      EXPECT_FALSE(answer.body_read);
      EXPECT_EQ(answer.header("Location"), c.location);
    }
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(Http, FollowsRedirectsToHttpsOnly) {
  HttpsFake server;
  HttpsFake plain(fakes::Scheme::http);
  server.on("GET", "/a", [&](const RecordedRequest&) { return Reply::redirect(302, server.base_url() + "/b"); });
  server.on("GET", "/b", [](const RecordedRequest&) { return Reply::json(200, R"({"ok":1})"); });
  server.on("GET", "/to-http", [&](const RecordedRequest&) { return Reply::redirect(301, plain.base_url() + "/c"); });
  server.on("GET", "/loop", [&](const RecordedRequest&) { return Reply::redirect(302, server.base_url() + "/loop"); });
  Policy p = trusting(server);
  // follow_https with max_redirects 3 allows three hops before a further redirect fails.
  p.redirects = core::http::RedirectMode::follow_https;
  p.max_redirects = 3;
  p.allow_plain_http = true;  // the first URL only; hops stay https

  auto r = core::http::send({"GET", server.base_url() + "/a", {{"Accept", "application/json"}}, {}}, p);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":1})");
  // effective_url names the URL that gave the final answer, not the one requested.
  EXPECT_EQ(r.effective_url, server.base_url() + "/b");
  EXPECT_EQ(r.header("Location"), std::nullopt);  // only the final answer's headers
  EXPECT_EQ(server.request_count(), 2u);

  server.clear_requests();
  // A hop from https to http is refused even though allow_plain_http is set, and the plain fake
  // sees nothing.
  expect_failure({"GET", server.base_url() + "/to-http", {}, {}}, p, FailureKind::redirect);
  EXPECT_EQ(plain.request_count(), 0u);

  server.clear_requests();
  expect_failure({"GET", server.base_url() + "/loop", {}, {}}, p, FailureKind::redirect);
  EXPECT_EQ(server.request_count(), 4u);  // the first request and three hops
}

TEST(Http, FollowedRedirectOfAPostIsHandledAsHttpSays) {
  // 303 (and 301/302, as clients do) turns a POST into a body-less GET; 307
  // and 308 repeat the POST with its body. Never a "POST" without its body.
  HttpsFake server;
  server.on("GET", "/done", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  server.on("POST", "/done", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  Policy p = trusting(server);
  p.redirects = core::http::RedirectMode::follow_https;
  // Each case pairs the redirect status with the method and body expected on the second request.
  const struct {
    int status;
    const char* method;
    const char* body;
  } cases[] = {{303, "GET", ""}, {302, "GET", ""}, {301, "GET", ""}, {307, "POST", "x=1"}, {308, "POST", "x=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.clear_requests();
    server.on("POST", "/from",
              [&](const RecordedRequest&) { return Reply::redirect(c.status, server.base_url() + "/done"); });
    // Every case starts as a POST with body "x=1" and a Content-Type.
    auto r = core::http::send({"POST", server.base_url() + "/from", {{"Content-Type", "text/plain"}}, "x=1"}, p);
    EXPECT_EQ(r.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "x=1");
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.body);
  }
}

TEST(Http, ConnectionSocketIsCloseOnExec) {
  // Looked at from the handler, while the client's connection is open: a
  // child process started meanwhile by another thread must not inherit it.
  HttpsFake server;
  int client_sockets = 0;
  int inheritable = 0;
  server.on("GET", "/look", [&](const RecordedRequest&) {
    // The handler runs in the same process as the client, so the client's descriptors are visible
    // here.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // getpeername skips anything that is not a connected IPv4 socket; the one whose peer port is
      // the fake's port is the client's end.
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
      if (ntohs(peer.sin_port) != server.port()) continue;  // the client's end of this connection
      ++client_sockets;
      if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++inheritable;
    }
    return Reply::json(200, "{}");
  });
  auto r = core::http::send({"GET", server.base_url() + "/look", {}, {}}, trusting(server));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(client_sockets, 1);
  EXPECT_EQ(inheritable, 0);
}

TEST(Http, BodyCapAcceptsCapAndRefusesCapPlusOne) {
  HttpsFake server;
  // The cases sit at 65,536 bytes (the cap), 65,537 (one over) and 524,288 (eight times the cap).
  const std::size_t cap = 65536;
  server.on("GET", "/cap", [&](const RecordedRequest&) { return Reply::text(200, std::string(cap, 'x')); });
  server.on("GET", "/over", [&](const RecordedRequest&) { return Reply::text(200, std::string(cap + 1, 'x')); });
  server.on("GET", "/huge", [&](const RecordedRequest&) { return Reply::text(200, std::string(8 * cap, 'x')); });
  Policy p = trusting(server);
  p.max_body = cap;
  auto r = core::http::send({"GET", server.base_url() + "/cap", {}, {}}, p);
  EXPECT_EQ(r.body.size(), cap);
  expect_failure({"GET", server.base_url() + "/over", {}, {}}, p, FailureKind::too_large);
  expect_failure({"GET", server.base_url() + "/huge", {}, {}}, p, FailureKind::too_large);
}

TEST(Http, BodyPastTheCapCanBeCutInsteadOfFailing) {
  HttpsFake server;
  const std::size_t cap = 65536;
  server.on("GET", "/cap", [&](const RecordedRequest&) { return Reply::text(200, std::string(cap, 'x')); });
  server.on("GET", "/over", [&](const RecordedRequest&) {
    Reply r = Reply::text(200, std::string(cap + 1, 'y'));
    r.headers.emplace_back("X-Kind", "big");
    return r;
  });
  server.on("GET", "/huge", [&](const RecordedRequest&) { return Reply::text(200, std::string(8 * cap, 'z')); });
  Policy p = trusting(server);
  p.max_body = cap;
  // In cut mode an oversized body is cut to max_body and flagged instead of raising too_large.
  p.long_body = core::http::LongBodyMode::cut;
  struct Case {
    const char* path;
    std::string body;
    bool truncated;
  };
  // A body exactly at the cap is not flagged; both longer bodies come back as their first 65,536
  // bytes with body_truncated set.
  const Case cases[] = {
      {"/cap", std::string(cap, 'x'), false},
      {"/over", std::string(cap, 'y'), true},
      {"/huge", std::string(cap, 'z'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = core::http::send({"GET", server.base_url() + c.path, {}, {}}, p);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body_truncated, c.truncated);
  }
  // Cutting the body keeps the response headers.
  EXPECT_EQ(core::http::send({"GET", server.base_url() + "/over", {}, {}}, p).header("X-Kind"), "big");
}

// An error status whose body would never finish: reading it would hit the
// idle time-out, so a prompt answer proves the body was left unread.
Reply endless_error_body(int status) {
  // The head announces 100000 bytes but only 7 are sent before a 20 s pause, so reading the body
  // could never finish within the time-outs.
  Reply r;
  r.raw = [status](fakes::ReplyWriter& w) {
    // If the head cannot be written, the client is gone and nothing more is sent.
    if (!w.write("HTTP/1.1 " + std::to_string(status) + " Oops\r\nContent-Length: 100000\r\nX-Kind: err\r\n\r\n"))
      return;
    w.write("partial");
    w.pause(20s);
  };
  return r;
}

TEST(Http, ErrorStatusBodyIsNotReadWhenSkipped) {
  HttpsFake server;
  for (int status : {404, 500, 503})
    server.on("GET", "/e" + std::to_string(status),
              [status](const RecordedRequest&) { return endless_error_body(status); });
  Policy p = trusting(server);
  // With idle 3 s and total 4 s, an answer within 2 s can only mean the body was not read.
  p.idle_timeout = 3s;
  p.total_timeout = 4s;
  for (int status : {404, 500, 503}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = core::http::send({"GET", server.base_url() + "/e" + std::to_string(status), {}, {}}, p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.status, status);
    EXPECT_FALSE(r.body_read);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("X-Kind"), "err");
  }
  // Redirect-free non-2xx statuses below 400 are error statuses too.
  server.on("GET", "/s304", [](const RecordedRequest&) { return Reply::text(304, ""); });
  EXPECT_FALSE(core::http::send({"GET", server.base_url() + "/s304", {}, {}}, p).body_read);

  // With one success status named, another 2xx is handled like an error:
  // its body is skipped even past the cap, while the named status still reads.
  server.on("GET", "/e201", [](const RecordedRequest&) { return endless_error_body(201); });
  server.on("GET", "/ok", [](const RecordedRequest&) { return Reply::text(200, "fine"); });
  // Naming 200 as the only success status makes 201 skip its body, and a max_body of 16 still lets
  // the 4-byte "fine" read.
  p.only_success_status = 200;
  p.max_body = 16;
  const auto r201 = core::http::send({"GET", server.base_url() + "/e201", {}, {}}, p);
  EXPECT_EQ(r201.status, 201);
  EXPECT_FALSE(r201.body_read);
  EXPECT_EQ(core::http::send({"GET", server.base_url() + "/ok", {}, {}}, p).body, "fine");
}

TEST(Http, ErrorStatusBodyIsReadUpToItsOwnCapWhenAsked) {
  HttpsFake server;
  server.on("GET", "/e", [](const RecordedRequest&) { return Reply::json(500, R"({"message":"broken"})"); });
  Policy p = trusting(server);
  p.error_body = core::http::ErrorBodyMode::read;
  p.max_body = 4;  // the success cap does not apply to error bodies
  auto r = core::http::send({"GET", server.base_url() + "/e", {}, {}}, p);
  EXPECT_TRUE(r.body_read);
  EXPECT_FALSE(r.body_truncated);
  EXPECT_EQ(r.body, R"({"message":"broken"})");

  // A 5-byte cap cuts the 20-byte JSON body to its first five characters.
  p.max_error_body = 5;
  r = core::http::send({"GET", server.base_url() + "/e", {}, {}}, p);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body_truncated);
  EXPECT_EQ(r.body, R"({"mes)");
}

TEST(Http, UntrustedCertificateIsRefused) {
  HttpsFake server;
  Request r{"POST", server.base_url() + "/x", {{"x-api-key", kSecret}}, kSecret};
  Policy system_store = trusting(server);
  // With ca_file cleared, the fake's certificate is expected not to verify.
  system_store.ca_file.clear();
  expect_failure(r, system_store, FailureKind::tls);

  // A separate test CA that did not sign the fake's certificate.
  fakes::TestCa other;
  Policy other_ca = trusting(server);
  other_ca.ca_file = other.ca_file();
  expect_failure(r, other_ca, FailureKind::tls);

  // Neither attempt may reach the point where the fake records a request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(Http, TotalDeadlineEndsATricklingAnswer) {
  HttpsFake server;
  // One byte every 50 ms: never idle, but 10 s in total.
  server.on("GET", "/slow", [](const RecordedRequest&) { return Reply::trickle(200, std::string(200, 'x'), 1, 50ms); });
  Policy p = trusting(server);
  p.idle_timeout = 5s;
  // The total deadline is shorter than the idle time-out, so failing well before 5 s shows the
  // total deadline ended the transfer.
  p.total_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  expect_failure({"GET", server.base_url() + "/slow", {}, {}}, p, FailureKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Http, IdleTimeoutEndsAStalledAnswer) {
  HttpsFake server;
  server.on("GET", "/stall", [](const RecordedRequest&) {
    Reply r;
    r.raw = [](fakes::ReplyWriter& w) {
      // The head promises 10 bytes and 3 arrive before a 20 s pause, which trips the 500 ms idle
      // time-out.
      w.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      w.pause(20s);
    };
    return r;
  });
  Policy p = trusting(server);
  p.idle_timeout = 500ms;
  p.total_timeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  expect_failure({"GET", server.base_url() + "/stall", {}, {}}, p, FailureKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Binding to port 0 on loopback lets the kernel choose a free port; once the socket is closed, a
// connection to that port is expected to be refused.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

using support::ScopedEnv;

TEST(Http, ConnectFailureAndProxyPolicy) {
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  // A default Policy is used because the connection never reaches TLS; a connect failure carries
  // status 0.
  EXPECT_EQ(expect_failure({"GET", "https://" + dead + "/x", {}, {}}, Policy{}, FailureKind::connect), 0);

  HttpsFake server;
  // Both spellings of the proxy variable point at the dead port, and both no_proxy spellings are
  // emptied so loopback is not exempt.
  ScopedEnv a("https_proxy", ("http://" + dead).c_str());
  ScopedEnv b("HTTPS_PROXY", ("http://" + dead).c_str());
  ScopedEnv c("no_proxy", "");
  ScopedEnv d("NO_PROXY", "");
  Policy p = trusting(server);
  // The default proxy mode ignores the environment and reaches the fake directly.
  EXPECT_EQ(core::http::send({"GET", server.base_url() + "/x", {}, {}}, p).status, 404);
  p.proxy = core::http::ProxyMode::environment;
  // ProxyMode::environment sends through the dead proxy and fails to connect, so the fake's count
  // stays at 1.
  expect_failure({"GET", server.base_url() + "/x", {}, {}}, p, FailureKind::connect);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Http, RetryAfterDeltaSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Values above 3600 clamp to 3600, leading zeros are allowed, and any whitespace, sign, decimal
  // point, exponent, non-ASCII digit or date gives no value.
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"120", 120},
      {"3600", 3600},
      {"3601", 3600},
      {"100000", 3600},
      {"99999999999999999999999999999999", 3600},  // saturates, never wraps
      {"007", 7},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // Arabic-Indic digit three
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::http::parse_retry_after(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Http, RetryAfterDateForm) {
  const std::int64_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // 07:38:00 is 600 s after now; a past date gives 0; the next day, 86,400 s away, clamps to 3600;
  // all three date layouts are read, and a bare number is still taken as seconds.
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:38:00 GMT", 600},
      {"Wednesday, 21-Oct-15 07:38:00 GMT", 600},
      {"Wed Oct 21 07:38:00 2015", 600},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0},
      {"Thu, 22 Oct 2015 07:28:00 GMT", 3600},
      {"300", 300},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::http::parse_retry_after_or_date(c.text, now), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
