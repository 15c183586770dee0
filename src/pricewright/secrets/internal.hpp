#pragma once
// Shared by the secrets module's own files only.
#ifndef PW_SECRETS_INTERNAL
#error "pricewright/secrets/internal.hpp belongs to the secrets module's own files"
#endif
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace secrets::internal {

// Far above any valid credential file; keeps a stray huge file from being
// read into memory whole.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1024} * 1024;

// A cause naming what went wrong, never any of the text.
std::exception_ptr reason(const char* what);

// schema must be numerically 1 (1 and 1.0); a boolean is not a number.
bool schema_is_one(const core::json::Value* schema);

// Parses a credential-like document; nullopt with `cause` set on failure.
std::optional<core::json::Value> parse_object(std::string_view text, bool reject_duplicates, std::exception_ptr& cause,
                                              const char* subject);

}  // namespace secrets::internal
