#pragma once
// Fake Coinbase spot-price and Kraken ticker endpoints: two HTTPS servers on
// 127.0.0.1 under the shared test CA, answering BTC-USD prices that a test
// sets (or any reply it wants: errors, malformed bodies, trickles).
//
//   fakes::PriceTickers tickers;          // Coinbase 100.00, Kraken 101.0 (stored answers)
//   tickers.set_kraken_price("\"103\"");
//   auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), 2.0);
#include <string>
#include <string_view>

#include "fakes/https_server.hpp"
#include "pricewright/quotes.hpp"

namespace fakes {

class PriceTickers {
 public:
  explicit PriceTickers(const TestCa& ca = TestCa::shared());
  PriceTickers(const PriceTickers&) = delete;
  PriceTickers& operator=(const PriceTickers&) = delete;

  // The stored answers (tests/assets/price_tickers/, the default replies)
  // with another price; `amount_json` is a JSON value text, e.g. "\"100.00\""
  // or 100.5.
  static std::string coinbase_body(std::string_view amount_json);
  static std::string kraken_body(std::string_view last_price_json);

  // 200 answers with the given price (replace any earlier reply).
  void set_coinbase_price(std::string_view amount_json);
  void set_kraken_price(std::string_view last_price_json);
  // Any reply for every request to that source's path.
  void set_coinbase_reply(Reply reply);
  void set_kraken_reply(Reply reply);

  HttpsFake& coinbase() { return coinbase_; }
  HttpsFake& kraken() { return kraken_; }
  const std::string& ca_file() const { return coinbase_.ca_file(); }

  // Origins, CA and default opener for quotes::fetch_btc_usd_from.
  quotes::QuoteEndpoints endpoints() const;

 private:
  HttpsFake coinbase_;
  HttpsFake kraken_;
};

}  // namespace fakes
