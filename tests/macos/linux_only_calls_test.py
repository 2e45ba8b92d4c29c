#!/usr/bin/env python3
"""The check for Linux-only calls in the Mac build (scripts/linux-only-calls.py),
on small trees: one compiled file, a header it includes and a file nobody
compiles, each case planting one line somewhere.

    linux_only_calls_test.py CHECKER
"""
import json
import os
import subprocess
import sys
import tempfile

# name, file the lines go into, lines, findings expected ("file:line: name" prefixes)
CASES = [
    ("call in a compiled file", "src/a.cpp", ["int f(int* p) { return pipe2(p, 0); }"], ["src/a.cpp:2: pipe2"]),
    ("call in an included header", "src/inc.h", ["inline int g() { return eventfd(0, 0); }"], ["src/inc.h:1: eventfd"]),
    ("call in a file nobody compiles", "src/unused.cpp", ["int h() { return epoll_create1(0); }"], []),
    ("a family by its prefix", "src/a.cpp", ["void t() { timerfd_settime(0, 0, 0, 0); }"],
     ["src/a.cpp:2: timerfd_settime"]),
    ("a Linux-only header", "src/a.cpp", ["#include <sys/prctl.h>"], ["src/a.cpp:2: <sys/prctl.h>"]),
    ("guarded by defined(__linux__)", "src/a.cpp",
     ["#if defined(__linux__)", "#include <sys/prctl.h>", "void e() { prctl(1, 0); }", "#endif"], []),
    ("guarded by ifdef, nested", "src/a.cpp",
     ["#ifdef __linux__", "#if FOO", "void e() { accept4(0, 0, 0, 0); }", "#endif", "#endif"], []),
    ("the else of a Linux branch", "src/a.cpp",
     ["#if defined(__linux__)", "void e() {}", "#else", "void e() { inotify_init1(0); }", "#endif"],
     ["src/a.cpp:5: inotify_init1"]),
    ("the else of an Apple branch", "src/a.cpp",
     ["#if defined(__APPLE__)", "void e() {}", "#else", "void e() { signalfd(0, 0, 0); }", "#endif"], []),
    ("Linux or another system", "src/a.cpp",
     ["#if defined(__linux__) || defined(__FreeBSD__)", "void e() { pipe2(0, 0); }", "#endif"],
     ["src/a.cpp:3: pipe2"]),
    ("named in comments and strings", "src/a.cpp",
     ["// pipe2(fds, O_CLOEXEC) is Linux's", "/* prctl(PR_SET_NAME)", "   eventfd(0) */",
      "const char* s = \"epoll_wait(\";"], []),
    ("a qualified call", "src/a.cpp", ["int q(int* p) { return ::pipe2(p, 0); }"], ["src/a.cpp:2: pipe2"]),
    ("a lookalike name", "src/a.cpp", ["int mypipe2(int* p); int r(int* p) { return mypipe2(p); }"], []),
]


def make_tree(root, case_file, lines):
    files = {
        "src/a.cpp": ['#include "inc.h"'],
        "src/inc.h": [],
        "src/unused.cpp": [],
    }
    files[case_file] = files[case_file] + lines
    for name, content in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(content) + "\n")
    build = os.path.join(root, "build")
    os.makedirs(build)
    commands = [{"directory": build, "file": os.path.join(root, "src/a.cpp"),
                 "arguments": ["clang++", "-I" + os.path.join(root, "src"), "-c", "../src/a.cpp"]}]
    with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f)
    return os.path.join(build, "compile_commands.json")


def main(argv):
    checker = argv[1]
    failures = 0
    for name, case_file, lines, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            root = os.path.realpath(root)
            commands = make_tree(root, case_file, lines)
            run = subprocess.run([sys.executable, checker, commands, root], capture_output=True, text=True)
            found = [line for line in run.stdout.splitlines() if line]
            ok = run.returncode == (1 if expected else 0) and len(found) == len(expected) and all(
                line.startswith(prefix) for line, prefix in zip(found, expected))
            if not ok:
                failures += 1
                print(f"FAIL {name}: status {run.returncode}, expected {expected}, got {found} {run.stderr}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
