/*
 * Turns the marketplace's algorithm names into canonical identities and builds a Catalog from its
 * catalogue answer. parse_algorithm_catalog steps through the optional "algos" and "algorithms"
 * members and reads each entry's name, display name and suggested price unit. It stores one
 * AlgorithmMetadata per identity, with a revision digest over those fields. detected_metadata
 * later looks a listing's algorithm up in such a catalog, turning every failure into a hold
 * reason. Catalog keeps its records in a vector in insertion order, plus a map from identity to
 * vector position.
 */
#include "pricewright/algorithms.hpp"

#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "pricewright/units.hpp"

namespace algorithms {

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// The first character must be a lower-case letter or digit; later characters may also be "_" or
// "-".
bool identity_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '_' || c == '-');
}

// Only identity, display and hold reason are set; unit, period and revision stay empty.
AlgorithmMetadata held(std::string algorithm, std::string display, const char* reason) {
  AlgorithmMetadata m;
  m.algorithm = std::move(algorithm);
  m.display = std::move(display);
  m.hold_reason = reason;
  return m;
}

}  // namespace

std::string canonical_algorithm(const Value& value) {
  // Falsy values become the empty text, which then fails the length check. " SHA256 " gives
  // "sha256", while "_x" and a 65-character name are refused.
  const std::string text = core::json::is_falsy(value) ? std::string() : core::json::text_form(value);
  std::string identity = core::text::lower(core::text::strip(text));
  bool valid = !identity.empty() && identity.size() <= 64;
  for (std::size_t i = 0; valid && i < identity.size(); ++i) valid = identity_char(identity[i], i == 0);
  if (!valid) throw core::ValueError("provider algorithm identity is missing or invalid");
  return identity;
}

const AlgorithmMetadata* Catalog::find(std::string_view identity) const {
  const auto it = index_.find(std::string(identity));
  // The returned pointer refers into entries_ and is valid only until the next insert, because
  // push_back may reallocate.
  return it == index_.end() ? nullptr : &entries_[it->second];
}

bool Catalog::insert(AlgorithmMetadata record) {
  // The position is recorded as entries_.size() before push_back, so it equals the new record's
  // index. If emplace finds the identity already present, nothing is added.
  if (!index_.emplace(record.algorithm, entries_.size()).second) return false;
  entries_.push_back(std::move(record));
  return true;
}

std::string binding_hash(const Value& value) { return core::crypto::sha256_hex(core::json::write_canonical(value)); }

Catalog parse_algorithm_catalog(const Value& payload) {
  const Value* current = &payload;
  if (current->is_object()) {
    if (const Value* algos = current->find("algos")) current = algos;
  }
  if (current->is_object()) {
    if (const Value* list = current->find("algorithms")) current = list;
  }

  // Entries as (value, name override when keyed by name).
  Array entries;
  if (current->is_object()) {
    for (const auto& [key, value] : current->as_object()) {
      if (!value.is_object()) continue;
      Object entry = value.as_object();
      // For a catalogue keyed by name, the key supplies the name only when the entry has none of
      // its own.
      if (!entry.contains("name")) entry.set("name", Value(key));
      entries.emplace_back(std::move(entry));
    }
  } else if (current->is_array()) {
    // Array items are taken as they are; items that are not objects are skipped below.
    entries = current->as_array();
  } else {
    throw core::ValueError("provider algorithm catalog is invalid");
  }

  Catalog catalog;
  for (const Value& entry : entries) {
    if (!entry.is_object()) continue;
    const Value* name = entry.find("name");
    std::string identity;
    try {
      // An entry with a missing or invalid name is skipped rather than failing the whole
      // catalogue.
      identity = canonical_algorithm(name ? *name : Value());
    } catch (const core::ValueError&) {
      continue;
    }

    const Value* display_value = entry.find("display");
    std::string display = (display_value == nullptr || core::json::is_falsy(*display_value))
                              ? identity
                              : core::json::text_form(*display_value);

    Value unit_text;  // null when the marketplace gave none
    if (const Value* suggested = entry.find("suggested_price"); suggested && suggested->is_object()) {
      if (const Value* unit = suggested->find("unit")) unit_text = *unit;
    }

    AlgorithmMetadata record;
    record.algorithm = identity;
    record.display = std::move(display);
    try {
      // An unparseable or missing unit does not drop the entry: the entry keeps empty unit and
      // period and gets HOLD_UNSUPPORTED_UNIT.
      auto [unit, period] = units::parse_rate_unit(unit_text, true);
      record.rate_unit = std::move(unit);
      record.rate_period = std::move(period);
    } catch (const units::UnitError&) {
      record.hold_reason = HOLD_UNSUPPORTED_UNIT;
    }
    // The digest binds the provider tag, identity, display name, raw unit text and parsed unit and
    // period, so a change to any of them changes the revision.
    record.revision = binding_hash(Value(Array{
        Value(std::string(PROVIDER)),
        Value(record.algorithm),
        Value(record.display),
        unit_text,
        Value(record.rate_unit),
        Value(record.rate_period),
    }));

    // Duplicates are found after canonicalising, so "Scrypt" and "scrypt" in one answer both
    // become "scrypt" and reject the catalogue.
    if (!catalog.insert(std::move(record))) {
      throw core::ValueError("provider algorithm catalog contains duplicate identities");
    }
  }
  // Raised when every entry was skipped, as well as when the answer held none.
  if (catalog.empty()) throw core::ValueError("provider algorithm catalog is empty");
  return catalog;
}

AlgorithmMetadata detected_metadata(const Value& value, const Catalog* catalog) {
  std::string identity;
  try {
    identity = canonical_algorithm(value);
  } catch (const core::ValueError&) {
    // An invalid identity gives an empty algorithm with the display name "Unknown".
    return held("", "Unknown", HOLD_INVALID_ALGORITHM);
  }
  if (catalog == nullptr) return held(identity, identity, HOLD_CATALOG_REQUIRED);
  // Returns a copy of the catalogue record, which may itself carry a hold reason.
  if (const AlgorithmMetadata* found = catalog->find(identity)) return *found;
  return held(identity, identity, HOLD_UNKNOWN_ALGORITHM);
}

}  // namespace algorithms
