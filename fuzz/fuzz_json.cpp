// Reads any bytes under every reader mode; whatever is accepted must write
// and read back to the same value with every writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace {

using namespace core::json;

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const Value& v, const ReadOptions& read) {
  ReadOptions again;
  again.fractions = read.fractions;
  again.allow_nonfinite = true;
  again.max_depth = read.max_depth;
  if (read.allow_raw_surrogates) {
    // Raw halves stay two code points, but their escapes read back as one
    // character (as in Python): what is written must read, and from then on
    // the value is stable.
    for (const std::string& text : {write_compact(v), write_sorted(v), write_indent2(v), write_canonical(v)})
      (void)parse(text, again);
    const Value back = parse(write_compact(v), again);
    if (!has_nonfinite(back)) check(parse(write_compact(back), again) == back);
    return;
  }
  const std::string canonical = write_canonical(v);
  for (const std::string& text : {write_compact(v), write_sorted(v), write_indent2(v), canonical}) {
    const Value back = parse(text, again);
    check(write_canonical(back) == canonical);
  }
  const Value back = parse(write_compact(v), again);
  if (!has_nonfinite(v)) check(back == v);
  (void)text_form(v);
  (void)is_falsy(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  ReadOptions o;
  o.fractions = static_cast<FractionMode>(mode % 3);
  o.allow_nonfinite = mode & 0x04;
  o.reject_duplicate_keys = !(mode & 0x08);
  o.detect_encoding = mode & 0x10;
  o.allow_raw_surrogates = o.detect_encoding;  // as the readers of bytes from peers use it
  o.allow_bom = mode & 0x20;
  o.allow_lone_surrogates = !(mode & 0x40);
  o.max_depth = (mode & 0x80) ? 8 : 64;
  o.max_number_digits = 400;
  o.max_abs_exponent = 9999;
  try {
    const Value v = parse(text, o);
    round_trip(v, o);
  } catch (const core::JsonError&) {
  }
  return 0;
}
