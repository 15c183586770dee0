#pragma once
// notice_terms' own seam to the time-zone library; only the module's files
// include it.
#ifndef PW_NOTICE_TERMS_INTERNAL
#error "notice_terms/internal.hpp belongs to notice_terms alone"
#endif
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

namespace notice_terms {

struct ZoneData {
  std::string name;
  bool utc = false;
  cctz::time_zone tz;  // unused for the built-in UTC
};

namespace zones {

// True when `name` has the shape of a zone name that may reach the database:
// "/"-separated non-empty segments of ASCII letters, digits, "_", "+", "-",
// and not a name the database keeps for the local setting or its alternative
// trees ("localtime", "posixrules", "posix/...", "right/...").
bool name_allowed(std::string_view name) noexcept;

// True when the database folder the library reads ($TZDIR when set and not
// empty, else /usr/share/zoneinfo) holds a compiled zone ("TZif") under
// `name`. The library remembers every name it was asked for, found or not,
// for the life of the process, so only names that pass this reach it.
bool installed(const std::string& name);

// The zone `name` from the system database (after name_allowed and
// installed), or nullptr when refused, missing or unreadable. "UTC" is the
// built-in zone.
std::shared_ptr<const ZoneData> look_up(std::string_view name);

// Local minute of the day (0..1439) at a Unix second.
int local_minute(const ZoneData& zone, std::int64_t unix_seconds);

}  // namespace zones
}  // namespace notice_terms
