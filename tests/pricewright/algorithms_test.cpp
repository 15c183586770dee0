/*
 * Tests the algorithms module. canonical_algorithm normalizes a provider's algorithm name.
 * binding_hash hashes a value's canonical JSON. parse_algorithm_catalog reads the marketplace list
 * under several wrappings into Catalog entries, each with a revision computed by binding_hash over
 * the entry's bound texts. detected_metadata looks a name up in a catalog and reports every
 * problem as a hold reason instead of throwing. Catalog refusals are compared by their ValueError
 * message.
 */
#include "pricewright/algorithms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "support/assets.hpp"
#include "support/refusal.hpp"

namespace {

using algorithms::AlgorithmMetadata;
using algorithms::Catalog;
using core::json::Value;

// The single message canonical_algorithm gives for every refused name.
const char* const INVALID_IDENTITY = "provider algorithm identity is missing or invalid";

Value json(const std::string& text) { return core::json::parse(text); }

// The marketplace's algorithm list (its data member): one SHA-256 entry.
std::string sha256_list() {
  // Reads the asset and writes back only its data member, so tests can splice the list into other
  // wrappings or edit it as text.
  return core::json::write_compact(json(support::asset("marketplace/info_algos.json"))["data"]);
}

template <typename Fn>
std::string value_error(Fn&& fn) {
  const std::string code = support::refusal_code<core::ValueError>(std::forward<Fn>(fn));
  // An empty code is replaced with a visible marker, so a missing refusal reads clearly in the
  // failure output.
  return code.empty() ? "<no error>" : code;
}

// SHA-256 of ["mrr","sha256","SHA-256","BTC/TH/day","th","day"] in canonical form.
const char* const SHA256_REVISION = "4b706b367cdb8883f861b053619831d43abc690256787aabff9962e4eeab0ee8";

TEST(CanonicalAlgorithm, TrimsLowerCasesAndValidates) {
  // Surrounding whitespace is trimmed and letters are lower-cased. The integer 7 becomes "7". A
  // name may use letters, digits, '-' and '_' and may start with a digit, as "0x" shows.
  const std::vector<std::pair<Value, const char*>> good{
      {"  SHA256 \t", "sha256"},
      {"sha256", "sha256"},
      {"0x", "0x"},
      {"a-b", "a-b"},
      {"a_b", "a_b"},
      {Value(7), "7"},
      {std::string(64, 'a'), nullptr},
  };
  for (const auto& [value, expected] : good) {
    // A null expectation means the input is already canonical, so the wanted result is the input
    // text itself, here 64 'a' characters.
    const std::string want = expected ? expected : value.as_string();
    EXPECT_EQ(algorithms::canonical_algorithm(value), want);
  }
  // Kelvin sign lower-cases to an ASCII "k", as the Unicode rules say.
  EXPECT_EQ(algorithms::canonical_algorithm("\xe2\x84\xaa"
                                            "eccak"),
            "keccak");

  // Refused: null, empty or blank text, a leading '-' or '_', a space, a slash, a non-ASCII
  // letter, 65 characters, false, and the integer 0.
  const std::vector<Value> bad{
      Value(),
      "",
      "   ",
      "-sha256",
      "_x",
      "sha 256",
      "sha256/s",
      "sha\xc3\xa9",
      std::string(65, 'a'),
      false,
      0,
      "\xd9\xa1" /* Arabic-Indic digit */,
  };
  for (const auto& value : bad) {
    EXPECT_EQ(value_error([&] { algorithms::canonical_algorithm(value); }), INVALID_IDENTITY)
        << core::json::text_form(value);
  }
}

TEST(BindingHash, IsSha256OfCanonicalJson) {
  // This is the same list the SHA-256 catalog entry binds, so the catalog tests can compare
  // revisions with SHA256_REVISION.
  EXPECT_EQ(algorithms::binding_hash(json(R"(["mrr","sha256","SHA-256","BTC/TH/day","th","day"])")), SHA256_REVISION);
  // Keys sorted by code point, non-ASCII escaped.
  EXPECT_EQ(algorithms::binding_hash(json(R"(["mrr","scrypt","Scrypt \u00e9",{"a":1,"B":2},"",""])")),
            "45ddb521f62fbfb03f92958823e96128e140b0d357a572df612f88454b4aed51");
}

TEST(ParseCatalog, SameEntryUnderEveryWrapping) {
  const std::string entry = sha256_list();
  // Four wrappings: the bare list, under "algos", under "algorithms", and "algorithms" nested
  // inside "algos".
  for (const std::string& payload : {entry, R"({"algos":)" + entry + "}", R"({"algorithms":)" + entry + "}",
                                     R"({"algos":{"algorithms":)" + entry + "}}"}) {
    const Catalog catalog = algorithms::parse_algorithm_catalog(json(payload));
    ASSERT_EQ(catalog.size(), 1u) << payload;
    const AlgorithmMetadata& m = catalog.entries().front();
    EXPECT_EQ(m.algorithm, "sha256");
    EXPECT_EQ(m.display, "SHA-256");
    EXPECT_EQ(m.rate_unit, "th");
    EXPECT_EQ(m.rate_period, "day");
    // The revision binds, in order, the provider tag, identity, display, unit text, rate unit and
    // period, which is the list hashed for SHA256_REVISION.
    EXPECT_EQ(m.revision, SHA256_REVISION);
    EXPECT_FALSE(m.hold_reason.has_value());
  }
}

TEST(ParseCatalog, ObjectKeyedByNameKeepsOrderAndPrefersOwnName) {
  // An object keyed by name. Values that are not objects, like "ignored": 5, are skipped, an
  // entry's own name wins over its key, and entries keep the object's order.
  const Catalog catalog = algorithms::parse_algorithm_catalog(json(R"({
    "Scrypt": {"suggested_price": {"unit": "BTC/GH/day"}},
    "ignored": 5,
    "x11key": {"name": "X11", "display": "", "suggested_price": {"unit": "BTC/MH/day"}}
  })"));
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.entries()[0].algorithm, "scrypt");
  EXPECT_EQ(catalog.entries()[0].display, "scrypt");  // no display: the identity
  EXPECT_EQ(catalog.entries()[0].rate_unit, "gh");
  EXPECT_EQ(catalog.entries()[1].algorithm, "x11");
  EXPECT_EQ(catalog.entries()[1].display, "x11");  // empty display: the identity
  EXPECT_EQ(catalog.entries()[1].rate_unit, "mh");
  // The key of an entry with its own name is not an identity in the catalog.
  EXPECT_FALSE(catalog.contains("x11key"));
}

