/*
 * Checks and resolves the addresses that local miner access may use. Dotted IPv4 text is parsed
 * strictly, then tested against PRIVATE_NETWORKS and rejected when its last octet is 0 or 255. A
 * host name must pass DNS syntax, then is resolved on its own thread and must give exactly one
 * distinct private address within DNS_WAIT_SECONDS. CIDR or netmask ranges of /28 or smaller
 * expand into discovery host lists. DNS_SLOTS caps concurrent lookups, and a global flag lets
 * tests abort the process if a system name lookup is reached.
 */
#define PW_LOCAL_MINERS_INTERNAL
#include "pricewright/local_miners/addresses.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/text.hpp"
#include "core/threads.hpp"
#include "pricewright/local_miners/internal.hpp"

namespace local_miners {

LocalMinerError::~LocalMinerError() = default;

bool is_read_command(std::string_view command) {
  return std::find(READ_COMMANDS.begin(), READ_COMMANDS.end(), command) != READ_COMMANDS.end();
}

bool is_kind(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

namespace {

std::atomic<bool> g_abort_on_network{false};

// Four decimal octets 0..255, 1 to 3 ASCII digits each, no leading zeros.
std::optional<std::uint32_t> parse_dotted(std::string_view s) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < s.size() && core::text::is_ascii_digit(s[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    unsigned octet = 0;
    for (std::size_t i = 0; i < n; ++i) octet = octet * 10 + static_cast<unsigned>(s[i] - '0');
    if (octet > 255) return std::nullopt;
    // Octets accumulate most significant first, so the first octet ends up in bits 24 to 31.
    value = (value << 8) | octet;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return value;
}

std::string dotted(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

// Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined; prefix 28 gives
// 0xFFFFFFF0.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }

bool is_private(std::uint32_t v) {
  // Matches when the masked address equals n.base exactly, so each base must have its host bits
  // zero or it can never match.
  return std::any_of(PRIVATE_NETWORKS.begin(), PRIVATE_NETWORKS.end(),
                     [&](const PrivateNetwork& n) { return (v & mask_of(n.prefix)) == n.base; });
}

bool valid_host_name(std::string_view s) {
  // Each label is 1 to 63 letters, digits or hyphens, neither starting nor ending with a hyphen,
  // and the whole name is at most 253 characters. previous starts as '.' so a leading dot fails
  // through label == 0, and a trailing dot fails the final check.
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : s) {
    const bool alnum = core::text::is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if (alnum || c == '-') {
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  return label > 0 && previous != '-';
}

// What a lookup thread and its caller share; the thread keeps it alive.
struct Lookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<std::string>> answer;
};

}  // namespace

// Meant for tests: once set, it cannot be unset, and any later system lookup aborts the process.
void abort_on_system_network() { g_abort_on_network.store(true); }

void abort_if_system_network_forbidden(const char* what) {
  if (!g_abort_on_network.load()) return;
  std::fputs("local_miners: a test reached the ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::abort();
}

std::string local_ipv4(std::string_view value) {
  const auto parsed = parse_dotted(value);
  if (!parsed || !is_private(*parsed)) throw LocalMinerError("local_private_ipv4_required");
  const std::uint32_t last = *parsed & 0xFF;
  if (last == 0 || last == 255) throw LocalMinerError("host_address_required");
  return dotted(*parsed);
}

std::optional<std::vector<std::string>> system_name_lookup(const std::string& name) {
  abort_if_system_network_forbidden("system name lookup");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // nullopt means the lookup failed; an empty vector means it succeeded but gave no IPv4 address.
  // resolve_local treats both as unresolved.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

bool LookupSlots::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void LookupSlots::release() {
  {
    std::lock_guard lock(mutex_);
    // The cap at permits_ keeps an extra release from raising the free count above the number of
    // permits.
    if (free_ < permits_) ++free_;
  }
  cv_.notify_all();
}

int LookupSlots::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

bool LookupSlots::wait_all_free(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return free_ == permits_; });
}

// Allocated with new and never deleted, so a detached lookup thread still running at exit can
// release a slot into an object that still exists.
LookupSlots& DNS_SLOTS = *new LookupSlots(2);

std::string resolve_local(std::string_view address) { return resolve_local(address, &system_name_lookup); }

std::string resolve_local(std::string_view address, const NameLookup& lookup) {
  if (!valid_host_name(address)) throw LocalMinerError("local_host_invalid");
  // Any name that parses as dotted IPv4 is judged only as an address, and every refusal from
  // local_ipv4, host_address_required included, is reported as local_private_ipv4_required.
  if (parse_dotted(address)) {
    try {
      return local_ipv4(address);
    } catch (const LocalMinerError&) {
      throw LocalMinerError("local_private_ipv4_required");
    }
  }
  // Strings of only digits and dots that are not four octets, such as "10.0.0", are refused here
  // so they never reach the system resolver.
  if (std::all_of(address.begin(), address.end(), [](char c) { return core::text::is_ascii_digit(c) || c == '.'; })) {
    throw LocalMinerError("local_private_ipv4_required");
  }
  // With both slots in use, the call fails at once instead of queueing.
  if (!DNS_SLOTS.try_acquire()) throw LocalMinerError("local_dns_busy");

  auto shared = std::make_shared<Lookup>();
  try {
    // The thread, not the caller, gives the slot back: a lookup that outlives
    // the caller's wait still counts until it ends.
    core::threads::NamedThread thread("VantrelLocalDNS", [shared, lookup, name = std::string(address)] {
      std::optional<std::vector<std::string>> answer;
      try {
        answer = lookup(name);
      } catch (...) {
        answer.reset();
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->answer = std::move(answer);
        shared->done = true;
      }
      DNS_SLOTS.release();
      shared->cv.notify_all();
    });
    // The thread is detached when `thread` goes out of scope still running.
  } catch (...) {
    DNS_SLOTS.release();  // no thread was started
    throw;
  }

  std::optional<std::vector<std::string>> answer;
  {
    std::unique_lock lock(shared->mutex);
    const auto wait = std::chrono::duration<double>(DNS_WAIT_SECONDS);
    // On timeout the caller throws while the thread keeps running and keeps its slot until the
    // lookup ends.
    if (!shared->cv.wait_for(lock, wait, [&] { return shared->done; })) throw LocalMinerError("local_dns_timeout");
    answer = shared->answer;
  }
  if (!answer || answer->empty()) throw LocalMinerError("local_host_unresolved");
  std::set<std::string> distinct;
  // Every answer must be a private host address, since local_ipv4 throws otherwise. The set merges
  // duplicates, so two identical answers pass, while two different private answers give
  // local_host_ambiguous.
  for (const auto& a : *answer) distinct.insert(local_ipv4(a));
  if (distinct.size() != 1) throw LocalMinerError("local_host_ambiguous");
  return *distinct.begin();
}

std::vector<std::string> discovery_hosts(std::string_view cidr) {
  const LocalMinerError refused("discovery_requires_private_subnet_slash28_or_smaller");
  const auto slash = cidr.find('/');
  const auto base = parse_dotted(cidr.substr(0, slash));
  if (!base) throw refused;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view p = cidr.substr(slash + 1);
    if (const auto mask = parse_dotted(p)) {
      // A netmask: contiguous ones from the top.
      prefix = 0;
      while (prefix < 32 && (*mask & (0x80000000u >> prefix)) != 0) ++prefix;
      if (*mask != mask_of(prefix)) throw refused;
    } else {
      if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), core::text::is_ascii_digit) ||
          (p.size() > 1 && p[0] == '0')) {
        throw refused;
      }
      prefix = std::stoi(std::string(p));
      if (prefix > 32) throw refused;
    }
  }
  if (prefix < 28 || (*base & ~mask_of(prefix)) != 0 || !is_private(*base)) throw refused;
  const std::uint32_t size = 1u << (32 - prefix);
  std::uint32_t first = *base, last = *base + size - 1;
  if (prefix <= 30) {
    ++first;
    --last;
  }
  std::vector<std::string> hosts;
  for (std::uint32_t v = first; v <= last; ++v) {
    const std::uint32_t octet = v & 0xFF;
    if (octet != 0 && octet != 255) hosts.push_back(dotted(v));
  }
  return hosts;
}

}  // namespace local_miners
