/*
 * Turns a raw marketplace listing object into the service's rig record, and reads prices from
 * listings. rig() throws when the identity (rig id and name) is bad, but a unit, speed or
 * catalogue mismatch only sets a hold reason, so the listing is still recorded. fx() and
 * native_price() refuse with a StewardCoreError code instead. Members are read through member(),
 * which gives a shared null for an absent name or a non-object record, so a missing key never
 * throws there.
 */
#include "pricewright/steward_core/rig_records.hpp"

#include "core/text.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/units.hpp"

namespace steward_core {

namespace {

using core::json::Object;
using core::json::Value;

// Shared null that member() returns by reference, so it must outlive every call.
const Value kNull;

const Value& member(const Value& record, std::string_view name) {
  if (!record.is_object()) return kNull;
  const Value* found = record.as_object().find(name);
  return found ? *found : kNull;
}

// Only ASCII digits with at least one nonzero digit pass: "007" passes, while "0", "000" and the
// empty text fail.
bool digits_at_least_one(const std::string& text) {
  if (text.empty()) return false;
  bool nonzero = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

// Falsy values (per core::json::is_falsy) become the empty text, so a falsy member reads the same
// as a missing one.
std::string text_of(const Value& value) {
  return core::json::is_falsy(value) ? std::string() : core::json::text_form(value);
}

}  // namespace

std::string member_text(const Object& record, std::string_view name) {
  const Value* found = record.find(name);
  return found ? text_of(*found) : std::string();
}

bool enabled_flag(const Value& value) {
  switch (value.kind()) {
    case core::json::Kind::boolean:
      return value.as_bool();
    case core::json::Kind::integer:
      // Compared as digit text rather than as a converted number.
      return value.integer_digits() == "1";
    case core::json::Kind::decimal:
      // A non-finite decimal is refused before the comparison with 1.
      return value.as_decimal().is_finite() && value.as_decimal() == core::Decimal::from_int(1);
    case core::json::Kind::number:
      return value.as_double() == 1.0;
    case core::json::Kind::string:
      return value.as_string() == "1" || value.as_string() == "true";
    default:
      return false;
  }
}

Object rig(const Value& record, const algorithms::Catalog* catalog) {
  const std::string rig_id = text_of(member(record, "id"));
  const std::string name = core::text::strip(text_of(member(record, "name")));
  const std::optional<std::size_t> name_length = core::text::code_point_count(name);
  // The name length is counted in code points after stripping. A count that cannot be taken
  // refuses the listing, and so does any count above 128.
  if (!digits_at_least_one(rig_id) || name.empty() || !name_length || *name_length > 128) {
    throw StewardCoreError("provider_rig_identity_invalid");
  }
  const algorithms::AlgorithmMetadata metadata = algorithms::detected_metadata(member(record, "type"), catalog);
  std::optional<std::string> hold_reason = metadata.hold_reason;

  const Value& price = member(record, "price");
  const Value& hashrate = member(record, "hashrate");
  const Value& advertised = hashrate.is_object() ? member(hashrate, "advertised") : kNull;
  const Value& status = member(record, "status");
  std::string price_unit, capacity_unit, capacity;
  // Any unit or speed failure below leaves the three fields as far as they got and holds the rig.
  // A hold reason already given by the catalogue is kept.
  try {
    if (!price.is_object() || !advertised.is_object()) throw units::UnitError("price or speed unavailable");
    price_unit = units::normalize_unit(member(price, "type"));
    capacity_unit = units::normalize_unit(advertised.as_object().contains("type") ? member(advertised, "type")
                                                                                  : member(advertised, "unit"));
    capacity = plain(amount(member(advertised, "hash"), true));
    // A listing priced in a unit other than the catalogue's rate unit is held, not compared across
    // units.
    if (price_unit != metadata.rate_unit) throw units::UnitError("price unit differs from detected algorithm catalog");
  } catch (const units::UnitError&) {
    if (!hold_reason) hold_reason = HOLD_UNIT_UNAVAILABLE;
  } catch (const StewardCoreError&) {
    if (!hold_reason) hold_reason = HOLD_UNIT_UNAVAILABLE;
  }

  core::json::Array currencies;
  Object listed_prices;
  // Currencies are gathered in ALLOWED_CURRENCIES order, so the array stays sorted. An enabled
  // currency is listed even when its price cannot be read.
  if (price.is_object()) {
    for (std::string_view code : ALLOWED_CURRENCIES) {
      const Value& entry = member(price, code);
      if (!entry.is_object() || !enabled_flag(member(entry, "enabled"))) continue;
      currencies.emplace_back(std::string(code));
      try {
        listed_prices.set(std::string(code), plain(amount(member(entry, "price"), true)));
      } catch (const StewardCoreError&) {
        // An unusable price only leaves the currency unpriced.
      }
    }
  }

  const Value& listing_online = member(record, "online");
  const Value& status_online = status.is_object() ? member(status, "online") : kNull;
  // Online only when both the listing's own flag and status.online are real booleans set to true.
  // The text "true" counts as offline.
  const bool online =
      listing_online.is_bool() && listing_online.as_bool() && status_online.is_bool() && status_online.as_bool();
  const Value& status_rented = status.is_object() ? member(status, "rented") : kNull;
  // Rented when status says so, or when a non-falsy rental_id is present.
  const bool rented = (status_rented.is_bool() && status_rented.as_bool()) ||
                      (record.is_object() && record.as_object().contains("rental_id") &&
                       !core::json::is_falsy(member(record, "rental_id")));

  Object out;
  out.set("rig_id", rig_id);
  out.set("name", name);
  out.set("algorithm", metadata.algorithm);
  out.set("algorithm_display", metadata.display);
  out.set("catalog_revision", metadata.revision);
  out.set("price_unit", price_unit);
  out.set("capacity_unit", capacity_unit);
  out.set("capacity", capacity);
  out.set("region", core::text::lower(text_of(member(record, "region"))));
  out.set("online", online);
  out.set("rented", rented);
  out.set("currencies", std::move(currencies));
  out.set("listed_prices", std::move(listed_prices));
  // No hold reason is written as JSON null.
  out.set("hold_reason", hold_reason ? Value(*hold_reason) : Value());
  return out;
}

core::Decimal fx(const Value& pricing, std::string_view currency) {
  // BTC returns at once, so it needs no conversion rates.
  if (currency == "BTC") return core::Decimal::from_int(1);
  const Value& rates = member(pricing, "conversion_rates");
  if (!rates.is_object() || !rates.as_object().contains(currency)) {
    throw StewardCoreError("currency_conversion_unavailable");
  }
  return amount(member(rates, currency), true);
}

core::Decimal native_price(const Value& record, std::string_view currency, std::string_view expected_unit) {
  const Value& price = member(record, "price");
  if (!price.is_object()) throw StewardCoreError("provider_price_unit_changed");
  // The unit is checked before the currency, so a changed unit is reported even when the currency
  // is also gone.
  if (units::normalize_unit(member(price, "type")) != expected_unit) {
    throw StewardCoreError("provider_price_unit_changed");
  }
  const Value& entry = member(price, currency);
  if (!entry.is_object() || !enabled_flag(member(entry, "enabled"))) {
    throw StewardCoreError("provider_currency_unavailable");
  }
  const Value* named = entry.as_object().find("currency");
  // A missing currency member stands for the requested code. A present one must match it after
  // upper-casing, so "btc" passes for BTC.
  const std::string named_text = named ? core::json::text_form(*named) : std::string(currency);
  if (core::text::ascii_upper(named_text) != currency) throw StewardCoreError("provider_currency_mismatch");
  core::Decimal value = amount(member(entry, "price"), true);
  // More than 12 decimal places is refused rather than rounded: 0.0000000000001 has exponent -13.
  if (value.exponent() < -12) throw StewardCoreError("provider_precision_unsupported");
  return value;
}

}  // namespace steward_core
