#pragma once
// Hex helpers for test vectors.
#include <string>
#include <string_view>

namespace support {

// Bytes from lower- or upper-case hex text (pairs of digits; an odd last
// digit is ignored).
std::string unhex(std::string_view hex);

}  // namespace support
