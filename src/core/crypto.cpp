#include "core/crypto.hpp"

namespace core::crypto {
CryptoError::~CryptoError() = default;
}  // namespace core::crypto
