#pragma once
// Two-source BTC/USD quote: Coinbase's spot price and Kraken's ticker, asked
// one after the other, consolidated into one price with a confidence. The
// one floating-point money value of the program; callers turn it into a
// decimal through its shortest text.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"

namespace quotes {

inline constexpr std::size_t MAX_BODY_BYTES = 1048576;
inline constexpr double SPREAD_THRESHOLD = 0.02;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
inline constexpr const char* USER_AGENT = "Orbisk-Tariff-Pilot/0.1";
inline constexpr const char* COINBASE_ORIGIN = "https://api.coinbase.com";
inline constexpr const char* KRAKEN_ORIGIN = "https://api.kraken.com";
inline constexpr const char* COINBASE_PATH = "/v2/prices/BTC-USD/spot";
inline constexpr const char* KRAKEN_PATH = "/0/public/Ticker?pair=XBTUSD";

struct QuoteObservation {
  std::string provider;  // "coinbase" or "kraken"
  double price = 0.0;    // USD per BTC, finite and above 0
  std::string raw;       // the whole response body as received

  bool operator==(const QuoteObservation&) const = default;
};

struct ConsolidatedQuote {
  std::optional<double> price;                 // absent for "none" and "divergent"
  std::string confidence;                      // "two-source", "single-source", "divergent" or "none"
  std::vector<QuoteObservation> observations;  // Coinbase before Kraken
  std::optional<std::string> error;            // absent for "two-source"
};

// Sends one request; the default is core::http::send.
using Opener = std::function<core::http::Response(const core::http::Request&, const core::http::Policy&)>;

// Where the two sources are reached. Tests point these at local fakes.
struct QuoteEndpoints {
  std::string coinbase_origin = COINBASE_ORIGIN;
  std::string kraken_origin = KRAKEN_ORIGIN;
  std::string ca_file;  // empty: the system trust store
  Opener opener;        // empty: core::http::send
};

// Asks both real sources. Never throws: every source failure is recorded
// in the result as "<source>:<kind>". `timeout` bounds the connection, every
// read and, as a total deadline, each source's whole exchange.
ConsolidatedQuote fetch_btc_usd(double timeout = DEFAULT_TIMEOUT_SECONDS);
ConsolidatedQuote fetch_btc_usd_from(const QuoteEndpoints& endpoints, double timeout = DEFAULT_TIMEOUT_SECONDS);

// The callable form the pricing service takes as its quote source.
using QuoteSource = std::function<ConsolidatedQuote()>;

// Lower-case hex SHA-256 of the observation's raw body.
std::string response_hash(const QuoteObservation& observation);

// Source price readers: a finite double, or core::ValueError with the
// source's refusal text.
double parse_coinbase(const core::json::Value& document);
double parse_kraken(const core::json::Value& document);

// Combines the successful observations (Coinbase first) and the failed
// sources' error entries into the consolidated quote.
ConsolidatedQuote consolidate(std::vector<QuoteObservation> observations, const std::vector<std::string>& errors);

}  // namespace quotes
