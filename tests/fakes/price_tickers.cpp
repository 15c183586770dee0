/*
 * Runs two TLS fake ticker servers that share one test CA, each answering a single GET route with
 * a JSON asset by default. The price setters splice a JSON value into the asset text and replace
 * that route's reply, and endpoints() hands both base URLs and the CA file to the quote client.
 */
#include "fakes/price_tickers.hpp"

#include <utility>

#include "support/assets.hpp"

namespace fakes {

namespace {
const std::string COINBASE_ROUTE = "/v2/prices/BTC-USD/spot";
const std::string KRAKEN_ROUTE = "/0/public/Ticker";
}  // namespace

PriceTickers::PriceTickers(const TestCa& ca) : coinbase_(Scheme::https, ca), kraken_(Scheme::https, ca) {
  set_coinbase_reply(Reply::json(200, support::asset("price_tickers/coinbase_spot.json")));
  set_kraken_reply(Reply::json(200, support::asset("price_tickers/kraken_ticker.json")));
}

// Replaces the asset's amount text, quotes included, with amount_json exactly as given, so a test
// can supply a number, a string or malformed JSON.
std::string PriceTickers::coinbase_body(std::string_view amount_json) {
  return support::with_replaced(support::asset("price_tickers/coinbase_spot.json"), R"("amount":"100.00")",
                                R"("amount":)" + std::string(amount_json));
}

std::string PriceTickers::kraken_body(std::string_view last_price_json) {
  return support::with_replaced(support::asset("price_tickers/kraken_ticker.json"), R"("c":["101.0")",
                                R"("c":[)" + std::string(last_price_json));
}

void PriceTickers::set_coinbase_price(std::string_view amount_json) {
  set_coinbase_reply(Reply::json(200, coinbase_body(amount_json)));
}

void PriceTickers::set_kraken_price(std::string_view last_price_json) {
  set_kraken_reply(Reply::json(200, kraken_body(last_price_json)));
}

void PriceTickers::set_coinbase_reply(Reply reply) {
  // Every request gets a copy of the captured reply; a later call replaces the route.
  coinbase_.on("GET", COINBASE_ROUTE, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void PriceTickers::set_kraken_reply(Reply reply) {
  kraken_.on("GET", KRAKEN_ROUTE, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

quotes::QuoteEndpoints PriceTickers::endpoints() const {
  quotes::QuoteEndpoints endpoints;
  endpoints.coinbase_origin = coinbase_.base_url();
  endpoints.kraken_origin = kraken_.base_url();
  // Both servers were built with the same CA, so one file verifies either of them.
  endpoints.ca_file = coinbase_.ca_file();
  return endpoints;
}

}  // namespace fakes
