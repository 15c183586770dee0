// The marketplace gateway: strict decoding, the persistent budget and nonce
// ledger (with an injected clock), and the customer provider against the
// fake marketplace over HTTPS, including several real processes sharing one
// nonce ledger.
#include "vantrel_customer/provider.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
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
#include "pricewright/advisor_link.hpp"
#include "pricewright/api.hpp"
#include "pricewright/api/testing.hpp"
#include "support/scoped_env.hpp"
#include "platform/appdata.hpp"
#include "platform/testing.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace {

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

// The account the fake marketplace registers and every gateway signs with; expect_api_error checks
// that no error message contains either string.
const std::string kKey = "pw-test-key-0123456789abcdef";
const std::string kSecret = "pw-test-secret-ZYXWVU9876543210";
// Base clock reading in whole seconds; at this reading the first nonce of a fresh ledger is kT0 *
// 10000, which is why tests compare against that product.
constexpr std::int64_t kT0 = 1700000000;

// ---- helpers -------------------------------------------------------------------------

// The ledger's reading (whole or fractional seconds) the test moves; readings
// queued with push() are served first.
class TestClock {
 public:
  // Starts with no queued readings, so every read returns `now` until push() is used.
  explicit TestClock(ClockReading now) : now_(now) {}
  void set(ClockReading now) {
    std::lock_guard<std::mutex> g(m_);
    now_ = now;
  }
  // Queued readings are served first-in first-out, one per read(). A test can therefore give
  // different values to successive reads inside a single ledger call, for example a good begin
  // reading followed by a bad nonce reading.
  void push(ClockReading once) {
    std::lock_guard<std::mutex> g(m_);
    queued_.push_back(once);
  }
  // Locked because the ledger can be read from the threads that the async provider tests start.
  ClockReading read() {
    std::lock_guard<std::mutex> g(m_);
    if (!queued_.empty()) {
      ClockReading r = queued_.front();
      queued_.pop_front();
      return r;
    }
    return now_;
  }
  // The returned function captures `this`, so the TestClock must outlive every budget built with
  // it. The fixtures declare the clock before anything that calls fn().
  provider::ClockReadingSource fn() {
    return [this] { return read(); };
  }

 private:
  std::mutex m_;
  ClockReading now_;
  std::deque<ClockReading> queued_;
};

// Returns the file's raw bytes so a test can compare exact before and after snapshots of the
// budget and ledger files.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opens a fresh connection on each call, so the value is read from what is on disk. The digest is
// bound only when the SQL has a placeholder. It returns -1 when no row comes back, so for
// ledger_nonce a -1 means the key has no stored nonce.
std::int64_t query_int(const fs::path& db_path, const std::string& sql, const std::string& key_digest) {
  core::sqlite::Connection db(db_path.string());
  core::sqlite::Statement st(db, sql);
  if (sql.find('?') != std::string::npos) st.bind_text(1, key_digest);
  if (!st.step()) return -1;
  return st.column_int64(0);
}

// Every field defaults to -1, so a key with no clocks row reads back as all -1.
struct ClockRow {
  std::int64_t last = -1, nonce = -1, blocked = -1;
};
// Reads the per-profile clocks row for the budget's key digest: the last whole-second reading, the
// last nonce it handed out and the time the key is blocked until.
ClockRow clock_row(const ProviderBudget& b) {
  core::sqlite::Connection db(b.path().string());
  core::sqlite::Statement st(db, "SELECT last,nonce,blocked FROM clocks WHERE k=?");
  st.bind_text(1, b.key());
  ClockRow r;
  if (st.step()) r = {st.column_int64(0), st.column_int64(1), st.column_int64(2)};
  return r;
}
// One row per admitted reserve(); refused reserves and backoffs are expected to add none.
std::int64_t attempts(const ProviderBudget& b) {
  return query_int(b.path(), "SELECT COUNT(*) FROM attempts WHERE k=?", b.key());
}
// Reads the shared ledger file, not the profile file, so it shows the nonce every profile of the
// key has agreed on.
std::int64_t ledger_nonce(const ProviderBudget& b) {
  return query_int(b.nonce_path(), "SELECT nonce FROM nonces WHERE k=?", b.key());
}

// Runs fn, which must throw ApiError with this code (and message and status
// when given); no message may carry the key or the secret.
template <class F>
void expect_api_error(F&& fn, const std::string& code, const std::string& message = {},
                      std::optional<int> status = std::nullopt, bool check_status = false) {
  // If fn returns normally, ADD_FAILURE records a non-fatal failure and the test goes on to its
  // later checks.
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << code;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), code);
    // An empty message skips the text check, so callers can check only the code.
    if (!message.empty()) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // The status check needs its own flag because std::nullopt is itself a value to expect (an
    // error that carries no HTTP status). It cannot also mean "don't check".
    if (check_status) {
      EXPECT_EQ(e.status(), status);
    }
    // Both credentials are checked on every caught error, even when the code and message already
    // match.
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
  }
}

// Turns the outcome into one comparable string: "ApiError:<code>" for an ApiError, what() for a
// core::ValueError (these tests expect codes such as "provider_item_invalid" there), or "<no
// error>". Any other exception propagates.
template <class F>
std::string value_error_text(F&& fn) {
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
  // Runs once before any test and points the provider's dispatch barrier at a sandbox folder that
  // every gateway in this binary then uses.
  void SetUp() override { api::testing::set_dispatch_barrier(support::sandbox("provider-locks")); }
};
// Registering through a namespace-scope initializer runs before main; gtest takes ownership of the
// environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GatewayEnvironment);

// ======================================================================================
// Strict decoding
// ======================================================================================

TEST(SafeJson, NumbersAreExactAndKeepTheirForm) {
  // A plain integer stays an integer value rather than a floating number.
  EXPECT_EQ(provider::safe_json("10"), Value(10));
  // Integer -0 keeps integer form, but its digits lose the sign; the decimal -0.0 below keeps both
  // its sign and its written scale.
  const Value neg_zero = provider::safe_json("-0");
  ASSERT_TRUE(neg_zero.is_integer());
  EXPECT_EQ(neg_zero.integer_digits(), "0");
  const Value neg_zero_dec = provider::safe_json("-0.0");
  ASSERT_TRUE(neg_zero_dec.is_decimal());
  EXPECT_EQ(neg_zero_dec.as_decimal().to_string(), "-0.0");
  // Decimals keep their written trailing zeros, and exponent form comes back in scientific
  // notation, as the 1e2 case shows.
  EXPECT_EQ(provider::safe_json("1.10").as_decimal().to_string(), "1.10");
  EXPECT_EQ(provider::safe_json("1e2").as_decimal().to_string(), "1E+2");
  // Compared with Decimal::parse, so 0.1 is exact rather than the nearest binary double.
  EXPECT_EQ(provider::safe_json("0.1").as_decimal(), core::Decimal::parse("0.1"));
  // Thirty digits do not fit in int64, yet all of them survive as integer digits.
  EXPECT_EQ(provider::safe_json("123456789012345678901234567890").integer_digits(),
            "123456789012345678901234567890");
  EXPECT_TRUE(provider::safe_json("null").is_null());
  // A UTF-8 BOM is skipped; UTF-16 is detected; an escaped lone surrogate is kept.
  EXPECT_EQ(provider::safe_json("\xEF\xBB\xBF{\"a\":1}"), provider::safe_json("{\"a\":1}"));
  // The six bytes put a zero byte after each character of "[1]", and the result must equal the
  // plain parse.
  EXPECT_EQ(provider::safe_json(std::string("[\0001\0]\0", 6)), provider::safe_json("[1]"));
  // The escaped high half has no low half after it and is kept as its own three-byte sequence, not
  // replaced or refused.
  EXPECT_EQ(provider::safe_json(R"("\ud800")").as_string(), "\xED\xA0\x80");
  // The same key in two sibling objects is fine.
  EXPECT_NO_THROW(provider::safe_json(R"([{"a":1},{"a":1}])"));
}

