#pragma once
// Shared set-up of the alert hub's tests: a profile folder, a manual clock, a
// data protection that only tags its input (so sealed webhook records open
// again without a user key), a managed-alerts transport that answers in
// process and records what it was asked, and raw reads of alerts.sqlite3.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/api.hpp"
#include "pricewright/notice_backlog.hpp"
#include "pricewright/notice_courier.hpp"
#include "pricewright/notice_hub.hpp"
#include "pricewright/notice_relay.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/trust_link.hpp"
#include "support/clock.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/sqlite_query.hpp"

namespace hub_test {

namespace sq = core::sqlite;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using notice_hub::AlertError;
using notice_hub::HubOptions;
using notice_hub::NoticeHub;

inline constexpr std::int64_t kNoon = 1780315200;  // 2026-06-01 12:00:00 UTC

// Protection that prefixes a tag: a seal made with it opens again with it.
class TagProtection final : public platform::DataProtection {
 public:
  bool available() const noexcept override { return true; }
  platform::ProtectOutcome protect(std::string_view data, std::string_view, std::string_view) const override {
    return {true, 0, "tag:" + std::string(data)};
  }
  platform::ProtectOutcome unprotect(std::string_view blob, std::string_view) const override {
    if (blob.substr(0, 4) != "tag:") return {false, platform::ERROR_INVALID_DATA, {}};
    return {true, 0, std::string(blob.substr(4))};
  }
};

inline const TagProtection& tag_protection() {
  static const TagProtection protection;
  return protection;
}
inline std::string tag_seal(const Value& record) { return notice_courier::seal_secret(record, tag_protection()); }
inline Object tag_open(const Value& cipher) { return notice_courier::open_secret(cipher, tag_protection()); }

// The managed-alerts service in process: registration always succeeds; every
// other operation is recorded and answered from `replies` (status defaults to
// no destinations and no rules). A reply may be an exception to raise.
struct ManagedDouble {
  explicit ManagedDouble(std::shared_ptr<const core::clock::Clock> c) : clock(std::move(c)) {}
  std::shared_ptr<const core::clock::Clock> clock;
  mutable std::mutex mutex;
  std::vector<std::string> operations;  // without "register"
  std::vector<Object> data;
  std::map<std::string, std::function<Object()>> replies;

  notice_relay::ManagedAlerts::Transport transport() {
    return [this](std::string_view operation, const Object& payload) -> Object {
      if (operation == "register") {
        return Object{{"session_token", Value("mas_test")},
                      {"expires_at", Value(static_cast<long long>(clock->wall_whole() + 600))}};
      }
      std::function<Object()> reply;
      {
        std::lock_guard lock(mutex);
        operations.emplace_back(operation);
        const Value* d = payload.find("data");
        data.push_back(d != nullptr && d->is_object() ? d->as_object() : Object{});
        const auto it = replies.find(std::string(operation));
        if (it != replies.end()) reply = it->second;
      }
      if (reply) return reply();
      if (operation == "status") return Object{{"destinations", Value(Array{})}, {"rules", Value(Array{})}};
      return Object{{"ok", Value(true)}};
    };
  }
  void set_status(Object status) {
    std::lock_guard lock(mutex);
    replies["status"] = [status] { return status; };
  }
  std::size_t count(const std::string& operation) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(operations.begin(), operations.end(), operation));
  }
};

// A managed destination record of the server's status reply.
inline Value server_destination(const std::string& id, const std::string& channel, long long generation,
                                bool available) {
  return Value(Object{{"id", Value(id)},
                      {"channel", Value(channel)},
                      {"generation", Value(generation)},
                      {"available", Value(available)}});
}

inline std::string mirrored_mask(const std::string& channel, const Array& pairs) {
  return "Managed " + channel + " " + notice_terms::digest(Value(pairs)).substr(0, 12);
}

struct Profile {
  std::filesystem::path root = support::sandbox("notice_hub");
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>(static_cast<double>(kNoon));
  std::shared_ptr<const trust_link::InstallationIdentity> identity = trust_link::InstallationIdentity::generate();
  ManagedDouble managed_double{clock};
  std::shared_ptr<notice_relay::ManagedAlerts> managed = std::make_shared<notice_relay::ManagedAlerts>(
      identity, notice_relay::ManagedAlerts::Options{managed_double.transport(), clock});
  std::optional<Object> snapshot_value;
  int snapshots = 0;
  int clients = 0;

  // A hub on this profile's doubles, without its worker unless `start`.
  std::shared_ptr<NoticeHub> hub(HubOptions options = {}, bool start = false) {
    if (!options.snapshot) {
      options.snapshot = [this]() -> std::optional<Object> {
        ++snapshots;
        return snapshot_value;
      };
    }
    if (!options.client_factory) {
      options.client_factory = [this]() -> std::unique_ptr<api::MrrApiClient> {
        ++clients;
        throw std::runtime_error("no marketplace client in this test");
      };
    }
    if (!options.clock) options.clock = clock;
    if (!options.managed) options.managed = managed;
    if (!options.seal) options.seal = tag_seal;
    if (!options.discord) {
      options.discord =
          std::make_shared<const notice_courier::DiscordWebhook>(notice_courier::DiscordWebhook::Options{{}, tag_open});
    }
    options.start = start;
    return NoticeHub::create(root, identity, std::move(options));
  }

  std::filesystem::path database() const { return root / notice_backlog::DATABASE_NAME; }
  sq::Connection raw() const { return notice_backlog::connector(database())(); }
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
  void advance(double seconds) { clock->advance(seconds); }
};

// The code of the AlertError `fn` raises, "<accepted>" when it returns.
template <class F>
std::string code_of(F&& fn) {
  return support::refusal_code<AlertError>(std::forward<F>(fn), "<accepted>");
}

}  // namespace hub_test
