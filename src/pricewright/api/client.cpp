/*
 * MrrApiClient sends each signed request through a fixed sequence and builds its endpoint methods
 * on get and post. request checks the method, write permission and path, then takes the client's
 * mutex, the dispatch barrier for its API key, a slot of the in-process budget and a spacing gap
 * since this client's last request, in that order, before signing with a fresh nonce and sending.
 * The answer feeds the server budget and is classified by read_answer. Each answer or network
 * failure is reported once to the optional observer. Endpoint methods build paths and query
 * objects, check ids and reshape some payloads into plain records.
 */
#include "pricewright/api/client.hpp"

#define PW_API_INTERNAL

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/api/internal.hpp"
#include "pricewright/trust_settings.hpp"

namespace api {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using namespace internal;

// ---- the client ---------------------------------------------------------------------

MrrApiClient::MrrApiClient(const secrets::Credentials& credentials, NonceSource next_nonce, ClientOptions options)
    : credentials_(credentials.validate()), next_nonce_(std::move(next_nonce)), options_(std::move(options)) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

MrrApiClient::~MrrApiClient() = default;

std::unique_lock<std::mutex> MrrApiClient::acquire_request_lock() {
  // A request started by a thread that already holds a dispatch barrier fails at once with
  // dispatch_busy instead of waiting.
  if (dispatch_held_by_current_thread()) throw ApiError("dispatch_busy", "MRR request ordering is busy; retry later");
  return std::unique_lock<std::mutex>(request_lock_);
}

void MrrApiClient::observe(const std::string& method, const std::string& endpoint, std::optional<int> status,
                           double elapsed_ms, const std::string& outcome,
                           const std::map<std::string, std::string>& headers) {
  if (!options_.observe_request) return;
  try {
    Object event{{"method", method},
                 {"endpoint", endpoint},
                 {"status", status ? Value(*status) : Value()},
                 {"elapsed_ms", elapsed_ms},
                 {"outcome", outcome}};
    // The rate-limit fields are merged in, so a network failure, with no headers, reports them all
    // as null.
    for (auto& [k, v] : rate_limit_headers(headers)) event.set(k, v);
    options_.observe_request(event);
  } catch (...) {
    // An observer never changes the outcome of a request.
  }
}

ApiResponse MrrApiClient::request(const std::string& method_in, const std::string& endpoint,
                                  const std::optional<Object>& params) {
  // Upper-casing first lets callers pass "get" or "post".
  const std::string method = core::text::ascii_upper(method_in);
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") {
    throw core::ValueError("unsupported HTTP method");
  }
  // Every non-GET is refused here, before any lock, budget slot or nonce is spent.
  if (method != "GET" && !options_.allow_writes) {
    throw ApiError("premium_service_unavailable",
                   "Server premium authorization is required before changing an MRR listing");
  }
  // Parameters travel only in the JSON body, so the path may carry no query or fragment.
  if (endpoint.empty() || endpoint.front() != '/' || endpoint.find_first_of("?#") != std::string::npos) {
    throw core::ValueError("endpoint must be an API path without query text");
  }
  // Even a GET sends its parameters as a JSON body, and no parameters sends {}.
  const std::string body = core::json::write_compact(Value(params ? *params : Object{}));

  auto request_lock = acquire_request_lock();
  // The barrier and request_lock are locals, held until request returns or throws, so the whole
  // exchange for this key is serialized.
  ProviderDispatchBarrier barrier(credentials_.api_key());

  acquire_local_budget();
  const double since_last = mono_now() - last_request_at_;
  // last_request_at_ is set after every send, failed ones included, so consecutive calls on this
  // client stay at least kSpacingSeconds apart.
  if (since_last < kSpacingSeconds) mono_sleep(kSpacingSeconds - since_last);

  // The hook runs after all waiting and inside the locks, right before a price batch is signed and
  // sent.
  if (method == "POST" && endpoint == "/rig/batch" && before_price_write) before_price_write();

