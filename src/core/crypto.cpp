/*
 * Wraps OpenSSL 3 EVP calls for SHA-256, HMAC-SHA1, Ed25519, AES-256-GCM and random bytes, holding
 * OpenSSL objects in unique_ptr deleters so each early throw or return frees them. Base64 in both
 * alphabets is done by hand: encode64 serves both encoders, and decode64_unpadded, driven by a
 * per-alphabet reverse table, serves both strict decoders. Throwing functions use ValueError for
 * wrong argument sizes and CryptoError when OpenSSL fails, while ed25519_verify and aes256gcm_open
 * report every failure as false or nullopt. Ed25519 signing and public-key derivation rebuild the
 * key from the 32-byte seed on each call.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "core/errors.hpp"

namespace core::crypto {

CryptoError::~CryptoError() = default;

namespace {

// Deleters that let unique_ptr release each OpenSSL object type on every exit path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Byte strings are std::string; OpenSSL takes unsigned char pointers to the same storage.
const unsigned char* u8(std::string_view s) noexcept { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) noexcept { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL length parameters that are int are checked against INT_MAX before the cast, so a huge
// size is refused instead of wrapped.
bool fits_int(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

PkeyPtr private_key_from_seed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) throw ValueError("Ed25519 seed must be 32 bytes");
  // The size check above guarantees exactly 32 raw seed bytes reach OpenSSL.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!key) throw CryptoError("Ed25519 key setup failed");
  return key;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Room for the padded length: 4 symbols per started group of 3 bytes, e.g. 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = u8(data);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit group, split into four 6-bit alphabet indexes, high bits first.
    const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A tail of 1 byte yields 2 symbols and a tail of 2 yields 3; the low bits filled in by the
  // shifts are zero, as the strict decoder requires.
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const unsigned v = unsigned{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<signed char, 256> make_table(const char* alphabet) {
  std::array<signed char, 256> t{};
  t.fill(-1);
  // Every byte outside the alphabet keeps -1, which the decoder reads as a refusal.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

// Decodes unpadded symbols of one alphabet. Refuses foreign characters, a
// length of 1 mod 4 and non-zero leftover bits, so each byte string has
// exactly one accepted text.
std::optional<Bytes> decode64_unpadded(std::string_view text, const std::array<signed char, 256>& table) {
  // One leftover symbol carries only 6 bits, not a whole byte, so no encoder output has that
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = table[c];  // NOLINT(bugprone-signed-char-misuse): -1 marks a foreign character
    if (v < 0) return std::nullopt;
    // Bits collect in acc; each time 8 or more are waiting, the top 8 become a byte. E.g. "TQ": 12
    // bits give one byte and leave 4 bits that must be zero.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // 2 or 4 bits left over; they must be zero in the canonical form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// ---- digests -------------------------------------------------------------

Bytes sha256(std::string_view data) {
  Bytes out(kSha256Size, '\0');
  unsigned int len = 0;
  // Any length other than 32 is treated as a failure as well.
  if (EVP_Digest(data.data(), data.size(), u8(out), &len, EVP_sha256(), nullptr) != 1 || len != kSha256Size) {
    throw CryptoError("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string hmac_sha1_hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL refuses a null key pointer even for length 0: empty views may
  // carry one.
  static const char kNone = 0;
  // Substitutes a real one-byte address for a null data pointer; the passed length stays 0.
  const char* key_ptr = key.data() != nullptr ? key.data() : &kNone;
  const char* data_ptr = data.data() != nullptr ? data.data() : &kNone;
  if (!fits_int(key.size()) ||
      HMAC(EVP_sha1(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data_ptr),
           data.size(), mac, &len) == nullptr) {
    throw CryptoError("HMAC-SHA1 failed");
  }
  std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(mac), len));
  // The MAC buffer on the stack is wiped once the hex copy exists.
  OPENSSL_cleanse(mac, sizeof mac);
  return hex;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0xA5 becomes "a5".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// ---- Ed25519 ---------------------------------------------------------------

Ed25519KeyPair ed25519_generate() {
  Ed25519KeyPair pair;
  // The seed comes from RAND_bytes and the public half is derived from it, so both always match.
  pair.seed = random_bytes(kEd25519SeedSize);
  pair.public_key = ed25519_public_from_seed(pair.seed);
  return pair;
}

Bytes ed25519_public_from_seed(std::string_view seed) {
  PkeyPtr key = private_key_from_seed(seed);
  Bytes pub(kEd25519PublicSize, '\0');
  std::size_t len = pub.size();
  // len is in-out: it gives the buffer size and returns the length written, which must be 32.
  if (EVP_PKEY_get_raw_public_key(key.get(), u8(pub), &len) != 1 || len != kEd25519PublicSize) {
    throw CryptoError("Ed25519 public key derivation failed");
  }
  return pub;
}

Bytes ed25519_sign(std::string_view seed, std::string_view message) {
  PkeyPtr key = private_key_from_seed(seed);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw CryptoError("Ed25519 signing failed");
  Bytes sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  // Ed25519 signs the message in one shot, so no digest is named (the nulls) and DigestSign gets
  // the whole message.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), u8(sig), &len, u8(message), message.size()) != 1 || len != kEd25519SignatureSize) {
    throw CryptoError("Ed25519 signing failed");
  }
  return sig;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept {
  // Wrong sizes are refused before any OpenSSL object is built.
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a return of exactly 1 counts as valid; 0 and negative errors both give false.
  return EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message), message.size()) == 1;
}

// ---- base64 ----------------------------------------------------------------

std::string base64_encode(std::string_view data) { return encode64(data, kStdAlphabet, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
  static const auto table = make_table(kStdAlphabet);
  // Padded text is always a multiple of 4, so e.g. a 6-character text is refused here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two trailing "=" are stripped; "QQ==" leaves "QQ" to decode into one byte.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // Any other "=" is refused by the alphabet check below.
  return decode64_unpadded(text.substr(0, text.size() - pad), table);
}

std::string base64url_encode(std::string_view data) { return encode64(data, kUrlAlphabet, false); }

std::optional<Bytes> base64url_decode_strict(std::string_view text, std::optional<std::size_t> expected_size) {
  static const auto table = make_table(kUrlAlphabet);
  // Unlike base64_decode, the empty text is refused here.
  if (text.empty()) return std::nullopt;
  // Keeps the multiplication below from overflowing size_t.
  if (expected_size && *expected_size > SIZE_MAX / 4) return std::nullopt;
  // Unpadded length for n bytes is ceil(4n/3): 32 bytes need (128 + 2) / 3 = 43 characters.
  if (expected_size && text.size() != (*expected_size * 4 + 2) / 3) return std::nullopt;
  auto out = decode64_unpadded(text, table);
  // With the length fixed above this check holds already; it guards against any mismatch.
  if (out && expected_size && out->size() != *expected_size) return std::nullopt;
  return out;
}

// ---- AES-256-GCM -----------------------------------------------------------

Bytes aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext, std::string_view aad) {
  if (key.size() != kAesKeySize) throw ValueError("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != kGcmNonceSize) throw ValueError("AES-256-GCM nonce must be 12 bytes");
  if (!fits_int(plaintext.size()) || !fits_int(aad.size())) throw ValueError("AES-256-GCM input too large");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CryptoError("AES-256-GCM setup failed");
  // GCM produces exactly as many ciphertext bytes as plaintext, followed by the 16-byte tag.
  Bytes out(plaintext.size() + kGcmTagSize, '\0');
  int len = 0;
  int total = 0;
  // The cipher is chosen first, then the 12-byte IV length is set, and only then are key and nonce
  // loaded; this order is needed for the IV length to apply.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    throw CryptoError("AES-256-GCM setup failed");
  }
  // AAD goes in through an update with a null output buffer; it is authenticated but not
  // encrypted.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), u8(out), &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1) {
      throw CryptoError("AES-256-GCM encryption failed");
    }
    total = len;
  }
  // Finish writes after whatever the update already produced, normally nothing for GCM.
  if (EVP_EncryptFinal_ex(ctx.get(), u8(out) + total, &len) != 1) throw CryptoError("AES-256-GCM encryption failed");
  total += len;
  // The tag is fetched only after Final and is written straight after the ciphertext.
  if (static_cast<std::size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), u8(out) + total) != 1) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
  return out;
}

std::optional<Bytes> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                    std::string_view aad) noexcept {
  // A sealed text shorter than a tag cannot be valid; an exact 16 bytes opens to an empty
  // plaintext.
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::array<unsigned char, kGcmTagSize> tag{};
  // The tag is copied out because OpenSSL's set-tag control takes a non-const buffer.
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
  if (!fits_int(body.size()) || !fits_int(aad.size())) return std::nullopt;
  try {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    Bytes out(body.size(), '\0');
    int len = 0;
    int total = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
      return std::nullopt;
    }
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
      return std::nullopt;
    }
    if (!body.empty()) {
      if (EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(body), static_cast<int>(body.size())) != 1) {
        secure_wipe(out);
        return std::nullopt;
      }
      total = len;
    }
    // The expected tag is set before Final, which is where GCM compares it and reports a mismatch.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), u8(out) + total, &len) != 1) {
      // Authentication failed: nothing of the unauthenticated plaintext leaves.
      secure_wipe(out);
      return std::nullopt;
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- randomness and wiping -------------------------------------------------

Bytes random_bytes(std::size_t count) {
  Bytes out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int count, so large requests are filled in pieces of at most 1 MiB.
    const std::size_t chunk = std::min<std::size_t>(count - done, 1u << 20);
    if (RAND_bytes(u8(out) + done, static_cast<int>(chunk)) != 1) throw CryptoError("secure random source failed");
    done += chunk;
  }
  return out;
}

void secure_wipe(void* data, std::size_t size) noexcept {
  // Null or empty buffers are skipped without calling into OpenSSL.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void secure_wipe(std::string& data) noexcept {
  // Wipe the whole capacity so bytes beyond a shrunk size go too.
  data.resize(data.capacity());  // never reallocates
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  data.clear();
}

}  // namespace core::crypto
