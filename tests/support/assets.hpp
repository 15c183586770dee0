#pragma once
// Peer answers stored under tests/assets/<peer>/ in the peer's own shape,
// read by the fakes and the tests instead of inline copies. Files are found
// by the source folder fixed at compile time, never the working directory;
// their bytes come back as stored (no trailing newline is added or removed).
#include <string>
#include <string_view>

namespace support {

// The bytes of tests/assets/<relative>, e.g. asset("marketplace/rig_mine.json").
// std::runtime_error naming the file when it cannot be read.
std::string asset(std::string_view relative);

// The "data" member of the marketplace answer stored at tests/assets/<relative>
// (an envelope {"success":true,"data":...}), as compact JSON.
std::string asset_data(std::string_view relative);

// `text` with its one occurrence of `from` replaced by `to`; a variation of an
// asset for one case. std::logic_error when `from` is absent or not unique, so
// a changed asset fails loudly instead of yielding the unvaried answer.
std::string with_replaced(std::string text, std::string_view from, std::string_view to);

}  // namespace support
