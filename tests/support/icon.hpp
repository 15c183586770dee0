#pragma once
// A tiny valid icon file (one 1x1 32-bit image) for tests of the tray.
#include <filesystem>
#include <fstream>
#include <string>

namespace support {

inline std::string tiny_icon_bytes() {
  const auto le16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  const auto le32 = [&](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  std::string image =
      le32(40) + le32(1) + le32(2) + le16(1) + le16(32) + le32(0) + le32(8) + le32(0) + le32(0) + le32(0) + le32(0);
  image += std::string("\x00\x80\xff\xff", 4);  // the pixel (BGRA)
  image += std::string(4, '\0');                // the AND mask row
  std::string out = le16(0) + le16(1) + le16(1);
  out += std::string{1, 1, 0, 0} + le16(1) + le16(32) + le32(static_cast<unsigned>(image.size())) + le32(22);
  return out + image;
}

inline void write_tiny_icon(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary) << tiny_icon_bytes();
}

}  // namespace support
