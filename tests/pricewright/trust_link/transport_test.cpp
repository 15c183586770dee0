/*
 * Tests post_server, which checks a JSON payload, sends it to a fixed server path and returns the
 * answer as an object; it also tests how that answer then fares in verify_server_signature.
 * ScriptedOpener stands in for the network: it records each request, time-out and read size and
 * replies from a script, so guard order, status handling and the answer cap can be checked without
 * sockets. TransportOverHttps drives post_server_to with default_opener against a local HTTPS
 * fake. It checks headers, proxy handling, redirects, certificate trust, unread error bodies and
 * the total deadline.
 */
#include "pricewright/trust_link.hpp"

#include "pricewright/trust_link/test_shared.hpp"

namespace {

using namespace trust_link_tests;

// ---- signed server transport ----------------------------------------------------------

const std::string kChallenge = "/v1/tariff-pilot/premium/challenge";

// An opener that records what it was given and answers from a script.
struct ScriptedOpener {
  // Each answer gets the script's status and body and a pointer back to the opener's reads list,
  // so reads are recorded across all answers.
  struct Answer final : trust_link::ServerAnswer {
    long code;
    std::string body;
    std::vector<std::size_t>* reads;
    long status() const override { return code; }
    // Records the limit asked for and returns at most that many bytes, like a capped read of the
    // body.
    std::string read(std::size_t max_bytes) override {
      reads->push_back(max_bytes);
      return body.substr(0, max_bytes);
    }
  };
  long status = 200;
  std::string body = "{}";
  std::vector<core::http::Request> requests;
  std::vector<std::chrono::seconds> timeouts;
  std::vector<std::size_t> reads;

  trust_link::Opener opener() {
    // The lambda captures this, so the ScriptedOpener must outlive every post_server call that
    // uses the opener.
    return [this](const core::http::Request& request, std::chrono::seconds timeout) {
      requests.push_back(request);
      timeouts.push_back(timeout);
      auto answer = std::make_unique<Answer>();
      answer->code = status;
      answer->body = body;
      answer->reads = &reads;
      return std::unique_ptr<trust_link::ServerAnswer>(std::move(answer));
    };
  }
};

json::Object payload_of_size(std::size_t bytes) {
  // {"p":"..."} is 8 bytes around the text.
  json::Object payload;
  // The name, quotes, colon and braces take 8 bytes, so the compact payload is exactly bytes long;
  // bytes must be at least 8.
  payload.set("p", json::Value(std::string(bytes - 8, 'x')));
  return payload;
}

TEST(SignedTransport, SecretFieldScan) {
  struct Case {
    const char* payload;
    bool hit;
  };
  // Names match exactly, ignoring ASCII case, at any depth in objects and arrays; longer names, a
  // name led by the Kelvin sign (which Unicode case folding maps to k) and secret words used as
  // values do not match.
  const Case cases[] = {
      {R"({"api_secret":1})", true},
      {R"({"a":[{"b":{"Credentials":{}}}]})", true},
      {R"({"x":[[{"PassWord":null}]]})", true},
      {R"({"\u212apassword":1})", false},
      {R"({"api_secret_hint":1,"my_password":2,"credentials2":3})", false},
      {R"({"a":"password","b":["api_secret","credentials"]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trust_link::internal::has_secret_field(json::Value(parse_object(c.payload))), c.hit) << c.payload;
  }
}

TEST(SignedTransport, GuardsRunBeforeAnySend) {
  ScriptedOpener script;
  const json::Object secret = parse_object(R"({"ok":1,"list":[{"inner":{"Credentials":"x"}}]})");
  // Paths must match exactly: a prefix, another endpoint, a trailing slash and a query string are
  // all refused, and the secret payload used here shows the path check comes first.
  for (const char* path : {"/v1/tariff-pilot/", "/v1/tariff-pilot/premium/alerts",
                           "/v1/tariff-pilot/premium/challenge/", "/v1/tariff-pilot/premium/challenge?x=1"}) {
    EXPECT_EQ(code_of([&] { trust_link::post_server(path, secret, {.opener = script.opener()}); }),
              "server_path_rejected")
        << path;
  }
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, secret, {.opener = script.opener()}); }),
            "secret_field_rejected");
  // 65537 bytes is one over the request limit; 65536, sent further down, passes.
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload_of_size(65537), {.opener = script.opener()}); }),
            "request_too_large");
  // A text that is not UTF-8 has no JSON body: refused as a coded error.
  json::Object not_utf8;
  // 0xc3 starts a two-byte UTF-8 sequence that '(' cannot continue.
  not_utf8.set("p", json::Value(std::string("\xc3(")));
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, not_utf8, {.opener = script.opener()}); }),
            "request_fields_invalid");
  // None of the refused calls reached the opener.
  EXPECT_TRUE(script.requests.empty());

  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload_of_size(65536), {.opener = script.opener()}); }),
            "");
  ASSERT_EQ(script.requests.size(), 1u);
  // The body sent is exactly the 65536-byte payload, posted to the public base URL plus the path
  // with a 20-second time-out.
  EXPECT_EQ(script.requests[0].body->size(), 65536u);
  EXPECT_EQ(script.requests[0].url, std::string(trust_settings::PUBLIC_BASE_URL) + kChallenge);
  EXPECT_EQ(script.timeouts[0], std::chrono::seconds(20));
}

