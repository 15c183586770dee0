#!/usr/bin/env python3
"""JSON read against RapidJSON under two allocator conditions, side by side.

A reader's time depends on what glibc's malloc does with memory freed between
parses. With default malloc the top of the heap is handed back to the kernel
(trimmed) once more than the trim threshold is free, so a reader whose freed
nodes sit at the top faults its pages in again on the next parse. With
trimming off (and no allocation served by its own mmap) both readers reuse
the same pages. The program is run once per condition, the two conditions
alternating, ROUNDS times each:

  default     : malloc as it comes
  trimming off: MALLOC_TRIM_THRESHOLD_=2147483647 (the heap's top is never
                handed back) and MALLOC_MMAP_THRESHOLD_=33554432 (glibc's
                largest: blocks up to 32 MiB come from the heap), for both
                readers alike

For each condition it prints the medians over the rounds: the two readers
alternating in one loop (BM_JsonReadVsRapidJson: ours, RapidJSON, their ratio
RapidJSON / ours, above 1 ours faster, and page faults per parse), and each
reader alone in a process of its own (BM_JsonRead, BM_RapidJsonRead).
Usage:
  bench/json_conditions.py [JSON_BENCH, default build/rel/bench/json_bench] [--rounds N] [--taskset CPU]
"""
import argparse
import json
import os
import statistics
import subprocess

CONDITIONS = {
    "default": {},
    "trimming off": {"MALLOC_TRIM_THRESHOLD_": "2147483647", "MALLOC_MMAP_THRESHOLD_": "33554432"},
}


def run(program, bench_filter, env_extra, taskset):
    env = dict(os.environ)
    for name in ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_", "GLIBC_TUNABLES"):
        env.pop(name, None)
    env.update(env_extra)
    cmd = [program, f"--benchmark_filter={bench_filter}", "--benchmark_format=json"]
    if taskset is not None:
        cmd = ["taskset", "-c", str(taskset)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program", nargs="?", default="build/rel/bench/json_bench")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--taskset", type=int, default=None, help="pin every run to this CPU")
    a = ap.parse_args()
    # name -> condition -> field -> [values]
    got = {}

    def keep(cond, key, field, value):
        got.setdefault(key, {}).setdefault(cond, {}).setdefault(field, []).append(value)

    for _ in range(a.rounds):
        for cond, env in CONDITIONS.items():
            for b in run(a.program, "^BM_JsonReadVsRapidJson", env, a.taskset):
                label = b.get("label", "")
                for field in ("ours_ms", "rapidjson_ms", "ratio", "ours_faults", "rapidjson_faults"):
                    keep(cond, "same loop, " + label, field, b[field])
            alone = run(a.program, "^BM_JsonRead/", env, a.taskset)
            theirs = run(a.program, "^BM_RapidJsonRead$", env, a.taskset)
            for b in alone:
                key = "alone, " + b.get("label", "")
                keep(cond, key, "ours_ms", b["real_time"])
                keep(cond, key, "ours_faults", b["faults"])
                keep(cond, key, "rapidjson_ms", theirs[0]["real_time"])
                keep(cond, key, "rapidjson_faults", theirs[0]["faults"])
                keep(cond, key, "ratio", theirs[0]["real_time"] / b["real_time"])

    conds = list(CONDITIONS)
    width = 48
    print(f"medians of {a.rounds} rounds; ratio = RapidJSON time / ours (above 1: ours faster);"
          " faults = minor page faults per parse, ours/RapidJSON")
    print(f"{'':40}" + "".join(f"| {c:<{width - 2}}" for c in conds))
    print(f"{'':40}" + "".join(f"| {'ours ms  RapidJSON ms  ratio      faults':<{width - 2}}" for _ in conds))
    for key, by_cond in got.items():
        cells = []
        for c in conds:
            f = {k: statistics.median(v) for k, v in by_cond[c].items()}
            faults = f"{f['ours_faults']:.0f}/{f['rapidjson_faults']:.0f}"
            cells.append(f"{f['ours_ms']:7.2f} {f['rapidjson_ms']:12.2f} {f['ratio']:6.2f} {faults:>11}")
        print(f"{key:40}" + "".join(f"| {c:<{width - 2}}" for c in cells))


if __name__ == "__main__":
    main()
