// The marketplace gateway: strict decoding, the persistent budget and nonce

#include "support/process.hpp"
#include "support/secrecy.hpp"
#include "vantrel_customer/provider/test_shared.hpp"

namespace {

using namespace provider_tests;

// ======================================================================================
// Budget and nonce ledger
// ======================================================================================

class BudgetTest : public ::testing::Test {
 protected:
  // Each test starts in a fresh folder. The table tests reassign dir for each case, and make()
  // reads dir when it is called, so every case gets empty budget and ledger files.
  fs::path dir = support::sandbox("budget");
  // Every reading the budget takes comes from this clock through clock.fn(). set() fixes the time
  // for later readings, and push() queues readings that are taken in turn, as the invalid-reading
  // tests use.
  TestClock clock{ClockReading{kT0}};

  // Every profile made in the same dir shares the one ledger under dir/shared, while each profile
  // has its own budget file under dir/<profile>. Legacy ledgers are passed through as floors.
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
  // The budget keys its rows by the SHA-256 hex digest of the API key, not by the key itself.
  EXPECT_EQ(b.key(), core::crypto::sha256_hex(kKey));
  EXPECT_TRUE(fs::exists(b.path()));
  EXPECT_TRUE(fs::exists(b.nonce_path()));
  // One reservation and one nonce put rows into both files, so the secrecy scans below have
  // content to look at.
  b.reserve();
  b.nonce();
  // The key itself is stored nowhere.
  EXPECT_TRUE(support::free_of_secret(file_bytes(b.path()), kKey));
  EXPECT_TRUE(support::free_of_secret(file_bytes(b.nonce_path()), kKey));
  // Only reserve() counts as an attempt; the nonce() call adds none, so the count is 1.
  EXPECT_EQ(attempts(b), 1);
}

// A nonce is the reading times 10000, truncated, then raised to one above the last nonce handed
// out, and to at least 1.
TEST_F(BudgetTest, NonceFollowsTheClockAndItsFloors) {
  struct Case {
    std::string name;
    std::vector<ClockReading> readings;  // one nonce per reading, same profile
    std::vector<std::int64_t> expected;
  };
  // Worked cases: 1700000000.12349 times 10000 is 17000000001234.9, truncated to 17000000001234. A
  // repeated reading gives the previous nonce plus 1. Reading 0 gives 0, which is raised to the
  // floor of 1.
  const std::vector<Case> cases = {
      {"whole seconds", {ClockReading{kT0}}, {kT0 * 10000}},
      {"fraction truncated", {ClockReading{1700000000.12349}}, {17000000001234}},
      {"same reading twice", {ClockReading{kT0}, ClockReading{kT0}}, {kT0 * 10000, kT0 * 10000 + 1}},
      {"later reading", {ClockReading{kT0}, ClockReading{kT0 + 1}}, {kT0 * 10000, (kT0 + 1) * 10000}},
      {"epoch gives at least 1", {ClockReading{std::int64_t{0}}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so no nonce from an earlier case raises the floor.
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      clock.set(c.readings[i]);
      EXPECT_EQ(b.nonce(), c.expected[i]);
    }
    // The last nonce lands both in the shared ledger and in the profile's own clocks row.
    EXPECT_EQ(ledger_nonce(b), c.expected.back());
    EXPECT_EQ(clock_row(b).nonce, c.expected.back());
  }
}

// Nonces from two profiles interleave in one rising sequence because both use the same ledger.
// Exhausting a's budget still leaves b its full BUDGET_LIMIT.
TEST_F(BudgetTest, TwoProfilesShareOneSequenceButHaveABudgetEach) {
  ProviderBudget a = make("a");
  ProviderBudget b = make("b");
  std::int64_t previous = 0;
  for (int i = 0; i < 6; ++i) {
    const std::int64_t n = (i % 2 == 0 ? a : b).nonce();
    EXPECT_GT(n, previous);
    previous = n;
  }
  // Filling a to the limit gets the next call refused, while b can then still fill completely,
  // which shows each profile has its own window.
  for (int i = 0; i < provider::BUDGET_LIMIT; ++i) a.reserve();
  expect_api_error([&] { a.reserve(); }, "provider_throttled", "Provider budget is temporarily exhausted", 429, true);
  for (int i = 0; i < provider::BUDGET_LIMIT; ++i) b.reserve();
  expect_api_error([&] { b.reserve(); }, "provider_throttled");
}

// Admissions count per whole second. A reading of kT0 + 59.999 falls in second kT0 + 59, still
// inside the 60-second window of kT0, while kT0 + 60 drops every kT0 admission. In the half case,
// the 40 from kT0 age out at kT0 + 60 and 40 from kT0 + 30 remain, so one more fits.
TEST_F(BudgetTest, WindowAdmitsEightyInAnySixtyWholeSeconds) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, int>> fill;  // (second, admissions)
    ClockReading now;
    bool admitted;
  };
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
    // Each fill step moves the clock to its second, then reserves `count` times there.
    for (auto [second, count] : c.fill) {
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
    // Even after the final probe, the window holds no more than the limit.
    EXPECT_LE(attempts(b), provider::BUDGET_LIMIT);
  }
}

