#pragma once
// Which hosts may be contacted: private IPv4 host addresses only, or a local
// name that resolves to exactly one of them. A name is looked up once, on a
// background thread with a bounded wait; later exchanges use only the one
// numeric address found.
// Threads: every function may run on any thread at once. At most two name
// lookups run in the whole process (DNS slots); a caller never waits for a
// slot. No lock is held across a lookup.
// Lifetimes: a lookup thread that outlives its caller's wait keeps its own
// share of the lookup and its slot until the lookup ends.
// Throws: LocalMinerError "local_private_ipv4_required", "host_address_required",
// "local_host_invalid", "local_dns_busy", "local_dns_timeout",
// "local_host_unresolved", "local_host_ambiguous",
// "discovery_requires_private_subnet_slash28_or_smaller".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pricewright/local_miners/basics.hpp"

namespace local_miners {

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
struct PrivateNetwork {
  std::uint32_t base;
  int prefix;
};
inline constexpr auto PRIVATE_NETWORKS = std::to_array<PrivateNetwork>(
    {PrivateNetwork{0x0A000000u, 8}, PrivateNetwork{0xAC100000u, 12}, PrivateNetwork{0xC0A80000u, 16}});

// Validates a private IPv4 host address (strict dotted decimal, no leading
// zeros, no white space) and returns it in canonical form.
// "local_private_ipv4_required" (not such a text, or not private),
// "host_address_required" (last octet 0 or 255).
std::string local_ipv4(std::string_view value);

// The platform lookup: the IPv4 addresses (dotted decimal) of `name`, or
// nullopt when the lookup failed. Runs on the lookup thread.
using NameLookup = std::function<std::optional<std::vector<std::string>>(const std::string& name)>;
// getaddrinfo for IPv4 stream sockets and no port.
std::optional<std::vector<std::string>> system_name_lookup(const std::string& name);

// How long a caller waits for a lookup.
inline constexpr double DNS_WAIT_SECONDS = 1.0;

// The owner's address text (an IPv4 literal or a local host name) turned
// into exactly one pinned private IPv4 host address.
std::string resolve_local(std::string_view address);
std::string resolve_local(std::string_view address, const NameLookup& lookup);

// A counting semaphore taken without waiting.
class LookupSlots {
 public:
  explicit LookupSlots(int permits) : free_(permits), permits_(permits) {}
  [[nodiscard]] bool try_acquire();
  void release();
  int available() const;
  // Waits until every permit is free; false on time-out.
  bool wait_all_free(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int free_;
  int permits_;
};
// DNS_SLOTS: the process-wide lookup permits (two), shared by every caller.
// Never destroyed, so a lookup thread that outlives everything else can still
// give its permit back. Tests wait on it until their lookups have ended.
extern LookupSlots& DNS_SLOTS;

// The host addresses a discovery probes, in ascending order: the subnet text
// must be a strict private IPv4 network ("a.b.c.d", "a.b.c.d/n" or
// "a.b.c.d/m.m.m.m", host bits zero) of prefix 28 or longer. Network and
// broadcast addresses are left out up to /30, both addresses of a /31 are
// kept, and no address ending in .0 or .255 is ever listed (at most 14).
std::vector<std::string> discovery_hosts(std::string_view cidr);

}  // namespace local_miners
