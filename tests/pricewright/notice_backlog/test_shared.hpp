/*
 * Shared fixture for the alert queue tests, built around Store. Store owns a sandboxed database
 * path, a manual clock shared with an AlertQueue, and the queue itself, which is initialized on
 * construction. Tests drive the queue through Store and check results by opening separate raw
 * connections to the same file, so checks read what the queue's transactions left in the file.
 * outcome_of turns a call into a comparable string. ready and emit build the usual destination,
 * rule and event through the queue's own calls.
 */
#pragma once
// Shared set-up of the alert queue's tests: one alert store file in a fresh
// sandbox folder, a manual clock, and raw reads of the file for checks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "pricewright/notice_backlog.hpp"
#include "pricewright/notice_terms.hpp"
#include "support/clock.hpp"
#include "support/sandbox.hpp"
#include "support/sqlite_query.hpp"

namespace backlog_test {

namespace fs = std::filesystem;
namespace sq = core::sqlite;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using notice_backlog::AlertQueue;
using notice_terms::AlertError;

inline constexpr std::int64_t kNoon = 1780315200;  // 2026-06-01 12:00:00 UTC
inline constexpr const char* kScope = "local";

// The refusal code, "sqlite: <text>" for a storage error, or "<accepted>".
inline std::string outcome_of(const std::function<void()>& fn) {
  // Exceptions other than AlertError and SqliteError are not caught and reach the test unchanged.
  try {
    fn();
  } catch (const AlertError& e) {
    return e.code();
  } catch (const core::SqliteError& e) {
    return std::string("sqlite: ") + e.what();
  }
  return "<accepted>";
}

inline Object quiet(const char* zone, const char* start, const char* end, bool enabled) {
  return Object{{"timezone", zone}, {"start", start}, {"end", end}, {"enabled", enabled}};
}

// One alert store file with a manual clock and a raw connection for checks.
struct Store {
  // Members are initialized in declaration order, and the queue's initializer uses both path and
  // clock, so these two must stay declared above it.
  fs::path path;
  std::shared_ptr<support::ManualClock> clock;
  AlertQueue queue;

  // An empty connect makes the queue open the file through the standard connector; tests pass
  // their own to change how connections are made. The schema exists before any test step runs.
  explicit Store(std::int64_t start = kNoon, notice_backlog::Connect connect = {})
      : path(support::sandbox("notice_backlog") / notice_backlog::DATABASE_NAME),
        clock(std::make_shared<support::ManualClock>(static_cast<double>(start))),
        queue(connect ? std::move(connect) : notice_backlog::connector(path), clock) {
    queue.initialize();
  }

  std::int64_t now() const { return clock->wall_whole(); }
  // at and advance move the same clock object the queue holds, so the next queue call sees the new
  // time.
  void at(std::int64_t t) { clock->set_wall(static_cast<double>(t)); }
  void advance(std::int64_t s) { clock->advance(static_cast<double>(s)); }

  // Each helper opens its own connection and drops it on return, so no check holds the file
  // between queue calls.
  sq::Connection raw() const { return notice_backlog::connector(path)(); }
  void exec(const std::string& sql) const {
    auto c = raw();
    c.exec(sql);
  }
  std::int64_t number(const std::string& sql) const {
    auto c = raw();
    return support::first_number(c, sql);
  }
  std::string text(const std::string& sql) const {
    auto c = raw();
    return support::first_text(c, sql);
  }
  std::string delivery(const std::string& id, const std::string& column) const {
    auto c = raw();
    sq::Statement st(c, "SELECT " + column + " FROM vantrel_alert_deliveries WHERE id=?");
    st.bind_text(1, id);
    if (!st.step()) return "<none>";
    return st.column_type(0) == sq::ColumnType::integer ? std::to_string(st.column_int64(0)) : st.column_text(0);
  }
  std::int64_t clock_row(const std::string& scope = kScope) const {
    // A scope without a row reads as -1, as the rollback tests expect.
    return number("SELECT last_clock FROM vantrel_alert_clock WHERE scope='" + scope + "'");
  }
  // where defaults to "1", which counts every row.
  std::int64_t count(const std::string& table, const std::string& where = "1") const {
    return number("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  // A destination that ordinary events reach: confirmed, canary raised, and
  // an enabled rule for `code` on its channel.
  std::string ready(const std::string& channel, const std::string& code = "rental_started",
                    const Value& quiet_rule = Value(), std::int64_t cooldown = 60, const std::string& scope = kScope) {
    // The label, sealed text and final true are passed as they stand. The id from the returned
    // object names the destination in the calls that follow.
    const Object d = queue.add_destination(scope, channel, "label", "sealed-secret", true);
    const std::string id = d.at("id").as_string();
    queue.confirm(scope, id, true);
    // A null quiet_rule becomes nullopt, so the rule is configured without a quiet window.
    queue.configure_rule(scope, Value(code), Value(channel), Value(true), Value(cooldown),
                         quiet_rule.is_null() ? std::nullopt : std::optional<Value>(quiet_rule));
    return id;
  }

  Value event(const std::string& code, const std::string& rig, const Value& occurrence) const {
    // The event is stamped with the manual clock's current value.
    return Value(notice_terms::event(code, rig, occurrence, now()));
  }
  // Emits a fresh rental_started for listing `rig`; true when stored.
  bool emit(const std::string& rig, const std::string& occurrence, const std::string& scope = kScope) {
    return queue.emit(scope, event("rental_started", rig, Value(occurrence)));
  }
  std::vector<std::string> deliveries_of(const std::string& destination) const {
    auto c = raw();
    // Ordered by created_at, with rowid breaking ties between rows created at the same time.
    sq::Statement st(c, "SELECT id FROM vantrel_alert_deliveries WHERE destination_id=? ORDER BY created_at, rowid");
    st.bind_text(1, destination);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  }
};

}  // namespace backlog_test