TEST(SafeJson, RawSurrogateHalvesPassAsThoseCodePoints) {
  // Written as two three-byte sequences, a high and a low half stay two code
  // points; only the escaped pair is one character.
  const std::string halves = "\xED\xA0\xBD\xED\xB8\x80";
  // Raw halves come back byte for byte unchanged.
  EXPECT_EQ(provider::safe_json("\"" + halves + "\"").as_string(), halves);
  EXPECT_EQ(provider::safe_json("\"\xED\xA0\x80\"").as_string(), "\xED\xA0\x80");
  // Only the escaped pair is combined into one four-byte character.
  EXPECT_EQ(provider::safe_json(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
  // So they sort by their own code points: before U+E000, where the
  // character U+1F600 sorts after it.
  const Value raw = provider::safe_json("{\"\xEE\x80\x80\":1,\"" + halves + "\":2}");
  // The canonical writer escapes both forms the same way, yet the key order differs between the
  // two documents. That shows the sort uses each key's stored code points, not its printed text.
  EXPECT_EQ(core::json::write_canonical(raw), R"({"\ud83d\ude00":2,"\ue000":1})");
  const Value escaped = provider::safe_json(R"({"\ue000":1,"\ud83d\ude00":2})");
  EXPECT_EQ(core::json::write_canonical(escaped), R"({"\ue000":1,"\ud83d\ude00":2})");
}

// Two outcomes are possible: a named refusal code, or for malformed input any failure text except
// those two codes. A body that parses counts as a failure of the case.
TEST(SafeJson, RefusalsCarryTheirCodes) {
  struct Case {
    std::string body;
    std::string expected;  // "" = the reader's own message (anything but the two codes)
  };
  // The huge nested array and the 5001-digit integer must be refused like any malformed text; the
  // test only requires some error other than the two named codes.
  const std::vector<Case> cases = {
      {"[1, NaN]", "nonfinite_json"},
      {"Infinity", "nonfinite_json"},
      {"-Infinity", "nonfinite_json"},
      {R"({"a": {"b": -Infinity}})", "nonfinite_json"},
      {R"({"a": 1, "a": 1})", "duplicate_json_key"},
      {R"({"a": 1, "\u0061": 2})", "duplicate_json_key"},
      {R"([{"x": {"k": 1, "k": 2}}])", "duplicate_json_key"},
      {"", ""},
      {"{} x", ""},
      {"[1,]", ""},
      {"\"a\x01b\"", ""},
      {"\xFF\xFE\xFD", ""},
      {std::string(100000, '[') + std::string(100000, ']'), ""},
      {"1" + std::string(5000, '0'), ""},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters because some bodies here are 200000 bytes long.
    SCOPED_TRACE(c.body.substr(0, 40));
    const std::string text = value_error_text([&] { provider::safe_json(c.body); });
    if (c.expected.empty()) {
      EXPECT_NE(text, "<no error>");
      EXPECT_NE(text, "nonfinite_json");
      EXPECT_NE(text, "duplicate_json_key");
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

TEST(NoRedirect, RefusesEveryRedirect) {
  // Any redirect attempt is refused with a ValueError whose text is the code.
  EXPECT_EQ(value_error_text([] { provider::NoRedirect::redirect_request(); }), "redirect_forbidden");
  core::http::Policy policy;
  policy.redirects = core::http::RedirectMode::follow_https;
  // configure() overwrites whatever redirect mode the policy came with, here follow_https, with
  // refuse.
  provider::NoRedirect::configure(policy);
  EXPECT_EQ(policy.redirects, core::http::RedirectMode::refuse);
}

// ======================================================================================
// Budget and nonce ledger
// ======================================================================================

class BudgetTest : public ::testing::Test {
 protected:
  // Cases in a loop reassign dir before make() so that each starts from fresh files; the epoch
  // case expecting a nonce of 1 relies on it.
  fs::path dir = support::sandbox("budget");
  TestClock clock{ClockReading{kT0}};

  // All budgets built from one dir share the ledger in dir/shared, whatever their profile. Each
  // profile gets its own budget file, and the legacy paths are the older ledgers whose values can
  // raise the first nonce.
  ProviderBudget make(const std::string& profile = "profile", std::vector<fs::path> legacy = {}) {
    BudgetOptions o;
    o.reading = clock.fn();
    o.nonce_path = dir / "shared" / provider::NONCE_FILE_NAME;
    o.legacy_paths = std::move(legacy);
    return ProviderBudget(dir / profile / provider::BUDGET_FILE_NAME, kKey, o);
  }
};

TEST_F(BudgetTest, ConstructionCreatesBothSchemasAndKeysByDigest) {
  ProviderBudget b = make();
  // Rows are keyed by the SHA-256 hex digest of the API key.
  EXPECT_EQ(b.key(), core::crypto::sha256_hex(kKey));
  EXPECT_TRUE(fs::exists(b.path()));
  EXPECT_TRUE(fs::exists(b.nonce_path()));
  // Both calls store rows first, so the byte scans below look at populated files.
  b.reserve();
  b.nonce();
  // The key itself is stored nowhere.
  EXPECT_EQ(file_bytes(b.path()).find(kKey), std::string::npos);
  EXPECT_EQ(file_bytes(b.nonce_path()).find(kKey), std::string::npos);
  EXPECT_EQ(attempts(b), 1);
}

TEST_F(BudgetTest, NonceFollowsTheClockAndItsFloors) {
  struct Case {
    std::string name;
    std::vector<ClockReading> readings;  // one nonce per reading, same profile
    std::vector<std::int64_t> expected;
  };
  // Nonce = whole seconds * 10000 + the fraction's first four digits. For example 1700000000.12349
  // gives 17000000001234, dropping the fifth digit. A repeated reading gets previous + 1, and a
  // reading of 0 still yields 1.
  const std::vector<Case> cases = {
      {"whole seconds", {ClockReading{kT0}}, {kT0 * 10000}},
      {"fraction truncated", {ClockReading{1700000000.12349}}, {17000000001234}},
      {"same reading twice", {ClockReading{kT0}, ClockReading{kT0}}, {kT0 * 10000, kT0 * 10000 + 1}},
      {"later reading", {ClockReading{kT0}, ClockReading{kT0 + 1}}, {kT0 * 10000, (kT0 + 1) * 10000}},
      {"epoch gives at least 1", {ClockReading{std::int64_t{0}}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      clock.set(c.readings[i]);
      EXPECT_EQ(b.nonce(), c.expected[i]);
    }
    // After the loop, the shared ledger and the profile's clocks row both hold the last nonce
    // handed out.
    EXPECT_EQ(ledger_nonce(b), c.expected.back());
    EXPECT_EQ(clock_row(b).nonce, c.expected.back());
  }
}

TEST_F(BudgetTest, TwoProfilesShareOneSequenceButHaveABudgetEach) {
  ProviderBudget a = make("a");
  ProviderBudget b = make("b");
  std::int64_t previous = 0;
  for (int i = 0; i < 6; ++i) {
    // Alternating profiles still gives strictly rising nonces, because both draw from the one
    // ledger in dir/shared.
    const std::int64_t n = (i % 2 == 0 ? a : b).nonce();
    EXPECT_GT(n, previous);
    previous = n;
  }
  // Exhausting profile a must not touch b: the window count lives in each profile's own budget
  // file.
  for (int i = 0; i < provider::BUDGET_LIMIT; ++i) a.reserve();
  expect_api_error([&] { a.reserve(); }, "provider_throttled", "Provider budget is temporarily exhausted", 429, true);
  for (int i = 0; i < provider::BUDGET_LIMIT; ++i) b.reserve();
  expect_api_error([&] { b.reserve(); }, "provider_throttled");
}

TEST_F(BudgetTest, WindowAdmitsEightyInAnySixtyWholeSeconds) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, int>> fill;  // (second, admissions)
    ClockReading now;
    bool admitted;
  };
  // The window holds BUDGET_LIMIT admissions over whole seconds. Admissions at kT0 still count at
  // kT0 + 59 and at kT0 + 59.999, which truncates to the same second, and stop counting at kT0 +
  // 60. In the split case, the 40 from kT0 age out at kT0 + 60 while the 40 from kT0 + 30 remain.
  const std::vector<Case> cases = {
      {"79 then the 80th", {{kT0, 79}}, ClockReading{kT0}, true},
      {"the 81st in the same second", {{kT0, 80}}, ClockReading{kT0}, false},
      {"59 s later still counts", {{kT0, 80}}, ClockReading{kT0 + 59}, false},
      {"59.999 s later still counts", {{kT0, 80}}, ClockReading{kT0 + 59.999}, false},
      {"exactly 60 s later no longer counts", {{kT0, 80}}, ClockReading{kT0 + 60}, true},
      {"half aged out", {{kT0, 40}, {kT0 + 30, 40}}, ClockReading{kT0 + 60}, true},
      {"none aged out yet", {{kT0, 40}, {kT0 + 30, 40}}, ClockReading{kT0 + 59}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    for (auto [second, count] : c.fill) {
      // The whole second converts to a ClockReading, so the admissions of each fill pair all
      // happen at that one second.
      clock.set(second);
      for (int i = 0; i < count; ++i) b.reserve();
    }
    clock.set(c.now);
    if (c.admitted) {
      EXPECT_NO_THROW(b.reserve());
    } else {
      expect_api_error([&] { b.reserve(); }, "provider_throttled", "Provider budget is temporarily exhausted", 429,
                       true);
    }
    // A refusal records no attempt, so the count never exceeds the limit.
    EXPECT_LE(attempts(b), provider::BUDGET_LIMIT);
  }
}

TEST_F(BudgetTest, BackoffIsClampedAndNeverMovesEarlier) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::int64_t>> waits;  // nullopt: backoff()
    std::int64_t blocked_for;
  };
  // Waits are clamped to 60 to 3600 seconds, and the default is 60. A later, shorter backoff never
  // pulls the block earlier: 600 then 60 still blocks until kT0 + 600.
  const std::vector<Case> cases = {
      {"zero is the minimum", {0}, 60},
      {"negative is the minimum", {-5}, 60},
      {"default", {std::nullopt}, 60},
      {"inside the range", {120}, 120},
      {"huge is the maximum", {100000}, 3600},
      {"int64 max is the maximum", {std::numeric_limits<std::int64_t>::max()}, 3600},
      {"a shorter one keeps the later block", {600, 60}, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    clock.set(kT0);
    for (const auto& w : c.waits) {
      if (w) {
        b.backoff(*w);
      } else {
        b.backoff();
      }
    }
    // `blocked` stores the absolute second, reading time plus the clamped wait.
    EXPECT_EQ(clock_row(b).blocked, kT0 + c.blocked_for);
    EXPECT_EQ(attempts(b), 0);  // a backoff is no admission
    // One second before the stored time is still refused with status 429; at exactly that time
    // reserve is admitted, so `blocked` is the first admitted second.
    clock.set(kT0 + c.blocked_for - 1);
    expect_api_error([&] { b.reserve(); }, "provider_throttled", "", 429, true);
    clock.set(kT0 + c.blocked_for);
    EXPECT_NO_THROW(b.reserve());
  }
}

TEST_F(BudgetTest, RefusedReserveLeavesBothFilesExactlyAsTheyWere) {
  ProviderBudget b = make();
  b.nonce();
  // Fills the window at kT0, so the next reserve is refused for the count alone.
  for (int i = 0; i < provider::BUDGET_LIMIT; ++i) b.reserve();
  // A later second that would move `last` and prune nothing: still nothing may change.
  clock.set(kT0 + 30);
  const std::string budget_before = file_bytes(b.path());
  const std::string ledger_before = file_bytes(b.nonce_path());
  expect_api_error([&] { b.reserve(); }, "provider_throttled");
  EXPECT_EQ(file_bytes(b.path()), budget_before);
  EXPECT_EQ(file_bytes(b.nonce_path()), ledger_before);
  // `last` is still kT0 although the refused call read kT0 + 30.
  EXPECT_EQ(clock_row(b).last, kT0);

  // The same while blocked, with an empty window.
  dir = support::sandbox("budget");
  ProviderBudget c = make();
  clock.set(kT0);
  // A 600-second block from kT0; at kT0 + 100 the window is empty and only the block refuses.
  c.backoff(600);
  clock.set(kT0 + 100);
  const std::string blocked_before = file_bytes(c.path());
  expect_api_error([&] { c.reserve(); }, "provider_throttled");
  EXPECT_EQ(file_bytes(c.path()), blocked_before);
}

TEST_F(BudgetTest, ClockRollbackPausesTheKeyAndWritesNothing) {
  ProviderBudget b = make();
  // The budget file keeps whole seconds, so 0.9 and 0.1 later within the same second are equal to
  // it.
  clock.set(kT0 + 0.9);
  b.reserve();
  // The same whole second is no rollback for the budget file.
  clock.set(kT0 + 0.1);
  EXPECT_NO_THROW(b.reserve());
  clock.set(kT0 + 5.5);
  // The nonce call stores the full-precision 5.5 reading in the shared ledger.
  b.nonce();

  // 4.0 is behind both the stored second and the ledger's reading. Every entry point then refuses
  // and leaves both files byte for byte as they were, with no HTTP status on the error.
  clock.set(kT0 + 4.0);
  const std::string budget_before = file_bytes(b.path());
  const std::string ledger_before = file_bytes(b.nonce_path());
  const std::string msg = "Provider dispatch paused after clock rollback";
  expect_api_error([&] { b.reserve(); }, "clock_rollback", msg, std::nullopt, true);
  expect_api_error([&] { b.backoff(); }, "clock_rollback", msg);
  expect_api_error([&] { b.nonce(); }, "clock_rollback", msg);
  EXPECT_EQ(file_bytes(b.path()), budget_before);
  EXPECT_EQ(file_bytes(b.nonce_path()), ledger_before);

  // Another profile with the same key, same whole second as its own last but
  // behind the shared ledger's full-precision reading: paused too.
  ProviderBudget other = make("other");
  clock.set(kT0 + 5.2);
  // Profile other's own row records second kT0 + 5 from this reserve, and 5.2 is behind the
  // ledger's 5.5.
  other.reserve();
  expect_api_error([&] { other.nonce(); }, "clock_rollback", msg);
  // Once the clock passes the stored reading the key runs again.
  clock.set(kT0 + 5.6);
  // At 5.6 the nonce passes the 5.5 reading's value of (kT0 + 5) * 10000 + 5000.
  EXPECT_GT(other.nonce(), (kT0 + 5) * 10000 + 5000);
}

TEST_F(BudgetTest, InvalidSecondReadingIsClockInvalid) {
  // NaN, infinity, a negative fraction and a negative integer are all readings that cannot be
  // trusted.
  const std::vector<ClockReading> bad = {ClockReading{std::nan("")}, ClockReading{INFINITY}, ClockReading{-1.5},
                                         ClockReading{std::int64_t{-1}}};
  for (const ClockReading& reading : bad) {
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    clock.set(kT0);
    // Each nonce() call reads the clock twice; the queue makes only the second read bad.
    clock.push(ClockReading{kT0});  // begin's reading
    clock.push(reading);            // the nonce's own reading
    expect_api_error([&] { b.nonce(); }, "clock_invalid", "Provider clock could not be verified");
    // A refused nonce stores nothing in the ledger.
    EXPECT_EQ(ledger_nonce(b), -1);
  }
  // A first reading without a whole-second value is a plain failure, never a nonce.
  ProviderBudget b = make("nan");
  // set() rather than push() makes every read NaN, so the first reading fails too.
  clock.set(std::nan(""));
  EXPECT_THROW(b.reserve(), core::ValueError);
  EXPECT_THROW(b.nonce(), core::ValueError);
}

TEST_F(BudgetTest, NonceBoundIsRefused) {
  struct Case {
    std::string name;
    ClockReading reading;
  };
  // Each reading makes seconds * 10000 pass int64. The first is the smallest whole second that
  // does: 922337203685478 * 10000 is about 9.2233720368547800e18, above 9223372036854775807, while
  // one second less stays below.
  const std::vector<Case> cases = {
      {"integer reading past the bound", ClockReading{std::int64_t{922337203685478}}},
      {"huge integer reading", ClockReading{std::numeric_limits<std::int64_t>::max()}},
      {"double reading past the bound", ClockReading{1e15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    // A reserve at reading 0 creates the profile's row; the queued 0 then serves the begin read
    // and the large value serves the nonce read.
    clock.set(std::int64_t{0});
    b.reserve();
    clock.push(std::int64_t{0});
    clock.push(c.reading);
    expect_api_error([&] { b.nonce(); }, "nonce_migration_invalid", "Previous provider nonce could not be verified");
  }
}

class LegacyTest : public BudgetTest {
 protected:
  // Creates an older customer database with a meta table at dir/name/customer.sqlite3. A null bind
  // leaves out the api_nonce row, which the "no row" case needs.
  fs::path legacy_with(const std::function<void(core::sqlite::Statement&)>& bind, const std::string& name = "c") {
    const fs::path p = dir / name / "customer.sqlite3";
    fs::create_directories(p.parent_path());
    core::sqlite::Connection db(p.string());
    db.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value)");
    if (bind) {
      core::sqlite::Statement st(db, "INSERT INTO meta VALUES('api_nonce', ?)");
      bind(st);
      st.step();
    }
    return p;
  }
};

TEST_F(LegacyTest, ValidLegacyValuesRaiseTheFloor) {
  const std::int64_t above = kT0 * 10000 + 777;
  struct Case {
    std::string name;
    std::function<void(core::sqlite::Statement&)> bind;
    std::int64_t expected;
  };
  // A valid value above the clock-based nonce raises the first nonce to value + 1, whether it is
  // stored as text or as an integer. Values below it, "0" or no row leave the clock nonce.
  const std::vector<Case> cases = {
      {"text above the clock", [&](auto& st) { st.bind_text(1, std::to_string(above)); }, above + 1},
      {"integer above the clock", [&](auto& st) { st.bind_int64(1, above); }, above + 1},
      {"below the clock", [&](auto& st) { st.bind_text(1, "5"); }, kT0 * 10000},
      {"text zero", [&](auto& st) { st.bind_text(1, "0"); }, kT0 * 10000},
      {"no row", nullptr, kT0 * 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = support::sandbox("legacy");
    ProviderBudget b = make("p", {legacy_with(c.bind)});
    EXPECT_EQ(b.nonce(), c.expected);
  }
  // The highest of several legacy ledgers wins; none is written.
  dir = support::sandbox("legacy");
  // One is 50 above two, so the result is above + 51; the legacy files are only read.
  const fs::path one = legacy_with([&](auto& st) { st.bind_text(1, std::to_string(above + 50)); }, "one");
  const fs::path two = legacy_with([&](auto& st) { st.bind_text(1, std::to_string(above)); }, "two");
  const std::string one_before = file_bytes(one);
  ProviderBudget b = make("p", {one, two});
  EXPECT_EQ(b.nonce(), above + 51);
  EXPECT_EQ(file_bytes(one), one_before);
}

TEST_F(LegacyTest, InvalidOrUnavailableLegacyLedgers) {
  struct Case {
    std::string name;
    std::function<void(core::sqlite::Statement&)> bind;
  };
  // Only canonical non-negative decimal digits that leave room below the int64 maximum are valid.
  // Signs, leading zeros, spaces, reals, blobs, nulls, empty text and the maximum itself are all
  // refused with nonce_migration_invalid.
  const std::vector<Case> invalid = {
      {"leading zero", [](auto& st) { st.bind_text(1, "0123"); }},
      {"sign", [](auto& st) { st.bind_text(1, "+123"); }},
      {"negative integer", [](auto& st) { st.bind_int64(1, -5); }},
      {"white space", [](auto& st) { st.bind_text(1, " 123"); }},
      {"20 digits", [](auto& st) { st.bind_text(1, "12345678901234567890"); }},
      {"2^63 - 1 itself", [](auto& st) { st.bind_text(1, "9223372036854775807"); }},
      {"2^63 - 1 as integer", [](auto& st) { st.bind_int64(1, std::numeric_limits<std::int64_t>::max()); }},
      {"a real", [](auto& st) { st.bind_double(1, 5.0); }},
      {"a blob", [](auto& st) { st.bind_blob(1, "123"); }},
      {"null", [](auto& st) { st.bind_null(1); }},
      {"empty text", [](auto& st) { st.bind_text(1, ""); }},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    dir = support::sandbox("legacy");
    ProviderBudget b = make("p", {legacy_with(c.bind)});
    expect_api_error([&] { b.nonce(); }, "nonce_migration_invalid", "Previous provider nonce could not be verified");
    // Refused migration stores no ledger nonce.
    EXPECT_EQ(ledger_nonce(b), -1);
  }
  // The highest valid value below the bound passes as a floor and leaves no room.
  dir = support::sandbox("legacy");
  ProviderBudget edge = make("p", {legacy_with([](auto& st) { st.bind_text(1, "9223372036854775806"); })});
  expect_api_error([&] { edge.nonce(); }, "nonce_migration_invalid");

  dir = support::sandbox("legacy");
  // Four kinds of unavailable ledger: a missing file, a directory, a database without the meta
  // table, and a file that is not a database. Each gives nonce_migration_unavailable rather than a
  // floor of zero.
  const fs::path no_meta = dir / "nometa.sqlite3";
  { core::sqlite::Connection(no_meta.string()).exec("CREATE TABLE other(x)"); }
  const fs::path not_db = dir / "garbage.sqlite3";
  std::ofstream(not_db) << "this is not a database file at all, not even close..........";
  const std::vector<fs::path> unavailable = {dir / "missing.sqlite3", dir, no_meta, not_db};
  for (const fs::path& p : unavailable) {
    SCOPED_TRACE(p.string());
    ProviderBudget b = make("p", {p});
    expect_api_error([&] { b.nonce(); }, "nonce_migration_unavailable", "Previous provider nonce ledger is unavailable");
  }
  // A legacy failure is reported even when the local nonce is bad too.
  ProviderBudget bad_local = make("badlocal", {dir / "missing.sqlite3"});
  bad_local.reserve();
  {
    core::sqlite::Connection db(bad_local.path().string());
    core::sqlite::Statement st(db, "UPDATE clocks SET nonce='x' WHERE k=?");
    st.bind_text(1, bad_local.key());
    st.step();
  }
  expect_api_error([&] { bad_local.nonce(); }, "nonce_migration_unavailable");
}

TEST_F(LegacyTest, PathWithUriSyntaxCharactersIsReadAsAPath) {
  dir = support::sandbox("legacy");
  // The folder name holds ?, # and %20, which must be taken literally rather than as URI syntax.
  const fs::path p = dir / "we?ird#na%20me" / "customer.sqlite3";
  fs::create_directories(p.parent_path());
  {
    core::sqlite::Connection db(p.string());
    db.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value)");
    db.exec("INSERT INTO meta VALUES('api_nonce','" + std::to_string(kT0 * 10000 + 9) + "')");
  }
  ProviderBudget b = make("p", {p});
  // The stored kT0 * 10000 + 9 raises the first nonce by one, to + 10.
  EXPECT_EQ(b.nonce(), kT0 * 10000 + 10);
}

TEST_F(BudgetTest, DamagedLedgerIsNonceLedgerUnavailable) {
  ProviderBudget b = make();
  b.reserve();
  // Overwriting the ledger with 4096 bytes of junk makes it unreadable as a database.
  std::ofstream(b.nonce_path(), std::ios::trunc) << std::string(4096, 'z');
  expect_api_error([&] { b.nonce(); }, "nonce_ledger_unavailable", "Provider nonce ledger is unavailable");
  // The profile row keeps the 0 nonce written by reserve; the failed nonce call stores nothing
  // there.
  EXPECT_EQ(clock_row(b).nonce, 0);
  EXPECT_NO_THROW(b.reserve());  // the budget itself still works
}

TEST(BudgetLocation, SharedLedgerLivesUnderLocalAppData) {
  const fs::path dir = support::sandbox("appdata");
  std::optional<support::ScopedEnv> local;
  local.emplace("LOCALAPPDATA", (dir / "local").string());
  // With umask 0, folders that come out owner-only prove their permissions are set by the budget
  // code, not masked by the process. The old mask is restored right after construction.
  const mode_t old_umask = ::umask(0);  // folders we make stay private whatever the umask
  ProviderBudget b(dir / "profile" / provider::BUDGET_FILE_NAME, kKey);
  ::umask(old_umask);
  // Without options, the ledger goes under LOCALAPPDATA in a fixed two-level application folder,
  // named provider-nonce.sqlite3.
  EXPECT_EQ(b.nonce_path(), dir / "local" / "Orbisk" / "Vantrel" / "provider-nonce.sqlite3");
  EXPECT_TRUE(fs::exists(b.nonce_path()));
  EXPECT_EQ(fs::status(b.nonce_path().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "profile").permissions(), fs::perms::owner_all);
  BudgetOptions o;
  o.nonce_path = dir / "given" / "x.db";
  // An explicit nonce_path in the options replaces the default location.
  EXPECT_EQ(ProviderBudget(dir / "profile" / provider::BUDGET_FILE_NAME, kKey, o).nonce_path(), dir / "given" / "x.db");
  // An empty LOCALAPPDATA is no base: the ledger must not land relative to
  // the working folder, where other processes would not find it. It goes to
  // the per-user folder, which no other variable steers.
  local.reset();
  const fs::path before = platform::password_home();
  platform::testing::set_password_home(dir / "home");
  const support::ScopedEnv empty_local("LOCALAPPDATA", "");
  const support::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  const support::ScopedEnv home("HOME", (dir / "env-home").string());
  const ProviderBudget fallback(dir / "profile" / provider::BUDGET_FILE_NAME, kKey);
  // The password home is restored straight after construction so that later tests see the real
  // one.
  platform::testing::set_password_home(before);
  EXPECT_EQ(fallback.nonce_path(),
            dir / "home" / ".local" / "share" / "Orbisk" / "Vantrel" / "provider-nonce.sqlite3");
  EXPECT_TRUE(fallback.nonce_path().is_absolute());
}

// ======================================================================================
// The customer provider against the fake marketplace over HTTPS
// ======================================================================================

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the credentials, so signatures the gateway sends can be verified by the fake.
    market.add_account(kKey, kSecret);
    market.set_data("GET", "/rig/mine", core::json::parse(R"([{"id":"7"}])"));
    market.set_data("GET", "/whoami", core::json::parse(R"({"authed":true,"userid":5})"));
    // The only POST target is answered in place of a real batch update.
    market.set_data("POST", "/rig/batch", core::json::parse(R"([{"id":123,"success":true}])"));
  }

  // Shared pointer because several gateways can use one budget. Every profile built here shares
  // dir/shared's ledger.
  std::shared_ptr<ProviderBudget> new_budget(const std::string& profile = "profile") {
    BudgetOptions o;
    o.reading = clock.fn();
    o.nonce_path = dir / "shared" / provider::NONCE_FILE_NAME;
    return std::make_shared<ProviderBudget>(dir / profile / provider::BUDGET_FILE_NAME, kKey, o);
  }

  // A gateway on the real HTTPS transport, counting the exchanges it starts.
  std::unique_ptr<CustomerProvider> make(std::shared_ptr<ProviderBudget> b = nullptr) {
    // With no budget given, the fixture's default profile budget is used.
    if (!b) b = budget;
    provider::ProviderOptions o;
    auto https = provider::https_transport(market.base_url(), market.ca_file());
    // Counts every exchange that reaches the transport, so tests can prove a refusal happened
    // before any network use. The lambda captures `this`, so the gateway must not outlive the
    // fixture.
    o.transport = [this, https](const std::string& m, const std::string& e, const std::string& body,
                                const core::http::Headers& h) {
      ++exchanges;
      return https(m, e, body, h);
    };
    return std::make_unique<CustomerProvider>(secrets::Credentials(kKey, kSecret), b, o);
  }

  // A gateway on a scripted transport.
  std::unique_ptr<CustomerProvider> make_scripted(provider::Transport t) {
    provider::ProviderOptions o;
    o.transport = std::move(t);
    return std::make_unique<CustomerProvider>(secrets::Credentials(kKey, kSecret), budget, o);
  }

  // A well-formed batch item used by the write tests.
  static Value item_123() { return core::json::parse(R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}}})"); }

  fs::path dir = support::sandbox("provider");
  TestClock clock{ClockReading{kT0}};
  FakeMarketplace market;
  // Declared after dir and clock because new_budget() reads both during member initialization.
  std::shared_ptr<ProviderBudget> budget = new_budget();
  // Atomic because transports run on the async threads some tests start.
  std::atomic<int> exchanges{0};
};

TEST_F(ProviderTest, SendsExactlyThePartsRequestBytes) {
  auto gateway = make();
  const provider::ApiResponse r = gateway->own_rigs();
  EXPECT_EQ(r.payload, core::json::parse(R"([{"id":"7"}])"));
  EXPECT_EQ(r.endpoint, "/rig/mine");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.status, 200);
  // A successful answer leaves raw_body and rate_limit empty.
  EXPECT_GE(r.elapsed_ms, 0.0);
  EXPECT_TRUE(r.raw_body.empty());
  EXPECT_TRUE(r.rate_limit.empty());
  gateway->get("/whoami");

  const auto calls = market.calls();
  ASSERT_EQ(calls.size(), 2u);
  // One reading serves both requests: the first nonce is kT0 * 10000 and the second is one more.
  const std::string nonce = std::to_string(kT0 * 10000);
  // Signature = HMAC-SHA1 keyed by the secret, over key + nonce + endpoint path, without the
  // /api/v2 prefix the request target carries.
  const std::string sign = core::crypto::hmac_sha1_hex(kSecret, kKey + nonce + "/rig/mine");
  const std::string port = std::to_string(market.server().port());
  // Content-Length 17 is the byte length of {"hashrate":true}, the body own_rigs sends.
  const std::string expected_head = "GET /api/v2/rig/mine HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:" + port + "\r\n"
                                    "x-api-key: " + kKey + "\r\n"
                                    "x-api-sign: " + sign + "\r\n"
                                    "x-api-nonce: " + nonce + "\r\n"
                                    "Content-Type: application/json\r\n"
                                    "User-Agent: Orbisk-Vantrel/0.1\r\n"
                                    "Content-Length: 17\r\n\r\n";
  EXPECT_EQ(calls[0].request.raw_head, expected_head);
  EXPECT_EQ(calls[0].request.body, R"({"hashrate":true})");
  EXPECT_TRUE(calls[0].signed_ok) << calls[0].refusal;
  // No params: the body is "{}", signed over the endpoint alone.
  EXPECT_EQ(calls[1].request.body, "{}");
  EXPECT_EQ(calls[1].nonce, std::to_string(kT0 * 10000 + 1));
  EXPECT_TRUE(calls[1].signed_ok) << calls[1].refusal;
  // Each request spends one budget attempt.
  EXPECT_EQ(attempts(*budget), 2);
}

