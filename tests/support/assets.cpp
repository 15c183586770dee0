#include "support/assets.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace support {

std::string asset(std::string_view relative) {
  const std::string path = std::string(PW_SOURCE_DIR) + "/tests/assets/" + std::string(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test asset " + path);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("unreadable test asset " + path);
  return bytes;
}

std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (from.empty() || at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::logic_error("not exactly one \"" + std::string(from) + "\" to replace");
  }
  return text.replace(at, from.size(), to);
}

}  // namespace support
