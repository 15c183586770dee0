/*
 * Checks how the customer tray turns the dashboard URL into a browser launch.
 * validate_dashboard_url accepts one exact loopback form. browser_command resolves a registered or
 * XDG default handler to a known browser and rebuilds its argv as program, new-window flag and
 * URL. open_dashboard hands that argv to an injected spawner. The browser programs are throwaway
 * executables made in a sandbox folder, and most lookups get an empty search_path so only paths
 * written in the command can resolve.
 */
#include "pricewright/customer_tray/browser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pricewright/customer_tray/constants.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using customer_tray::BrowserLookup;
using customer_tray::TrayError;

// Every expected argv and error message ends with this URL, so it must itself pass
// validate_dashboard_url.
const std::string URL = "http://127.0.0.1:8123/";

// Returns the message of a TrayError thrown by f, or an empty string when f returns normally; any
// other exception propagates and fails the test.
std::string tray_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const TrayError& e) {
    return e.what();
  }
  return "";
}

// Creates a minimal executable file (shebang only, owner mode 0700) together with its parent
// folders, so lookups that need an existing executable find one.
fs::path make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(DashboardUrl, OnlyTheExactLoopbackUrlPasses) {
  // Ports 1 and 65535 are the ends of the accepted range, and the trailing slash is required.
  for (const std::string ok : {"http://127.0.0.1:1/", "http://127.0.0.1:65535/", "http://127.0.0.1:8123/"}) {
    EXPECT_EQ(customer_tray::validate_dashboard_url(ok), ok);
  }
  for (const std::string bad :
       {"http://127.0.0.1:8123/x", "http://127.0.0.1:8123/?q", "http://127.0.0.1:8123/#f", "https://127.0.0.1:8123/",
        "http://u:p@127.0.0.1:8123/", "http://u@127.0.0.1:8123/", "http://127.0.0.1/", "http://127.0.0.1:/",
        "http://127.0.0.1:0/", "http://127.0.0.1:65536/", "http://localhost:8123/", "http://127.0.0.1:8123",
        "http://127.0.0.1:08123/", "http://127.0.0.1:-1/", "", "ftp://127.0.0.1:8123/"}) {
    EXPECT_EQ(tray_error([&] { customer_tray::validate_dashboard_url(bad); }),
              "The app's exact loopback dashboard URL is unavailable.")
        << bad;
  }
}

TEST(BrowserCommand, RegisteredCommandsAreMatchedAgainstKnownBrowsers) {
  const fs::path dir = support::sandbox("browsers");
  const fs::path chrome = make_program(dir / "opt" / "google chrome" / "google-chrome");
  const fs::path firefox = make_program(dir / "bin" / "firefox");
  const fs::path brave = make_program(dir / "bin" / "brave-browser");
  const fs::path other = make_program(dir / "bin" / "lynx");
  fs::create_directories(dir / "bin" / "chromium");
  // Lets the $VAR, ${VAR} and %VAR% cases expand to the bin folder; the ../bin case checks that
  // the expanded path still lands on the same firefox.
  support::ScopedEnv env("PW_BROWSER_HOME", (dir / "bin").string());
  const std::string missing =
      "The default browser is unsupported or missing. Open the local dashboard manually: " + URL;
  const std::string unsupported =
      "The default browser handler is unsupported. Open the local dashboard manually: " + URL;
  // An empty error means success with that argv. Registered arguments such as %U,
  // --profile-directory or -P x are dropped, leaving the program path, its own new-window flag
  // (-new-window for firefox, --new-window for the others) and the URL.
  struct Case {
    std::string command;
    std::vector<std::string> argv;
    // missing covers programs that are not a known browser, relative, absent, a folder or behind
    // an unset variable; unsupported covers commands that are empty or cannot be split, such as a
    // stray, unclosed or empty quote.
    std::string error;
  } cases[] = {
      {"\"" + chrome.string() + "\" --profile-directory=Default %U", {chrome.string(), "--new-window", URL}, ""},
      {"  " + firefox.string() + " %u", {firefox.string(), "-new-window", URL}, ""},
      {brave.string(), {brave.string(), "--new-window", URL}, ""},
      {"${PW_BROWSER_HOME}/firefox -P x", {firefox.string(), "-new-window", URL}, ""},
      {"$PW_BROWSER_HOME/../bin/firefox", {firefox.string(), "-new-window", URL}, ""},
      {"%PW_BROWSER_HOME%/firefox", {firefox.string(), "-new-window", URL}, ""},
      {other.string() + " %u", {}, missing},
      {"bin/firefox %u", {}, missing},
      {(dir / "bin" / "google-chrome").string(), {}, missing},
      {(dir / "bin" / "chromium").string(), {}, missing},
      {"$UNSET_PW_VARIABLE/firefox", {}, missing},
      {"\"" + chrome.string() + "\"x", {}, unsupported},
      {"\"" + chrome.string(), {}, unsupported},
      {"", {}, unsupported},
      {"   ", {}, unsupported},
      {"\"\" firefox", {}, unsupported},
      {"sh -c 'firefox'", {}, missing},
  };
  for (const Case& c : cases) {
    BrowserLookup lookup;
    lookup.registry_command = c.command;
    lookup.search_path = std::vector<std::string>{};
    if (c.error.empty()) {
      EXPECT_EQ(customer_tray::browser_command(URL, lookup), c.argv) << c.command;
    } else {
      EXPECT_EQ(tray_error([&] { customer_tray::browser_command(URL, lookup); }), c.error) << c.command;
    }
  }
  // A bare program name is found in the search folders, absolute ones only.
  BrowserLookup bare;
  bare.registry_command = "firefox %u";
  // relative is skipped and opt holds only the "google chrome" folder, so firefox is found in bin.
  bare.search_path = std::vector<std::string>{"relative", (dir / "opt").string(), (dir / "bin").string()};
  EXPECT_EQ(customer_tray::browser_command(URL, bare),
            (std::vector<std::string>{firefox.string(), "-new-window", URL}));
  // A relative search folder is ignored, so the same bare name is now missing.
  bare.search_path = std::vector<std::string>{"bin"};
  EXPECT_EQ(tray_error([&] { customer_tray::browser_command(URL, bare); }), missing);
  // The URL is checked first.
  EXPECT_EQ(tray_error([&] { customer_tray::browser_command("http://localhost:1/", bare); }),
            "The app's exact loopback dashboard URL is unavailable.");
}