TEST_F(ProviderTest, AllowListRefusesBeforeAnyAttemptNonceOrNetwork) {
  auto gateway = make();
  std::string ids100, ids101;
  // The separator is added only between ids 2 and 100, so ids101 is first just "101" and is then
  // joined to make 101 ids.
  for (int i = 1; i <= 101; ++i) {
    (i <= 100 ? ids100 : ids101) += (i > 1 && i <= 100 ? ";" : "") + std::to_string(i);
  }
  ids101 = ids100 + ";" + ids101;
  // The 100-id path is given a handler so the allowed case has an answer.
  market.set_handler("GET", "/rig/" + ids100, [](const fakes::MarketCall&) { return FakeMarketplace::envelope(1); });
  market.set_data("GET", "/rig/1;22;333", Value(Array{}));
  market.set_data("GET", "/rig/123456789012345678901234567890", Value(Array{}));
  struct Case {
    std::string method, endpoint;
    bool allowed;
  };
  // Allowed: GET of "mine" or of 1 to 100 positive ids without leading zeros, joined by single
  // semicolons, with any digit count. Anything else is refused, including lower-case methods,
  // query or fragment text, trailing slashes, other paths and POST /rig/batch while not armed.
  const std::vector<Case> cases = {
      {"GET", "/rig/1;22;333", true},
      {"GET", "/rig/" + ids100, true},
      {"GET", "/rig/123456789012345678901234567890", true},
      {"GET", "/rig/mine", true},
      {"GET", "/rig/" + ids101, false},
      {"GET", "/rig/0", false},
      {"GET", "/rig/012", false},
      {"GET", "/rig/1;", false},
      {"GET", "/rig/1;;2", false},
      {"GET", "/rig/;1", false},
      {"GET", "/rig/", false},
      {"GET", "/rig/mine/", false},
      {"GET", "/rig?x=1", false},
      {"GET", "/rig/mine#a", false},
      {"GET", "/account", false},
      {"GET", "/info/algos/sha256", false},
      {"GET", "/riggroup/5", false},
      {"GET", "rig/mine", false},
      {"GET", "/rig/batch", false},
      {"get", "/rig/mine", false},
      {"post", "/rig/batch", false},
      {"PUT", "/rig/mine", false},
      {"DELETE", "/rig/mine", false},
      {"POST", "/rig/batch", false},  // not armed
      {"POST", "/rig/mine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.endpoint.substr(0, 60));
    // Snapshots of the exchange, attempt and ledger counters let each refusal prove it spent
    // nothing.
    const int calls_before = exchanges;
    const std::int64_t attempts_before = attempts(*budget);
    const std::int64_t nonce_before = ledger_nonce(*budget);
    if (c.allowed) {
      EXPECT_NO_THROW(gateway->request(c.method, c.endpoint));
      EXPECT_EQ(exchanges, calls_before + 1);
    } else {
      expect_api_error([&] { gateway->request(c.method, c.endpoint); }, "customer_endpoint_forbidden",
                       "Unsupported customer provider operation", std::nullopt, true);
      EXPECT_EQ(exchanges, calls_before);
      EXPECT_EQ(attempts(*budget), attempts_before);
      EXPECT_EQ(ledger_nonce(*budget), nonce_before);
    }
  }
  // The endpoint methods outside the list.
  const std::int64_t attempts_before = attempts(*budget);
  const int calls_before = exchanges;
  expect_api_error([&] { gateway->account_identity(); }, "customer_endpoint_forbidden");
  expect_api_error([&] { gateway->algo_info("BTC", "sha256"); }, "customer_endpoint_forbidden");
  expect_api_error([&] { gateway->rig_group("5"); }, "customer_endpoint_forbidden");
  expect_api_error([&] { gateway->update_rigs(Array{item_123()}); }, "customer_endpoint_forbidden");
  EXPECT_EQ(attempts(*budget), attempts_before);
  EXPECT_EQ(exchanges, calls_before);
}

TEST_F(ProviderTest, ThrottledAnswersBackOffByTheirRetryAfter) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::string header = "Retry-After";
    std::int64_t blocked_for;
  };
  // Only a Retry-After value of plain digits is honoured, then clamped to 60 to 3600. A value of
  // 0, fractions, empty text, dates, signs, a missing header and the header sent only in lower
  // case all fall back to 60, and an overlong number saturates at 3600.
  const std::vector<Case> cases = {
      {"120", "120", "Retry-After", 120},
      {"0 is raised to the minimum", "0", "Retry-After", 60},
      {"1.5 is no digits", "1.5", "Retry-After", 60},
      {"empty", "", "Retry-After", 60},
      {"HTTP date", "Wed, 21 Oct 2015 07:28:00 GMT", "Retry-After", 60},
      {"signed", "+300", "Retry-After", 60},
      {"missing", std::nullopt, "Retry-After", 60},
      {"lower-case name only", "300", "retry-after", 60},
      {"huge saturates to the maximum", "99999999999999999999999999", "Retry-After", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profile named after the case keeps the blocks of earlier cases out of this one.
    budget = new_budget(c.name);
    auto gateway = make();
    market.queue_reply("GET", "/rig/mine", FakeMarketplace::throttled(c.value, c.header));
    expect_api_error([&] { gateway->own_rigs(); }, "provider_throttled", "Provider asked to slow down", 429, true);
    EXPECT_EQ(clock_row(*budget).blocked, kT0 + c.blocked_for);
    // The throttled answer still spent its attempt.
    EXPECT_EQ(attempts(*budget), 1);
    // The key is blocked for every gateway of the profile, without a request.
    const int before = exchanges;
    // A second gateway on the same budget refuses from the stored block, with the budget message
    // rather than the one about the answer.
    expect_api_error([&] { make()->own_rigs(); }, "provider_throttled", "Provider budget is temporarily exhausted");
    EXPECT_EQ(exchanges, before);
  }
}