TEST(SignedTransport, StatusAndBodyHandling) {
  const json::Object payload = parse_object(R"({"a":1})");
  // A body of exactly the 131072-byte answer cap, built the same way as payload_of_size.
  const std::string at_cap = R"({"p":")" + std::string(131072 - 8, 'y') + R"("})";
  struct Case {
    long status;
    std::string body;
    const char* code;
    bool body_read;
  };
  // Only status 200 has its body read; any other status, even 201 or 204, is server_unavailable
  // with no read. A 200 body must be a JSON object within the cap, and a leading UTF-8 byte order
  // mark or UTF-16LE text is accepted.
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", "", true},
      {200, at_cap, "", true},
      {200, at_cap + " ", "server_response_too_large", true},
      {200, std::string(1 << 20, ' '), "server_response_too_large", true},
      {201, "{}", "server_unavailable", false},
      {204, "", "server_unavailable", false},
      {500, R"({"detail":"x"})", "server_unavailable", false},
      {302, "", "server_unavailable", false},
      {200, "[]", "server_response_invalid", true},
      {200, "null", "server_response_invalid", true},
      {200, "5", "server_response_invalid", true},
      {200, R"({"a":)", "server_response_invalid", true},
      {200, "", "server_response_invalid", true},
      {200, "{\"a\":\"\xff\"}", "server_response_invalid", true},
      {200, "\xef\xbb\xbf{\"bom\":1}", "", true},
      {200, std::string("{\0\"\0a\0\"\0:\0\x31\0}\0", 14), "", true},  // UTF-16LE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    ScriptedOpener script;
    script.status = c.status;
    script.body = c.body;
    EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload, {.opener = script.opener()}); }), c.code);
    // A single read is made whatever the body length, including the 1 MiB body.
    if (c.body_read) {
      // At most one byte past the cap is ever asked for.
      EXPECT_THAT(script.reads, ::testing::ElementsAre(131073u));
    } else {
      EXPECT_TRUE(script.reads.empty());
    }
  }
}

TEST(SignedTransport, OpenerFailures) {
  const json::Object payload = parse_object(R"({"a":1})");
  // An opener throwing an exception that is not a TrustLinkError gets server_unavailable; what()
  // holds only the code, not the socket message.
  trust_link::Opener broken = [](const core::http::Request&,
                                 std::chrono::seconds) -> std::unique_ptr<trust_link::ServerAnswer> {
    throw std::runtime_error("socket reset");
  };
  try {
    trust_link::post_server(kChallenge, payload, {.opener = broken});
    FAIL() << "no error";
  } catch (const TrustLinkError& e) {
    EXPECT_EQ(e.code(), "server_unavailable");
    EXPECT_STREQ(e.what(), "server_unavailable");
    // The low-level failure rides along as the cause.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), std::runtime_error);
  }
  trust_link::Opener redirecting = [](const core::http::Request&,
                                      std::chrono::seconds) -> std::unique_ptr<trust_link::ServerAnswer> {
    throw TrustLinkError("server_redirect_rejected");
  };
  // A TrustLinkError from the opener passes through with its own code instead of becoming
  // server_unavailable.
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload, {.opener = redirecting}); }),
            "server_redirect_rejected");
}

