#pragma once
// What the provider tests share.
// The marketplace gateway: strict decoding, the persistent budget and nonce
// ledger (with an injected clock), and the customer provider against the
// fake marketplace over HTTPS, including several real processes sharing one
// nonce ledger.
#include "vantrel_customer/provider.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "fakes/fake_marketplace.hpp"
#include "fakes/https_server.hpp"
#include "platform/appdata.hpp"
#include "platform/testing.hpp"
#include "pricewright/advisor_link.hpp"
#include "pricewright/api.hpp"
#include "pricewright/api/testing.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/secrecy.hpp"

extern char** environ;

namespace provider_tests {

namespace fs = std::filesystem;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using fakes::FakeMarketplace;
using fakes::Reply;
using provider::ApiError;
using provider::BudgetOptions;
using provider::ClockReading;
using provider::CustomerProvider;
using provider::ProviderBudget;

inline const std::string kKey = "pw-test-key-0123456789abcdef";
inline const std::string kSecret = "pw-test-secret-ZYXWVU9876543210";
inline constexpr std::int64_t kT0 = 1700000000;

// ---- helpers -------------------------------------------------------------------------

// The ledger's reading (whole or fractional seconds) the test moves; readings
// queued with push() are served first.
class TestClock {
 public:
  explicit TestClock(ClockReading now) : now_(now) {}
  void set(ClockReading now) {
    std::lock_guard<std::mutex> g(m_);
    now_ = now;
  }
  void push(ClockReading once) {
    std::lock_guard<std::mutex> g(m_);
    queued_.push_back(once);
  }
  ClockReading read() {
    std::lock_guard<std::mutex> g(m_);
    if (!queued_.empty()) {
      ClockReading r = queued_.front();
      queued_.pop_front();
      return r;
    }
    return now_;
  }
  provider::ClockReadingSource fn() {
    return [this] { return read(); };
  }

 private:
  std::mutex m_;
  ClockReading now_;
  std::deque<ClockReading> queued_;
};

inline std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::int64_t query_int(const fs::path& db_path, const std::string& sql, const std::string& key_digest) {
  core::sqlite::Connection db(db_path.string());
  core::sqlite::Statement st(db, sql);
  if (sql.find('?') != std::string::npos) st.bind_text(1, key_digest);
  if (!st.step()) return -1;
  return st.column_int64(0);
}

struct ClockRow {
  std::int64_t last = -1, nonce = -1, blocked = -1;
};
inline ClockRow clock_row(const ProviderBudget& b) {
  core::sqlite::Connection db(b.path().string());
  core::sqlite::Statement st(db, "SELECT last,nonce,blocked FROM clocks WHERE k=?");
  st.bind_text(1, b.key());
  ClockRow r;
  if (st.step()) r = {st.column_int64(0), st.column_int64(1), st.column_int64(2)};
  return r;
}
inline std::int64_t attempts(const ProviderBudget& b) {
  return query_int(b.path(), "SELECT COUNT(*) FROM attempts WHERE k=?", b.key());
}
inline std::int64_t ledger_nonce(const ProviderBudget& b) {
  return query_int(b.nonce_path(), "SELECT nonce FROM nonces WHERE k=?", b.key());
}

// Runs fn, which must throw ApiError with this code (and message and status
// when given); no message may carry the key or the secret.
template <class F>
inline void expect_api_error(F&& fn, const std::string& code, const std::string& message = {},
                             std::optional<int> status = std::nullopt, bool check_status = false) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << code;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), code);
    if (!message.empty()) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    if (check_status) {
      EXPECT_EQ(e.status(), status);
    }
    EXPECT_TRUE(support::free_of_secret(std::string(e.what()), kSecret));
    EXPECT_TRUE(support::free_of_secret(std::string(e.what()), kKey));
  }
}

template <class F>
inline std::string value_error_text(F&& fn) {
  try {
    fn();
  } catch (const ApiError& e) {
    return "ApiError:" + e.code();
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

class GatewayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { api::testing::set_dispatch_barrier(support::sandbox("provider-locks")); }
};
inline const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GatewayEnvironment);

}  // namespace provider_tests
