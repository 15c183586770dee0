/*
 * Runs an HTTPS fake of a signed marketplace API, where every request on any path goes through
 * answer(). answer strips PREFIX to get the endpoint and verifies the HMAC-SHA1 signature headers
 * against accounts added with add_account. It then answers with a reply queued for the route, else
 * the route's handler, else a 404, after an optional delay and with the configured rate-limit
 * headers added. All configuration and the call log share mutex_, but handlers and the delay run
 * outside it, so concurrent calls overlap and max_in_flight can count them. Static helpers build
 * the JSON success and failure bodies that tests hand to those routes.
 */
#include "fakes/fake_marketplace.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/crypto.hpp"

namespace fakes {

namespace {

bool all_digits(const std::string& s) {
  // An empty text is not a number, so a blank nonce header is refused.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric order of two digit texts.
bool digits_greater(std::string a, std::string b) {
  // Leading zeros are dropped and then a longer text counts as larger, so "0012" beats "9" because
  // "12" is compared with "9". An all-zero text becomes empty, and equal values are not greater,
  // so a repeated nonce fails.
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

// Keys look like "GET /orders"; both handlers and queued replies are indexed this way.
std::string route_key(const std::string& method, const std::string& endpoint) { return method + " " + endpoint; }

}  // namespace

FakeMarketplace::FakeMarketplace(const TestCa& ca) : server_(Scheme::https, ca) {
  server_.on_any([this](const RecordedRequest& r) { return answer(r); });
}

// PREFIX is appended to the server's origin, so tests address the API root directly.
std::string FakeMarketplace::base_url() const { return server_.base_url() + PREFIX; }

void FakeMarketplace::add_account(const std::string& api_key, const std::string& api_secret) {
  std::lock_guard<std::mutex> g(mutex_);
  secrets_[api_key] = api_secret;
}

void FakeMarketplace::set_check_nonces(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  check_nonces_ = on;
}

void FakeMarketplace::set_data(const std::string& method, const std::string& endpoint, const core::json::Value& data) {
  Reply reply = envelope(data);
  // The envelope is built once here, and every matching call gets a copy of it.
  set_handler(method, endpoint, [reply](const MarketCall&) { return reply; });
}

void FakeMarketplace::set_body(const std::string& method, const std::string& endpoint, std::string body) {
  Reply reply = raw(200, std::move(body));
  set_handler(method, endpoint, [reply](const MarketCall&) { return reply; });
}

void FakeMarketplace::set_handler(const std::string& method, const std::string& endpoint, MarketHandler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  routes_[route_key(method, endpoint)] = std::move(handler);
}

void FakeMarketplace::queue_reply(const std::string& method, const std::string& endpoint, Reply reply) {
  std::lock_guard<std::mutex> g(mutex_);
  queued_[route_key(method, endpoint)].push_back(std::move(reply));
}

void FakeMarketplace::set_rate_limit(std::optional<std::string> limit, std::optional<std::string> remaining,
                                     std::optional<std::string> reset) {
  std::lock_guard<std::mutex> g(mutex_);
  rate_headers_.clear();
  if (limit) rate_headers_.emplace_back("X-RateLimit-Limit", *limit);
  if (remaining) rate_headers_.emplace_back("X-RateLimit-Remaining", *remaining);
  if (reset) rate_headers_.emplace_back("X-RateLimit-Reset", *reset);
}

void FakeMarketplace::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard<std::mutex> g(mutex_);
  latency_ = latency;
}

std::vector<MarketCall> FakeMarketplace::calls() const {
  std::lock_guard<std::mutex> g(mutex_);
  return calls_;
}

std::size_t FakeMarketplace::call_count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return calls_.size();
}

void FakeMarketplace::clear_calls() {
  std::lock_guard<std::mutex> g(mutex_);
  calls_.clear();
  // The high-water mark restarts at the number of calls still running rather than 0, so a call
  // already in progress still counts.
  max_in_flight_ = in_flight_;
}

std::size_t FakeMarketplace::max_in_flight() const {
  std::lock_guard<std::mutex> g(mutex_);
  return max_in_flight_;
}

// Caller holds mutex_. The exact route, else the longest "prefix*" route.
MarketHandler FakeMarketplace::find_route(const std::string& key) const {
  auto exact = routes_.find(key);
  if (exact != routes_.end()) return exact->second;
  const MarketHandler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.empty() || pattern.back() != '*') continue;
    const std::size_t len = pattern.size() - 1;
    if (key.compare(0, len, pattern, 0, len) == 0 && (best == nullptr || len > best_len)) {
      best = &handler;
      best_len = len;
    }
  }
  // An empty handler means no route matched, and answer() turns that into a 404.
  return best ? *best : MarketHandler();
}

