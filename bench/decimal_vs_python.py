#!/usr/bin/env python3
"""Decimal text forms against CPython's decimal, on the same values.

Runs decimal_bench's BM_ToString / BM_ToFixedString and CPython's str(d) /
format(d, 'f') in turn, several rounds after a warm-up of both, and prints
the median ns per call of each and python_ns / ours_ns (above 1: ours is
faster). Usage: bench/decimal_vs_python.py [path/to/decimal_bench] [rounds]
"""
import decimal
import json
import statistics
import subprocess
import sys
import timeit

VALUES = ["0.000002005426", "1.50", "0.0087", "101.7", "0.000000123456789012", "42", "1E+12",
          "-3.14159", "4607500", "12345678901234567890.123456"]


def python_ns(fn):
    ds = [decimal.Decimal(v) for v in VALUES]
    loops = 20000
    t = min(timeit.repeat(lambda: [fn(d) for d in ds], number=loops // len(ds), repeat=5))
    # Subtract the list-comprehension loop itself, timed with a trivial call.
    base = min(timeit.repeat(lambda: [id(d) for d in ds], number=loops // len(ds), repeat=5))
    return (t - base) / (loops // len(ds) * len(ds)) * 1e9


def ours_ns(binary):
    out = subprocess.run([binary, "--benchmark_filter=BM_To(String|FixedString)$", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["cpu_time"] for b in json.loads(out)["benchmarks"]}


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/rel/bench/decimal_bench"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    forms = {"BM_ToString": str, "BM_ToFixedString": lambda d: format(d, "f")}
    ours_ns(binary)  # warm-up
    for fn in forms.values():
        python_ns(fn)
    ours = {k: [] for k in forms}
    py = {k: [] for k in forms}
    for _ in range(rounds):
        o = ours_ns(binary)
        for name, fn in forms.items():
            ours[name].append(o[name])
            py[name].append(python_ns(fn))
    for name in forms:
        a, b = statistics.median(ours[name]), statistics.median(py[name])
        print(f"{name:18} ours {a:7.1f} ns  cpython {b:7.1f} ns  ratio {b / a:5.2f}")


if __name__ == "__main__":
    main()
