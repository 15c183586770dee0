#!/usr/bin/env python3
"""The dashboard's owner check under another account's load.

Runs the program (as root, with a fresh profile and no browser), then a
child switched to uid 65534 holds 4,000 loopback sockets of its own and
connects to the dashboard over ::ffff:127.0.0.1 from 4 threads for 8 s,
while the owner asks for /api/bootstrap every 0.2 s. Prints the owner's
p50 and max, quiet and under that load, and how many bytes the other
account got (it should get none).

    sudo bench/owner_check_stress.py [path to desk_launcher]

Without a path it builds the program as scripts/run does, in build/run.
"""
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOBODY = 65534
HELD_SOCKETS = 4000
THREADS = 4
LOAD_SECONDS = 8.0
QUIET_SECONDS = 3.0
EVERY = 0.2


def program_path():
    if len(sys.argv) > 1:
        return sys.argv[1]
    build = os.path.join(ROOT, "build", "run")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DPW_TESTS=OFF", "-DPW_BENCH=OFF", "-DPW_FUZZ=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "desk_launcher"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "desk_launcher", "desk_launcher")


def start_program(path, profile):
    env = dict(os.environ, ORBISK_VANTREL_CUSTOMER_ROOT=profile, ORBISK_VANTREL_NO_BROWSER="1")
    proc = subprocess.Popen([path], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        m = re.search(r"dashboard at http://127\.0\.0\.1:(\d+)/", line)
        if m:
            # Keep reading its standard error so the program never blocks on it.
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            return proc, int(m.group(1))
    proc.kill()
    sys.exit("the program did not say where its dashboard is")


def owner_request(port):
    """Seconds for one whole GET /api/bootstrap, or None when not served."""
    began = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET /api/bootstrap HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    took = time.perf_counter() - began
    return took if answer.startswith(b"HTTP/1.0 200 ") else None


def owner_for(port, seconds):
    times, refused = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took = owner_request(port)
        if took is None:
            refused += 1
        else:
            times.append(took)
        time.sleep(EVERY)
    return times, refused


def other_account(port, ready_w, report_w):
    """The child: another local account with many sockets of its own,
    knocking on the dashboard over the mapped address."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, HELD_SOCKETS + 1000), hard))
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(HELD_SOCKETS)
    held = []
    for _ in range(HELD_SOCKETS // 2):
        held.append(socket.create_connection(listener.getsockname()))
        held.append(listener.accept()[0])
    os.write(ready_w, b"r")
    counts = {"connections": 0, "bytes": 0}
    lock = threading.Lock()
    end = time.monotonic() + LOAD_SECONDS
    request = f"GET /api/bootstrap HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()

    def knock():
        while time.monotonic() < end:
            got = 0
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                    s.settimeout(10)
                    s.connect(("::ffff:127.0.0.1", port))
                    s.sendall(request)
                    while chunk := s.recv(65536):
                        got += len(chunk)
            except OSError:
                pass
            with lock:
                counts["connections"] += 1
                counts["bytes"] += got

    threads = [threading.Thread(target=knock) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    os.write(report_w, f"{counts['connections']} {counts['bytes']} {len(held)}".encode())


def summary(name, times, refused):
    ms = sorted(t * 1000 for t in times)
    if not ms:
        print(f"{name}: no answer, {refused} refused")
        return
    print(f"{name}: {len(ms)} answers, {refused} refused; p50 {statistics.median(ms):.1f} ms, max {ms[-1]:.1f} ms")


def main():
    if os.geteuid() != 0:
        sys.exit("run as root: the other account is played by a child switched to uid 65534")
    path = program_path()
    with tempfile.TemporaryDirectory() as profile:
        proc, port = start_program(path, profile)
        try:
            owner_request(port)  # the service's first view
            summary("owner, quiet", *owner_for(port, QUIET_SECONDS))
            ready_r, ready_w = os.pipe()
            report_r, report_w = os.pipe()
            child = os.fork()
            if child == 0:
                try:
                    other_account(port, ready_w, report_w)
                finally:
                    os._exit(0)
            os.close(ready_w)
            os.close(report_w)
            if os.read(ready_r, 1) != b"r":
                sys.exit("the other account could not start")
            times, refused = owner_for(port, LOAD_SECONDS)
            report = os.read(report_r, 100).decode().split()
            os.waitpid(child, 0)
            summary(f"owner, while uid {NOBODY} holds {report[2]} sockets and connects from {THREADS} threads",
                    times, refused)
            print(f"uid {NOBODY}: {report[0]} connections over ::ffff:127.0.0.1, {report[1]} bytes received")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)


if __name__ == "__main__":
    main()
