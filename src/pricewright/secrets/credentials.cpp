/*
 * Validates a credential pair: each field is split into characters, trimmed of Unicode white space
 * at both ends, and checked for 16..256 characters, all in 33..126. characters() records each
 * character's code point, byte offset and size, so trim() can cut the original bytes at character
 * bounds. Every temporary copy of key and secret, character tables included, is wiped before
 * validate() returns or throws.
 */
#include "pricewright/secrets/credentials.hpp"

#define PW_SECRETS_INTERNAL

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "pricewright/secrets/internal.hpp"

namespace secrets {

namespace fs = std::filesystem;
namespace json = core::json;
namespace crypto = core::crypto;

SecretStoreError::~SecretStoreError() = default;
Credentials::~Credentials() { crypto::secure_wipe(api_secret_); }

// Prints repr(), so streaming a record never writes either field.
std::ostream& operator<<(std::ostream& out, const Credentials& credentials) { return out << credentials.repr(); }

namespace {

constexpr std::size_t kMinLength = 16;
constexpr std::size_t kMaxLength = 256;

// One character of a text being validated, with its place in the bytes.
struct Char {
  char32_t cp;
  std::size_t offset;
  std::size_t size;
};

// Continuation bytes, 0xC0, 0xC1 and 0xF5..0xFF give 1, so characters() takes them as single
// undecodable bytes.
std::size_t utf8_sequence_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Splits text into characters. A lone surrogate (as the JSON reader keeps
// one) counts as one character; any other byte that is not part of valid
// UTF-8 counts as one character outside printable ASCII.
std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t size = utf8_sequence_size(lead);
    if (size > 1 && i + size <= text.size()) {
      const std::string_view piece = text.substr(i, size);
      // Example: bytes C3 A9 decode to U+00E9 and give one Char of size 2, which printable() later
      // refuses as above 126.
      if (auto decoded = core::text::decode_utf8(piece); decoded && decoded->size() == 1) {
        out.push_back({(*decoded)[0], i, size});
        i += size;
        continue;
      }
      // ED followed by A0..BF is an encoded surrogate, which decode_utf8 refuses; ED A0 80 yields
      // 0xD000 | (0x20 << 6) | 0 = 0xD800, kept as one three-byte character.
      if (size == 3 && lead == 0xED) {
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
          out.push_back({static_cast<char32_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), i, 3});
          i += 3;
          continue;
        }
      }
    }
    if (size == 1 && lead < 0x80) {
      out.push_back({lead, i, 1});
    } else {
      // 0xDC00 | lead puts a byte 0x80..0xFF at 0xDC80..0xDCFF, outside 33..126, so printable()
      // refuses it; the following bytes are examined afresh.
      out.push_back({static_cast<char32_t>(0xDC00 | lead), i, 1});  // undecodable byte
    }
    ++i;
  }
  return out;
}

struct Trimmed {
  std::string text;
  std::vector<Char> chars;
};

// Example: "  ab " gives five Chars, begin 2, end 4, so text is bytes 2..3, "ab"; empty or
// all-space input leaves begin == end, so text and chars stay empty and the length check refuses
// it.
Trimmed trim(const std::string& text) {
  std::vector<Char> chars = characters(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && core::text::is_space(chars[begin].cp)) ++begin;
  while (end > begin && core::text::is_space(chars[end - 1].cp)) --end;
  Trimmed out;
  if (begin < end) {
    const std::size_t from = chars[begin].offset;
    const std::size_t to = chars[end - 1].offset + chars[end - 1].size;
    out.text = text.substr(from, to - from);
  }
  out.chars.assign(chars.begin() + static_cast<std::ptrdiff_t>(begin),
                   chars.begin() + static_cast<std::ptrdiff_t>(end));
  // The full table still holds the field's code points, so it is wiped before the vector frees it.
  crypto::secure_wipe(chars.data(), chars.size() * sizeof(Char));
  return out;
}

void wipe(Trimmed& t) {
  crypto::secure_wipe(t.text);
  crypto::secure_wipe(t.chars.data(), t.chars.size() * sizeof(Char));
}

bool printable(const std::vector<Char>& chars) {
  for (const Char& c : chars) {
    if (c.cp < 33 || c.cp > 126) return false;
  }
  return true;
}

}  // namespace

Credentials Credentials::validate() const {
  Trimmed key = trim(api_key_);
  Trimmed secret = trim(api_secret_);
  const auto in_bounds = [](const Trimmed& t) { return t.chars.size() >= kMinLength && t.chars.size() <= kMaxLength; };
  const char* refusal = nullptr;
  // Lengths are judged before characters, so a pair failing both gets MSG_LENGTHS, and neither
  // message says which field failed.
  if (!in_bounds(key) || !in_bounds(secret)) {
    refusal = MSG_LENGTHS;
  } else if (!printable(key.chars) || !printable(secret.chars)) {
    refusal = MSG_CHARACTERS;
  }
  if (refusal != nullptr) {
    wipe(key);
    wipe(secret);
    throw SecretStoreError(refusal);
  }
  Credentials out(std::move(key.text), std::move(secret.text));
  wipe(key);
  wipe(secret);
  return out;
}

}  // namespace secrets
