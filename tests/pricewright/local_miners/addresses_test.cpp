/*
 * Tests the local-miner address rules. A literal IPv4 address must be a private host address in
 * strict dotted decimal. A host name must meet length and label rules before any lookup runs, and
 * the lookup's answers must agree on exactly one private host. Lookups run on a named thread under
 * a two-slot limit with a timeout, so a third concurrent lookup is refused and a timed-out lookup
 * keeps its slot until it ends. Discovery expands only private subnets of /28 or smaller into host
 * addresses. A death test checks that the real resolver and connector abort under the test guard.
 */
#include "pricewright/local_miners/addresses.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/threads.hpp"
#include "fakes/fake_miners.hpp"

namespace {

using local_miners::LocalMinerError;
using local_miners::resolve_local;
using Answer = std::optional<std::vector<std::string>>;

// The code a call refused with, or "ok:" + its result.
template <class F>
std::string outcome(F&& f) {
  // Only LocalMinerError becomes a code; any other exception escapes and fails the test. So the
  // "lookup threw" case below proves that resolve_local itself turns a throwing lookup into a
  // code.
  try {
    return "ok:" + f();
  } catch (const LocalMinerError& e) {
    return e.code();
  }
}

// Passed wherever the text must be decided without a lookup. Any call to it fails the test, even
// though it still returns no answer.
local_miners::NameLookup never_called() {
  return [](const std::string& name) -> Answer {
    ADD_FAILURE() << "unexpected lookup of " << name;
    return std::nullopt;
  };
}

TEST(LocalMinerAddresses, PrivateHostAddressesOnly) {
  // The 10/8, 172.16/12 and 192.168/16 ranges are accepted, and 172.15 and 172.32 fall just
  // outside the /12. Loopback and link-local are refused. The .0 and .255 addresses listed here
  // get host_address_required. Any non-canonical spelling is refused as not a private IPv4: a
  // leading zero, an octet over 255, surrounding whitespace, the wrong octet count, hex, a suffix,
  // a non-ASCII digit, or empty text.
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.10", "ok:192.168.1.10"},
      {"10.0.0.1", "ok:10.0.0.1"},
      {"10.255.255.254", "ok:10.255.255.254"},
      {"172.16.0.5", "ok:172.16.0.5"},
      {"172.31.255.4", "ok:172.31.255.4"},
      {"172.32.0.5", "local_private_ipv4_required"},
      {"172.15.255.1", "local_private_ipv4_required"},
      {"192.169.0.1", "local_private_ipv4_required"},
      {"8.8.8.8", "local_private_ipv4_required"},
      {"127.0.0.1", "local_private_ipv4_required"},
      {"169.254.1.1", "local_private_ipv4_required"},
      {"192.168.1.255", "host_address_required"},
      {"192.168.1.0", "host_address_required"},
      {"10.0.0.0", "host_address_required"},
      {"192.168.01.10", "local_private_ipv4_required"},  // leading zero
      {"192.168.1.010", "local_private_ipv4_required"},
      {"192.168.1.256", "local_private_ipv4_required"},
      {" 192.168.1.10", "local_private_ipv4_required"},
      {"192.168.1.10\n", "local_private_ipv4_required"},
      {"192.168.1", "local_private_ipv4_required"},
      {"192.168.1.10.1", "local_private_ipv4_required"},
      {"192.168.1.", "local_private_ipv4_required"},
      {"0x0a.0.0.1", "local_private_ipv4_required"},
      {"10.0.0.1/32", "local_private_ipv4_required"},
      {"\xD9\xA1"
       "0.0.0.1",
       "local_private_ipv4_required"},  // ARABIC-INDIC DIGIT ONE
      {"", "local_private_ipv4_required"},
  };
  for (const auto& [value, expected] : cases) {
    // The init-capture is needed because a structured binding cannot be named in a lambda capture
    // under C++17.
    EXPECT_EQ(outcome([&value = value] { return local_miners::local_ipv4(value); }), expected) << value;
  }
}