TEST_F(ProviderTest, UnacceptableAnswersEndInTheirCodes) {
  struct Case {
    std::string name;
    Reply reply;
    std::string code, message;
    std::optional<int> status;
  };
  const std::string not_accepted = "Provider did not accept request";
  const std::string unavailable = "Provider response unavailable";
  const std::string schema = "Provider schema could not be verified";
  const std::string rejected = "Provider rejected request";
  // Any status other than 200 is "did not accept" with its status. A 3xx whose Location is http,
  // https or relative is a refused redirect, with no status. Other Location schemes are ordinary
  // statuses. Unparseable or nonfinite JSON and duplicate keys are schema failures, and anything
  // but an object with boolean true success and a data member is rejected.
  const std::vector<Case> cases = {
      {"201", FakeMarketplace::envelope(Value(1), 201), "provider_unavailable", not_accepted, 201},
      {"204", Reply::json(204, ""), "provider_unavailable", not_accepted, 204},
      {"500", FakeMarketplace::http_error(500, std::string(100000, 'e')), "provider_unavailable", not_accepted, 500},
      {"404", FakeMarketplace::rejected("nope", 404), "provider_unavailable", not_accepted, 404},
      {"302 to the marketplace itself", FakeMarketplace::redirect(302, market.base_url() + "/rig/mine"),
       "provider_unavailable", unavailable, std::nullopt},
      {"307", FakeMarketplace::redirect(307, "https://127.0.0.1:1/elsewhere"), "provider_unavailable", unavailable,
       std::nullopt},
      {"300 without a location", Reply::json(300, "{}"), "provider_unavailable", not_accepted, 300},
      // A redirect is a target of the web's schemes (or a relative one); any
      // other 3xx is an ordinary status.
      {"302 relative", FakeMarketplace::redirect(302, "/rig/mine"), "provider_unavailable", unavailable, std::nullopt},
      {"303 to ftp", FakeMarketplace::redirect(303, "ftp://127.0.0.1:1/x"), "provider_unavailable", unavailable,
       std::nullopt},
      {"308 to HTTP in capitals", FakeMarketplace::redirect(308, "HTTP://127.0.0.1:1/x"), "provider_unavailable",
       unavailable, std::nullopt},
      {"302 to javascript", FakeMarketplace::redirect(302, "javascript:alert(1)"), "provider_unavailable",
       not_accepted, 302},
      {"301 to a file", FakeMarketplace::redirect(301, "file:///etc/passwd"), "provider_unavailable", not_accepted,
       301},
      {"307 to a mail address", FakeMarketplace::redirect(307, "mailto:a@example.com"), "provider_unavailable",
       not_accepted, 307},
      {"not JSON", FakeMarketplace::raw(200, "<html>"), "provider_schema_invalid", schema, std::nullopt},
      {"NaN", FakeMarketplace::raw(200, R"({"success":true,"data":NaN})"), "provider_schema_invalid", schema,
       std::nullopt},
      {"Infinity", FakeMarketplace::raw(200, R"({"success":true,"data":[Infinity]})"), "provider_schema_invalid",
       schema, std::nullopt},
      {"duplicate key", FakeMarketplace::raw(200, R"({"success":true,"data":{"a":1,"a":1}})"),
       "provider_schema_invalid", schema, std::nullopt},
      {"trailing data", FakeMarketplace::raw(200, R"({"success":true,"data":1} x)"), "provider_schema_invalid",
       schema, std::nullopt},
      {"no data", FakeMarketplace::raw(200, R"({"success":true})"), "provider_rejected", rejected, std::nullopt},
      {"success 1", FakeMarketplace::raw(200, R"({"success":1,"data":[]})"), "provider_rejected", rejected,
       std::nullopt},
      {"success text", FakeMarketplace::raw(200, R"({"success":"true","data":[]})"), "provider_rejected", rejected,
       std::nullopt},
      {"success false", FakeMarketplace::rejected("bad key"), "provider_rejected", rejected, std::nullopt},
      {"an array", FakeMarketplace::raw(200, R"([{"success":true,"data":1}])"), "provider_rejected", rejected,
       std::nullopt},
      {"null", FakeMarketplace::raw(200, "null"), "provider_rejected", rejected, std::nullopt},
  };
  // One gateway serves all cases; clear_calls makes the per-case count start at zero.
  auto gateway = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    market.clear_calls();
    market.queue_reply("GET", "/rig/mine", c.reply);
    const std::int64_t attempts_before = attempts(*budget);
    expect_api_error([&] { gateway->own_rigs(); }, c.code, c.message, c.status, true);
    // Exactly one exchange: a redirect is never followed.
    EXPECT_EQ(market.call_count(), 1u);
    EXPECT_EQ(attempts(*budget), attempts_before + 1);  // the attempt stays spent
  }
}

