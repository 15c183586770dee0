#!/usr/bin/env bash
# scripts/lint on a tiny planted tree: each check passes on clean files and
# fails on one planted fault (a badly laid-out line, a use after move, a
# guarded member read without its mutex).
# Usage: lint_test.sh <repository root> <scratch folder>
set -euo pipefail
root=$1
scratch=$(mkdir -p "$2" && mktemp -d "$2/lint-XXXXXX")
fail() { echo "FAIL: $*" >&2; exit 1; }

t=$scratch/tree
mkdir -p "$t/src/core" "$t/build"
cp "$root/.clang-format" "$root/.clang-tidy" "$t"/
cp "$root/src/core/mutex.hpp" "$t/src/core/"
cat >"$t/src/counter.cpp" <<'CPP'
#include <string>
#include <utility>

#include "core/mutex.hpp"

class Counter {
 public:
  int next() EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    return ++count_;
  }

 private:
  core::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

std::size_t joined(std::string a, const std::string& b) {
  std::string out = std::move(a);
  return (out + b).size();
}
CPP

# The compile database names each file of src/ the tree builds.
database() {
  local first=1
  echo "["
  for f in "$@"; do
    [ $first -eq 1 ] || echo ","
    first=0
    printf '{"directory": "%s", "arguments": ["c++", "-std=c++20", "-I%s", "-c", "%s", "-o", "%s.o"], "file": "%s"}\n' \
      "$t/build" "$t/src" "$t/src/$f" "$f" "$t/src/$f"
  done
  echo "]"
}
database counter.cpp >"$t/build/compile_commands.json"
# The tracked files are what the layout check reads.
git -C "$t" init -q
git -C "$t" add -A

lint() { "$root/scripts/lint" -C "$t" -p "$t/build" -j 2 "$@"; }
expect_failure() {  # expect_failure <check> <text the output must hold>
  local out
  if out=$(lint "$1" 2>&1); then fail "lint $1 passed a planted fault"; fi
  grep -q -- "$2" <<<"$out" || fail "unexpected lint $1 output: $out"
}

lint format tidy threads >/dev/null 2>&1 || fail "lint refuses the clean tree: $(lint format tidy threads 2>&1)"

# Layout: a tracked line clang-format would change.
cp "$t/src/counter.cpp" "$scratch/counter.cpp"
echo 'int  one( ){return 1;}' >>"$t/src/counter.cpp"
git -C "$t" add -A
expect_failure format "counter.cpp"
cp "$scratch/counter.cpp" "$t/src/counter.cpp"
git -C "$t" add -A
lint format >/dev/null || fail "lint format refuses the restored file"

# clang-tidy: a string read after it was moved from.
cat >"$t/src/moved.cpp" <<'CPP'
#include <string>
#include <utility>

std::size_t twice(std::string a) {
  std::string b = std::move(a);
  return a.size() + b.size();
}
CPP
database counter.cpp moved.cpp >"$t/build/compile_commands.json"
expect_failure tidy "bugprone-use-after-move"
rm "$t/src/moved.cpp"

# Thread safety: a guarded member read without its mutex, seen by the
# clang++ pass and by the tidy run alike.
cat >"$t/src/unlocked.cpp" <<'CPP'
#include "core/mutex.hpp"

class Gauge {
 public:
  int read() const { return level_; }

 private:
  mutable core::Mutex mutex_;
  int level_ GUARDED_BY(mutex_) = 0;
};

int peek(const Gauge& g) { return g.read(); }
CPP
database counter.cpp unlocked.cpp >"$t/build/compile_commands.json"
expect_failure threads "reading variable 'level_' requires holding mutex 'mutex_'"
expect_failure tidy "reading variable 'level_' requires holding mutex 'mutex_'"

rm -rf "$scratch"
echo "lint checks hold"
