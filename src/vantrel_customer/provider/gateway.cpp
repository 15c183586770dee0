#include "vantrel_customer/provider/gateway.hpp"

#define PW_PROVIDER_INTERNAL

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/appdata.hpp"
#include "pricewright/advisor_link/price_item.hpp"
#include "pricewright/trust_settings.hpp"

#include "vantrel_customer/provider/internal.hpp"

namespace provider {

namespace fs = std::filesystem;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::sqlite::ColumnType;
using core::sqlite::Connection;
using core::sqlite::Statement;
using namespace internal;

const std::string_view& API_BASE = trust_settings::PROVIDER_BASE_URL;

// ---- the customer provider -----------------------------------------------------------------

namespace {

// Deep equality of JSON values with object member order ignored.
bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const Object& x = a.as_object();
    const Object& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [name, value] : x) {
      const Value* other = y.find(name);
      if (other == nullptr || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_value(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_decimal()) return a.as_decimal() == b.as_decimal();
  return a == b;
}

// "/rig/" and 1..100 positive ids without leading zeros, joined by ";".
bool rig_id_list(std::string_view endpoint) {
  constexpr std::string_view prefix = "/rig/";
  if (endpoint.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = endpoint.substr(prefix.size());
  std::size_t ids = 0;
  while (true) {
    const std::size_t end = rest.find(';');
    const std::string_view id = rest.substr(0, end);
    if (!is_digits(id) || id[0] == '0') return false;
    if (++ids > MAX_RIG_IDS) return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

TransportReply https_exchange(const std::string& base_url, const std::string& ca_file, const TransportLimits& limits,
                              const std::string& method, const std::string& endpoint, const std::string& body,
                              const core::http::Headers& headers) {
  core::http::Policy policy;
  policy.proxy = core::http::ProxyMode::ignore;
  NoRedirect::configure(policy);
  policy.connect_timeout = limits.connect;
  policy.idle_timeout = limits.step;
  policy.total_timeout = limits.total;
  policy.max_body = MAX_BODY_BYTES;
  policy.error_body = core::http::ErrorBodyMode::skip;
  policy.ca_file = ca_file;
  core::http::Request request;
  request.method = method;
  request.url = base_url + endpoint;
  request.headers = headers;
  request.body = body;
  core::http::Response response;
  try {
    response = core::http::send(request, policy);
  } catch (const core::http::HttpError& e) {
    if (e.kind() == core::http::FailureKind::too_large) body_limit();
    response_unavailable();  // a refused redirect included; the cause is not attached
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    response_unavailable();
  }
  TransportReply reply;
  reply.status = static_cast<int>(response.status);
  reply.headers = std::move(response.headers);
  if (response.body_read) reply.body = std::move(response.body);
  return reply;
}

// The exact-spelling header value; the last of repeated ones wins.
std::optional<std::string> header_exact(const core::http::Headers& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (n == name) found = v;
  }
  return found;
}

}  // namespace

Transport https_transport(std::string base_url, std::string ca_file, TransportLimits limits) {
  return [base_url = std::move(base_url), ca_file = std::move(ca_file), limits](
             const std::string& method, const std::string& endpoint, const std::string& body,
             const core::http::Headers& headers) {
    return https_exchange(base_url, ca_file, limits, method, endpoint, body, headers);
  };
}

CustomerProvider::CustomerProvider(const secrets::Credentials& credentials, ProviderBudget budget,
                                   ProviderOptions options)
    : CustomerProvider(credentials, std::make_shared<const ProviderBudget>(std::move(budget)), std::move(options)) {}

namespace {
api::ClientOptions base_options() {
  api::ClientOptions o;
  o.timeout = TIMEOUT_SECONDS;
  o.allow_writes = false;
  return o;
}
}  // namespace

CustomerProvider::CustomerProvider(const secrets::Credentials& credentials,
                                   std::shared_ptr<const ProviderBudget> budget, ProviderOptions options)
    : MrrApiClient(
          credentials, [budget] { return budget->nonce(); }, base_options()),
      budget_(std::move(budget)),
      clock_(core::clock::or_system(std::move(options.clock))),
      transport_(std::move(options.transport)) {
  if (!transport_) {
    transport_ = [this](const std::string& method, const std::string& endpoint, const std::string& body,
                        const core::http::Headers& headers) { return https(method, endpoint, body, headers); };
  }
}

CustomerProvider::~CustomerProvider() = default;

TransportReply CustomerProvider::https(const std::string& method, const std::string& endpoint, const std::string& body,
                                       const core::http::Headers& headers) const {
  return https_exchange(std::string(API_BASE), std::string(), TransportLimits{}, method, endpoint, body, headers);
}

bool CustomerProvider::allowed_get(std::string_view endpoint) {
  static constexpr std::string_view fixed[] = {
      "/whoami", "/account/currencies", "/pricing", "/info/algos", "/rig/mine", "/rig", "/rental", "/riggroup"};
  for (std::string_view e : fixed) {
    if (endpoint == e) return true;
  }
  return rig_id_list(endpoint);
}

BeforeSend* CustomerProvider::thread_hook() {
  std::lock_guard<std::mutex> g(armed_mutex_);
  auto it = armed_.find(std::this_thread::get_id());
  return it == armed_.end() ? nullptr : &it->second;
}

bool CustomerProvider::armed() const {
  std::lock_guard<std::mutex> g(armed_mutex_);
  return armed_.count(std::this_thread::get_id()) != 0;
}

ApiResponse CustomerProvider::request(const std::string& method, const std::string& endpoint,
                                      const std::optional<Object>& params) {
  // First the allow-list, before any lock, attempt or nonce.
  BeforeSend* guard = nullptr;
  if (method == "GET") {
    if (!allowed_get(endpoint)) endpoint_forbidden();
  } else if (method == "POST" && endpoint == "/rig/batch") {
    guard = thread_hook();
    if (guard == nullptr) endpoint_forbidden();
  } else {
    endpoint_forbidden();
  }

  // Then the request lock and the barrier; the barrier is left first on every
  // way out.
  auto request_lock = acquire_request_lock();
  api::ProviderDispatchBarrier barrier(credentials().api_key());

  // One attempt, one nonce: both stay spent whatever happens next.
  budget_->reserve();
  const std::string nonce = std::to_string(next_nonce()());

  // Exactly these headers, in this order.
  core::http::Headers headers = api::signed_headers(credentials(), nonce, endpoint);
  headers.emplace_back("Content-Type", CONTENT_TYPE);
  headers.emplace_back("User-Agent", USER_AGENT);

  // Compact JSON body, "{}" at least; non-finite numbers refused.
  const Value body_value(params && !params->empty() ? *params : Object{});
  if (core::json::has_nonfinite(body_value)) throw core::ValueError("Out of range float values are not JSON compliant");
  const std::string body = core::json::write_compact(body_value);

  // The before-send hook of the exact write in progress.
  if (method == "POST") (*guard)();

  // One exchange.
  const auto start = std::chrono::steady_clock::now();
  TransportReply reply = transport_(method, endpoint, body, headers);

  // Throttled: block the key for what the server asks (digits only).
  if (reply.status == 429) {
    const std::string retry_after = header_exact(reply.headers, "Retry-After").value_or(DEFAULT_RETRY_AFTER);
    const std::int64_t seconds = core::http::parse_retry_after(retry_after).value_or(DEFAULT_BACKOFF_SECONDS);
    budget_->backoff(seconds);
    api_fail("provider_throttled", "Provider asked to slow down", 429);
  }
  // Any other status than 200 is a refusal with that status.
  if (reply.status != 200) api_fail("provider_unavailable", "Provider did not accept request", reply.status);
  // Then the size cap.
  if (reply.body.size() > MAX_BODY_BYTES) body_limit();
  // Then a strict decoding.
  Value decoded;
  try {
    decoded = safe_json(reply.body);
  } catch (const std::exception&) {
    api_fail("provider_schema_invalid", "Provider schema could not be verified");
  }
  // Then the envelope: success true and a data member.
  const Value* success = decoded.is_object() ? decoded.find("success") : nullptr;
  const Value* data = decoded.is_object() ? decoded.find("data") : nullptr;
  if (success == nullptr || !success->is_bool() || !success->as_bool() || data == nullptr)
    api_fail("provider_rejected", "Provider rejected request");
  // The answer record.
  ApiResponse response;
  response.endpoint = endpoint;
  response.method = method;
  response.status = reply.status;
  response.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  response.payload = *data;
  return response;
}

ApiResponse CustomerProvider::execute_exact(const Value& item, const BeforeSend& before_send) {
  // An object with an integer id.
  if (!item.is_object()) item_invalid();
  const Value* id = item.find("id");
  if (id == nullptr || !id->is_integer()) item_invalid();
  // price: exactly one member besides "type", itself an object.
  const Value* price_member = item.find("price");
  const Value price = price_member != nullptr ? *price_member : Value(Object{});
  if (!price.is_object()) item_invalid();
  const Value* currency_object = nullptr;
  std::string currency;
  for (const auto& [name, value] : price.as_object()) {
    if (name == "type") continue;
    if (currency_object != nullptr) item_invalid();
    currency = name;
    currency_object = &value;
  }
  if (currency_object == nullptr || !currency_object->is_object()) item_invalid();
  // Rebuild it; a refusal of the rebuild passes unchanged.
  const Value* amount = currency_object->find("price");
  const Value* type = price.find("type");
  const std::string unit =
      currency + "/" +
      (type != nullptr && type->is_string() ? core::text::ascii_upper(type->as_string()) : std::string()) + "/day";
  const Value rebuilt(advisor_link::provider_price_payload(
      Value(id->integer_digits()), amount != nullptr ? *amount : Value(), Value(currency), Value(unit)));
  // Exactly what the rebuild gives, and a hook to call.
  if (!same_value(rebuilt, item) || !before_send) item_invalid();
  // A hook that starts another exact write (on this object, or on any
  // other while it holds the dispatch barrier) is refused, never left to wait
  // for itself.
  if (armed() || api::dispatch_held_by_current_thread()) throw core::ValueError("provider_send_busy");

  // Armed exactly for the duration of the post.
  {
    std::lock_guard<std::mutex> g(armed_mutex_);
    armed_.emplace(std::this_thread::get_id(), before_send);
  }
  struct Disarm {
    CustomerProvider* self;
    ~Disarm() {
      std::lock_guard<std::mutex> g(self->armed_mutex_);
      self->armed_.erase(std::this_thread::get_id());
    }
  } disarm{this};
  Object params;
  params.set("rigs", Value(Array{item}));
  return post("/rig/batch", params);
}

}  // namespace provider