TEST(BrowserCommand, TheDesktopDefaultComesFromMimeappsAndItsDesktopEntry) {
  const fs::path dir = support::sandbox("xdg");
  const fs::path chromium = make_program(dir / "usr" / "bin" / "chromium");
  platform::XdgDirs xdg;
  xdg.config_home = dir / "config";
  xdg.config_dirs = {dir / "etc"};
  xdg.data_home = dir / "data";
  xdg.data_dirs = {dir / "share"};
  BrowserLookup lookup;
  lookup.xdg = xdg;
  lookup.search_path = std::vector<std::string>{};
  // Nothing is configured in the sandboxed XDG folders yet, so this is the could-not-be-resolved
  // error rather than the missing one.
  EXPECT_EQ(tray_error([&] { customer_tray::browser_command(URL, lookup); }),
            "The default browser could not be resolved. Open the local dashboard manually: " + URL);

  fs::create_directories(dir / "share" / "applications");
  fs::create_directories(dir / "config");
  std::ofstream(dir / "share" / "applications" / "chromium.desktop")
      << "[Desktop Entry]\nName=Chromium\nExec=" << chromium.string() << " %U\n"
      << "[Desktop Action new-window]\nExec=" << chromium.string() << " --incognito\n";
  // Only x-scheme-handler/http under [Default Applications] decides here; its first two entries
  // are passed over and chromium.desktop is used. The argv comes from the main Exec line, not the
  // new-window action with --incognito.
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Added Associations]\nx-scheme-handler/http=other.desktop;\n"
      << "[Default Applications]\ntext/html=x.desktop\nx-scheme-handler/http=missing.desktop;../evil.desktop;"
         "chromium.desktop;\n";
  EXPECT_EQ(customer_tray::browser_command(URL, lookup),
            (std::vector<std::string>{chromium.string(), "--new-window", URL}));

  // The user's own entry in data_home wins over the system one.
  fs::create_directories(dir / "data" / "applications");
  // xdg-open is not a known browser, so the same lookup now fails as missing, while
  // default_http_handler_command still reports the raw Exec value.
  std::ofstream(dir / "data" / "applications" / "chromium.desktop") << "[Desktop Entry]\nExec=xdg-open %u\n";
  EXPECT_EQ(tray_error([&] { customer_tray::browser_command(URL, lookup); }),
            "The default browser is unsupported or missing. Open the local dashboard manually: " + URL);
  EXPECT_EQ(platform::default_http_handler_command(xdg), "xdg-open %u");
}

TEST(OpenDashboard, StartsTheProvidedCommandWithoutAShell) {
  std::vector<std::string> started;
  // The spawner receives exactly the builder's argv, and its pid is what open_dashboard returns.
  const pid_t pid = customer_tray::open_dashboard(
      URL,
      [](const std::string& url) {
        return std::vector<std::string>{"/usr/bin/firefox", "-new-window", url};
      },
      [&](const std::vector<std::string>& argv) {
        started = argv;
        return pid_t{4242};
      });
  EXPECT_EQ(pid, 4242);
  EXPECT_EQ(started, (std::vector<std::string>{"/usr/bin/firefox", "-new-window", URL}));
  bool called = false;
  EXPECT_EQ(tray_error([&] {
              // An empty builder is enough here: the bad URL throws before either callback runs,
              // as called staying false shows.
              customer_tray::open_dashboard("http://127.0.0.1:1/x", {}, [&](const std::vector<std::string>&) {
                called = true;
                return pid_t{1};
              });
            }),
            "The app's exact loopback dashboard URL is unavailable.");
  EXPECT_FALSE(called);
}

}  // namespace
