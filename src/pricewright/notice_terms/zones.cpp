// The time-zone library behind two calls. The name is outside input and the
// library turns names into file paths, so only plain zone-name shapes ever
// reach it.
#define PW_NOTICE_TERMS_INTERNAL
#include "pricewright/notice_terms/internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <cctz/civil_time.h>

namespace notice_terms::zones {

namespace {

bool segment_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

std::atomic<void (*)(const std::string&)> load_hook{nullptr};

}  // namespace

bool installed(const std::string& name) {
  // The folder as the library finds it.
  const char* dir = std::getenv("TZDIR");
  const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char magic[4];
  ssize_t n;
  do {
    n = ::read(fd, magic, sizeof magic);  // a folder or an unreadable file fails here
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "TZif", 4) == 0;
}

bool name_allowed(std::string_view name) noexcept {
  if (name.empty() || name == "localtime" || name == "posixrules") return false;
  if (name.starts_with("posix/") || name.starts_with("right/")) return false;
  std::size_t segment = 0;  // length of the current segment
  for (char c : name) {
    if (c == '/') {
      if (segment == 0) return false;  // leading "/" or "//"
      segment = 0;
    } else if (segment_char(c)) {
      ++segment;
    } else {
      return false;  // ".", "..", ":", white space, anything non-ASCII
    }
  }
  return segment != 0;  // no trailing "/"
}

std::shared_ptr<const ZoneData> look_up(std::string_view name) {
  if (name == "UTC") {
    static const auto utc = std::make_shared<const ZoneData>(ZoneData{"UTC", true, {}});
    return utc;
  }
  if (!name_allowed(name)) return nullptr;
  auto data = std::make_shared<ZoneData>();
  data->name = std::string(name);
  // The library keeps every zone it loaded (and every name it failed) for the
  // life of the process, behind its own lock: unknown names never reach it.
  if (!installed(data->name)) return nullptr;
  if (const auto hook = load_hook.load()) hook(data->name);
  if (!cctz::load_time_zone(data->name, &data->tz)) return nullptr;
  return data;
}

int local_minute(const ZoneData& zone, std::int64_t unix_seconds) {
  if (zone.utc) {
    std::int64_t day_second = unix_seconds % 86400;
    if (day_second < 0) day_second += 86400;
    return static_cast<int>(day_second / 60);
  }
  const cctz::time_point<cctz::seconds> at{cctz::seconds(unix_seconds)};
  const cctz::civil_second local = cctz::convert(at, zone.tz);
  return local.hour() * 60 + local.minute();
}

}  // namespace notice_terms::zones

namespace notice_terms::testing {

void set_zone_load_hook(void (*hook)(const std::string& name)) noexcept { zones::load_hook.store(hook); }

}  // namespace notice_terms::testing
