#pragma once
// Shared helpers of the alert queue's own files; nothing else includes this.
#ifndef NOTICE_BACKLOG_INTERNAL
#error "notice_backlog/internal.hpp belongs to the notice_backlog library only"
#endif
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "pricewright/notice_backlog.hpp"
#include "pricewright/notice_backlog/validity.hpp"
#include "pricewright/notice_terms.hpp"

namespace notice_backlog::internal {

using core::json::Object;
using core::json::Value;
using core::sqlite::Connection;
using core::sqlite::Statement;

[[noreturn]] void refuse(const std::string& code);

// 16 secure random bytes as 32 lowercase hex digits.
std::string new_row_id();
// 24 secure random bytes as 48 lowercase hex digits.
std::string new_lease_token();
// Equal texts, in time that does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b) noexcept;

// Column lists of the tables, in table order.
inline constexpr const char* DESTINATION_COLUMNS[] = {"id",      "scope",      "channel",   "generation",
                                                      "consent", "confirmed",  "canary",    "mask",
                                                      "cipher",  "created_at", "updated_at"};
inline constexpr const char* DELIVERY_COLUMNS[] = {"id",
                                                   "scope",
                                                   "event_id",
                                                   "destination_id",
                                                   "destination_generation",
                                                   "rule_revision",
                                                   "is_test",
                                                   "state",
                                                   "attempts",
                                                   "due_at",
                                                   "expires_at",
                                                   "lease_until",
                                                   "lease_token",
                                                   "last_code",
                                                   "created_at"};
inline constexpr const char* RULE_COLUMNS[] = {"scope",   "code",     "channel",   "revision",
                                               "enabled", "cooldown", "quiet_json"};

// "a,b,c" of a column list, optionally each prefixed ("d.").
template <std::size_t N>
std::string column_list(const char* const (&columns)[N], std::string_view prefix = {}) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ',';
    out += prefix;
    out += columns[i];
  }
  return out;
}

// The current row as a record, named by `columns` in order; integers stay
// integers, texts texts.
template <std::size_t N>
Object row_record(const Statement& st, const char* const (&columns)[N], int first = 0) {
  Object out;
  for (std::size_t i = 0; i < N; ++i) {
    const int col = first + static_cast<int>(i);
    Value v;
    switch (st.column_type(col)) {
      case core::sqlite::ColumnType::integer:
        v = Value(static_cast<long long>(st.column_int64(col)));
        break;
      case core::sqlite::ColumnType::real:
        v = Value(st.column_double(col));
        break;
      case core::sqlite::ColumnType::text:
        v = Value(st.column_text(col));
        break;
      case core::sqlite::ColumnType::blob:
        v = Value(st.column_blob(col));
        break;
      case core::sqlite::ColumnType::null:
        break;
    }
    out.append_unchecked(columns[i], std::move(v));
  }
  return out;
}

// Typed reads of a record's members; nullopt when absent or of another kind.
std::optional<std::string> text_member(const Object& record, std::string_view key);
std::optional<std::int64_t> int_member(const Object& record, std::string_view key);

// The typed rows the validity rule reads, from records of the tables.
DestinationRow destination_row(const Object& record);
std::optional<RuleRow> rule_row(const std::optional<Object>& record);
DeliveryRow delivery_row(const Object& record);

// A rule row of (scope, code, channel), when one is stored.
std::optional<Object> read_rule(Connection& c, std::string_view scope, std::string_view code, std::string_view channel);

// When a delivery governed by `quiet_json` and due at `now` may go out. A
// stored rule that can no longer be evaluated (its zone is gone, or no open
// minute is found) counts as no quiet hours for that one destination, so it
// never holds back the event or any other destination.
std::int64_t quiet_due(std::int64_t now, const std::string& quiet_json);

}  // namespace notice_backlog::internal
