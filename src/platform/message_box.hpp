#pragma once
// Stand-in for an error message box: one line "<title>: <sentence>" on
// standard error. Threads: any thread; one write per call, so lines of two
// callers never mix. Throws: nothing.
#include <string_view>

namespace platform {

void show_message_box(std::string_view title, std::string_view sentence) noexcept;

}  // namespace platform