TEST(ParseCatalog, UnreadableUnitIsHeldNotSkipped) {
  // Units that are not a currency/rate/day text are held, not dropped: "TH/week", a missing
  // suggested_price, and a suggested_price that is a string instead of an object.
  const Catalog catalog = algorithms::parse_algorithm_catalog(json(R"([
    {"name":"SHA256","display":"SHA-256","suggested_price":{"unit":"TH/week"}},
    {"name":"scrypt"},
    {"name":"x11","suggested_price":"BTC/TH/day"}
  ])"));
  ASSERT_EQ(catalog.size(), 3u);
  for (const auto& m : catalog) {
    EXPECT_EQ(m.rate_unit, "") << m.algorithm;
    EXPECT_EQ(m.rate_period, "") << m.algorithm;
    EXPECT_EQ(m.hold_reason, std::optional<std::string>(algorithms::HOLD_UNSUPPORTED_UNIT)) << m.algorithm;
    EXPECT_EQ(m.revision.size(), 64u);
  }
  // The unit text itself is bound: the weekly entry differs from the daily one.
  EXPECT_EQ(catalog.find("sha256")->revision, "576453b090835a79591ab1f76953c1d1b7e1309baa20ff59a14e740a5742ee64");
  EXPECT_NE(catalog.find("sha256")->revision, SHA256_REVISION);
  // With no unit, the bound list has null for the unit text and empty rate unit and period.
  EXPECT_EQ(catalog.find("scrypt")->revision,
            algorithms::binding_hash(json(R"(["mrr","scrypt","scrypt",null,"",""])")));
}

