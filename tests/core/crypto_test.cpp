/*
 * Checks the core::crypto helpers against fixed vectors and round trips: SHA-256 and HMAC-SHA1
 * digests, Ed25519 keys and signatures, standard and URL-safe base64, AES-256-GCM, random bytes
 * and wiping. Several tests draw from random_bytes, so their inputs change every run and only
 * properties that hold for any input are asserted. Verify, open and the decoders report bad input
 * as false or an empty optional, while sign, seal and public_from_seed throw core::ValueError on
 * wrong sizes.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/hex.hpp"
#include "support/vectors.hpp"

namespace cc = core::crypto;

namespace {

using support::unhex;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(cc::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cc::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // sha256 returns raw bytes; comparing it with the unhexed digest ties the raw and hex forms to
  // the same result.
  EXPECT_EQ(cc::sha256("abc"), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 2202 cases 1 and 2.
  EXPECT_EQ(cc::hmac_sha1_hex(std::string(20, '\x0b'), "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(cc::hmac_sha1_hex("Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // Empty key and data, including views without storage.
  EXPECT_EQ(cc::hmac_sha1_hex(std::string_view(), std::string_view()), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  // A default string_view has a null data pointer; it must hash exactly like an empty literal.
  EXPECT_EQ(cc::sha256_hex(std::string_view()), cc::sha256_hex(""));
  // Embedded NUL bytes are data, not terminators.
  EXPECT_NE(cc::sha256_hex(std::string("a\0b", 3)), cc::sha256_hex("a"));
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : support::ed25519_vectors()) {
    SCOPED_TRACE(c.public_key);
    // Vector fields are hex text; unhex turns each into the raw bytes the API takes.
    const std::string seed = unhex(c.seed), pub = unhex(c.public_key), msg = unhex(c.message), sig = unhex(c.signature);
    EXPECT_EQ(cc::ed25519_public_from_seed(seed), pub);
    // Ed25519 signing is deterministic, so the signature must match the vector byte for byte.
    EXPECT_EQ(cc::ed25519_sign(seed, msg), sig);
    EXPECT_TRUE(cc::ed25519_verify(pub, msg, sig));
    std::string bad = sig;
    // Flipping one bit of byte 10 must make verification fail.
    bad[10] ^= 1;
    EXPECT_FALSE(cc::ed25519_verify(pub, msg, bad));
    EXPECT_FALSE(cc::ed25519_verify(pub, msg + "x", sig));
  }
}

TEST(Ed25519, GeneratedPairSignsAndBadSizesAreRefused) {
  const auto pair = cc::ed25519_generate();
  ASSERT_EQ(pair.seed.size(), 32u);
  EXPECT_EQ(cc::ed25519_public_from_seed(pair.seed), pair.public_key);
  const auto sig = cc::ed25519_sign(pair.seed, "hello");
  EXPECT_TRUE(cc::ed25519_verify(pair.public_key, "hello", sig));
  EXPECT_NE(cc::ed25519_generate().seed, pair.seed);
  // An empty view without storage is the empty message.
  EXPECT_EQ(cc::ed25519_sign(pair.seed, std::string_view()), cc::ed25519_sign(pair.seed, ""));
  EXPECT_TRUE(cc::ed25519_verify(pair.public_key, std::string_view(), cc::ed25519_sign(pair.seed, "")));

  // Wrong sizes: verify says no, never throws.
  EXPECT_FALSE(cc::ed25519_verify(pair.public_key.substr(0, 31), "hello", sig));
  // Keys must be 32 bytes and signatures 64: one byte short or long on either side gives false,
  // not an exception.
  EXPECT_FALSE(cc::ed25519_verify(pair.public_key + "x", "hello", sig));
  EXPECT_FALSE(cc::ed25519_verify(pair.public_key, "hello", sig.substr(0, 63)));
  EXPECT_FALSE(cc::ed25519_verify(pair.public_key, "hello", sig + "x"));
  EXPECT_FALSE(cc::ed25519_verify("", "hello", ""));
  // This key has the right length, so a false here shows verify checks more than size.
  EXPECT_FALSE(cc::ed25519_verify(std::string(32, '\xff'), "hello", sig));  // not a curve point

  // Signing and key derivation take a 32-byte seed; 31 or 33 bytes throw instead of returning.
  EXPECT_THROW(cc::ed25519_sign(std::string(31, 'a'), "m"), core::ValueError);
  EXPECT_THROW(cc::ed25519_public_from_seed(std::string(33, 'a')), core::ValueError);
}

TEST(Base64, StandardRoundTripAndStrictness) {
  // Padding fills each group to four characters: one input byte gives two characters plus "==",
  // two give three plus "=", three give four with none.
  const std::pair<const char*, const char*> known[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, enc] : known) {
    EXPECT_EQ(cc::base64_encode(plain), enc);
    EXPECT_EQ(cc::base64_decode(enc), std::optional<std::string>(plain)) << enc;
  }
  EXPECT_EQ(cc::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(cc::base64_decode("+/8="), std::optional<std::string>("\xfb\xff"));
  // Refused: missing or extra padding, leftover bits that are not zero ("Zh==", "Zm9="), padding
  // before the end, whitespace and the URL-safe characters.
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v", "-_8=", "Zm=v", "Zm9vY==="}) {
    EXPECT_EQ(cc::base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64Url, EncodeHasNoPadding) {
  EXPECT_EQ(cc::base64url_encode(""), "");
  // The same bytes as "+/8=" come out with '-' and '_' and no padding.
  EXPECT_EQ(cc::base64url_encode("\xfb\xff"), "-_8");
  const std::string sig(64, '\xfb');
  const auto text = cc::base64url_encode(sig);
  // 64 bytes are 512 bits, and 512 / 6 rounds up to 86 characters; 32 bytes give 256 / 6 rounded
  // up, 43.
  EXPECT_EQ(text.size(), 86u);
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(cc::base64url_encode(std::string(32, '\x01')).size(), 43u);
}

TEST(Base64Url, StrictDecoderAcceptsOnlyTheCanonicalText) {
  // The optional second argument is the required byte count; "AA" carries 12 bits, one whole byte
  // and four zero leftover bits.
  EXPECT_EQ(cc::base64url_decode_strict("AA", 1), std::optional<std::string>(std::string(1, '\0')));
  EXPECT_EQ(cc::base64url_decode_strict("-_8"), std::optional<std::string>("\xfb\xff"));
  struct Case {
    std::string text;
    std::optional<std::size_t> size;
  };
  // Refused: empty text even when zero bytes are asked, nonzero leftover bits, a length of 1 mod
  // 4, padding, standard-alphabet characters, whitespace, non-ASCII bytes, an embedded NUL, and
  // text whose decoded length differs from the requested size.
  const Case refused[] = {
      {"", std::nullopt},
      {"", 0},  // empty
      {"AB", 1},
      {"AB", std::nullopt},  // leftover bits set: re-encodes as AA
      {"AAB", 2},
      {"AAAAB", std::nullopt},  // length 1 mod 4 / leftover bits
      {"A", std::nullopt},
      {"AAAAA", std::nullopt},
      {"AA==", 1},
      {"AA=", std::nullopt},
      {"+/8", std::nullopt},
      {"A+", 1},
      {"-/8", std::nullopt},
      {"AA A", std::nullopt},
      {" AA", std::nullopt},
      {"AA\n", std::nullopt},
      {"A\xc3\xa9", std::nullopt},
      {std::string("AA\0", 3), std::nullopt},
      {"AA", 2},
      {"AAA", 1},  // wrong size
  };
  for (const auto& c : refused) {
    EXPECT_EQ(cc::base64url_decode_strict(c.text, c.size), std::nullopt)
        << "'" << c.text << "' size " << (c.size ? std::to_string(*c.size) : "none");
  }
  const auto bytes = cc::random_bytes(64);
  const auto text86 = cc::base64url_encode(bytes);
  // Near misses for 64 bytes: one character short, the encoding of 63 bytes and that of 65.
  for (const std::string& text :
       {text86.substr(0, 85), cc::base64url_encode(bytes.substr(0, 63)), cc::base64url_encode(bytes + "x")}) {
    EXPECT_EQ(cc::base64url_decode_strict(text, 64), std::nullopt) << text;  // not 64 bytes' length
  }
  EXPECT_EQ(cc::base64url_decode_strict(text86, 32), std::nullopt);
  const auto decoded = cc::base64url_decode_strict(text86, 64);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 64u);
  EXPECT_EQ(cc::base64url_decode_strict(text86, static_cast<std::size_t>(-1)), std::nullopt);
}

TEST(Base64Url, RoundTripEverySmallLength) {
  for (std::size_t n = 1; n <= 70; ++n) {
    const auto data = cc::random_bytes(n);
    const auto text = cc::base64url_encode(data);
    EXPECT_EQ(cc::base64url_decode_strict(text, n), std::optional<std::string>(data)) << n;
    EXPECT_EQ(cc::base64_decode(cc::base64_encode(data)), std::optional<std::string>(data)) << n;
    // Every other last character of the same length decodes nowhere.
    int accepted = 0;
    // Each of the 64 alphabet characters, the original included, is tried as the last character.
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) {
      std::string t = text;
      t.back() = c;
      if (cc::base64url_decode_strict(t, n)) ++accepted;
    }
    // The last character carries 6, 2 or 4 data bits for n mod 3 of 0, 1 or 2, the rest being
    // leftover bits that must be zero; so n = 1 leaves 2 free bits, 4 accepted characters, and n =
    // 2 leaves 4 bits, 16.
    EXPECT_EQ(accepted, n % 3 == 0 ? 64 : (n % 3 == 1 ? 4 : 16)) << n;
  }
}

TEST(AesGcm, KnownVectors) {
  const std::string key(32, '\0'), nonce(12, '\0');
  // With empty plaintext the output is the 16-byte tag alone, 32 hex characters.
  EXPECT_EQ(cc::to_hex(cc::aes256gcm_seal(key, nonce, "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(cc::to_hex(cc::aes256gcm_seal(key, nonce, std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, RoundTripAndEveryTamperFails) {
  const auto key = cc::random_bytes(32);
  const auto nonce = cc::random_bytes(12);
  const std::string plain = "secret payload";
  const std::string aad = "context";
  const auto sealed = cc::aes256gcm_seal(key, nonce, plain, aad);
  // Output is ciphertext as long as the plaintext followed by a 16-byte tag: 14 + 16 = 30 here.
  ASSERT_EQ(sealed.size(), plain.size() + 16);
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, sealed, aad), std::optional<std::string>(plain));
  // Empty plaintext opens to an empty string, not to the empty optional that marks a refusal.
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, cc::aes256gcm_seal(key, nonce, ""), ""), std::optional<std::string>(""));

  // Every byte, ciphertext and tag alike, is flipped in turn; each change must be refused.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string t = sealed;
    t[i] ^= 0x01;
    EXPECT_EQ(cc::aes256gcm_open(key, nonce, t, aad), std::nullopt) << "flipped byte " << i;
  }
  std::string other_key = key;
  other_key[0] ^= 1;
  std::string other_nonce = nonce;
  other_nonce[11] ^= 1;
  EXPECT_EQ(cc::aes256gcm_open(other_key, nonce, sealed, aad), std::nullopt);
  EXPECT_EQ(cc::aes256gcm_open(key, other_nonce, sealed, aad), std::nullopt);
  // Associated data must match exactly, case included, and empty counts as different.
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, sealed, "contexT"), std::nullopt);
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, sealed, ""), std::nullopt);
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, sealed.substr(0, sealed.size() - 1), aad), std::nullopt);
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, sealed + "x", aad), std::nullopt);
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, sealed.substr(0, 15), aad), std::nullopt);
  EXPECT_EQ(cc::aes256gcm_open(key, nonce, "", aad), std::nullopt);
  // Bad sizes on open are a refusal, on seal a value error.
  EXPECT_EQ(cc::aes256gcm_open(key.substr(1), nonce, sealed, aad), std::nullopt);
  EXPECT_EQ(cc::aes256gcm_open(key, nonce + "x", sealed, aad), std::nullopt);
  EXPECT_THROW(cc::aes256gcm_seal(key.substr(1), nonce, plain), core::ValueError);
  EXPECT_THROW(cc::aes256gcm_seal(key, nonce.substr(1), plain), core::ValueError);
}

TEST(Random, SizesAndWipe) {
  EXPECT_EQ(cc::random_bytes(0).size(), 0u);
  EXPECT_EQ(cc::random_bytes(1000).size(), 1000u);
  EXPECT_NE(cc::random_bytes(32), cc::random_bytes(32));
  std::string s(100, 'k');
  // Shrinking leaves the old bytes in the allocated buffer; the test expects the wipe to empty the
  // string and zero those bytes while the buffer stays allocated, which the read below relies on.
  s.resize(10);
  cc::secure_wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string(s.data(), 10), std::string(10, '\0'));  // old bytes gone from the buffer
}

}  // namespace