// Backoff durations are clamped to 60 through 3600 seconds, and the default is 60. A later call
// never shortens a block: 600 then 60 leaves it at kT0 + 600.
TEST_F(BudgetTest, BackoffIsClampedAndNeverMovesEarlier) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::int64_t>> waits;  // nullopt: backoff()
    std::int64_t blocked_for;
  };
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
    // The block is stored as the absolute second kT0 plus the clamped duration.
    EXPECT_EQ(clock_row(b).blocked, kT0 + c.blocked_for);
    EXPECT_EQ(attempts(b), 0);  // a backoff is no admission
    // The block ends exclusively: one second before the stored second is refused, and the stored
    // second itself is admitted.
    clock.set(kT0 + c.blocked_for - 1);
    expect_api_error([&] { b.reserve(); }, "provider_throttled", "", 429, true);
    clock.set(kT0 + c.blocked_for);
    EXPECT_NO_THROW(b.reserve());
  }
}

// A refused reserve writes neither file. This holds even when the clock moved forward to a second
// that would prune nothing, and the stored last second stays kT0.
TEST_F(BudgetTest, RefusedReserveLeavesBothFilesExactlyAsTheyWere) {
  ProviderBudget b = make();
  // A nonce first, so the ledger has bytes to compare as well.
  b.nonce();
  for (int i = 0; i < provider::BUDGET_LIMIT; ++i) b.reserve();
  // A later second that would move `last` and prune nothing: still nothing may change.
  clock.set(kT0 + 30);
  const std::string budget_before = file_bytes(b.path());
  const std::string ledger_before = file_bytes(b.nonce_path());
  expect_api_error([&] { b.reserve(); }, "provider_throttled");
  EXPECT_EQ(file_bytes(b.path()), budget_before);
  EXPECT_EQ(file_bytes(b.nonce_path()), ledger_before);
  EXPECT_EQ(clock_row(b).last, kT0);

  // The same while blocked, with an empty window.
  dir = support::sandbox("budget");
  // A second budget in a fresh folder gets a 600-second backoff from kT0. Probed at kT0 + 100 it
  // is still blocked, and that refusal also leaves the budget file unchanged.
  ProviderBudget c = make();
  clock.set(kT0);
  c.backoff(600);
  clock.set(kT0 + 100);
  const std::string blocked_before = file_bytes(c.path());
  expect_api_error([&] { c.reserve(); }, "provider_throttled");
  EXPECT_EQ(file_bytes(c.path()), blocked_before);
}