TEST(LocalMinerAddresses, AddressTextRulesBeforeAnyLookup) {
  const std::string label63(63, 'a');
  // Three 63-character labels and one 61-character label joined by three dots make 3×63 + 61 + 3 =
  // 253 characters, the longest name accepted.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  // Text made of digit groups and dots is judged as an address, and a refused one always gets
  // local_private_ipv4_required, even for .0 or .255 where local_ipv4 gives host_address_required.
  // Other text must be a valid host name, else local_host_invalid. never_called shows that no case
  // here reaches a lookup.
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.10", "ok:192.168.1.10"},
      {"192.168.1.0", "local_private_ipv4_required"},  // numeric: always this code
      {"192.168.1.255", "local_private_ipv4_required"},
      {"8.8.8.8", "local_private_ipv4_required"},
      {"192.168.01.10", "local_private_ipv4_required"},
      {"1.2.3", "local_private_ipv4_required"},
      {"10..1", "local_host_invalid"},
      {"miner.lan.", "local_host_invalid"},  // trailing dot: empty label
      {" miner", "local_host_invalid"},
      {"miner ", "local_host_invalid"},
      {name253 + "b", "local_host_invalid"},  // 254 characters
      {"-miner", "local_host_invalid"},
      {"miner-.lan", "local_host_invalid"},
      {"min_er", "local_host_invalid"},
      {std::string(64, 'a') + ".lan", "local_host_invalid"},
      {"m\xC3\xA9ner", "local_host_invalid"},
      {"", "local_host_invalid"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(outcome([&value = value] { return resolve_local(value, never_called()); }), expected) << value;
  }
  // The longest names and labels the rules allow are looked up.
  for (const auto& name : {name253, label63 + ".lan"}) {
    // Both limits are reached exactly here: the 253-character name and a name with a 63-character
    // label are passed to the lookup, and its single answer is returned.
    EXPECT_EQ(outcome([&] { return resolve_local(name, [](const std::string&) -> Answer { return {{"10.1.2.3"}}; }); }),
              "ok:10.1.2.3");
  }
}