TEST_F(ProviderTest, PayloadIsTheDataMemberDecodedStrictly) {
  auto gateway = make();
  // A null data member is a valid payload.
  market.queue_reply("GET", "/rig/mine", FakeMarketplace::raw(200, R"({"success":true,"data":null})"));
  EXPECT_TRUE(gateway->own_rigs().payload.is_null());
  // Fractions decode as decimals with their written scale, and large integers keep their digits.
  market.queue_reply("GET", "/rig/mine", FakeMarketplace::envelope_text(R"({"price":0.00012,"n":1.10,"big":123456789012345678901234})"));
  const Value p = gateway->own_rigs().payload;
  EXPECT_EQ(p["price"].as_decimal().to_string(), "0.00012");
  EXPECT_EQ(p["n"].as_decimal().to_string(), "1.10");
  EXPECT_EQ(p["big"].integer_digits(), "123456789012345678901234");
}

TEST_F(ProviderTest, BodyCapIsExactOnBothTransports) {
  auto gateway = make();
  market.queue_reply("GET", "/rig/mine", FakeMarketplace::oversized(provider::MAX_BODY_BYTES));
  const Value payload = gateway->own_rigs().payload;
  // A body of exactly MAX_BODY_BYTES is accepted. The envelope {"success":true,"data":""} takes 26
  // of those bytes, leaving MAX_BODY_BYTES - 26 for the string.
  EXPECT_EQ(payload.as_string().size(), provider::MAX_BODY_BYTES - 26);
  market.queue_reply("GET", "/rig/mine", FakeMarketplace::oversized(provider::MAX_BODY_BYTES + 1));
  expect_api_error([&] { gateway->own_rigs(); }, "provider_body_limit", "Provider response is too large",
                   std::nullopt, true);

  // Another transport that hands over too much is held to the same cap.
  for (std::size_t size : {provider::MAX_BODY_BYTES + 1, provider::MAX_BODY_BYTES + 1000}) {
    auto scripted = make_scripted([size](const std::string&, const std::string&, const std::string&,
                                         const core::http::Headers&) {
      // The 24-byte prefix plus the 2-byte closing quote and brace make the body exactly `size`
      // bytes long.
      std::string body = R"({"success":true,"data":")";
      body += std::string(size - body.size() - 2, 'x') + "\"}";
      return provider::TransportReply{200, {}, body};
    });
    expect_api_error([&] { scripted->own_rigs(); }, "provider_body_limit");
  }
}

