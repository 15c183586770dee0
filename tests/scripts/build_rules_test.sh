#!/usr/bin/env bash
# The build checks its own layers: scripts/check-layers passes on the tree and
# fails on a planted include across layers or into another module's
# internal.hpp; pw_library stops the configure step on a link name that is not
# a target; a shared library with an undefined symbol does not link.
# Usage: build_rules_test.sh <repository root> <scratch folder>
set -euo pipefail
root=$1
scratch=$(mkdir -p "$2" && mktemp -d "$2/build_rules-XXXXXX")
fail() { echo "FAIL: $*" >&2; exit 1; }

"$root/scripts/check-layers" "$root" >/dev/null || fail "check-layers refuses the tree"

# A copy of the tree with one include across layers planted in core.
plant=$scratch/tree
mkdir -p "$plant"
cp -r "$root/src" "$root/tests" "$root/cmake" "$root/scripts" "$plant"/
"$plant/scripts/check-layers" "$plant" >/dev/null || fail "check-layers refuses the copied tree"
echo '#include "vantrel_customer/provider.hpp"' >>"$plant/src/core/text.cpp"
if out=$("$plant/scripts/check-layers" "$plant" 2>&1); then fail "check-layers passed a planted include"; fi
grep -q 'src/core/text.cpp: includes vantrel_customer/provider.hpp of library provider, outside its link closure' <<<"$out" \
  || fail "unexpected check-layers output: $out"

# A header no library owns.
cp "$root/src/core/text.cpp" "$plant/src/core/text.cpp"
echo '#include "nowhere/thing.hpp"' >>"$plant/src/pricewright/units.cpp"
if out=$("$plant/scripts/check-layers" "$plant" 2>&1); then fail "check-layers passed an unowned include"; fi
grep -q 'which no library owns' <<<"$out" || fail "unexpected check-layers output: $out"
cp "$root/src/pricewright/units.cpp" "$plant/src/pricewright/units.cpp"

# Another module's internal header.
mkdir -p "$plant/src/pricewright/trust_link"
echo '#pragma once' >"$plant/src/pricewright/trust_link/internal.hpp"
"$plant/scripts/check-layers" "$plant" >/dev/null || fail "check-layers refuses a module's own internal.hpp"
echo '#include "pricewright/trust_link/internal.hpp"' >>"$plant/src/vantrel_customer/provider.cpp"
if out=$("$plant/scripts/check-layers" "$plant" 2>&1); then fail "check-layers passed a foreign internal.hpp"; fi
grep -q 'which only pricewright/trust_link' <<<"$out" || fail "unexpected check-layers output: $out"

# pw_library on tiny planted projects.
project() {  # project <folder> <links of top> <body of two.cpp>
  mkdir -p "$1/base" "$1/top"
  echo 'int one() { return 1; }' >"$1/base/one.cpp"
  echo "$3" >"$1/top/two.cpp"
  cat >"$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
include($root/cmake/pw_library.cmake)
pw_library(base DIR base MODULES one LINKS)
pw_library(top DIR top MODULES two LINKS $2)
CMAKE
}
project "$scratch/good" "base" 'int one(); int two() { return one() + 1; }'
cmake -S "$scratch/good" -B "$scratch/good/build" >/dev/null || fail "a well-formed pw_library does not configure"
cmake --build "$scratch/good/build" >/dev/null || fail "a well-formed pw_library does not build"

project "$scratch/typo" "base basse" 'int two() { return 2; }'
if out=$(cmake -S "$scratch/typo" -B "$scratch/typo/build" 2>&1); then fail "an unknown link name configured"; fi
grep -q "link 'basse' is not a target" <<<"$out" || fail "unexpected configure output: $out"

project "$scratch/undefined" "base" 'int missing(); int two() { return missing(); }'
cmake -S "$scratch/undefined" -B "$scratch/undefined/build" >/dev/null || fail "planted project does not configure"
if cmake --build "$scratch/undefined/build" >/dev/null 2>&1; then fail "a library with an undefined symbol linked"; fi

rm -rf "$scratch"
echo "build rules hold"
