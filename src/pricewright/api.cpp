/*
 * Implements the signed HTTP client for the rig marketplace API and the process-wide pacing around
 * it. Every call goes through MrrApiClient::request. It takes the client's request lock, then a
 * ProviderDispatchBarrier (a process mutex plus a named cross-process mutex whose name comes from
 * a hash of the API key). It then waits for a slot in the shared per-minute budget and for a
 * minimum gap since the client's previous request before signing and sending. Answers feed back
 * into the budget: a 429 status, or a remaining-quota header of two or less, pushes
 * g_blocked_until forward. The endpoint methods build paths and parameters and check the response
 * shape; the testing namespace swaps the clock and resets the shared state.
 */
#include "pricewright/api.hpp"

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
#include "pricewright/trust_settings.hpp"

namespace api {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;

// A reference, so it is bound before any code runs.
const std::string_view& API_BASE = trust_settings::PROVIDER_BASE_URL;

ApiError::~ApiError() = default;

namespace {

// The minimum gap, in seconds, between two requests from the same client.
constexpr double kSpacingSeconds = 0.15;
constexpr std::size_t kBodyLimit = 33554432;  // 32 MiB
constexpr std::size_t kBodyReadCap = kBodyLimit + 1;  // one byte past the limit shows an overflow
// Error bodies are read only to extract a message, up to 1 MiB.
constexpr std::size_t kErrorBodyLimit = 1048576;
// The maximum number of code points in any error detail passed on.
constexpr std::size_t kDetailLimit = 500;
// The shortest block after a limit signal, and the floor for any Retry-After delay.
constexpr double kMinimumBlockSeconds = 60.0;
// The minimum sleep of the budget loop, so a retry never spins.
constexpr double kMinimumBudgetWait = 0.05;
constexpr const char* kUserAgent = "Orbisk-Tariff-Pilot/0.1";
constexpr double kMaximumTimeoutSeconds = 86400.0;

// ---- clock seam --------------------------------------------------------------

// Process-wide, like the budget it paces: the system clock unless a test
// sets another (testing::set_clock).
struct ClockSeam {
  std::mutex mutex;
  // Null means the system clock, through core::clock::or_system.
  std::shared_ptr<const core::clock::Clock> clock;
};
ClockSeam& clock_seam() {
  static ClockSeam seam;
  return seam;
}

std::shared_ptr<const core::clock::Clock> seam_clock() {
  std::lock_guard<std::mutex> g(clock_seam().mutex);
  // The shared_ptr is copied under the lock, so a concurrent set_clock cannot free the clock while
  // a caller still uses it.
  return core::clock::or_system(clock_seam().clock);
}

double mono_now() { return seam_clock()->monotonic(); }

void mono_sleep(double seconds) {
  // Zero, negative and NaN durations return at once, because each of them fails the "> 0" test.
  if (!(seconds > 0)) return;
  seam_clock()->sleep(seconds);
}

// ---- budget state --------------------------------------------------------------

std::mutex g_budget_lock;
// Monotonic start times of requests still inside the rate window, oldest first.
std::deque<double> g_request_times;
// Monotonic time before which no request may take a budget slot.
double g_blocked_until = 0.0;

// ---- dispatch barrier state --------------------------------------------------------

std::mutex g_dispatch_lock;
// Set while this thread holds the dispatch barrier, so that re-entry is refused instead of
// deadlocking on the non-recursive g_dispatch_lock.
thread_local bool t_holds_dispatch = false;

struct BarrierSettings {
  std::mutex mutex;
  fs::path folder;
  // The folder and wait are read under this mutex each time a barrier is built, so
  // testing::set_dispatch_barrier affects only later barriers.
  std::chrono::milliseconds wait = DISPATCH_WAIT;
};
BarrierSettings& barrier_settings() {
  static BarrierSettings settings;
  return settings;
}

// ---- small text helpers ----------------------------------------------------------

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; all other bytes, including UTF-8 sequences, are kept.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_ascii_digits(std::string_view s) {
  // An empty text is false, and signs are not digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first `limit` code points of a UTF-8 (or WTF-8) text.
std::string cut_code_points(const std::string& s, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx) and cuts just before the lead
    // byte past the limit, so a character is never split. With limit 2, "aéb" gives "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// The text of a value, with absent and empty values as the empty text.
std::string text_or_empty(const Value& v) { return core::json::is_falsy(v) ? std::string() : core::json::text_form(v); }

// A header's integer, as Python's int() reads it (blanks around, optional sign).
std::optional<std::int64_t> header_integer(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!is_ascii_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    // The overflow check comes before the multiply, so a value too large for int64 gives nullopt
    // instead of wrapping.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// Seconds the server asks us to wait, between the 60 s floor and the 3600 s cap.
double retry_after_seconds(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("retry-after");
  // A missing header is read as "60".
  const std::string text = it == headers.end() ? std::string("60") : it->second;
  double delay = kMinimumBlockSeconds;
  // A decimal is tried first: NaN and negative infinity fall back to 60 s, and positive infinity
  // takes the cap. A text that is not a decimal is tried as an HTTP date relative to now, and a
  // text that is neither stays at 60 s.
  if (auto d = core::Decimal::try_parse(core::text::strip(text))) {
    if (d->is_nan()) {
      delay = kMinimumBlockSeconds;
    } else if (d->is_infinite()) {
      delay = d->is_signed() ? kMinimumBlockSeconds : static_cast<double>(core::http::kRetryAfterMaxSeconds);
    } else {
      delay = d->to_double();
    }
  } else if (auto s = core::http::parse_retry_after_or_date(text, static_cast<std::int64_t>(std::time(nullptr)))) {
    delay = static_cast<double>(*s);
  }
  // Clamping lifts short waits to the floor, so "5" becomes 60 s.
  return std::clamp(delay, kMinimumBlockSeconds, static_cast<double>(core::http::kRetryAfterMaxSeconds));
}

std::map<std::string, std::string> lowered_headers(const core::http::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[lower] = value;  // the last of repeated headers wins
  }
  return out;
}

}  // namespace

// ---- dispatch barrier ------------------------------------------------------------

struct ProviderDispatchBarrier::Held {
  // Owns the named cross-process lock for the barrier's lifetime.
  platform::NamedMutexLock named;
};

bool dispatch_held_by_current_thread() noexcept { return t_holds_dispatch; }

std::string dispatch_mutex_name(std::string_view api_key) {
  // The name carries only a hash of the key. Every process using one key derives the same name and
  // so shares one lock.
  return DISPATCH_MUTEX_PREFIX + core::crypto::sha256_hex(api_key);
}

ProviderDispatchBarrier::ProviderDispatchBarrier(std::string_view api_key) {
  // The process lock is not re-entrant: a second entry from the holding
  // thread (a hook starting a request) would wait for itself for ever.
  if (t_holds_dispatch) throw ApiError("dispatch_busy", "MRR request ordering is busy; retry later");
  // Threads in this process queue on the process mutex before any of them contends for the named
  // mutex.
  std::unique_lock<std::mutex> process_lock(g_dispatch_lock);
  platform::NamedMutexSettings settings;
  std::chrono::milliseconds wait;
  {
    // The settings are copied under their own lock, and the named-mutex wait happens outside it.
    std::lock_guard<std::mutex> g(barrier_settings().mutex);
    settings.folder = barrier_settings().folder;
    wait = barrier_settings().wait;
  }
  platform::NamedMutexLock named;
  try {
    // The wait is bounded by the configured timeout. A file-system failure becomes
    // "dispatch_lock_unavailable".
    named = platform::lock_named_mutex(dispatch_mutex_name(api_key), wait, settings);
  } catch (const core::FileError&) {
    throw ApiError("dispatch_lock_unavailable", "MRR request ordering is unavailable");
  }
  // When the wait expires without ownership the barrier is busy. On this and every earlier throw,
  // process_lock still owns g_dispatch_lock and unlocks it during unwinding.
  if (!named.owns()) throw ApiError("dispatch_busy", "MRR request ordering is busy; retry later");
  held_ = std::make_unique<Held>(Held{std::move(named)});
  process_lock.release();  // stays locked until the destructor
  t_holds_dispatch = true;
}

// The barrier must be destroyed on the thread that built it, because std::mutex must be unlocked
// by its owner and the flag is per thread. The named lock is released before the process mutex.
ProviderDispatchBarrier::~ProviderDispatchBarrier() {
  held_->named.release();
  held_.reset();
  t_holds_dispatch = false;
  g_dispatch_lock.unlock();
}

// ---- signing and flags -------------------------------------------------------------

core::http::Headers _signed_headers(const secrets::Credentials& credentials, std::string_view nonce,
                                    std::string_view endpoint) {
  // The signed message is the API key followed by the nonce and the endpoint path, without base
  // URL or body. The signature is HMAC-SHA1 keyed by the secret.
  std::string message = credentials.api_key();
  message.append(nonce);
  message.append(endpoint);
  return {{"x-api-key", credentials.api_key()},
          {"x-api-sign", core::crypto::hmac_sha1_hex(credentials.api_secret(), message)},
          {"x-api-nonce", std::string(nonce)}};
}

bool _boolean_value(const Value& value) {
  switch (value.kind()) {
    case core::json::Kind::boolean:
      return value.as_bool();
    case core::json::Kind::integer:
      // The integer is compared as digit text, so integers beyond 64 bits still work.
      return value.integer_digits() != "0";
    case core::json::Kind::number:
      return value.as_double() != 0.0;
    default:
      break;
  }
  // Any other kind is read as text, so " Yes " is true, while "2", null and an empty text are
  // false.
  std::string text = core::text::lower(core::text::strip(text_or_empty(value)));
  // Case folding maps the long s (U+017F) to "s"; lower-casing leaves it.
  for (std::size_t i; (i = text.find("\xc5\xbf")) != std::string::npos;) text.replace(i, 2, "s");
  return text == "1" || text == "on" || text == "yes" || text == "true" || text == "enabled";
}

// ---- in-process budget ---------------------------------------------------------------

void _acquire_local_budget() {
  // Each pass prunes expired entries and takes a slot when allowed; otherwise it sleeps and tries
  // again.
  for (;;) {
    const double now = mono_now();
    double wait = kMinimumBudgetWait;
    {
      std::lock_guard<std::mutex> g(g_budget_lock);
      // Drops entries that have left the rate window.
      while (!g_request_times.empty() && g_request_times.front() <= now - RATE_WINDOW_SECONDS) {
        g_request_times.pop_front();
      }
      // A slot needs both an expired block and fewer entries than the per-minute limit.
      if (now >= g_blocked_until && g_request_times.size() < static_cast<std::size_t>(LOCAL_REQUEST_LIMIT_PER_MINUTE)) {
        g_request_times.push_back(now);
        return;
      }
      // Waits until the block ends, or until the oldest entry leaves the window plus a small
      // margin, whichever is later, and never less than 0.05 s.
      wait = std::max(wait, g_blocked_until - now);
      if (!g_request_times.empty()) {
        wait = std::max(wait, g_request_times.front() + RATE_WINDOW_SECONDS - now + kMinimumBudgetWait);
      }
    }
    // Sleeps outside the lock so other threads can read and update the budget meanwhile.
    mono_sleep(wait);
  }
}

// Seeds the budget from outside history. Entries are stamped "now", so they expire a full window
// later.
void prime_local_budget(std::int64_t recent_requests, bool recently_limited) {
  const double now = mono_now();
  std::lock_guard<std::mutex> g(g_budget_lock);
  // Capped at the per-minute limit; a zero or negative count adds nothing, and existing entries
  // are never removed.
  const std::int64_t wanted = std::min<std::int64_t>(LOCAL_REQUEST_LIMIT_PER_MINUTE, recent_requests);
  while (static_cast<std::int64_t>(g_request_times.size()) < wanted) g_request_times.push_back(now);
  // std::max only ever lengthens an existing block.
  if (recently_limited) g_blocked_until = std::max(g_blocked_until, now + kMinimumBlockSeconds);
}

Object _rate_limit_headers(const std::map<std::string, std::string>& headers) {
  // For each field, the first header name present wins.
  const auto first = [&](std::initializer_list<const char*> names) -> const std::string* {
    for (const char* n : names) {
      auto it = headers.find(n);
      if (it != headers.end()) return &it->second;
    }
    return nullptr;
  };
  const auto integer = [](const std::string* text) -> Value {
    if (text == nullptr) return Value();
    auto v = header_integer(*text);
    // An integer that header_integer cannot parse becomes null, while the reset value is kept as
    // its raw text.
    return v ? Value(*v) : Value();
  };
  const std::string* reset = first({"x-ratelimit-reset", "ratelimit-reset", "x-rate-limit-reset"});
  return Object{{"server_limit", integer(first({"x-ratelimit-limit", "ratelimit-limit", "x-rate-limit-limit"}))},
                {"server_remaining",
                 integer(first({"x-ratelimit-remaining", "ratelimit-remaining", "x-rate-limit-remaining"}))},
                {"server_reset", reset ? Value(*reset) : Value()}};
}

void _respect_server_budget(const std::map<std::string, std::string>& headers, bool limited) {
  const Object record = _rate_limit_headers(headers);
  const Value& remaining = record.at("server_remaining");
  // server_remaining comes from header_integer, so an integer here always fits in int64. Two or
  // fewer remaining counts as nearly out.
  const bool nearly_out = remaining.is_integer() && *remaining.as_int64() <= 2;
  if (!limited && !nearly_out) return;
  // The delay comes from Retry-After even without a 429; a missing header gives the 60 s default.
  const double delay = retry_after_seconds(headers);
  const double now = mono_now();
  std::lock_guard<std::mutex> g(g_budget_lock);
  // Taking the maximum means a shorter delay never cuts an existing block.
  g_blocked_until = std::max(g_blocked_until, now + delay);
}

std::optional<std::string> _safe_error_message(std::string_view raw) {
  Value doc;
  try {
    core::json::ReadOptions options;
    options.fractions = core::json::FractionMode::as_text;
    options.allow_nonfinite = true;
    options.reject_duplicate_keys = false;
    // The body is parsed leniently; any parse failure yields no message.
    doc = core::json::parse(raw, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  // The first string among "message" and "error" wins, then "data"; members that are not strings
  // are passed over.
  for (const char* name : {"message", "error"}) {
    const Value* v = doc.find(name);
    if (v != nullptr && v->is_string()) return cut_code_points(v->as_string(), kDetailLimit);
  }
  const Value* data = doc.find("data");
  if (data != nullptr && data->is_string()) return cut_code_points(data->as_string(), kDetailLimit);
  return std::nullopt;
}

// ---- the client ---------------------------------------------------------------------

MrrApiClient::MrrApiClient(const secrets::Credentials& credentials, NonceSource next_nonce, ClientOptions options)
    : credentials_(credentials.validate()), next_nonce_(std::move(next_nonce)), options_(std::move(options)) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

MrrApiClient::~MrrApiClient() = default;

std::unique_lock<std::mutex> MrrApiClient::_acquire_request_lock() {
  // Refused when this thread already holds the barrier. The returned lock keeps the client's lock
  // held for the whole request.
  if (dispatch_held_by_current_thread()) throw ApiError("dispatch_busy", "MRR request ordering is busy; retry later");
  return std::unique_lock<std::mutex>(_request_lock);
}

void MrrApiClient::_observe(const std::string& method, const std::string& endpoint, std::optional<int> status,
                            double elapsed_ms, const std::string& outcome,
                            const std::map<std::string, std::string>& headers) {
  if (!options_.observe_request) return;
  try {
    Object event{{"method", method},
                 {"endpoint", endpoint},
                 {"status", status ? Value(*status) : Value()},
                 {"elapsed_ms", elapsed_ms},
                 {"outcome", outcome}};
    // The observer event also carries the rate-limit fields of the answer.
    for (auto& [k, v] : _rate_limit_headers(headers)) event.set(k, v);
    options_.observe_request(event);
  } catch (...) {
    // An observer never changes the outcome of a request.
  }
}

ApiResponse MrrApiClient::request(const std::string& method_in, const std::string& endpoint,
                                  const std::optional<Object>& params) {
  // The method is upper-cased, so "get" is accepted as "GET".
  const std::string method = ascii_upper(method_in);
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") {
    throw core::ValueError("unsupported HTTP method");
  }
  // Writes are refused before any lock or budget slot is taken.
  if (method != "GET" && !options_.allow_writes) {
    throw ApiError("premium_service_unavailable",
                   "Server premium authorization is required before changing an MRR listing");
  }
  // Parameters travel only in the JSON body, even for GET, and the signature covers only the path.
  if (endpoint.empty() || endpoint.front() != '/' || endpoint.find_first_of("?#") != std::string::npos) {
    throw core::ValueError("endpoint must be an API path without query text");
  }
  // Absent parameters are sent as "{}".
  const std::string body = core::json::write_compact(Value(params ? *params : Object{}));

  auto request_lock = _acquire_request_lock();
  // The order is request lock first, then barrier. The barrier is held until the answer has been
  // handled.
  ProviderDispatchBarrier barrier(credentials_.api_key());

  // Every attempt that gets this far takes a budget slot, even one that later fails on the
  // network.
  _acquire_local_budget();
  const double since_last = mono_now() - _last_request_at;
  if (since_last < kSpacingSeconds) mono_sleep(kSpacingSeconds - since_last);

  // Runs only for batch rig updates, after every wait and while the barrier is held, just before
  // the nonce is drawn.
  if (method == "POST" && endpoint == "/rig/batch" && before_price_write) before_price_write();

  // The nonce is drawn only once the barrier is held, so requests under one key are sent in the
  // order their nonces were drawn.
  const std::string nonce = std::to_string(next_nonce_());
  core::http::Request req;
  req.method = method;
  req.url = options_.base_url + endpoint;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", kUserAgent}};
  for (auto& h : _signed_headers(credentials_, nonce, endpoint)) req.headers.push_back(std::move(h));
  req.body = body;

  core::http::Policy policy;
  policy.proxy = core::http::ProxyMode::ignore;         // signed headers go to the marketplace only
  policy.redirects = core::http::RedirectMode::refuse;  // ... never to a redirect target
  // Kept between 1 ms and a day, so an infinite or absurd setting still
  // yields a real deadline (and no overflow below).
  double seconds = options_.timeout;
  // NaN fails ">=" too and becomes 1 ms. A 30 s setting gives 30000 ms for connect and idle and
  // 90000 ms in total.
  if (!(seconds >= 0.001)) seconds = 0.001;
  if (seconds > kMaximumTimeoutSeconds) seconds = kMaximumTimeoutSeconds;
  const auto step = std::chrono::milliseconds(std::llround(seconds * 1000.0));
  policy.connect_timeout = step;
  policy.idle_timeout = step;
  policy.total_timeout = step * 3;  // a trickling peer must not hold the barrier for ever
  // Read one byte past the limit and stop there, so the size check below
  // refuses an oversized answer with its status and headers.
  policy.max_body = kBodyReadCap;
  policy.long_body = core::http::LongBodyMode::cut;
  policy.error_body = core::http::ErrorBodyMode::read;
  policy.max_error_body = kErrorBodyLimit;
  policy.ca_file = options_.ca_file;

  const double start = mono_now();
  const auto elapsed = [&] { return (mono_now() - start) * 1000.0; };
  core::http::Response answer;
  try {
    answer = core::http::send(req, policy);
  } catch (const core::http::HttpError& e) {
    // The last-request time is updated on failure too, so the next request still keeps the
    // spacing.
    _last_request_at = mono_now();
    _observe(method, endpoint, std::nullopt, elapsed(), "network_error", {});
    throw ApiError("network_error", std::string("MRR request failed: ") + core::http::failure_kind_name(e.kind()));
  }
  _last_request_at = mono_now();
  const int status = static_cast<int>(answer.status);
  const auto headers = lowered_headers(answer.headers);

  if (status < 200 || status > 299) {
    // Only a 429 counts as limited, but any error answer with few remaining requests also blocks.
    _respect_server_budget(headers, status == 429);
    auto message = _safe_error_message(answer.body);
    // A missing or empty message falls back to text such as "MRR returned HTTP 503".
    if (!message || message->empty()) message = "MRR returned HTTP " + std::to_string(status);
    _observe(method, endpoint, status, elapsed(), "http_error", headers);
    throw ApiError("http_error", *message, status);
  }
  // Bodies are cut at one byte past the limit, so only an oversized answer exceeds it here.
  if (answer.body.size() > kBodyLimit) {
    _observe(method, endpoint, status, elapsed(), "response_too_large", headers);
    throw ApiError("response_too_large", "MRR response exceeded 32 MiB", status);
  }
  // Successful answers can still start a block when the remaining quota is two or less.
  _respect_server_budget(headers, false);

  Value doc;
  try {
    core::json::ReadOptions options;
    options.fractions = core::json::FractionMode::as_text;
    options.allow_nonfinite = true;
    options.reject_duplicate_keys = false;
    // A byte-order mark is refused, while duplicate keys are accepted.
    options.allow_bom = false;
    doc = core::json::parse(answer.body, options);
  } catch (const core::ValueError&) {
    _observe(method, endpoint, status, elapsed(), "invalid_json", headers);
    throw ApiError("invalid_json", "MRR returned invalid JSON", status);
  }
  if (!doc.is_object()) {
    _observe(method, endpoint, status, elapsed(), "invalid_schema", headers);
    throw ApiError("invalid_schema", "MRR returned an unexpected response", status);
  }
  const Value* success = doc.find("success");
  // Only a literal JSON true counts as success; a missing member, "true" or 1 is a rejection.
  if (success == nullptr || !success->is_bool() || !success->as_bool()) {
    std::string detail = "MRR rejected the request";
    // The first member that is present and not falsy decides. A member that is not a string keeps
    // the default text.
    for (const char* name : {"message", "data"}) {
      const Value* v = doc.find(name);
      if (v == nullptr || core::json::is_falsy(*v)) continue;
      if (v->is_string()) detail = v->as_string();
      break;
    }
    _observe(method, endpoint, status, elapsed(), "api_rejected", headers);
    throw ApiError("api_rejected", cut_code_points(detail, kDetailLimit), status);
  }

  ApiResponse out;
  out.endpoint = endpoint;
  out.method = method;
  out.status = status;
  out.elapsed_ms = elapsed();
  const Value* data = doc.find("data");
  // A missing "data" member gives a null payload.
  out.payload = data ? *data : Value();
  out.raw_body = std::move(answer.body);
  out.rate_limit = _rate_limit_headers(headers);
  _observe(method, endpoint, status, out.elapsed_ms, "success", headers);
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
  // Authentication counts only when "authed" is a literal true.
  const Value* authed = payload.is_object() ? payload.find("authed") : nullptr;
  if (authed == nullptr || !authed->is_bool() || !authed->as_bool()) {
    throw ApiError("authentication_failed", "MRR did not authenticate this key");
  }
  const Value* user = payload.find("userid");
  const Value* permissions = payload.find("permissions");
  // A missing user id becomes the empty text, and missing or non-object permissions become an
  // empty object.
  return Object{{"authenticated", true},
                {"user_id", user ? text_or_empty(*user) : std::string()},
                {"permissions", permissions && permissions->is_object() ? *permissions : Value(Object{})}};
}

std::string MrrApiClient::account_identity() {
  const Value payload = get("/account").payload;
  if (!payload.is_object()) throw ApiError("invalid_schema", "MRR account response is not an object");
  const Value* name = payload.find("username");
  // A username of only blanks is refused like a missing one.
  std::string user = core::text::strip(name ? text_or_empty(*name) : std::string());
  if (user.empty()) throw ApiError("invalid_schema", "MRR account response omitted username");
  return user;
}

std::map<std::string, bool> MrrApiClient::account_currencies() {
  Value payload = get("/account/currencies").payload;
  // Accepts either a bare list or an object whose "currencies" member is the list.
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
    // Names are upper-cased and a later duplicate overwrites an earlier one. A missing "enabled"
    // counts as false.
    out[ascii_upper(core::json::text_form(*name))] = _boolean_value(enabled ? *enabled : Value());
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
  // An invalid algorithm throws core::ValueError before any request is made.
  const std::string algo = algorithms::canonical_algorithm(algorithm);
  return get("/info/algos/" + algo, Object{{"currency", currency}});
}

ApiResponse MrrApiClient::own_rigs() { return get("/rig/mine", Object{{"hashrate", true}}); }

ApiResponse MrrApiClient::market_page(const Value& currency, const Value& offset, const Value& count,
                                      const Value& algorithm, const Value& include_offline,
                                      const Value& include_rented) {
  const std::string algo = algorithms::canonical_algorithm(algorithm);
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
  // Ids whose text is not all digits, such as "12a" or -5, are dropped silently.
  for (const Value& id : rig_ids) {
    std::string text = core::json::text_form(id);
    if (is_ascii_digits(text)) kept.push_back(std::move(text));
  }
  if (kept.empty()) throw core::ValueError("at least one numeric rig id is required");
  // The limits apply after filtering, and ids are joined with ";", as in "/rig/101;205".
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
    if (!is_ascii_digits(text)) throw core::ValueError("rig id must be numeric");
    // The rig id is sent as a JSON integer built from its digit text.
    params.set("rig", Value::integer_text(text));
  }
  return get("/rental", params);
}

ApiResponse MrrApiClient::rig_groups() { return get("/riggroup"); }

ApiResponse MrrApiClient::rig_group(const Value& group_id) {
  const std::string text = core::json::text_form(group_id);
  if (!is_ascii_digits(text)) throw core::ValueError("rig group id must be numeric");
  return get("/riggroup/" + text);
}

ApiResponse MrrApiClient::update_rigs(const core::json::Array& rigs) {
  // An empty update is refused before any lock or network call.
  if (rigs.empty()) throw core::ValueError("empty rig update");
  // The one endpoint whose POST triggers before_price_write in request.
  return post("/rig/batch", Object{{"rigs", Value(rigs)}});
}

// ---- test seams ------------------------------------------------------------------------

namespace testing {

void set_clock(std::shared_ptr<const core::clock::Clock> clock) {
  std::lock_guard<std::mutex> g(clock_seam().mutex);
  // Setting null restores the system clock.
  clock_seam().clock = std::move(clock);
}

void reset_local_budget() {
  std::lock_guard<std::mutex> g(g_budget_lock);
  // Clears both the recorded requests and any block, for all clients in the process.
  g_request_times.clear();
  g_blocked_until = 0.0;
}

std::size_t local_budget_entries() {
  std::lock_guard<std::mutex> g(g_budget_lock);
  return g_request_times.size();
}

double local_blocked_until() {
  std::lock_guard<std::mutex> g(g_budget_lock);
  return g_blocked_until;
}

void set_dispatch_barrier(fs::path folder, std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> g(barrier_settings().mutex);
  barrier_settings().folder = std::move(folder);
  // Takes effect for barriers built after this call.
  barrier_settings().wait = wait;
}

}  // namespace testing

}  // namespace api