// Caller holds mutex_.
std::string FakeMarketplace::check_signature(const MarketCall& call) {
  const auto key = call.request.header("x-api-key");
  const auto sign = call.request.header("x-api-sign");
  const auto nonce = call.request.header("x-api-nonce");
  if (!key || !sign || !nonce) return "missing signature headers";
  auto secret = secrets_.find(*key);
  if (secret == secrets_.end()) return "unknown api key";
  if (!all_digits(*nonce)) return "nonce is not a number";
  // The signed text is the key, the nonce and the endpoint without PREFIX run together; for
  // example, key k, nonce 5 and endpoint /orders sign "k5/orders" with the account's secret.
  if (core::crypto::hmac_sha1_hex(secret->second, *key + *nonce + call.endpoint) != *sign) return "invalid signature";
  if (check_nonces_) {
    auto last = last_nonce_.find(*key);
    if (last != last_nonce_.end() && !digits_greater(*nonce, last->second)) return "nonce is not increasing";
  }
  // The last nonce is recorded for every correctly signed call, even while nonce checking is off,
  // so turning the check on later compares against nonces already seen. A call refused for its
  // nonce does not update it.
  last_nonce_[*key] = *nonce;
  return {};
}

Reply FakeMarketplace::answer(const RecordedRequest& request) {
  MarketCall call;
  call.request = request;
  call.started = std::chrono::steady_clock::now();
  call.api_key = request.header("x-api-key").value_or("");
  call.nonce = request.header("x-api-nonce").value_or("");
  const std::string prefix = PREFIX;
  const bool under_api = request.path.compare(0, prefix.size(), prefix) == 0;
  call.endpoint = under_api ? request.path.substr(prefix.size()) : request.path;

  std::chrono::milliseconds latency;
  core::http::Headers extra;
  std::optional<Reply> reply;
  MarketHandler handler;
  {
    std::lock_guard<std::mutex> g(mutex_);
    ++in_flight_;
    // in_flight_ rises before the delay and falls only after the reply is built, so calls that
    // overlap in time raise max_in_flight_.
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    latency = latency_;
    extra = rate_headers_;
    // Paths outside PREFIX are refused without any signature check.
    call.refusal = under_api ? check_signature(call) : "not an API path";
    call.signed_ok = call.refusal.empty();
    if (call.signed_ok) {
      // The route's own queue is tried before the "* *" catch-all queue, and one queued reply is
      // taken per call. A queued reply skips the handler.
      for (const std::string& key : {route_key(request.method, call.endpoint), route_key("*", "*")}) {
        auto q = queued_.find(key);
        if (q != queued_.end() && !q->second.empty()) {
          reply = std::move(q->second.front());
          q->second.pop_front();
          break;
        }
      }
      if (!reply) handler = find_route(route_key(request.method, call.endpoint));
    }
  }
  // The delay and the handler both run without mutex_ held, so other calls can proceed meanwhile.
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  if (!call.signed_ok) {
    reply = rejected(call.refusal);
  } else if (!reply) {
    reply = handler ? handler(call) : rejected("unknown endpoint", 404);
  }
  // The rate-limit headers are the snapshot taken when the call began, and they are added to every
  // reply that is not marked raw.
  if (!reply->raw) reply->headers.insert(reply->headers.end(), extra.begin(), extra.end());

  call.finished = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(mutex_);
  --in_flight_;
  // Calls are logged when they finish, refused ones included, so calls() lists them in finishing
  // order.
  calls_.push_back(std::move(call));
  return *reply;
}

Reply FakeMarketplace::envelope(const core::json::Value& data, int status) {
  return envelope_text(core::json::write_compact(data), status);
}

Reply FakeMarketplace::envelope_text(const std::string& data_json, int status) {
  return Reply::json(status, R"({"success":true,"data":)" + data_json + "}");
}

Reply FakeMarketplace::rejected(const std::string& message, int status) {
  return Reply::json(status, R"({"success":false,"message":)" + core::json::quote(message) + "}");
}

Reply FakeMarketplace::throttled(std::optional<std::string> retry_after, const std::string& header_name) {
  core::http::Headers extra;
  if (retry_after) extra.emplace_back(header_name, *retry_after);
  // The retry header, under whatever name is given, is set only when a value is passed.
  return Reply::json(429, R"({"success":false,"message":"Too many requests"})", extra);
}

Reply FakeMarketplace::http_error(int status, std::string body) { return Reply::json(status, std::move(body)); }

Reply FakeMarketplace::oversized(std::size_t total_bytes) {
  const std::string head = R"({"success":true,"data":")";
  const std::string tail = R"("})";
  if (total_bytes < head.size() + tail.size()) throw std::invalid_argument("oversized: body too small");
  // The body is exactly total_bytes long: the head is 24 bytes and the tail 2, so 100 gives 74 x
  // characters, and any value under 26 throws.
  return Reply::json(200, head + std::string(total_bytes - head.size() - tail.size(), 'x') + tail);
}

Reply FakeMarketplace::raw(int status, std::string body) { return Reply::json(status, std::move(body)); }

}  // namespace fakes
