#pragma once
// Algorithm identity and the marketplace's algorithm catalogue: one metadata
// record per algorithm, keyed by identity, in the order of the answer, with a
// revision digest that changes whenever the marketplace renames an algorithm
// or changes its price-unit text.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace algorithms {

// Provider tag, the first element of every revision binding.
inline constexpr std::string_view PROVIDER = "mrr";

inline constexpr const char* HOLD_UNSUPPORTED_UNIT = "provider catalog has an unsupported or missing rate unit/period";
inline constexpr const char* HOLD_INVALID_ALGORITHM = "provider rig algorithm is missing or invalid";
inline constexpr const char* HOLD_CATALOG_REQUIRED = "fresh provider algorithm catalog is required";
inline constexpr const char* HOLD_UNKNOWN_ALGORITHM = "provider rig algorithm is unknown or removed from the catalog";

// The value's text form trimmed and lower-cased, when it is 1 to 64 of
// a-z 0-9 "_" "-" not starting with "_" or "-". Otherwise core::ValueError
// "provider algorithm identity is missing or invalid".
std::string canonical_algorithm(const core::json::Value& value);

struct AlgorithmMetadata {
  std::string algorithm;    // identity, or empty
  std::string display;      // marketplace display name, identity or "Unknown"
  std::string rate_unit;    // canonical hash unit, or empty
  std::string rate_period;  // "day", or empty
  std::string revision;     // 64 lower-case hex digits, or empty
  std::optional<std::string> hold_reason;

  bool operator==(const AlgorithmMetadata&) const = default;
};

// Identity -> metadata, in insertion order, identities unique.
class Catalog {
 public:
  const AlgorithmMetadata* find(std::string_view identity) const;
  bool contains(std::string_view identity) const { return find(identity) != nullptr; }
  // False (and nothing added) when the identity is already present.
  bool insert(AlgorithmMetadata record);
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<AlgorithmMetadata>& entries() const noexcept { return entries_; }
  std::vector<AlgorithmMetadata>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<AlgorithmMetadata>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<AlgorithmMetadata> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // identity -> position
};

// Lower-case hex SHA-256 of the canonical JSON of any value.
std::string binding_hash(const core::json::Value& value);

// Reads the answer of GET /info/algos (or its "algos"/"algorithms" member).
// Refuses with core::ValueError carrying one of the catalogue sentences.
Catalog parse_algorithm_catalog(const core::json::Value& payload);

// Metadata of a listing's algorithm; every problem becomes a hold reason.
// `catalog` may be null (no fresh catalogue). Never throws for bad input.
AlgorithmMetadata detected_metadata(const core::json::Value& value, const Catalog* catalog);

}  // namespace algorithms
