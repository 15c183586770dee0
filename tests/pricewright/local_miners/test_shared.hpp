/*
 * Supplies the shared pieces for the connections tests. There are fixed private addresses, helpers
 * that read and write profile files and edit asset texts, and script() to load a fake cgminer's
 * replies from assets reshaped by a CgminerShape. AdmissionGate and StepWaiter let a test stop the
 * admission hook and the monitor's waits at chosen points and release them. Lab's constructor
 * scripts the fakes and maps each address to a fake's port. open() then builds a
 * LocalMinerConnections from options(), and the destructor expects that object to shut down.
 */
#pragma once
// A small LAN of fake miners for the LocalMinerConnections tests: two
// cgminers and a Nano behind private addresses, a manual clock, a sandbox
// profile folder, and the connections object built on them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "core/threads.hpp"
#include "fakes/fake_miners.hpp"
#include "pricewright/local_miners/addresses.hpp"
#include "pricewright/local_miners/connections.hpp"
#include "support/clock.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"

namespace lab {

using core::json::Object;
using core::json::Value;
using local_miners::ListingIds;
using local_miners::ListingIdsProvider;
using local_miners::LocalMinerConnections;
using local_miners::LocalMinerError;

// The cgminer addresses are mapped to port 4028 and the Nano address to port 80 in Lab's
// constructor; any other address stays unreachable.
inline const std::string kCg1 = "192.168.1.5";
inline const std::string kNano = "192.168.1.6";
inline const std::string kCg2 = "192.168.1.7";
// Identities of the fixtures' MACs.
inline const std::string kCg1Id = "d8999cdab8324f910e3f21097bf2eb5e75707ed7d9e73d5978f80f8865dc1a43";
inline const std::string kNanoId = "086b02bccfb0cfb76ba43fca200bef0ce5d5648ce8812b9d35c2ee3415463d0c";

template <class F>
std::string code_of(F&& f) {
  return support::refusal_code(std::forward<F>(f), "ok");
}

inline std::string compact(const Value& v) { return core::json::write_compact(v); }

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Only the first occurrence is replaced. A missing needle throws, so a changed asset fails the
// test loudly instead of silently keeping its default text.
inline std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
  return s.replace(at, from.size(), to);
}

// How a fake cgminer answers.
struct CgminerShape {
  std::string mac = "AA:BB:CC:0D:0E:0F";  // in its single STATS row
  std::string firmware = "2024-01-04-r2";
  std::string model = "Orbisk S21 Hydro";
  // This is spliced into the summary asset in place of the quoted default value, so it must be
  // text that is valid inside a JSON string.
  std::string mhs_5s = "200123456.78";
  // Setting this to false deletes the Algorithm member, along with its leading comma, from the
  // VERSION reply.
  bool algorithm = true;
  std::string version_serial;  // an "SN" in the VERSION row (seen by identity-only reads)
  // The delay is applied only to the "version" reply; every other command answers at once.
  std::chrono::milliseconds delay{0};
};

inline void script(fakes::FakeCgminer& miner, const CgminerShape& shape) {
  using fakes::miner_asset;
  using fakes::PeerReply;
  std::string version = miner_asset("cgminer_version.json");
  version = replaced(version, "2024-01-04-r2", shape.firmware);
  // The model goes through json::quote, so non-ASCII text or quotes in a shape still yield valid
  // JSON.
  version = replaced(version, R"("Model":"Orbisk S21 Hydro")", "\"Model\":" + core::json::quote(shape.model));
  if (!shape.algorithm) version = replaced(version, R"(,"Algorithm":"SHA-256")", "");
  if (!shape.version_serial.empty()) {
    // The serial is inserted right after the CGMiner member inside the VERSION row.
    version =
        replaced(version, R"("CGMiner":"4.11.1",)", R"("CGMiner":"4.11.1","SN":")" + shape.version_serial + "\",");
  }
  auto v = PeerReply::cgminer(version);
  v.delay = shape.delay;
  miner.on("version", v);
  miner.on("summary", PeerReply::cgminer(replaced(miner_asset("cgminer_summary.json"), "\"200123456.78\"",
                                                  "\"" + shape.mhs_5s + "\"")));
  miner.on("devs", PeerReply::cgminer(miner_asset("cgminer_devs.json")));
  miner.on("pools", PeerReply::cgminer(miner_asset("cgminer_pools.json")));
  miner.on("check stats", PeerReply::cgminer(miner_asset("cgminer_check_allowed.json")));
  miner.on("stats", PeerReply::cgminer(replaced(miner_asset("cgminer_stats.json"), "AA:BB:CC:0D:0E:0F", shape.mac)));
}

// An admission that can be made to block its next caller until released.
class AdmissionGate {
 public:
  // All three flags are reset so that each arm() catches exactly the next caller, even after an
  // earlier arm was entered and released.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    entered_ = false;
    released_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    // This returns false if no caller reaches the gate within 30 seconds, so a test can assert the
    // result instead of hanging.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void refuse_with(std::function<void()> refusal) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(refusal);
  }
  // Every call is counted. The refusal is copied under the lock but run after the lock is dropped,
  // so a throwing or slow refusal never holds the mutex.
  void operator()() {
    std::function<void()> refusal;
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      refusal = refusal_;
      if (armed_) {
        armed_ = false;
        entered_ = true;
        cv_.notify_all();
        // wait_for releases the mutex while waiting, which lets release() take it. The 60-second
        // bound lets a caller go on if a test never releases it.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      }
    }
    if (refusal) refusal();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false, entered_ = false, released_ = false;
  int calls_ = 0;
  std::function<void()> refusal_;
};