// The budget file compares whole seconds, so kT0 + 0.1 after kT0 + 0.9 is no rollback. The shared
// ledger keeps the full reading of the last nonce, kT0 + 5.5. A reading of kT0 + 4.0 is behind
// that, so reserve, backoff and nonce all refuse with clock_rollback, and neither file changes.
TEST_F(BudgetTest, ClockRollbackPausesTheKeyAndWritesNothing) {
  ProviderBudget b = make();
  clock.set(kT0 + 0.9);
  b.reserve();
  // The same whole second is no rollback for the budget file.
  clock.set(kT0 + 0.1);
  EXPECT_NO_THROW(b.reserve());
  clock.set(kT0 + 5.5);
  b.nonce();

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
  // Its own reservation at kT0 + 5.2 passes, but its nonce reading is still behind the ledger's
  // kT0 + 5.5.
  clock.set(kT0 + 5.2);
  other.reserve();
  expect_api_error([&] { other.nonce(); }, "clock_rollback", msg);
  // Once the clock passes the stored reading the key runs again.
  clock.set(kT0 + 5.6);
  // At kT0 + 5.6 the reading gives (kT0 + 5) * 10000 + 6000, which is above the last nonce of (kT0
  // + 5) * 10000 + 5000.
  EXPECT_GT(other.nonce(), (kT0 + 5) * 10000 + 5000);
}

// Each bad reading arrives as the second of the two readings a nonce takes, after a valid one. The
// refusal is clock_invalid, and ledger_nonce stays at -1, as it is before any nonce.
TEST_F(BudgetTest, InvalidSecondReadingIsClockInvalid) {
  const std::vector<ClockReading> bad = {ClockReading{std::nan("")}, ClockReading{INFINITY}, ClockReading{-1.5},
                                         ClockReading{std::int64_t{-1}}};
  for (const ClockReading& reading : bad) {
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    clock.set(kT0);
    clock.push(ClockReading{kT0});  // begin's reading
    clock.push(reading);            // the nonce's own reading
    expect_api_error([&] { b.nonce(); }, "clock_invalid", "Provider clock could not be verified");
    EXPECT_EQ(ledger_nonce(b), -1);
  }
  // A first reading without a whole-second value is a plain failure, never a nonce.
  ProviderBudget b = make("nan");
  // NaN as the only reading has no whole second at all, so reserve and nonce throw a plain
  // ValueError instead of a provider error code.
  clock.set(std::nan(""));
  EXPECT_THROW(b.reserve(), core::ValueError);
  EXPECT_THROW(b.nonce(), core::ValueError);
}