TEST_F(ProviderTest, TransportLeavesAnErrorBodyUnread) {
  // The error body trickles for minutes: reading it would run into the
  // deadline, so an answer in time shows it was never read.
  provider::TransportLimits limits;
  // The total deadline is far shorter than the trickled body takes.
  limits.total = std::chrono::milliseconds(3000);
  auto https = provider::https_transport(market.base_url(), market.ca_file(), limits);
  std::optional<provider::TransportReply> seen;
  auto gateway = make_scripted([&](const std::string& m, const std::string& e, const std::string& body,
                                   const core::http::Headers& h) {
    seen = https(m, e, body, h);
    return *seen;
  });
  market.queue_reply("GET", "/rig/mine",
                     Reply::trickle(500, std::string(1000, 'e'), 1, std::chrono::milliseconds(200),
                                    {{"X-Mixed-Case", "kept"}}));
  expect_api_error([&] { gateway->own_rigs(); }, "provider_unavailable", "Provider did not accept request", 500, true);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->status, 500);
  // The reply comes back with status and headers but an empty body.
  EXPECT_TRUE(seen->body.empty());
  bool found = false;
  // Header names must come back as the server spelled them.
  for (const auto& [name, value] : seen->headers) found = found || (name == "X-Mixed-Case" && value == "kept");
  EXPECT_TRUE(found) << "header names as the server spelled them";
}

