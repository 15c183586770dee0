/*
 * Builds the one JSON price item that a marketplace price write may carry, after checking each
 * argument against the shared code sets. provider_price_payload only checks that its four JSON
 * values are texts, then hands them to price_item, which checks their forms and assembles the
 * nested object. Any mismatch throws TrustLinkError "premium_payload_invalid".
 */
#include "pricewright/advisor_link/price_item.hpp"

#define PW_ADVISOR_LINK_INTERNAL

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "pricewright/advisor_link/internal.hpp"
#include "pricewright/advisor_link/records.hpp"

namespace advisor_link {

namespace json = core::json;
using namespace internal;

namespace {

json::Object price_item(std::string_view rig_id, std::string_view candidate, std::string_view currency,
                        std::string_view price_unit) {
  const auto refuse = [] { throw TrustLinkError("premium_payload_invalid"); };
  if (!match_rig(rig_id) || !match_amount(candidate) || !contains(CURRENCIES, currency)) refuse();
  const std::string prefix = std::string(currency) + "/";
  // price_unit must read "<currency>/<unit>/day". For example, currency "BTC" and price_unit
  // "BTC/TH/day" give the prefix "BTC/", the rest "TH/day" and the unit "TH".
  if (!price_unit.starts_with(prefix) || !price_unit.ends_with("/day")) refuse();
  // The field between the first and second "/".
  const std::string_view rest = price_unit.substr(prefix.size());
  // With no further "/", find returns npos and the whole rest is taken. For "BTC/day" the unit is
  // "day", which is not in UNITS, so the call is refused.
  const std::string_view unit = rest.substr(0, rest.find('/'));
  if (!contains(UNITS, unit)) refuse();

  json::Object by_currency;
  by_currency.append_unchecked("price", json::Value(candidate));
  json::Object price;
  // The unit is lower-cased for the item, so "TH" becomes "th".
  price.append_unchecked("type", json::Value(core::text::ascii_lower(unit)));
  price.append_unchecked(std::string(currency), json::Value(std::move(by_currency)));
  json::Object item;
  // The id is written as a JSON integer built from its digit text, so every digit is kept.
  item.append_unchecked("id", json::Value::integer_text(rig_id));
  item.append_unchecked("price", json::Value(std::move(price)));
  return item;
}

}  // namespace

json::Object provider_price_payload(const json::Value& rig_id, const json::Value& candidate,
                                    const json::Value& currency, const json::Value& price_unit) {
  if (!rig_id.is_string() || !candidate.is_string() || !currency.is_string() || !price_unit.is_string()) {
    throw TrustLinkError("premium_payload_invalid");
  }
  return price_item(rig_id.as_string(), candidate.as_string(), currency.as_string(), price_unit.as_string());
}

}  // namespace advisor_link