// What an attacker who controls the answer's bytes (but not the server key)
// can do to a signed document on its way through the transport and the
// verification: other spellings of the same document pass, because they are
// the same document; any spelling that means something else, or that could
// mean two things, is refused.
TEST_F(ServerDocuments, WireSpellingsThroughTheTransport) {
  json::Object doc = unsigned_document();
  // A digit string too large for any machine integer is added before signing, so its exact digits
  // are covered by the signature.
  doc.set("big", json::Value::integer_text("123456789012345678901234567890"));
  sign(doc);
  const std::string wire = json::write_compact(json::Value(doc));
  const std::string signature = doc.at("signature").as_string();
  // Returns wire with the first occurrence of from replaced; a missing pattern fails the test and
  // leaves wire as it was.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    const std::size_t at = wire.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    std::string out = wire;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // Each body goes through a fresh scripted opener, then post_server, then verification; the code
  // is that of whichever step refuses first, or empty.
  const auto code_on_the_wire = [&](const std::string& body) {
    ScriptedOpener script;
    script.body = body;
    return code_of([&] {
      const json::Object received = trust_link::post_server(kChallenge, json::Object{}, {.opener = script.opener()});
      trust_link::verify_server_signature(received, keyring, expected);
    });
  };
  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  // Escaped names and values and extra white space parse to the same members, so they pass.
  // Changes to a number's kind or digits reach verification and fail the signature. Duplicate
  // members, NaN and a NUL in typ are refused with server_response_invalid.
  const std::vector<Case> cases = {
      {"as signed", wire, ""},
      {"escaped key", replaced(R"("typ")", R"("\u0074yp")"), ""},
      {"escaped value", replaced(R"("vantrel_challenge")", R"("\u0076antrel_challenge")"), ""},
      {"white space", replaced(R"("typ":)", "\r\n\t \"typ\" :  "), ""},
      // Numbers keep their kind and every digit.
      {"integer as 1.0", replaced(R"("schema_version":1)", R"("schema_version":1.0)"), "server_signature_invalid"},
      {"integer as 1e0", replaced(R"("schema_version":1)", R"("schema_version":1e0)"), "server_signature_invalid"},
      {"integer as text", replaced(R"("schema_version":1)", R"("schema_version":"1")"), "server_signature_invalid"},
      {"integer as true", replaced(R"("schema_version":1)", R"("schema_version":true)"), "server_signature_invalid"},
      {"big integer rounded", replaced("123456789012345678901234567890", "1.2345678901234568e+29"),
       "server_signature_invalid"},
      {"big integer plus one", replaced("123456789012345678901234567890", "123456789012345678901234567891"),
       "server_signature_invalid"},
      // A member named twice has two readings: the verified one and the used
      // one could differ, so the answer is refused before either is taken.
      {"typ twice, other first", R"({"typ":"vantrel_session",)" + wire.substr(1), "server_response_invalid"},
      {"typ twice, other last", wire.substr(0, wire.size() - 1) + R"(,"typ":"vantrel_session"})",
       "server_response_invalid"},
      {"typ twice, once escaped", R"({"\u0074yp":"vantrel_challenge",)" + wire.substr(1), "server_response_invalid"},
      {"signature twice", wire.substr(0, wire.size() - 1) + R"(,"signature":")" + signature + R"("})",
       "server_response_invalid"},
      {"nested member twice", replaced(R"("n":[)", R"("n":1,"n":[)"), "server_response_invalid"},
      {"non-finite number", replaced(R"("schema_version":1)", R"("schema_version":NaN)"), "server_response_invalid"},
      {"typ with a NUL", replaced(R"("vantrel_challenge")", R"("vantrel_challenge\u0000")"), "server_response_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_on_the_wire(c.body), c.code);
  }
}

// Uses the real default opener over TLS against a local fake server whose certificate comes from
// its own test CA file.
class TransportOverHttps : public ::testing::Test {
 protected:
  fakes::HttpsFake server;
  json::Object post(const json::Object& payload, const std::string& ca_file) {
    return trust_link::internal::post_server_to(server.base_url(), kChallenge, payload,
                                                trust_link::internal::default_opener(ca_file));
  }
  // The one-argument form trusts the fake's CA; the two-argument form lets a test pass another CA
  // file, or an empty one.
  json::Object post(const json::Object& payload) { return post(payload, server.ca_file()); }
};

TEST_F(TransportOverHttps, SendsTheRequestAsSpecifiedAndReturnsTheObject) {
  // A well-formed object comes back as it is; checking its signature is the
  // caller's business.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(200, R"({"typ":"vantrel_challenge","signature":"bogus","n":[1,2]})");
  });
  json::Object payload = parse_object(R"({"z":"\u00e9","a":{"k":[true,null]}})");
  const json::Object answer = post(payload);
  EXPECT_EQ(answer, parse_object(R"({"typ":"vantrel_challenge","signature":"bogus","n":[1,2]})"));

  ASSERT_EQ(server.request_count(), 1u);
  const fakes::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kChallenge);
  // The body is the compact payload in the caller's member order, not canonical order, and no
  // signature is added.
  EXPECT_EQ(request.body, R"({"z":"\u00e9","a":{"k":[true,null]}})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Cache-Control"), "no-store");
  EXPECT_EQ(request.header("User-Agent"), "Orbisk-Vantrel/0.1.0");
  // Sorting makes the check independent of header order; exactly these six headers are sent,
  // Content-Length and Host included.
  std::vector<std::string> names = request.header_names();
  std::sort(names.begin(), names.end());
  EXPECT_THAT(
      names, ::testing::ElementsAre("Accept", "Cache-Control", "Content-Length", "Content-Type", "Host", "User-Agent"));
}