// A nonce must fit in int64 after the multiplication by 10000. 922337203685478 * 10000 =
// 9223372036854780000, which is past the int64 maximum of 9223372036854775807, and 1e15 * 10000 =
// 1e19 is further still.
TEST_F(BudgetTest, NonceBoundIsRefused) {
  struct Case {
    std::string name;
    ClockReading reading;
  };
  const std::vector<Case> cases = {
      {"integer reading past the bound", ClockReading{std::int64_t{922337203685478}}},
      {"huge integer reading", ClockReading{std::numeric_limits<std::int64_t>::max()}},
      {"double reading past the bound", ClockReading{1e15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = support::sandbox("budget");
    ProviderBudget b = make();
    clock.set(std::int64_t{0});
    // A reservation at reading 0 creates the rows first; the nonce then takes reading 0 and the
    // case's reading, in that order.
    b.reserve();
    clock.push(std::int64_t{0});
    clock.push(c.reading);
    // The overflow is reported with the same code and message as an unusable legacy value.
    expect_api_error([&] { b.nonce(); }, "nonce_migration_invalid", "Previous provider nonce could not be verified");
  }
}

// Legacy ledgers are SQLite files with a meta table. legacy_with stores the api_nonce value
// through `bind`, or leaves the table empty when bind is null.
class LegacyTest : public BudgetTest {
 protected:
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

// A valid legacy value v becomes a floor, so the first nonce is the larger of the clock's kT0 *
// 10000 and v + 1. With above = kT0 * 10000 + 777 the nonce is above + 1, while 5, 0 or no row
// leave the clock value. Values stored as text and as integers are both read.
TEST_F(LegacyTest, ValidLegacyValuesRaiseTheFloor) {
  const std::int64_t above = kT0 * 10000 + 777;
  struct Case {
    std::string name;
    std::function<void(core::sqlite::Statement&)> bind;
    std::int64_t expected;
  };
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
  // Two legacy ledgers hold above + 50 and above, so the nonce is above + 51. The first file's
  // bytes stay unchanged, so legacy files are only read.
  const fs::path one = legacy_with([&](auto& st) { st.bind_text(1, std::to_string(above + 50)); }, "one");
  const fs::path two = legacy_with([&](auto& st) { st.bind_text(1, std::to_string(above)); }, "two");
  const std::string one_before = file_bytes(one);
  ProviderBudget b = make("p", {one, two});
  EXPECT_EQ(b.nonce(), above + 51);
  EXPECT_EQ(file_bytes(one), one_before);
}

// Only a canonical digit string or a non-negative integer below 2^63 - 1 counts. Leading zeros,
// signs, spaces, 20 digits, 2^63 - 1 in either storage, reals, blobs, null and empty text are all
// nonce_migration_invalid, and no nonce is written.
TEST_F(LegacyTest, InvalidOrUnavailableLegacyLedgers) {
  struct Case {
    std::string name;
    std::function<void(core::sqlite::Statement&)> bind;
  };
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
    EXPECT_EQ(ledger_nonce(b), -1);
  }
  // The highest valid value below the bound passes as a floor and leaves no room.
  dir = support::sandbox("legacy");
  // 9223372036854775806 is valid itself, but the next nonce would be 2^63 - 1, which is refused,
  // so this also ends in nonce_migration_invalid.
  ProviderBudget edge = make("p", {legacy_with([](auto& st) { st.bind_text(1, "9223372036854775806"); })});
  expect_api_error([&] { edge.nonce(); }, "nonce_migration_invalid");

  dir = support::sandbox("legacy");
  // A missing file, a folder, a database without a meta table and a file that is no database are
  // all reported as unavailable. That is a different code from an invalid value.
  const fs::path no_meta = dir / "nometa.sqlite3";
  { core::sqlite::Connection(no_meta.string()).exec("CREATE TABLE other(x)"); }
  const fs::path not_db = dir / "garbage.sqlite3";
  std::ofstream(not_db) << "this is not a database file at all, not even close..........";
  const std::vector<fs::path> unavailable = {dir / "missing.sqlite3", dir, no_meta, not_db};
  for (const fs::path& p : unavailable) {
    SCOPED_TRACE(p.string());
    ProviderBudget b = make("p", {p});
    expect_api_error([&] { b.nonce(); }, "nonce_migration_unavailable",
                     "Previous provider nonce ledger is unavailable");
  }
  // A legacy failure is reported even when the local nonce is bad too.
  ProviderBudget bad_local = make("badlocal", {dir / "missing.sqlite3"});
  // The reservation creates the profile's clocks row. The update then puts the text 'x' into its
  // nonce column, found by the digest key.
  bad_local.reserve();
  {
    core::sqlite::Connection db(bad_local.path().string());
    core::sqlite::Statement st(db, "UPDATE clocks SET nonce='x' WHERE k=?");
    st.bind_text(1, bad_local.key());
    st.step();
  }
  // When both the local nonce and the legacy ledger are unusable, the legacy failure is the one
  // reported.
  expect_api_error([&] { bad_local.nonce(); }, "nonce_migration_unavailable");
}

// The folder name holds ?, # and %20, yet the ledger is still found under that exact name. Its
// stored kT0 * 10000 + 9 gives the nonce kT0 * 10000 + 10.
TEST_F(LegacyTest, PathWithUriSyntaxCharactersIsReadAsAPath) {
  dir = support::sandbox("legacy");
  const fs::path p = dir / "we?ird#na%20me" / "customer.sqlite3";
  fs::create_directories(p.parent_path());
  {
    core::sqlite::Connection db(p.string());
    db.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value)");
    db.exec("INSERT INTO meta VALUES('api_nonce','" + std::to_string(kT0 * 10000 + 9) + "')");
  }
  ProviderBudget b = make("p", {p});
  EXPECT_EQ(b.nonce(), kT0 * 10000 + 10);
}

// The ledger overwritten with 4096 'z' bytes is no database, so nonce() fails with
// nonce_ledger_unavailable. The profile's own nonce column stays 0, and reserve, which needs only
// the budget file, still succeeds.
TEST_F(BudgetTest, DamagedLedgerIsNonceLedgerUnavailable) {
  ProviderBudget b = make();
  b.reserve();
  std::ofstream(b.nonce_path(), std::ios::trunc) << std::string(4096, 'z');
  expect_api_error([&] { b.nonce(); }, "nonce_ledger_unavailable", "Provider nonce ledger is unavailable");
  EXPECT_EQ(clock_row(b).nonce, 0);
  EXPECT_NO_THROW(b.reserve());  // the budget itself still works
}

// Without a given nonce_path, the ledger goes under LOCALAPPDATA plus fixed subfolders. The
// folders made for it and for the profile get owner-only permissions, and a nonce_path given in
// the options is used exactly as given.
TEST(BudgetLocation, SharedLedgerLivesUnderLocalAppData) {
  const fs::path dir = support::sandbox("appdata");
  // Held in an optional so the variable can be restored midway, before the fallback case sets it
  // again.
  std::optional<support::ScopedEnv> local;
  local.emplace("LOCALAPPDATA", (dir / "local").string());
  // With a zero umask nothing narrows the mode, so the owner_all permissions checked below come
  // from the mode the budget itself gives.
  const mode_t old_umask = ::umask(0);  // folders we make stay private whatever the umask
  ProviderBudget b(dir / "profile" / provider::BUDGET_FILE_NAME, kKey);
  ::umask(old_umask);
  EXPECT_EQ(b.nonce_path(), dir / "local" / "Orbisk" / "Vantrel" / "provider-nonce.sqlite3");
  EXPECT_TRUE(fs::exists(b.nonce_path()));
  EXPECT_EQ(fs::status(b.nonce_path().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "profile").permissions(), fs::perms::owner_all);
  BudgetOptions o;
  o.nonce_path = dir / "given" / "x.db";
  EXPECT_EQ(ProviderBudget(dir / "profile" / provider::BUDGET_FILE_NAME, kKey, o).nonce_path(), dir / "given" / "x.db");
  // An empty LOCALAPPDATA is no base: the ledger must not land relative to
  // the working folder, where other processes would not find it. It goes to
  // the per-user folder, which no other variable steers.
  local.reset();
  // The per-user folder is redirected to dir/home and restored after construction. XDG_DATA_HOME
  // and HOME point elsewhere, so a path under dir/home shows neither variable is consulted.
  const fs::path before = platform::password_home();
  platform::testing::set_password_home(dir / "home");
  const support::ScopedEnv empty_local("LOCALAPPDATA", "");
  const support::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  const support::ScopedEnv home("HOME", (dir / "env-home").string());
  const ProviderBudget fallback(dir / "profile" / provider::BUDGET_FILE_NAME, kKey);
  platform::testing::set_password_home(before);
  EXPECT_EQ(fallback.nonce_path(), dir / "home" / ".local" / "share" / "Orbisk" / "Vantrel" / "provider-nonce.sqlite3");
  EXPECT_TRUE(fallback.nonce_path().is_absolute());
}

// ======================================================================================
// Several real processes, one key, one ledger
// ======================================================================================

support::Process spawn_worker(std::vector<std::string> args, const fs::path& out) {
  // The worker helper goes in front of the arguments and its standard output goes to the file. The
  // key and secret reach it through the environment, not the command line.
  args.insert(args.begin(), std::string(PW_HELPER_DIR) + "/provider_nonce_worker");
  support::Streams streams;
  streams.out_file = out;
  return support::Process::start(args, streams, {{"PW_PROVIDER_KEY", kKey}, {"PW_PROVIDER_SECRET", kSecret}});
}

// Four workers make 15 signed calls each against a marketplace that refuses any nonce not above
// the last one. Each worker gets the path of the go file as an argument, and that file is written
// only after every worker was started.
TEST(ProviderProcesses, NoncesThroughOneLedgerReachTheMarketplaceInStrictOrder) {
  const fs::path dir = support::sandbox("processes");
  FakeMarketplace market;
  market.add_account(kKey, kSecret);  // refuses any nonce not above the last one
  market.set_data("GET", "/rig/mine", Value(Array{}));
  const fs::path go = dir / "go";
  constexpr int kWorkers = 4, kEach = 15;
  std::vector<support::Process> children;
  for (int i = 0; i < kWorkers; ++i) {
    // Two profiles, each shared by two processes; one account-wide ledger.
    const fs::path budget = dir / ("profile" + std::to_string(i % 2)) / provider::BUDGET_FILE_NAME;
    // Arguments: marketplace URL and CA file, the profile's budget, the shared ledger, a lock
    // folder, the call count and the go file.
    children.push_back(spawn_worker({"gateway", market.base_url(), market.ca_file(), budget.string(),
                                     (dir / "ledger" / provider::NONCE_FILE_NAME).string(), (dir / "locks").string(),
                                     std::to_string(kEach), go.string()},
                                    dir / ("out" + std::to_string(i))));
  }
  std::ofstream(go) << "go";
  for (support::Process& c : children) {
    // A failing worker's output file is shown alongside its exit code.
    EXPECT_EQ(c.wait(), 0) << file_bytes(c.out_file());
  }
  auto calls = market.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kWorkers * kEach));
  // Sorted by start time, the 60 calls must carry strictly rising nonces, and the marketplace must
  // accept each one.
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

