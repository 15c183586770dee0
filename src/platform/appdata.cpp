/*
 * Resolves per-user data folders either from the environment or from the password database. A
 * mutex-guarded override, set through testing::set_password_home, replaces the password-database
 * lookup. local_app_data follows LOCALAPPDATA, XDG_DATA_HOME and HOME, while password_home and
 * user_data_folder go only through password_entry_home and so ignore the environment.
 */
#include "platform/appdata.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/testing.hpp"

namespace platform {

namespace {

std::mutex g_home_mutex;
std::optional<std::filesystem::path> g_home_override;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value is treated like an unset one, so callers see nullptr for both.
  return (v && *v) ? v : nullptr;
}

std::filesystem::path password_entry_home() {
  {
    std::lock_guard<std::mutex> guard(g_home_mutex);
    if (g_home_override) return *g_home_override;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* result = nullptr;
  int rc;
  // ERANGE means the buffer is too small, so it doubles from 16384 to 32768 and on up to 1 MiB.
  // Past that size the loop stops and the ERANGE is thrown.
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // rc 0 with a null result means the user has no entry and is reported as ENOENT; a relative
  // pw_dir is also refused.
  if (rc == 0 && result && result->pw_dir && result->pw_dir[0] == '/') return result->pw_dir;
  throw core::FileError(rc ? rc : ENOENT, "home folder of the current user is unknown");
}

std::filesystem::path home_folder() {
  if (const char* home = env("HOME"); home && home[0] == '/') return home;
  return password_entry_home();
}

}  // namespace

std::filesystem::path local_app_data() {
  // Any non-empty LOCALAPPDATA is taken, even a relative one, unlike XDG_DATA_HOME.
  if (const char* local = env("LOCALAPPDATA")) return local;
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  return home_folder() / ".local" / "share";
}

std::filesystem::path password_home() { return password_entry_home(); }

std::filesystem::path user_data_folder() { return password_home() / ".local" / "share"; }

std::filesystem::path local_app_data_or_user_folder() {
  if (const char* local = env("LOCALAPPDATA")) return local;
  return user_data_folder();
}

namespace testing {

void set_password_home(std::optional<std::filesystem::path> home) {
  std::lock_guard<std::mutex> guard(g_home_mutex);
  g_home_override = std::move(home);
}

}  // namespace testing

}  // namespace platform