TEST_F(TransportOverHttps, ProxySettingsAreIgnored) {
  // Nothing listens on the proxy: a transport that used it would fail.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, R"({"ok":1})"); });
  // Clearing no_proxy in both spellings means the local address is not exempted, and each proxy
  // variable points at a port where nothing listens.
  const support::ScopedEnv a("no_proxy", nullptr), b("NO_PROXY", nullptr);
  const support::ScopedEnv c("https_proxy", "http://127.0.0.1:1"), d("HTTPS_PROXY", "http://127.0.0.1:1");
  const support::ScopedEnv e("all_proxy", "http://127.0.0.1:1"), f("ALL_PROXY", "http://127.0.0.1:1");
  EXPECT_EQ(post({}).at("ok"), json::Value(1));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TransportOverHttps, ResponseCapAtTheBoundary) {
  const std::string at_cap = R"({"p":")" + std::string(131072 - 8, 'y') + R"("})";
  server.on("POST", kChallenge, [&](const fakes::RecordedRequest&) { return fakes::Reply::json(200, at_cap); });
  // 131072 minus the 8 framing bytes leaves 131064 characters of text.
  EXPECT_EQ(post({}).at("p").as_string().size(), 131064u);
  server.on("POST", kChallenge, [&](const fakes::RecordedRequest&) { return fakes::Reply::json(200, at_cap + " "); });
  EXPECT_EQ(code_of([&] { post({}); }), "server_response_too_large");
}

TEST_F(TransportOverHttps, RedirectIsRefusedWithExactlyOneRequest) {
  server.on("POST", kChallenge, [&](const fakes::RecordedRequest&) {
    // The redirect target has a handler, yet only one request arrives: the redirect is refused,
    // not followed.
    return fakes::Reply::redirect(302, server.base_url() + "/elsewhere");
  });
  server.on("POST", "/elsewhere", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  EXPECT_EQ(code_of([&] { post({}); }), "server_redirect_rejected");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TransportOverHttps, ErrorStatusesAreUnavailable) {
  // A 201 is refused by its status before its body counts: even one past the
  // answer cap is "server_unavailable", not "server_response_too_large".
  const std::string oversized(trust_link::MAX_RESPONSE_BYTES + 10, ' ');
  for (int status : {201, 404, 500, 503}) {
    // Each pass replaces the handler for the path with one answering the next status.
    server.on("POST", kChallenge, [status, &oversized](const fakes::RecordedRequest&) {
      return fakes::Reply::json(status, R"({"error":"detail that must not surface"})" + oversized);
    });
    try {
      post({});
      ADD_FAILURE() << status;
    } catch (const TrustLinkError& e) {
      EXPECT_EQ(e.code(), "server_unavailable") << status;
      // what() holds the code alone, so the server's error detail never appears in the message.
      EXPECT_STREQ(e.what(), "server_unavailable");
    }
  }
}

TEST_F(TransportOverHttps, ErrorBodyIsNeverRead) {
  // The error body trickles for minutes: reading any of it would run into
  // the total deadline, so an answer well before it shows it was left unread.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) {
    // The 8-second deadline given to default_opener is twice the 4-second bound checked below, so
    // finishing in time shows the body was not waited for.
    return fakes::Reply::trickle(500, std::string(1000, 'e'), 1, std::chrono::milliseconds(200));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] {
              trust_link::internal::post_server_to(
                  server.base_url(), kChallenge, {},
                  trust_link::internal::default_opener(server.ca_file(), std::chrono::milliseconds(8000)));
            }),
            "server_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(TransportOverHttps, UntrustedCertificateAndClosedPortAreUnavailable) {
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  fakes::TestCa other_ca;
  // A foreign CA and the system store both reject the fake's certificate; a request count of zero
  // shows no request reached the handler.
  EXPECT_EQ(code_of([&] { post({}, other_ca.ca_file()); }), "server_unavailable");
  EXPECT_EQ(code_of([&] { post({}, ""); }), "server_unavailable");  // the system store knows no test CA
  EXPECT_EQ(server.request_count(), 0u);

  const std::string base = server.base_url();
  // After stop, the saved base URL points at a closed port, which is also server_unavailable.
  server.stop();
  EXPECT_EQ(code_of([&] {
              trust_link::internal::post_server_to(base, kChallenge, {},
                                                   trust_link::internal::default_opener(server.ca_file()));
            }),
            "server_unavailable");
}

TEST_F(TransportOverHttps, TotalDeadlineEndsATricklingAnswer) {
  // Every piece arrives well within the idle time-out; only the total
  // deadline can end this exchange.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) {
    return fakes::Reply::trickle(200, R"({"p":")" + std::string(400, 'z') + R"("})", 1, std::chrono::milliseconds(20));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] {
              trust_link::internal::post_server_to(
                  server.base_url(), kChallenge, {},
                  trust_link::internal::default_opener(server.ca_file(), std::chrono::milliseconds(300)));
            }),
            "server_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
