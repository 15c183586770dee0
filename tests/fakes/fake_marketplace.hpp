#pragma once
// A fake marketplace REST API v2 over HTTPS on 127.0.0.1 (shared test CA).
// It checks every request's signature headers (x-api-key, x-api-sign =
// HMAC-SHA1 of key + nonce + endpoint under the secret, x-api-nonce strictly
// increasing per key), speaks the answer envelope {"success":..,"data":..},
// adds rate-limit headers when asked, and records every call byte-faithfully.
//
//   fakes::FakeMarketplace market;
//   market.add_account(key, secret);
//   market.set_body("GET", "/rig/mine", support::asset("marketplace/rig_mine.json"));
//   market.queue_reply("GET", "/rig/mine", fakes::FakeMarketplace::throttled("120"));
//   client options: base_url = market.base_url(), ca_file = market.ca_file()
//   EXPECT_EQ(market.calls()[0].request.body, R"({"hashrate":true})");
//
// Order of answering one request: a signature failure (answered 200 with
// {"success":false,"message":<reason>}), then the next queued reply of the
// route, then the route's handler or data, then 404.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "fakes/https_server.hpp"

namespace fakes {

struct MarketCall {
  RecordedRequest request;                         // as received (headers in order, body bytes)
  std::string endpoint;                            // request path without the /api/v2 prefix
  std::string api_key;                             // x-api-key as sent ("" when missing)
  std::string nonce;                               // x-api-nonce as sent
  bool signed_ok = false;                          // known key, right signature, fresh nonce
  std::string refusal;                             // why not signed_ok; empty when it is
  std::chrono::steady_clock::time_point started;   // handler entered
  std::chrono::steady_clock::time_point finished;  // answer chosen (after any latency)
};

using MarketHandler = std::function<Reply(const MarketCall&)>;

class FakeMarketplace {
 public:
  static constexpr const char* PREFIX = "/api/v2";

  explicit FakeMarketplace(const TestCa& ca = TestCa::shared());
  FakeMarketplace(const FakeMarketplace&) = delete;
  FakeMarketplace& operator=(const FakeMarketplace&) = delete;

  std::string base_url() const;  // https://127.0.0.1:PORT/api/v2
  const std::string& ca_file() const { return server_.ca_file(); }
  HttpsFake& server() { return server_; }

  // Keys the marketplace knows. Requests with another key are refused.
  void add_account(const std::string& api_key, const std::string& api_secret);
  // Refuse a nonce that is not above the key's last accepted one (default on).
  void set_check_nonces(bool on);

  // Standing answer of a route: {"success":true,"data":data}, status 200.
  void set_data(const std::string& method, const std::string& endpoint, const core::json::Value& data);
  // Standing answer of a route: `body` as written (an answer from
  // tests/assets/marketplace/, envelope included), status 200.
  void set_body(const std::string& method, const std::string& endpoint, std::string body);
  // Standing answer computed per call (replaces set_data for that route).
  // An endpoint ending in "*" matches every endpoint that begins with what
  // precedes it ("/rig/*" serves /rig/1;22); an exact route wins, then the
  // longest such prefix.
  void set_handler(const std::string& method, const std::string& endpoint, MarketHandler handler);
  // One-shot answers, served in order before the standing one. Method and
  // endpoint "*" match any call.
  void queue_reply(const std::string& method, const std::string& endpoint, Reply reply);

  // Rate-limit headers on every answer (nullopt leaves one out).
  void set_rate_limit(std::optional<std::string> limit, std::optional<std::string> remaining,
                      std::optional<std::string> reset);
  // Time each call takes before it is answered.
  void set_latency(std::chrono::milliseconds latency);

  std::vector<MarketCall> calls() const;
  std::size_t call_count() const;
  void clear_calls();
  // Most calls being handled at one moment since construction or clear_calls.
  std::size_t max_in_flight() const;

  // ---- answers ---------------------------------------------------------------
  static Reply envelope(const core::json::Value& data, int status = 200);
  // data_json pasted as written (numbers keep their literal text).
  static Reply envelope_text(const std::string& data_json, int status = 200);
  static Reply rejected(const std::string& message, int status = 200);
  // 429; the header is left out when retry_after is nullopt.
  static Reply throttled(std::optional<std::string> retry_after, const std::string& header_name = "Retry-After");
  static Reply http_error(int status, std::string body = "{}");
  static Reply redirect(int status, std::string location) { return Reply::redirect(status, std::move(location)); }
  // A valid success envelope whose body is exactly total_bytes long (>= 26).
  static Reply oversized(std::size_t total_bytes);
  // Any body, e.g. malformed JSON.
  static Reply raw(int status, std::string body);

 private:
  Reply answer(const RecordedRequest& request);
  std::string check_signature(const MarketCall& call);
  MarketHandler find_route(const std::string& key) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;     // key -> secret
  std::map<std::string, std::string> last_nonce_;  // key -> last accepted nonce (digits)
  bool check_nonces_ = true;
  std::map<std::string, MarketHandler> routes_;  // "METHOD endpoint"
  std::map<std::string, std::deque<Reply>> queued_;
  core::http::Headers rate_headers_;
  std::chrono::milliseconds latency_{0};
  std::vector<MarketCall> calls_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  HttpsFake server_;  // last: stops (and joins its threads) before the state above goes
};

}  // namespace fakes