// Four workers on separate profiles take 40 nonces each from one ledger, writing one "nonce N"
// line per nonce. The nonces rise within each process, and none repeats across all 160.
TEST(ProviderProcesses, LedgerAloneNeverRepeatsOrLosesANonceUnderContention) {
  const fs::path dir = support::sandbox("ledger-processes");
  const fs::path go = dir / "go";
  constexpr int kWorkers = 4, kEach = 40;
  std::vector<support::Process> children;
  for (int i = 0; i < kWorkers; ++i) {
    // Separate profiles: only the shared ledger orders them.
    children.push_back(spawn_worker({"ledger", (dir / ("p" + std::to_string(i)) / "b.sqlite3").string(),
                                     (dir / "ledger.sqlite3").string(), std::to_string(kEach), go.string()},
                                    dir / ("out" + std::to_string(i))));
  }
  std::ofstream(go) << "go";
  std::vector<std::int64_t> all;
  for (support::Process& c : children) {
    EXPECT_EQ(c.wait(), 0) << file_bytes(c.out_file());
    // Each line must be the word nonce followed by a number; anything else stops at the ASSERT.
    std::istringstream lines(file_bytes(c.out_file()));
    std::string word;
    std::int64_t n = 0, previous = 0;
    while (lines >> word >> n) {
      ASSERT_EQ(word, "nonce");
      EXPECT_GT(n, previous);  // increasing within each process
      previous = n;
      all.push_back(n);
    }
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kWorkers * kEach));
  std::sort(all.begin(), all.end());
  // After sorting, a repeated nonce would sit next to its twin, so adjacent_find returning end
  // proves all 160 are distinct.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
