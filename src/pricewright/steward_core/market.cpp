/*
 * Serves the read-only marketplace views. market() lists competing listings of a rig's algorithm
 * in one currency, rentals() summarises the owner's rentals, and history() converts the stored
 * events. Both marketplace calls check for shutdown before and after taking the service lock, and
 * read only the first page of at most 100 rows. Rows that are not objects are skipped, and each
 * kept row is reduced to a fixed set of members with length-capped texts.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "core/text.hpp"
#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

using core::json::Array;
using core::json::Object;
using core::json::Value;

namespace {

// Only one page is requested, and no more than this many of its rows are used.
constexpr std::size_t PAGE_ROWS = 100;

// The first `limit` characters (code points) of a text; bytes when the text
// is not UTF-8.
std::string cut(const std::string& text, std::size_t limit) {
  // Counting code points keeps a multibyte character whole, so "héllo" cut to 2 gives "hé", three
  // bytes. The byte fallback for non-UTF-8 text can split a character.
  const std::optional<std::u32string> points = core::text::decode_utf8(text);
  if (!points) return text.substr(0, limit);
  if (points->size() <= limit) return text;
  return core::text::encode_utf8(std::u32string_view(*points).substr(0, limit));
}

std::string text_of(const Value* value) {
  // An absent, null or falsy value gives the empty text, so a zero id becomes "" here.
  if (value == nullptr || core::json::is_falsy(*value)) return {};
  return core::json::text_form(*value);
}

Object market_listing(const Object& row, const std::string& currency) {
  std::string price;
  // The price is read from row.price[currency].price, and a missing level at any depth leaves it
  // empty.
  const Value* prices = row.find("price");
  if (prices != nullptr && prices->is_object()) {
    const Value* entry = prices->as_object().find(currency);
    if (entry != nullptr && entry->is_object()) price = cut(text_of(entry->as_object().find("price")), 32);
  }
  Object out;
  out.set("id", text_of(row.find("id")));
  out.set("name", cut(text_of(row.find("name")), 128));
  out.set("region", cut(text_of(row.find("region")), 80));
  out.set("rented", !text_of(row.find("rental_id")).empty());
  out.set("price", std::move(price));
  return out;
}

Object rental_summary(const Object& row) {
  std::string rig_id;
  const Value* rig = row.find("rig");
  if (rig != nullptr && rig->is_object()) {
    // A present id is written as itself, zero included; a missing or null
    // one gives the empty text.
    const Value* id = rig->as_object().find("id");
    if (id != nullptr && !id->is_null()) rig_id = core::json::text_form(*id);
  } else {
    // Rows without a rig object are read flat, "rigid" first and then "rig_id".
    rig_id = text_of(row.find("rigid"));
    if (rig_id.empty()) rig_id = text_of(row.find("rig_id"));
  }
  std::string start = text_of(row.find("start"));
  if (start.empty()) start = text_of(row.find("started"));
  Object out;
  out.set("id", text_of(row.find("id")));
  out.set("rig_id", std::move(rig_id));
  out.set("status", cut(text_of(row.find("status")), 80));
  out.set("start", cut(start, 80));
  return out;
}

}  // namespace

core::json::Object CustomerOptimizerService::market(const std::string& rig_id, const std::string& currency) {
  // Checked before waiting for the lock so a shutting-down call fails at once, and again after it
  // because shutdown may begin during the wait.
  ensure_running();
  internal::ServiceLock lock(lock_);
  ensure_running();
  const std::shared_ptr<const RigSnapshot> rigs = snapshot();
  const Object* record = rigs->find(rig_id);
  bool listed = false;
  // A missing record, a held rig or a currency absent from the rig's list all give
  // "rig_market_unavailable".
  if (record != nullptr && text_of(record->find("hold_reason")).empty()) {
    for (const Value& code : record->at("currencies").as_array()) {
      if (code.is_string() && code.as_string() == currency) listed = true;
    }
  }
  if (!listed) throw StewardCoreError("rig_market_unavailable");
  const std::string algorithm = record->at("algorithm").as_string();
  const ClientPtr reader = client();
  const Array page = rows(
      reader->market_page(Value(currency), Value(0), Value(static_cast<int>(PAGE_ROWS)), Value(algorithm)).payload);
  Array listings;
  // The index cap keeps the result at PAGE_ROWS even if the page returns more rows.
  for (std::size_t i = 0; i < page.size() && i < PAGE_ROWS; ++i) {
    if (!page[i].is_object()) continue;
    const Object& row = page[i].as_object();
    // The row type is lower-cased but the stored algorithm is not, so rows match only when the
    // record's algorithm is itself lower case.
    if (core::text::ascii_lower(text_of(row.find("type"))) != algorithm) continue;
    listings.emplace_back(market_listing(row, currency));
  }
  Object out;
  out.set("rig_id", rig_id);
  out.set("algorithm", algorithm);
  out.set("currency", currency);
  out.set("listings", std::move(listings));
  return out;
}

core::json::Array CustomerOptimizerService::rentals(bool history) {
  ensure_running();
  internal::ServiceLock lock(lock_);
  ensure_running();
  const ClientPtr reader = client();
  Array out;
  for (const Value& row : rows(reader->rentals(Value(history), Value(0), Value(static_cast<int>(PAGE_ROWS))).payload)) {
    if (row.is_object()) out.emplace_back(rental_summary(row.as_object()));
  }
  return out;
}

// Takes neither the service lock nor a shutdown check; it reads the state's history as it stands.
core::json::Array CustomerOptimizerService::history() const {
  Array out;
  for (const customer_state::HistoryEvent& event : state_->history()) out.emplace_back(event.to_json());
  return out;
}

}  // namespace steward_core
