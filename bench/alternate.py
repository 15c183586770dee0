#!/usr/bin/env python3
"""Runs two builds of one benchmark program in turn and compares them.

Each round runs the old program, then the new one (after one warm-up run of
each), so load on the machine moves both alike. Prints the median time of
every benchmark in each build and old / new (above 1: the new build is
faster). Usage:
  bench/alternate.py OLD_PROGRAM NEW_PROGRAM [--filter REGEX] [--rounds N]
"""
import argparse
import json
import statistics
import subprocess


def run(program, bench_filter):
    out = subprocess.run([program, f"--benchmark_filter={bench_filter}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--filter", default=".")
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()
    run(a.old, a.filter)
    run(a.new, a.filter)
    times = {}
    for _ in range(a.rounds):
        for which, program in (("old", a.old), ("new", a.new)):
            for name, t in run(program, a.filter).items():
                times.setdefault(name, {"old": [], "new": []})[which].append(t)
    for name, t in times.items():
        if not t["old"] or not t["new"]:
            continue
        o, n = statistics.median(t["old"]), statistics.median(t["new"])
        print(f"{name:28} old {o:8.2f}  new {n:8.2f}  old/new {o / n:5.2f}")


if __name__ == "__main__":
    main()