TEST_F(ProviderTest, UnreachableOrUntrustedPeerIsUnavailable) {
  // A server whose certificate is not from the trusted CA.
  fakes::TestCa other_ca;
  // The impostor's certificate comes from another CA, while the transport trusts only the market's
  // CA file.
  FakeMarketplace impostor(other_ca);
  impostor.add_account(kKey, kSecret);
  provider::ProviderOptions o;
  o.transport = provider::https_transport(impostor.base_url(), market.ca_file());
  CustomerProvider gateway(secrets::Credentials(kKey, kSecret), budget, o);
  expect_api_error([&] { gateway.own_rigs(); }, "provider_unavailable", "Provider response unavailable",
                   std::nullopt, true);
  // TLS verification fails before any request reaches the impostor.
  EXPECT_EQ(impostor.call_count(), 0u);

  // A peer that stalls past the total deadline.
  market.queue_reply("GET", "/rig/mine",
                     Reply::trickle(200, std::string(1000, ' '), 1, std::chrono::milliseconds(200)));
  provider::TransportLimits limits;
  limits.total = std::chrono::milliseconds(1500);
  o.transport = provider::https_transport(market.base_url(), market.ca_file(), limits);
  CustomerProvider slow(secrets::Credentials(kKey, kSecret), budget, o);
  const auto start = std::chrono::steady_clock::now();
  expect_api_error([&] { slow.own_rigs(); }, "provider_unavailable", "Provider response unavailable");
  // The 10-second bound leaves room for the 1500 ms deadline while catching a transport that waits
  // for the whole trickle.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ProviderTest, ProxySettingsAreIgnored) {
  // Nothing listens on the proxy: a transport that used it would fail.
  const support::ScopedEnv a("no_proxy", nullptr), b("NO_PROXY", nullptr);
  const support::ScopedEnv c("https_proxy", "http://127.0.0.1:1"), d("HTTPS_PROXY", "http://127.0.0.1:1");
  const support::ScopedEnv e("all_proxy", "http://127.0.0.1:1"), f("ALL_PROXY", "http://127.0.0.1:1");
  EXPECT_EQ(make()->own_rigs().status, 200);
  EXPECT_EQ(market.call_count(), 1u);
}

TEST_F(ProviderTest, ClockRollbackPausesTheGateway) {
  auto gateway = make();
  clock.set(kT0 + 10);
  gateway->own_rigs();
  // One second behind the earlier reading, so the second call refuses before any network use.
  clock.set(kT0 + 9);
  const int before = exchanges;
  expect_api_error([&] { gateway->own_rigs(); }, "clock_rollback");
  EXPECT_EQ(exchanges, before);
}

TEST_F(ProviderTest, ExactWriteSendsTheCallersItemAfterTheHook) {
  auto gateway = make();
  // The caller's member order is kept in the body.
  const Value item = core::json::parse(R"({"price":{"BTC":{"price":"0.0001"},"type":"th"},"id":123})");
  int hook_calls = 0;
  // The hook runs once, armed, after the attempt and nonce are spent and right before the
  // transport.
  const provider::ApiResponse r = gateway->execute_exact(item, [&] {
    ++hook_calls;
    EXPECT_TRUE(gateway->armed());
    EXPECT_EQ(market.call_count(), 0u);  // right before the transport
    EXPECT_EQ(attempts(*budget), 1);     // after the attempt and the nonce
    EXPECT_EQ(ledger_nonce(*budget), kT0 * 10000);
  });
  EXPECT_EQ(hook_calls, 1);
  EXPECT_FALSE(gateway->armed());
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.endpoint, "/rig/batch");
  EXPECT_EQ(r.payload, core::json::parse(R"([{"id":123,"success":true}])"));
  const auto calls = market.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "POST");
  EXPECT_EQ(calls[0].request.target, "/api/v2/rig/batch");
  // The body wraps the item in {"rigs":[...]} and keeps the caller's member order.
  EXPECT_EQ(calls[0].request.body, R"({"rigs":[{"price":{"BTC":{"price":"0.0001"},"type":"th"},"id":123}]})");
  EXPECT_TRUE(calls[0].signed_ok) << calls[0].refusal;
  // And once more in the canonical order.
  gateway->execute_exact(item_123(), [] {});
  EXPECT_EQ(market.calls()[1].request.body, R"({"rigs":[{"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}}}]})");
}

TEST_F(ProviderTest, ExactWriteRefusesAnyOtherItemBeforeAnything) {
  auto gateway = make();
  struct Case {
    std::string name, item;
    std::string expected;  // value error text, or "premium:<code>"
  };
  // Shape faults (id type, members, currency count, type case) are core::ValueError
  // provider_item_invalid. Content faults (amount form, currency, unit, amount scale, rig id 0)
  // surface as a TrustLinkError premium_payload_invalid. In both kinds nothing is sent.
  const std::vector<Case> cases = {
      {"id as text", R"({"id":"123","price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"boolean id", R"({"id":true,"price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"fraction id", R"({"id":123.0,"price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"no id", R"({"price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"two currencies", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"},"LTC":{"price":"1"}}})",
       "provider_item_invalid"},
      {"price not an object", R"({"id":123,"price":"0.0001"})", "provider_item_invalid"},
      {"no price", R"({"id":123})", "provider_item_invalid"},
      {"currency value not an object", R"({"id":123,"price":{"type":"th","BTC":"0.0001"}})", "provider_item_invalid"},
      {"extra top-level member", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}},"x":1})",
       "provider_item_invalid"},
      {"extra price member", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001","y":1}}})",
       "provider_item_invalid"},
      {"type in capitals", R"({"id":123,"price":{"type":"TH","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"not an object", R"([{"id":123}])", "provider_item_invalid"},
      {"amount as a number", R"({"id":123,"price":{"type":"th","BTC":{"price":0.0001}}})",
       "premium:premium_payload_invalid"},
      {"missing amount", R"({"id":123,"price":{"type":"th","BTC":{}}})", "premium:premium_payload_invalid"},
      {"currency USD", R"({"id":123,"price":{"type":"th","USD":{"price":"0.0001"}}})",
       "premium:premium_payload_invalid"},
      {"unknown unit", R"({"id":123,"price":{"type":"xh","BTC":{"price":"0.0001"}}})",
       "premium:premium_payload_invalid"},
      {"missing type", R"({"id":123,"price":{"BTC":{"price":"0.0001"}}})", "premium:premium_payload_invalid"},
      {"amount 0.00010", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.00010"}}})",
       "premium:premium_payload_invalid"},
      {"rig id 0", R"({"id":0,"price":{"type":"th","BTC":{"price":"0.0001"}}})", "premium:premium_payload_invalid"},
  };
  int hook_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fractions parse as decimals so that 123.0 and 0.0001 keep their written form for the checks.
    const Value item = core::json::parse(c.item, {core::json::FractionMode::as_decimal});
    std::string got;
    try {
      gateway->execute_exact(item, [&] { ++hook_calls; });
      got = "<sent>";
    } catch (const advisor_link::TrustLinkError& e) {
      got = "premium:" + e.code();
    } catch (const core::ValueError& e) {
      got = e.what();
    } catch (const std::exception& e) {
      got = std::string("other:") + e.what();
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(gateway->armed());
  }
  // A hook that cannot be called.
  EXPECT_EQ(value_error_text([&] { gateway->execute_exact(item_123(), provider::BeforeSend()); }),
            "provider_item_invalid");
  // Across every refused item, nothing was spent: no hook call, exchange, attempt or ledger nonce.
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(exchanges, 0);
  EXPECT_EQ(attempts(*budget), 0);
  EXPECT_EQ(ledger_nonce(*budget), -1);
}

