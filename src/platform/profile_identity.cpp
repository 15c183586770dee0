/*
 * Turns a profile folder path into one normalized, case-folded key, and hashes that key.
 */
#include "platform/profile_identity.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace platform {

std::string profile_key(const std::filesystem::path& root) {
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(root));
  // "/a/b/" and "/a/b" are one folder.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  // Folding happens after resolving, so spellings differing only in case share a key.
  return core::text::casefold(resolved.string());
}

std::string profile_digest(const std::filesystem::path& root) { return core::crypto::sha256_hex(profile_key(root)); }

}  // namespace platform