  // The nonce is drawn after every wait and while the barrier is held, so requests of one key
  // reach the server in the order their nonces were drawn.
  const std::string nonce = std::to_string(next_nonce_());
  core::http::Request req;
  req.method = method;
  req.url = options_.base_url + endpoint;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", kUserAgent}};
  for (auto& h : signed_headers(credentials_, nonce, endpoint)) req.headers.push_back(std::move(h));
  req.body = body;

  const core::http::Policy policy = request_policy(options_.timeout, options_.ca_file);

  const double start = mono_now();
  const auto elapsed = [&] { return (mono_now() - start) * 1000.0; };
  core::http::Response answer;
  try {
    answer = core::http::send(req, policy);
  } catch (const core::http::HttpError& e) {
    // A network failure has no status or headers, so the server budget is left as it was.
    last_request_at_ = mono_now();
    observe(method, endpoint, std::nullopt, elapsed(), "network_error", {});
    throw ApiError("network_error", std::string("MRR request failed: ") + core::http::failure_kind_name(e.kind()));
  }
  last_request_at_ = mono_now();
  const int status = static_cast<int>(answer.status);
  const auto headers = lowered_headers(answer.headers);

  // The server's budget headers count on any answer but an oversized one.
  const bool in_range = status >= 200 && status <= 299;
  if (!in_range) {
    // Only 429 counts as throttled; other error statuses block the budget only when remaining is
    // nearly out.
    respect_server_budget(headers, status == 429);
  } else if (answer.body.size() <= kBodyLimit) {
    respect_server_budget(headers, false);
  }
  AnswerReading reading = read_answer(status, answer.body);
  if (!reading.ok()) {
    observe(method, endpoint, status, elapsed(), reading.outcome, headers);
    // The status travels with the error, so callers can tell, say, a 401 from a 500.
    throw ApiError(reading.outcome, reading.message, status);
  }

  ApiResponse out;
  out.endpoint = endpoint;
  out.method = method;
  out.status = status;
  // Elapsed time is taken after reading, so it includes parsing.
  out.elapsed_ms = elapsed();
  out.payload = std::move(reading.payload);
  out.raw_body = std::move(answer.body);
  out.rate_limit = rate_limit_headers(headers);
  observe(method, endpoint, status, out.elapsed_ms, "success", headers);
  return out;
}

ApiResponse MrrApiClient::get(const std::string& endpoint, const std::optional<Object>& params) {
  return request("GET", endpoint, params);
}

ApiResponse MrrApiClient::post(const std::string& endpoint, const std::optional<Object>& params) {
  return request("POST", endpoint, params);
}

// ---- endpoint methods --------------------------------------------------------------

Object MrrApiClient::whoami() {
  const Value payload = get("/whoami").payload;
  const Value* authed = payload.is_object() ? payload.find("authed") : nullptr;
  // authed must be exactly true; a non-object payload counts as not authenticated.
  if (authed == nullptr || !authed->is_bool() || !authed->as_bool()) {
    throw ApiError("authentication_failed", "MRR did not authenticate this key");
  }
  const Value* user = payload.find("userid");
  const Value* permissions = payload.find("permissions");
  return Object{{"authenticated", true},
                {"user_id", user ? text_or_empty(*user) : std::string()},
                {"permissions", permissions && permissions->is_object() ? *permissions : Value(Object{})}};
}

std::string MrrApiClient::account_identity() {
  const Value payload = get("/account").payload;
  if (!payload.is_object()) throw ApiError("invalid_schema", "MRR account response is not an object");
  const Value* name = payload.find("username");
  // Surrounding whitespace is stripped, so a blank username fails like a missing one.
  std::string user = core::text::strip(name ? text_or_empty(*name) : std::string());
  if (user.empty()) throw ApiError("invalid_schema", "MRR account response omitted username");
  return user;
}

