#pragma once
// Shared by the vantrel_notices module's own files only.
#ifndef PW_VANTREL_NOTICES_INTERNAL
#error "pricewright/vantrel_notices/internal.hpp belongs to the vantrel_notices module's own files"
#endif
#include <cstdint>
#include <optional>

#include "core/json.hpp"

namespace vantrel_notices::internal {

// The whole-number rule of a page member, saturated to +-10^18; nullopt when
// the value is not a whole number.
[[nodiscard]] std::optional<std::int64_t> whole_number(const core::json::Value* value);

}  // namespace vantrel_notices::internal