// The monitor's waiter for tests: records each asked delay and waits only
// for the wake event, which the monitor's own wake-ups or the test's tick()
// set; it never waits out the asked time.
class StepWaiter {
 public:
  void operator()(const core::threads::Event& wake, double seconds) {
    {
      std::lock_guard lock(mutex_);
      delays_.push_back(seconds);
      // The pointer is kept so that tick() can set the same event from the test thread.
      waiting_ = const_cast<core::threads::Event*>(&wake);  // the monitor's own wake event
    }
    cv_.notify_all();
    wake.wait(std::chrono::seconds(60));
    std::lock_guard lock(mutex_);
    // The pointer is cleared after each wait, so a tick() between waits does nothing rather than
    // ending a later wait early.
    waiting_ = nullptr;
  }
  // Ends the current wait (the monitor's wake, as a pairing would set it).
  void tick() {
    std::lock_guard lock(mutex_);
    if (waiting_ != nullptr) waiting_->set();
  }
  // Waits until the monitor has asked to wait n times in all.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count includes waits that have already ended, so wait_calls(2) returns as soon as the
    // second wait has begun.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return delays_.size() >= n; });
  }
  std::vector<double> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<double> delays_;
  core::threads::Event* waiting_ = nullptr;
};

inline std::string thread_name() {
  // The buffer is zeroed so a failed call yields an empty name. 32 bytes is more than the 16 that
  // pthread_getname_np needs on Linux.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

class Lab {
 public:
  Lab() : root_(support::sandbox("local-miners") / "profile"), clock_(std::make_shared<support::ManualClock>()) {
    script(cg1_, CgminerShape{});
    CgminerShape second;
    second.mac = "AA:BB:CC:0D:0E:10";
    // The literal is split because "d" is a hex digit; without the split, "\x89dition" would be
    // read as a longer escape sequence.
    second.model =
        "Mineur S21 \xC3\x89"
        "dition";
    script(cg2_, second);
    nano_.respond(fakes::FakeNano::ok_json(fakes::miner_asset("nano_system_info.json")));
    net_.map(kCg1, 4028, cg1_.port());
    net_.map(kCg2, 4028, cg2_.port());
    net_.map(kNano, 80, nano_.port());
  }
  ~Lab() {
    if (conn_) {
      // A shutdown that does not finish within 30 seconds is reported as a failure but does not
      // stop the teardown.
      EXPECT_TRUE(conn_->shutdown(30)) << "the monitor ends";
    }
    conn_.reset();
  }

  // Each hook captures this, so a LocalMinerConnections built from these options must not outlive
  // the Lab. conn_ is declared last and reset in the destructor, so it goes first.
  local_miners::LocalMinerOptions options() {
    local_miners::LocalMinerOptions o;
    o.probe = std::make_shared<const local_miners::MinerProbe>(
        std::make_shared<const local_miners::ReadOnlyMinerTransport>(1.5, net_.connector()));
    // Only the name "rig-5.lan" resolves, to kCg1; any other name is reported to resolve_local as
    // unresolved.
    o.resolver = [](std::string_view address) {
      return local_miners::resolve_local(address,
                                         [](const std::string& name) -> std::optional<std::vector<std::string>> {
                                           if (name == "rig-5.lan") return std::vector<std::string>{kCg1};
                                           return std::nullopt;
                                         });
    };
    o.clock = clock_;
    o.admission = [this] { gate_(); };
    // Every rig_id is recorded, in call order. Unless a test installs guard_hook_, the returned
    // guard is null.
    o.listing_guard = [this](const std::string& rig_id) -> std::shared_ptr<void> {
      guard_calls_.push_back(rig_id);
      if (guard_hook_) return guard_hook_(rig_id);
      return nullptr;
    };
    // The fixed jitter and the shared manual clock make the monitor's requested delays
    // predictable, so StepWaiter's recorded delays can be compared exactly.
    o.monitor.jitter = [] { return 2; };
    o.monitor.monotonic = clock_;
    o.monitor.waiter = [this](const core::threads::Event& wake, double s) { waiter_(wake, s); };
    o.on_save_progress = [this](std::size_t) {
      // With fail_saves_ set, every save-progress callback throws an EIO file error, which lets
      // tests drive the failed-write path.
      if (fail_saves_) throw core::FileError(EIO, "write failed for the test");
    };
    return o;
  }

  LocalMinerConnections& open() {
    // The previous object is shut down first, so two monitors never run at once. The new one is
    // built on the same profile folder.
    if (conn_) conn_->shutdown(30);
    conn_.reset();
    conn_ = std::make_unique<LocalMinerConnections>(root_, options());
    return *conn_;
  }
  LocalMinerConnections& conn() { return *conn_; }

  std::string token_of(const Object& candidate) { return candidate.at("candidate_token").as_string(); }
  // Inspects and pairs the miner at ip with rig_id (owned).
  Object pair(const std::string& kind, const std::string& ip, const std::string& rig_id) {
    const auto candidate = conn_->inspect(kind, ip, true);
    return conn_->pair(token_of(candidate), rig_id, ListingIds{rig_id}, true);
  }

  std::filesystem::path file() const { return root_ / "local-miners-v1.json"; }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified, so the names are sorted to make comparisons
    // deterministic.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path root_;
  std::shared_ptr<support::ManualClock> clock_;
  fakes::FakeCgminer cg1_, cg2_;
  fakes::FakeNano nano_;
  fakes::MinerNetwork net_;
  AdmissionGate gate_;
  StepWaiter waiter_;
  std::vector<std::string> guard_calls_;
  std::function<std::shared_ptr<void>(const std::string&)> guard_hook_;
  bool fail_saves_ = false;
  std::unique_ptr<LocalMinerConnections> conn_;
};

}  // namespace lab