std::map<std::string, bool> MrrApiClient::account_currencies() {
  Value payload = get("/account/currencies").payload;
  // Accepts a bare list or an object wrapping one under currencies; an object without it becomes
  // null and fails the list check.
  if (payload.is_object()) {
    const Value* inner = payload.find("currencies");
    payload = inner ? *inner : Value();
  }
  if (!payload.is_array()) throw ApiError("invalid_schema", "MRR currencies response is not a list");
  std::map<std::string, bool> out;
  for (const Value& item : payload.as_array()) {
    if (!item.is_object()) continue;
    const Value* name = item.find("name");
    if (name == nullptr || core::json::is_falsy(*name)) continue;
    const Value* enabled = item.find("enabled");
    // Names are upper-cased, so "btc" and "BTC" share a key and the later item wins.
    out[core::text::ascii_upper(core::json::text_form(*name))] = boolean_value(enabled ? *enabled : Value());
  }
  return out;
}

Object MrrApiClient::pricing() {
  Value payload = get("/pricing").payload;
  if (!payload.is_object()) throw ApiError("invalid_schema", "MRR pricing response is not an object");
  return std::move(payload.as_object());
}

ApiResponse MrrApiClient::algorithm_catalog() { return get("/info/algos"); }

ApiResponse MrrApiClient::algo_info(const Value& currency, const Value& algorithm) {
  const std::string algo = algorithms::canonical_algorithm(algorithm);
  return get("/info/algos/" + algo, Object{{"currency", currency}});
}

ApiResponse MrrApiClient::own_rigs() { return get("/rig/mine", Object{{"hashrate", true}}); }

ApiResponse MrrApiClient::market_page(const Value& currency, const Value& offset, const Value& count,
                                      const Value& algorithm, const Value& include_offline,
                                      const Value& include_rented) {
  const std::string algo = algorithms::canonical_algorithm(algorithm);
  // Results come sorted by price, cheapest first; offset and count page through that order.
  return get("/rig", Object{{"type", algo},
                            {"currency", currency},
                            {"count", count},
                            {"offset", offset},
                            {"offline", include_offline},
                            {"rented", include_rented},
                            {"orderby", "price"},
                            {"orderdir", "asc"}});
}

ApiResponse MrrApiClient::rigs_by_id(const std::vector<Value>& rig_ids) {
  std::vector<std::string> kept;
  // Non-numeric ids are dropped silently: [12, "ab", 7] requests /rig/12;7. The limits apply after
  // this filter.
  for (const Value& id : rig_ids) {
    std::string text = core::json::text_form(id);
    if (core::text::is_ascii_digits(text)) kept.push_back(std::move(text));
  }
  if (kept.empty()) throw core::ValueError("at least one numeric rig id is required");
  if (kept.size() > 100) throw core::ValueError("no more than 100 rig ids per request");
  std::string path = "/rig/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) path += ';';
    path += kept[i];
  }
  return get(path);
}

ApiResponse MrrApiClient::rentals(const Value& history, const Value& start, const Value& limit,
                                  const std::optional<Value>& rig_id) {
  Object params{{"type", "owner"}, {"history", history}, {"start", start}, {"limit", limit}};
  // A null rig id is the same as none given.
  if (rig_id && !rig_id->is_null()) {
    const std::string text = core::json::text_form(*rig_id);
    if (!core::text::is_ascii_digits(text)) throw core::ValueError("rig id must be numeric");
    // The rig id goes out as a JSON integer built from its digit text.
    params.set("rig", Value::integer_text(text));
  }
  return get("/rental", params);
}

ApiResponse MrrApiClient::rig_groups() { return get("/riggroup"); }

ApiResponse MrrApiClient::rig_group(const Value& group_id) {
  const std::string text = core::json::text_form(group_id);
  if (!core::text::is_ascii_digits(text)) throw core::ValueError("rig group id must be numeric");
  return get("/riggroup/" + text);
}

ApiResponse MrrApiClient::update_rigs(const core::json::Array& rigs) {
  // An empty batch is refused before any lock or budget is taken.
  if (rigs.empty()) throw core::ValueError("empty rig update");
  // A POST to /rig/batch is the call that triggers before_price_write inside request.
  return post("/rig/batch", Object{{"rigs", Value(rigs)}});
}

}  // namespace api
