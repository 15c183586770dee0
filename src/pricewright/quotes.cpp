/*
 * Fetches a BTC/USD price from two HTTP JSON sources in turn and reduces them to one consolidated
 * quote. fetch_btc_usd_from builds each source's URL from the endpoint origins. ask_source sends
 * one GET under the policy from quote_policy, then checks status, size, UTF-8, JSON and the
 * source's own price reader, and turns every failure into a short kind string instead of an
 * exception. The observations and the "<source>:<kind>" entries then go to consolidate, which
 * picks the confidence from how many sources answered and how far apart their prices are.
 */
#include "pricewright/quotes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "pricewright/units.hpp"

namespace quotes {

namespace {

using core::json::Value;

// The reading of a source's answer: lenient JSON (numbers with a fraction
// as doubles, NaN/Infinity tolerated and later refused as prices, the last of
// duplicate keys wins).
core::json::ReadOptions answer_read_options() {
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_double;
  options.allow_nonfinite = true;
  options.reject_duplicate_keys = false;
  options.max_bytes = MAX_BODY_BYTES;
  return options;
}

std::chrono::milliseconds timeout_ms(double seconds) {
  // NaN, infinite, zero or negative seconds are clamped to the 1 ms floor instead of being
  // refused.
  if (!std::isfinite(seconds) || seconds <= 0.0) return std::chrono::milliseconds(1);
  // Capped at one day before rounding so the integer conversion cannot overflow. For example, 10.0
  // s gives 10000 ms, while 0.0004 s rounds to 0 and the max below raises it to 1.
  const double ms = std::min(seconds * 1000.0, 86400000.0);
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(ms)));
}

core::http::Policy quote_policy(const QuoteEndpoints& endpoints, double timeout) {
  core::http::Policy policy;
  policy.proxy = core::http::ProxyMode::environment;
  policy.redirects = core::http::RedirectMode::follow_https;
  const auto limit = timeout_ms(timeout);
  // Connect, idle and total limits all share the one converted value.
  policy.connect_timeout = limit;
  policy.idle_timeout = limit;
  // The service holds its lock while quoting: a server that trickles bytes
  // must not keep it past the time-out.
  policy.total_timeout = limit;
  policy.max_body = MAX_BODY_BYTES;
  policy.error_body = core::http::ErrorBodyMode::skip;
  policy.ca_file = endpoints.ca_file;
  policy.allow_plain_http = false;
  return policy;
}

// One source: the price and the raw body, or the failure's kind.
std::pair<std::optional<QuoteObservation>, std::string> ask_source(const std::string& provider, const std::string& url,
                                                                   double (*parse)(const Value&),
                                                                   const QuoteEndpoints& endpoints, double timeout) {
  core::http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};

  core::http::Response response;
  try {
    const core::http::Policy policy = quote_policy(endpoints, timeout);
    // A supplied opener replaces core::http::send. The policy is built inside the try, so a
    // failure while building it is also reported as a kind.
    response = endpoints.opener ? endpoints.opener(request, policy) : core::http::send(request, policy);
  } catch (const core::http::HttpError& e) {
    // Failures the HTTP layer classifies keep its own kind name. ValueError maps to "request" and
    // any other exception to "transport".
    return {std::nullopt, core::http::failure_kind_name(e.kind())};
  } catch (const core::ValueError&) {
    return {std::nullopt, "request"};
  } catch (const std::exception&) {
    return {std::nullopt, "transport"};
  }
  // Any status outside 200..299 is refused with its number, so 503 becomes "http_503". The body is
  // not looked at.
  if (response.status < 200 || response.status > 299) {
    return {std::nullopt, "http_" + std::to_string(response.status)};
  }
  // An opener other than core::http::send may not apply the cap.
  if (response.body.size() > MAX_BODY_BYTES) return {std::nullopt, "too_large"};
  // Checked before parsing, so the JSON reader only ever sees valid UTF-8 text.
  if (!core::text::is_valid_utf8(response.body)) return {std::nullopt, "undecodable"};

  Value document;
  try {
    document = core::json::parse(response.body, answer_read_options());
  } catch (const std::exception&) {
    return {std::nullopt, "malformed_json"};
  }
  double price = 0.0;
  try {
    // The source reader throws ValueError when the shape or the price is missing. Any exception it
    // throws counts as "invalid_payload".
    price = parse(document);
  } catch (const std::exception&) {
    return {std::nullopt, "invalid_payload"};
  }
  // Written as a negated comparison so that a NaN price also fails here and becomes
  // "non_positive".
  if (!(price > 0.0)) return {std::nullopt, "non_positive"};
  // The body is moved into the observation so that response_hash later digests exactly what was
  // received.
  return {QuoteObservation{provider, price, std::move(response.body)}, std::string()};
}

