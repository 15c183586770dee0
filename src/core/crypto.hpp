#pragma once
// Hashes, MACs, Ed25519, base64 forms, AES-256-GCM and secure randomness, all
// on OpenSSL 3. Byte strings are std::string; nothing here logs or puts key
// material into an exception message.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core::crypto {

using Bytes = std::string;

// An OpenSSL failure that is not the caller's fault (no randomness, no
// memory). Bad argument sizes are core::ValueError instead.
class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& what) : std::runtime_error(what) {}
  ~CryptoError() override;
};

// ---- digests -------------------------------------------------------------
inline constexpr std::size_t kSha256Size = 32;
Bytes sha256(std::string_view data);                                     // 32 raw bytes
std::string sha256_hex(std::string_view data);                           // 64 lower-case hex
std::string hmac_sha1_hex(std::string_view key, std::string_view data);  // 40 lower-case hex
std::string to_hex(std::string_view bytes);                              // lower-case

// ---- Ed25519 ---------------------------------------------------------------
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  Bytes seed;        // the 32-byte private seed; wipe it when done
  Bytes public_key;  // 32 bytes
};

Ed25519KeyPair ed25519_generate();
// ValueError when the seed is not 32 bytes.
Bytes ed25519_public_from_seed(std::string_view seed);
// 64-byte signature. ValueError when the seed is not 32 bytes.
Bytes ed25519_sign(std::string_view seed, std::string_view message);
// False for a wrong signature and for a key or signature of the wrong size
// or form; never throws.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept;

// ---- base64 ----------------------------------------------------------------
// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view data);
// Strict: standard alphabet, padded to a multiple of 4, nothing else (no
// white space), and only the one canonical encoding (leftover bits zero).
// Empty text decodes to no bytes. nullopt on any refusal.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no "=".
std::string base64url_encode(std::string_view data);
// Strict reader of base64url_encode's output: non-empty, only the URL-safe
// alphabet (no "=", no white space), length mod 4 != 1, leftover low bits
// zero (exactly one accepted text per byte string), and, when given, exactly
// expected_size decoded bytes. nullopt on any refusal.
[[nodiscard]] std::optional<Bytes> base64url_decode_strict(std::string_view text,
                                                           std::optional<std::size_t> expected_size = std::nullopt);

// ---- AES-256-GCM -----------------------------------------------------------
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Returns ciphertext followed by the 16-byte tag. ValueError on a key that is
// not 32 bytes or a nonce that is not 12 bytes.
Bytes aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                     std::string_view aad = {});
// Opens ciphertext||tag. nullopt on any failure (wrong sizes, too short,
// tampered data, wrong key, nonce or aad); never throws.
[[nodiscard]] std::optional<Bytes> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                                  std::string_view aad = {}) noexcept;

// ---- randomness and wiping -------------------------------------------------
// Cryptographically secure bytes (RAND_bytes). CryptoError on failure.
Bytes random_bytes(std::size_t count);
// Overwrites the buffer in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;
void secure_wipe(std::string& data) noexcept;  // wipes the contents, then clears

}  // namespace core::crypto