TEST_F(ProviderTest, HookFailureSpendsAnAttemptAndANonceAndSendsNothing) {
  auto gateway = make();
  struct HookRefused : std::runtime_error {
    HookRefused() : std::runtime_error("hook_refused") {}
  };
  // The hook's own exception propagates unchanged, after the attempt and nonce are spent.
  EXPECT_THROW(gateway->execute_exact(item_123(), [] { throw HookRefused(); }), HookRefused);
  EXPECT_FALSE(gateway->armed());
  EXPECT_EQ(exchanges, 0);
  EXPECT_EQ(attempts(*budget), 1);
  EXPECT_EQ(ledger_nonce(*budget), kT0 * 10000);
  // Disarmed again, so the write path is closed once more.
  expect_api_error([&] { gateway->update_rigs(Array{item_123()}); }, "customer_endpoint_forbidden");
  // A failed send disarms too.
  market.queue_reply("POST", "/rig/batch", FakeMarketplace::http_error(500));
  expect_api_error([&] { gateway->execute_exact(item_123(), [] {}); }, "provider_unavailable");
  EXPECT_FALSE(gateway->armed());
}

TEST_F(ProviderTest, HookStartingAnotherRequestIsRefusedNotDeadlocked) {
  auto gateway = make();
  auto other = make(new_budget("other-profile"));
  std::vector<std::string> seen;
  // Runs on another thread so that a deadlock shows up as a timeout rather than a hung test.
  auto run = std::async(std::launch::async, [&] {
    gateway->execute_exact(item_123(), [&] {
      seen.push_back(value_error_text([&] { gateway->execute_exact(item_123(), [] {}); }));
      seen.push_back(value_error_text([&] { other->execute_exact(item_123(), [] {}); }));
      seen.push_back(value_error_text([&] { gateway->own_rigs(); }));
      seen.push_back(value_error_text([&] { other->own_rigs(); }));
    });
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlocked";
  run.get();
  // A write started inside the hook is refused as busy on either gateway. Reads on either gateway,
  // even one with another profile, get an ApiError dispatch_busy instead of waiting for the outer
  // write.
  EXPECT_EQ(seen, (std::vector<std::string>{"provider_send_busy", "provider_send_busy", "ApiError:dispatch_busy",
                                            "ApiError:dispatch_busy"}));
  EXPECT_EQ(market.call_count(), 1u);  // only the outer write
  EXPECT_EQ(attempts(*budget), 1);
}

TEST_F(ProviderTest, ArmingNeverLeaksToAnotherThread) {
  auto gateway = make();
  std::promise<void> in_hook, release;
  auto released = release.get_future().share();
  auto writer = std::async(std::launch::async, [&] {
    return gateway->execute_exact(item_123(), [&] {
      in_hook.set_value();
      released.wait();
    });
  });
  // Waits until the writer is inside its hook, armed, holding what the write holds.
  in_hook.get_future().wait();
  // Another thread of the same object, while the writer is armed and holds
  // the locks: refused at once by the allow-list, no lock awaited.
  EXPECT_FALSE(gateway->armed());
  auto intruder = std::async(std::launch::async, [&] {
    return value_error_text([&] { gateway->update_rigs(Array{item_123()}); });
  });
  // The intruder must return within seconds, refused by the allow-list without waiting.
  ASSERT_EQ(intruder.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(intruder.get(), "ApiError:customer_endpoint_forbidden");
  // Releasing the hook lets the one outer write finish and reach the marketplace.
  release.set_value();
  EXPECT_EQ(writer.get().status, 200);
  EXPECT_EQ(market.call_count(), 1u);
  EXPECT_EQ(attempts(*budget), 1);
}

TEST_F(ProviderTest, BodyEncodingRefusesNonFiniteNumbersAfterSpendingTheNonce) {
  auto scripted = make_scripted([](const std::string&, const std::string&, const std::string&,
                                   const core::http::Headers&) -> provider::TransportReply {
    ADD_FAILURE() << "sent";
    return {};
  });
  Object params;
  // A NaN parameter cannot be encoded into the JSON body.
  params.set("x", Value(std::nan("")));
  EXPECT_THROW(scripted->request("GET", "/rig", params), core::ValueError);
  // Encoding fails after the attempt and nonce are spent, and the transport is never called.
  EXPECT_EQ(attempts(*budget), 1);
  EXPECT_EQ(ledger_nonce(*budget), kT0 * 10000);
}

// ======================================================================================
// Several real processes, one key, one ledger
// ======================================================================================

struct Child {
  // Process id of the worker and the file its standard output goes to.
  pid_t pid = -1;
  fs::path out;
};

Child spawn_worker(std::vector<std::string> args, const fs::path& out) {
  // The worker binary lives in PW_HELPER_DIR; its path becomes argv[0].
  args.insert(args.begin(), std::string(PW_HELPER_DIR) + "/provider_nonce_worker");
  std::vector<char*> argv;
  // argv points into `args`, which lives until this function returns, after posix_spawn has copied
  // it.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  // The child inherits this process's environment plus the credentials, passed as variables rather
  // than arguments.
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("PW_PROVIDER_KEY=" + kKey);
  env_strings.push_back("PW_PROVIDER_SECRET=" + kSecret);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is redirected to `out` as a new owner-only file, truncating any earlier run.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child c;
  c.out = out;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

int wait_child(const Child& c) {
  int status = 0;
  if (waitpid(c.pid, &status, 0) != c.pid) return -1;
  // Exit code on normal exit, 128 plus the signal number when killed, and -1 if waitpid fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProviderProcesses, NoncesThroughOneLedgerReachTheMarketplaceInStrictOrder) {
  const fs::path dir = support::sandbox("processes");
  FakeMarketplace market;
  market.add_account(kKey, kSecret);  // refuses any nonce not above the last one
  market.set_data("GET", "/rig/mine", Value(Array{}));
  const fs::path go = dir / "go";
  // Four workers with 15 requests each: 60 calls must reach the marketplace.
  constexpr int kWorkers = 4, kEach = 15;
  std::vector<Child> children;
  for (int i = 0; i < kWorkers; ++i) {
    // Two profiles, each shared by two processes; one account-wide ledger.
    const fs::path budget = dir / ("profile" + std::to_string(i % 2)) / provider::BUDGET_FILE_NAME;
    children.push_back(spawn_worker({"gateway", market.base_url(), market.ca_file(), budget.string(),
                                     (dir / "ledger" / provider::NONCE_FILE_NAME).string(), (dir / "locks").string(),
                                     std::to_string(kEach), go.string()},
                                    dir / ("out" + std::to_string(i))));
  }
  // The go file is created only after every worker is spawned.
  std::ofstream(go) << "go";
  for (const Child& c : children) {
    // On failure, the worker's output is shown.
    EXPECT_EQ(wait_child(c), 0) << file_bytes(c.out);
  }
  auto calls = market.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kWorkers * kEach));
  // Sorted by start time, the nonces must rise strictly, and each call must pass the fake's
  // signature and nonce check.
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.started < b.started; });
  std::int64_t previous = 0;
  for (const auto& call : calls) {
    EXPECT_TRUE(call.signed_ok) << call.refusal;
    const std::int64_t n = std::stoll(call.nonce);
    EXPECT_GT(n, previous);
    previous = n;
  }
  EXPECT_EQ(market.max_in_flight(), 1u);  // the barrier orders one key across processes
}

TEST(ProviderProcesses, LedgerAloneNeverRepeatsOrLosesANonceUnderContention) {
  const fs::path dir = support::sandbox("ledger-processes");
  const fs::path go = dir / "go";
  constexpr int kWorkers = 4, kEach = 40;
  std::vector<Child> children;
  for (int i = 0; i < kWorkers; ++i) {
    // Separate profiles: only the shared ledger orders them.
    children.push_back(spawn_worker({"ledger", (dir / ("p" + std::to_string(i)) / "b.sqlite3").string(),
                                     (dir / "ledger.sqlite3").string(), std::to_string(kEach), go.string()},
                                    dir / ("out" + std::to_string(i))));
  }
  std::ofstream(go) << "go";
  std::vector<std::int64_t> all;
  for (const Child& c : children) {
    EXPECT_EQ(wait_child(c), 0) << file_bytes(c.out);
    std::istringstream lines(file_bytes(c.out));
    std::string word;
    std::int64_t n = 0, previous = 0;
    // Each output line is "nonce N"; any other word fails the assertion.
    while (lines >> word >> n) {
      ASSERT_EQ(word, "nonce");
      EXPECT_GT(n, previous);  // increasing within each process
      previous = n;
      all.push_back(n);
    }
  }
  // All 160 nonces must be present; after sorting, no two adjacent ones may be equal, so none
  // repeats across processes.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kWorkers * kEach));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