// Joins the error entries with commas and no spaces. An empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

double parse_coinbase(const Value& document) {
  // Expects an object shaped {"data": {"amount": ...}}. An amount that units::finite_float cannot
  // turn into a number is refused.
  const Value* data = document.is_object() ? document.find("data") : nullptr;
  if (data == nullptr || !data->is_object()) throw core::ValueError("unexpected Coinbase response");
  const Value* amount = data->find("amount");
  const auto price = amount ? units::finite_float(*amount) : std::nullopt;
  if (!price) throw core::ValueError("Coinbase price missing");
  return *price;
}

double parse_kraken(const Value& document) {
  const Value* result = document.is_object() ? document.find("result") : nullptr;
  if (result == nullptr || !result->is_object()) throw core::ValueError("unexpected Kraken response");
  // Only the first member of the result object is read, whatever its pair name. The first element
  // of its "c" array holds the price.
  const core::json::Object& pairs = result->as_object();
  if (pairs.empty()) throw core::ValueError("Kraken result empty");
  const Value& ticker = pairs.begin()->second;
  const Value* last = ticker.is_object() ? ticker.find("c") : nullptr;
  if (last == nullptr || !last->is_array() || last->as_array().empty()) {
    throw core::ValueError("Kraken ticker missing");
  }
  const auto price = units::finite_float(last->as_array().front());
  if (!price) throw core::ValueError("Kraken price missing");
  return *price;
}

std::string response_hash(const QuoteObservation& observation) { return core::crypto::sha256_hex(observation.raw); }

ConsolidatedQuote consolidate(std::vector<QuoteObservation> observations, const std::vector<std::string>& errors) {
  ConsolidatedQuote quote;
  // With no observation there is no price, and the error lists every failure, for example
  // "coinbase:http_503,kraken:malformed_json".
  if (observations.empty()) {
    quote.confidence = "none";
    quote.error = join(errors);
    return quote;
  }
  // With one observation its price is used as is, and the error names the source that failed, for
  // example "kraken:http_503".
  if (observations.size() == 1) {
    quote.confidence = "single-source";
    quote.price = observations.front().price;
    quote.observations = std::move(observations);
    quote.error = join(errors);
    return quote;
  }
  // Only the first two observations are compared, and the spread is relative to the midpoint.
  // Prices 100 and 101 give 1/100.5 ≈ 0.995%, within the threshold, so the price is 100.5. Prices
  // 100 and 103 give 3/101.5 ≈ 2.96%, which makes the quote "divergent" with no price.
  const double a = observations[0].price;
  const double b = observations[1].price;
  const double midpoint = (a + b) / 2.0;
  const double spread = (std::max(a, b) - std::min(a, b)) / midpoint;
  quote.observations = std::move(observations);
  // A divergent quote keeps both observations but carries no price, and the errors argument is not
  // used.
  if (spread > SPREAD_THRESHOLD) {
    char percent[64];
    std::snprintf(percent, sizeof percent, "%.2f", spread * 100.0);
    quote.confidence = "divergent";
    quote.error = std::string("quote spread ") + percent + "% exceeds 2%";
    return quote;
  }
  // A two-source quote leaves error absent and ignores the errors argument.
  quote.confidence = "two-source";
  quote.price = midpoint;
  return quote;
}

ConsolidatedQuote fetch_btc_usd_from(const QuoteEndpoints& endpoints, double timeout) {
  std::vector<QuoteObservation> observations;
  std::vector<std::string> errors;
  struct Source {
    const char* name;
    std::string url;
    double (*parse)(const Value&);
  };
  // This order puts Coinbase before Kraken in the observations, as ConsolidatedQuote documents.
  const Source sources[] = {
      {"coinbase", endpoints.coinbase_origin + COINBASE_PATH, &parse_coinbase},
      {"kraken", endpoints.kraken_origin + KRAKEN_PATH, &parse_kraken},
  };
  for (const auto& source : sources) {
    // Anything that escapes ask_source is recorded as "<name>:internal", so the second source is
    // still asked after the first fails.
    try {
      auto [observation, failure] = ask_source(source.name, source.url, source.parse, endpoints, timeout);
      if (observation) {
        observations.push_back(std::move(*observation));
      } else {
        errors.push_back(std::string(source.name) + ":" + failure);
      }
    } catch (const std::exception&) {
      errors.push_back(std::string(source.name) + ":internal");
    }
  }
  return consolidate(std::move(observations), errors);
}

// Default endpoints: the public origins, the system trust store and core::http::send.
ConsolidatedQuote fetch_btc_usd(double timeout) { return fetch_btc_usd_from(QuoteEndpoints{}, timeout); }

}  // namespace quotes
