#pragma once
// Shared set-up of the observation tests: a real alerts.sqlite3 in a fresh
// sandbox folder with the queue's and the observations' tables, a manual
// clock, and raw reads of the file for checks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "pricewright/notice_backlog.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/vantrel_notices.hpp"
#include "support/clock.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/sqlite_query.hpp"

namespace notices_test {

namespace sq = core::sqlite;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using vantrel_notices::AlertError;
using vantrel_notices::AlertObservations;
using vantrel_notices::OwnerRental;

inline constexpr std::int64_t kNoon = 1780315200;  // 2026-06-01 12:00:00 UTC

struct Store {
  std::filesystem::path path;
  std::shared_ptr<support::ManualClock> clock;
  notice_backlog::AlertQueue queue;
  AlertObservations observations;

  Store()
      : path(support::sandbox("vantrel_notices") / notice_backlog::DATABASE_NAME),
        clock(std::make_shared<support::ManualClock>(static_cast<double>(kNoon))),
        queue(initialized(path, clock)),
        observations(queue) {}

  static notice_backlog::AlertQueue initialized(const std::filesystem::path& path,
                                                std::shared_ptr<support::ManualClock> clock) {
    notice_backlog::AlertQueue q(notice_backlog::connector(path), std::move(clock));
    q.initialize();
    return q;
  }

  std::int64_t now() const { return clock->wall_whole(); }
  void advance(std::int64_t s) { clock->advance(static_cast<double>(s)); }

  sq::Connection raw() const { return notice_backlog::connector(path)(); }
  std::int64_t number(const std::string& sql) const {
    auto c = raw();
    return support::first_number(c, sql);
  }
  std::string text(const std::string& sql) const {
    auto c = raw();
    return support::first_text(c, sql);
  }
  std::int64_t count(const std::string& table, const std::string& where = "1") const {
    return number("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  // Codes of the stored events in order of storage.
  std::vector<std::string> events() const {
    auto c = raw();
    sq::Statement st(c, "SELECT code || ':' || rig_id FROM vantrel_notices ORDER BY rowid");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  }
  bool has_event(const std::string& code, const std::string& rig, const Value& occurrence) const {
    const std::string id = notice_terms::digest(Value(Array{Value(code), Value(rig), occurrence}));
    return count("vantrel_notices", "event_id='" + id + "'") == 1;
  }
  // Fills the intake's minute with unrelated events, so the next one is refused.
  void fill_minute(int events = 5) {
    for (int i = 0; i < events; ++i) {
      queue.emit("local",
                 Value(notice_terms::event("protected_floor_block", "999",
                                           Value("filler-" + std::to_string(i) + "-" + std::to_string(now())), now())));
    }
  }
};

inline OwnerRental live(const std::string& id, const std::string& rig, Value ended = Value()) {
  return OwnerRental{id, rig, std::move(ended)};
}

// The code of the AlertError `fn` raises, "<accepted>" when it returns.
template <class F>
std::string outcome_of(F&& fn) {
  return support::refusal_code<AlertError>(std::forward<F>(fn), "<accepted>");
}

}  // namespace notices_test
