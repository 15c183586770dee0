// Every error type of every library, and whether the dashboard shows it as a
// refusal (derives from core::Refusal, answered with its code) or as an
// internal failure (answered "service_unavailable"). A new error class that
// is missing here, or that derives from the wrong base (a coded kind taken
// from std::runtime_error by habit), fails this test.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/api.hpp"
#include "pricewright/customer_state.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "pricewright/local_miners.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/secrets.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/trust_link.hpp"
#include "pricewright/units.hpp"

namespace {

enum class Kind { refusal, internal };

template <typename E>
constexpr bool derives_as(Kind kind) {
  if (!std::is_base_of_v<std::exception, E>) return false;
  return (kind == Kind::refusal) == std::is_base_of_v<core::Refusal, E>;
}

struct Row {
  const char* name;  // unqualified class name, as declared
  Kind kind;
  bool derives_right;
};

#define PW_ROW(kind, type) \
  Row { #type, Kind::kind, derives_as < type>(Kind::kind) }

const Row kTable[] = {
    // core
    PW_ROW(refusal, core::Refusal),
    PW_ROW(refusal, core::ValueError),
    PW_ROW(refusal, core::CodedError),
    PW_ROW(refusal, core::JsonError),
    PW_ROW(internal, core::DecimalError),
    PW_ROW(internal, core::DecimalInvalidOperation),
    PW_ROW(internal, core::DecimalDivisionByZero),
    PW_ROW(internal, core::SqliteError),
    PW_ROW(internal, core::FileError),
    PW_ROW(internal, core::crypto::CryptoError),
    PW_ROW(internal, core::http::HttpError),
    // platform
    PW_ROW(internal, platform::NamedMutexError),
    // secrets
    PW_ROW(refusal, secrets::SecretStoreError),
    // foundation
    PW_ROW(refusal, units::UnitError),
    PW_ROW(refusal, api::ApiError),
    PW_ROW(refusal, customer_state::CustomerStateError),
    // trust_link (advisor_link and provider raise its and api's kinds)
    PW_ROW(refusal, trust_link::TrustLinkError),
    // steward_core
    PW_ROW(refusal, steward_core::StewardCoreError),
    // notice_terms (every alert module raises its kind)
    PW_ROW(refusal, notice_terms::AlertError),
    // local_miners
    PW_ROW(refusal, local_miners::LocalMinerError),
    // customer_shell: the tray's sentences go to a message box, never to the dashboard
    PW_ROW(internal, customer_tray::TrayError),
};

#undef PW_ROW

std::string unqualified(const std::string& name) {
  const auto at = name.rfind("::");
  return at == std::string::npos ? name : name.substr(at + 2);
}

TEST(RefusalTable, EveryRowDerivesFromTheBaseItsKindNames) {
  for (const Row& row : kTable) {
    EXPECT_TRUE(row.derives_right) << row.name << " should " << (row.kind == Kind::refusal ? "" : "not ")
                                   << "derive from core::Refusal";
  }
}

// The word after `key` in `line` ("" when absent).
std::string word_after(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return "";
  auto begin = at + key.size();
  while (begin < line.size() && line[begin] == ' ') ++begin;
  auto end = begin;
  while (end < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_' || line[end] == ':'))
    ++end;
  return line.substr(begin, end - begin);
}

// Error classes declared under src/: a class whose name ends in "Error" or
// "Refusal", or that derives from a standard exception or from one of those.
std::set<std::string> declared_error_classes() {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(PW_SOURCE_DIR) + "/src")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("class ") == std::string::npos || line.find(": public ") == std::string::npos) continue;
      const std::string name = word_after(line, "class ");
      const std::string base = unqualified(word_after(line, ": public "));
      const bool error_like = name.ends_with("Error") || name.ends_with("Refusal");
      const bool error_base = base.ends_with("Error") || base.ends_with("error") || base == "Refusal" ||
                              base == "exception" || base.ends_with("_argument") || base.ends_with("_exception");
      if (!name.empty() && (error_like || error_base)) found.insert(name);
    }
  }
  return found;
}

TEST(RefusalTable, EveryErrorClassOfEveryLibraryIsInTheTable) {
  std::set<std::string> listed;
  for (const Row& row : kTable) listed.insert(unqualified(row.name));
  const auto declared = declared_error_classes();
  ASSERT_FALSE(declared.empty());
  for (const auto& name : declared) {
    EXPECT_TRUE(listed.count(name)) << name << " is an error class missing from the refusal table";
  }
  for (const auto& name : listed) {
    EXPECT_TRUE(declared.count(name)) << name << " is in the table but declared nowhere under src/";
  }
}

}  // namespace
