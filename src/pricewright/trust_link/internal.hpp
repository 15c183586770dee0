#pragma once
// Shared by the trust_link module's own files only.
#ifndef PW_TRUST_LINK_INTERNAL
#error "pricewright/trust_link/internal.hpp belongs to the trust_link module's own files"
#endif
#include <exception>
#include <string>

#include "core/crypto.hpp"
#include "pricewright/trust_link/canonical.hpp"

namespace trust_link::internal {

// Throws `code`, with the exception being handled attached as its cause.
// Only callable inside a catch block.
[[noreturn]] inline void fail_with_cause(const char* code) { std::throw_with_nested(TrustLinkError(code)); }

// Wipes a string holding key material when the scope ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { core::crypto::secure_wipe(s_); }

 private:
  std::string& s_;
};

}  // namespace trust_link::internal
