/*
 * Loads test assets by path relative to the source folder fixed at compile time (PW_SOURCE_DIR).
 * asset returns raw bytes; asset_data parses them and returns the answer's "data" member as
 * compact JSON; with_replaced makes one-spot variations of any text.
 */
#include "support/assets.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/json.hpp"

namespace support {

std::string asset(std::string_view relative) {
  const std::string path = std::string(PW_SOURCE_DIR) + "/tests/assets/" + std::string(relative);
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened and a read that fails partway get separate messages.
  if (!in) throw std::runtime_error("missing test asset " + path);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("unreadable test asset " + path);
  return bytes;
}

std::string asset_data(std::string_view relative) {
  const core::json::Value answer = core::json::parse(asset(relative));
  // An answer that is not an object and one without "data" are both refused.
  const core::json::Value* data = answer.is_object() ? answer.as_object().find("data") : nullptr;
  if (!data) throw std::runtime_error("test asset without data: " + std::string(relative));
  return core::json::write_compact(*data);
}

std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // Checks that `from` is non-empty and occurs exactly once. Because the second search starts at
  // at + 1, overlapping hits count: "aa" in "aaa" is refused.
  if (from.empty() || at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::logic_error("not exactly one \"" + std::string(from) + "\" to replace");
  }
  return text.replace(at, from.size(), to);
}

}  // namespace support
