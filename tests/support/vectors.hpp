#pragma once
// Published test vectors more than one test checks against.
#include <span>

namespace support {

// Ed25519 (RFC 8032 section 7.1, tests 1 to 3): hex seed, public key,
// message and signature.
struct Ed25519Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
std::span<const Ed25519Vector> ed25519_vectors();

}  // namespace support
