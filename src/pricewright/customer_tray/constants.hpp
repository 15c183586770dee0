#pragma once
// The desktop shell's constants and its error kind.
// TrayError: the shell's refusal, a runtime error whose message is a full
// sentence for the owner, shown unchanged. It is not a dashboard refusal.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace customer_tray {

inline constexpr const char* TITLE = "Orbisk Vantrel";
inline constexpr std::uint32_t WM_OPEN = 32770;
inline constexpr std::uint32_t WM_DRAINED = 32771;
inline constexpr std::uint32_t WM_TRAY = 32772;
inline constexpr const char* ICON_FILE = "Orbisk.ico";
inline constexpr const char* NO_BROWSER_ENV = "ORBISK_VANTREL_NO_BROWSER";
inline constexpr const char* RECEIPTS_FOLDER = "shutdown-receipts";

// The tray icon in the static folder beside the program.
std::filesystem::path ICON();

class TrayError : public std::runtime_error {
 public:
  explicit TrayError(const std::string& sentence) : std::runtime_error(sentence) {}
  ~TrayError() override;
};

}  // namespace customer_tray