TEST(ParseCatalog, RevisionIsStableAndFollowsEveryBoundText) {
  const auto revision = [](const std::string& display, const std::string& unit) {
    const std::string entry =
        support::with_replaced(sha256_list(), R"("display":"SHA-256")", R"("display":")" + display + "\"");
    return algorithms::parse_algorithm_catalog(
               json(support::with_replaced(entry, R"("unit":"BTC/TH/day")", R"("unit":")" + unit + "\"")))
        .entries()
        .front()
        .revision;
  };
  EXPECT_EQ(revision("SHA-256", "BTC/TH/day"), SHA256_REVISION);
  EXPECT_EQ(revision("SHA-256", "BTC/TH/day"), revision("SHA-256", "BTC/TH/day"));
  EXPECT_NE(revision("SHA 256", "BTC/TH/day"), SHA256_REVISION);
  // Same meaning, different spelling of the unit: a new revision.
  EXPECT_NE(revision("SHA-256", "btc/th/day"), SHA256_REVISION);
}

TEST(ParseCatalog, Refusals) {
  struct Case {
    const char* payload;
    const char* message;
  };
  // A payload that is neither a list nor an object is invalid. A list or object that yields no
  // valid identity is empty. Two names that canonicalize alike are duplicates, even when one comes
  // from a key and the other from a name member.
  const std::vector<Case> cases{
      {"5", "provider algorithm catalog is invalid"},
      {R"("sha256")", "provider algorithm catalog is invalid"},
      {"null", "provider algorithm catalog is invalid"},
      {R"({"algos":null})", "provider algorithm catalog is invalid"},
      {R"([1, "x", {"name":"-bad"}, {"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {}])",
       "provider algorithm catalog is empty"},
      {"[]", "provider algorithm catalog is empty"},
      {"{}", "provider algorithm catalog is empty"},
      {R"([{"name":"Scrypt"},{"name":" scrypt "}])", "provider algorithm catalog contains duplicate identities"},
      {R"({"Scrypt":{},"other":{"name":"scrypt"}})", "provider algorithm catalog contains duplicate identities"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error([&] { algorithms::parse_algorithm_catalog(json(c.payload)); }), c.message) << c.payload;
  }
}

TEST(DetectedMetadata, EveryProblemIsAHoldReason) {
  const Catalog catalog = algorithms::parse_algorithm_catalog(json(sha256_list()));

  // The name is canonicalized before lookup, so " SHA256 " finds the sha256 entry and returns it
  // whole.
  const AlgorithmMetadata found = algorithms::detected_metadata(" SHA256 ", &catalog);
  EXPECT_EQ(found, catalog.entries().front());

  for (const Value& bad : {Value(), Value(""), Value("-x")}) {
    // A missing, empty or invalid name gives an empty identity and revision, the display
    // "Unknown", and HOLD_INVALID_ALGORITHM.
    const AlgorithmMetadata m = algorithms::detected_metadata(bad, &catalog);
    EXPECT_EQ(m.algorithm, "");
    EXPECT_EQ(m.display, "Unknown");
    EXPECT_EQ(m.revision, "");
    EXPECT_EQ(m.hold_reason, std::optional<std::string>(algorithms::HOLD_INVALID_ALGORITHM));
  }

  const AlgorithmMetadata unknown = algorithms::detected_metadata("Scrypt", &catalog);
  // A valid name that is not in the catalog keeps its canonical identity as the display, with an
  // empty unit, period and revision.
  EXPECT_EQ(unknown, (AlgorithmMetadata{"scrypt", "scrypt", "", "", "", algorithms::HOLD_UNKNOWN_ALGORITHM}));

  const Catalog empty;
  EXPECT_EQ(algorithms::detected_metadata("sha256", &empty).hold_reason,
            std::optional<std::string>(algorithms::HOLD_UNKNOWN_ALGORITHM));

  // With no catalog at all, the name is still canonicalized, and the hold is HOLD_CATALOG_REQUIRED
  // rather than unknown.
  EXPECT_EQ(algorithms::detected_metadata("SHA256", nullptr),
            (AlgorithmMetadata{"sha256", "sha256", "", "", "", algorithms::HOLD_CATALOG_REQUIRED}));
}

}  // namespace