TEST(LocalMinerAddresses, NameAnswersArePinnedToExactlyOnePrivateHost) {
  struct Case {
    const char* label;
    std::function<Answer()> answer;
    std::string expected;
  };
  // Each answer entry is judged as a literal address. Duplicates collapse, two distinct hosts are
  // ambiguous, and one public entry refuses the whole answer. An empty, failed or throwing lookup
  // counts as unresolved.
  const std::vector<Case> cases = {
      {"one", [] { return Answer{{"192.168.1.10"}}; }, "ok:192.168.1.10"},
      {"same twice",
       [] {
         return Answer{{"192.168.1.10", "192.168.1.10"}};
       },
       "ok:192.168.1.10"},
      {"two",
       [] {
         return Answer{{"192.168.1.10", "192.168.1.11"}};
       },
       "local_host_ambiguous"},
      {"public", [] { return Answer{{"8.8.8.8"}}; }, "local_private_ipv4_required"},
      {"one public among private",
       [] {
         return Answer{{"192.168.1.10", "8.8.8.8"}};
       },
       "local_private_ipv4_required"},
      {"broadcast", [] { return Answer{{"192.168.1.255"}}; }, "host_address_required"},
      {"empty", [] { return Answer{std::vector<std::string>{}}; }, "local_host_unresolved"},
      {"failed", [] { return Answer{}; }, "local_host_unresolved"},
      {"lookup threw", []() -> Answer { throw std::runtime_error("resolver broke"); }, "local_host_unresolved"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    std::string thread_name;
    const std::string got = outcome([&] {
      // The lookup records the name it was given and the name of the thread it runs on. This shows
      // resolve_local hands it exactly one name on its own named thread.
      return resolve_local("rig-7.lan", [&](const std::string& name) {
        asked.push_back(name);
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        thread_name = buf;
        return c.answer();
      });
    });
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(asked, std::vector<std::string>{"rig-7.lan"}) << c.label << ": looked up exactly once";
    EXPECT_EQ(thread_name, "VantrelLocalDNS") << c.label;
  }
  // Every lookup here has returned, so all slots must come free. Later tests start by waiting for
  // this same state.
  EXPECT_TRUE(local_miners::DNS_SLOTS.wait_all_free(std::chrono::seconds(30)));
}

// A lookup that blocks until released, counting the lookups that entered.
struct BlockedLookups {
  core::threads::Event release;
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;

  local_miners::NameLookup lookup() {
    // Each lookup counts itself before blocking and then answers with one private host.
    return [this](const std::string&) -> Answer {
      {
        std::lock_guard lock(mutex);
        ++entered;
      }
      cv.notify_all();
      release.wait(std::chrono::seconds(60));
      return Answer{{"192.168.1.10"}};
    };
  }
  // Returns false if fewer than n lookups have entered within 30 seconds.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }
};

TEST(LocalMinerAddresses, AThirdLookupWhileTwoRunIsRefusedAtOnce) {
  // Waits for any lookup left over from an earlier test to release its slot.
  ASSERT_TRUE(local_miners::DNS_SLOTS.wait_all_free(std::chrono::seconds(30)));
  BlockedLookups blocked;
  auto first =
      std::async(std::launch::async, [&] { return outcome([&] { return resolve_local("a.lan", blocked.lookup()); }); });
  auto second =
      std::async(std::launch::async, [&] { return outcome([&] { return resolve_local("b.lan", blocked.lookup()); }); });
  // Both slots are now held by blocked lookups, so the third name is refused at once and its
  // lookup is never called.
  ASSERT_TRUE(blocked.wait_entered(2));
  EXPECT_EQ(outcome([&] { return resolve_local("c.lan", never_called()); }), "local_dns_busy");
  // A literal address needs no lookup and no slot.
  EXPECT_EQ(outcome([&] { return resolve_local("10.0.0.7", never_called()); }), "ok:10.0.0.7");
  blocked.release.set();
  for (auto* f : {&first, &second}) {
    const auto got = f->get();
    // Either result is allowed, because each blocked lookup may already have passed its timeout by
    // the time release is set.
    EXPECT_TRUE(got == "ok:192.168.1.10" || got == "local_dns_timeout") << got;
  }
  EXPECT_TRUE(local_miners::DNS_SLOTS.wait_all_free(std::chrono::seconds(30)));
}

TEST(LocalMinerAddresses, ALookupPastOneSecondTimesOutAndKeepsItsSlotUntilItEnds) {
  ASSERT_TRUE(local_miners::DNS_SLOTS.wait_all_free(std::chrono::seconds(30)));
  BlockedLookups blocked;
  // The lookup blocks past the one-second limit. resolve_local therefore returns local_dns_timeout
  // while the lookup thread keeps running.
  EXPECT_EQ(outcome([&] { return resolve_local("slow.lan", blocked.lookup()); }), "local_dns_timeout");
  EXPECT_EQ(local_miners::DNS_SLOTS.available(), 1) << "the running lookup still holds its slot";
  blocked.release.set();
  EXPECT_TRUE(local_miners::DNS_SLOTS.wait_all_free(std::chrono::seconds(30)));
}

TEST(LocalMinerAddresses, DiscoveryHostsOfSmallPrivateSubnets) {
  auto range = [](const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  const std::string refused = "discovery_requires_private_subnet_slash28_or_smaller";
  struct Case {
    std::string cidr;
    std::vector<std::string> hosts;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"192.168.1.0/28", range("192.168.1.", 1, 14), ""},
      {"192.168.1.240/28", range("192.168.1.", 241, 254), ""},
      {"192.168.1.0/255.255.255.240", range("192.168.1.", 1, 14), ""},
      {"10.0.0.16/29", range("10.0.0.", 17, 22), ""},
      {"10.0.0.0/30", range("10.0.0.", 1, 2), ""},
      {"10.0.0.0/31", {"10.0.0.1"}, ""},      // .0 is never listed
      {"10.0.0.254/31", {"10.0.0.254"}, ""},  // nor .255
      {"10.0.0.6/31", range("10.0.0.", 6, 7), ""},
      {"192.168.1.20", {"192.168.1.20"}, ""},
      {"192.168.1.20/32", {"192.168.1.20"}, ""},
      {"172.31.255.240/28", range("172.31.255.", 241, 254), ""},
      {"192.168.1.1/28", {}, refused},  // host bits set
      {"192.168.1.0/27", {}, refused},
      {"192.168.0.0/16", {}, refused},
      {"192.168.1.0/255.255.255.224", {}, refused},
      {"192.168.1.0/255.255.0.255", {}, refused},  // not a netmask
      {"8.8.8.0/28", {}, refused},
      {"172.32.0.0/28", {}, refused},
      {"192.168.1.0/33", {}, refused},
      {"192.168.1.0/028", {}, refused},
      {"192.168.1.0/", {}, refused},
      {" 192.168.1.0/28", {}, refused},
      {"192.168.1.0/28 ", {}, refused},
      {"miner.lan/28", {}, refused},
      {"", {}, refused},
  };
  // A case with an empty code must return its hosts. If a case that expects a refusal returns
  // instead, its empty host list or the code check fails it.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(local_miners::discovery_hosts(c.cidr), c.hosts) << c.cidr;
      EXPECT_EQ(c.code, "") << c.cidr;
    } catch (const LocalMinerError& e) {
      EXPECT_EQ(e.code(), c.code) << c.cidr;
    }
  }
}

TEST(LocalMinerAddressesDeathTest, TheSystemLookupAndConnectorAbortInTests) {
  // The threadsafe style re-runs the test binary for each death statement instead of forking the
  // current process, which gtest advises when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The guard must be active, so reaching the real resolver or connector aborts with the messages
  // matched below instead of touching the network.
  ASSERT_TRUE(fakes::kSystemNetworkGuard);
  EXPECT_DEATH(local_miners::system_name_lookup("miner.lan"), "reached the system name lookup");
  EXPECT_DEATH(resolve_local("miner.lan"), "reached the system name lookup");
  EXPECT_DEATH(local_miners::tcp_connect("192.168.1.10", 4028, std::chrono::steady_clock::now()),
               "reached the default connector");
  EXPECT_DEATH(local_miners::ReadOnlyMinerTransport().command("192.168.1.10", "summary"),
               "reached the default connector");
}

}  // namespace
