#!/usr/bin/env python3
"""Finds calls that exist only on Linux in what a Mac build compiles.

    linux-only-calls.py COMPILE_COMMANDS SOURCE_ROOT

COMPILE_COMMANDS is the compile_commands.json of a build configured as on a
Mac (scripts/darwin-configure.sh makes one). Every file it compiles is read,
with every header of SOURCE_ROOT those files include ("quoted" includes,
followed transitively). A call of a Linux-only function, or an include of a
Linux-only header, is an error unless it sits in a branch that only Linux
compiles: `#if defined(__linux__)` (or `#ifdef __linux__`, or a condition
that requires __linux__), or the `#else` of `#if defined(__APPLE__)`.
Comments and string literals are not looked at. Prints one line per finding
(file:line: name) and exits 1 when there is any, 0 otherwise.
"""
import json
import os
import re
import sys

# Functions the macOS SDK lacks (or that do something else there).
CALLS = re.compile(
    r"\b(pipe2|dup3|accept4|eventfd(?:_read|_write)?|epoll_\w+|signalfd|timerfd_\w+|prctl|inotify_\w+|"
    r"memfd_create|sched_getcpu|gettid|getauxval|sendfile64)\s*\(")
HEADERS = re.compile(
    r'^\s*#\s*include\s*[<"]((?:sys/(?:prctl|eventfd|epoll|signalfd|timerfd|inotify|sysinfo|sendfile)'
    r'|linux/[\w/]+|asm/[\w/]+)\.h)[>"]')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")


def strip_comments_and_strings(text):
    """The text with comments, string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delimiter = text[i + 2:k] if k >= 0 else ""
            j = text.find(")" + delimiter + '"', k) if k >= 0 else -1
            j = n if j < 0 else j + len(delimiter) + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            # An include's "name" is kept: includes are read from the raw line.
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j, n) - i + 1))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def linux_only(condition, negated):
    """Whether a branch taken when `condition` is `not negated` compiles only on Linux."""
    c = condition.replace(" ", "")
    requires_linux = re.fullmatch(r"(\(?defined\(?__linux__\)?\)?|__linux__)((&&.*)?)", c) or re.search(
        r"&&\(?defined\(?__linux__\)?\)?$", c)
    not_apple = re.fullmatch(r"!\(?defined\(?__APPLE__\)?\)?", c)
    apple = re.fullmatch(r"\(?defined\(?__APPLE__\)?\)?|__APPLE__", c)
    if not negated:
        return bool(requires_linux or not_apple)
    return bool(apple)


def findings(path, text):
    """(line number, name) of each unguarded Linux-only call or header in `text`."""
    raw_lines = text.split("\n")
    lines = strip_comments_and_strings(text).split("\n")
    stack = []  # per open conditional: [linux-only now]
    found = []
    for number, (raw, line) in enumerate(zip(raw_lines, lines), start=1):
        directive = DIRECTIVE.match(line)
        if directive:
            kind, rest = directive.group(1), directive.group(2).strip()
            if kind == "if":
                stack.append([linux_only(rest, False), rest])
            elif kind == "ifdef":
                stack.append([linux_only("defined(" + rest + ")", False), "defined(" + rest + ")"])
            elif kind == "ifndef":
                stack.append([linux_only("defined(" + rest + ")", True), "!"])
            elif kind == "elif" and stack:
                stack[-1] = [linux_only(rest, False), rest]
            elif kind == "else" and stack:
                stack[-1] = [linux_only(stack[-1][1], True), "!"]
            elif kind == "endif" and stack:
                stack.pop()
            continue
        if any(guarded for guarded, _ in stack):
            continue
        header = HEADERS.match(raw)
        if header:
            found.append((number, "<" + header.group(1) + ">"))
            continue
        for call in CALLS.finditer(line):
            before = line[:call.start()].rstrip()
            # A member (x.prctl(...)) or a declaration's own name is not a call
            # of the C function; a qualified ::name is.
            if before.endswith(".") or before.endswith("->"):
                continue
            found.append((number, call.group(1)))
    return found


def included(path, text, include_dirs, root):
    """The files of `root` that `path` includes with quotes."""
    result = []
    for line in text.split("\n"):
        match = INCLUDE.match(line)
        if not match:
            continue
        name = match.group(1)
        for base in [os.path.dirname(path)] + include_dirs:
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                if candidate.startswith(root + os.sep):
                    result.append(candidate)
                break
    return result


def include_dirs_of(entry):
    arguments = entry.get("arguments") or entry.get("command", "").split()
    directory = entry.get("directory", ".")
    dirs = []
    for i, argument in enumerate(arguments):
        for flag in ("-I", "-isystem", "-iquote"):
            if argument == flag and i + 1 < len(arguments):
                dirs.append(arguments[i + 1])
            elif argument.startswith(flag) and len(argument) > len(flag) and flag == "-I":
                dirs.append(argument[2:])
    return [os.path.normpath(os.path.join(directory, d)) for d in dirs]


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print("usage: " + __doc__.strip())
        return 0
    if len(argv) != 3:
        print(__doc__.strip().split("\n")[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        commands = json.load(f)
    root = os.path.realpath(argv[2])
    seen = {}
    pending = []
    for entry in commands:
        source = os.path.realpath(os.path.join(entry.get("directory", "."), entry["file"]))
        if not source.startswith(root + os.sep):
            continue  # generated files of the build tree
        pending.append((source, include_dirs_of(entry)))
    while pending:
        path, dirs = pending.pop()
        if path in seen:
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as error:
            print(f"linux-only-calls: {path}: {error.strerror}", file=sys.stderr)
            return 2
        seen[path] = findings(path, text)
        pending.extend((header, dirs) for header in included(path, text, dirs, root))
    status = 0
    for path in sorted(seen):
        for number, name in seen[path]:
            print(f"{os.path.relpath(path, root)}:{number}: {name} exists only on Linux; "
                  f"guard it with #if defined(__linux__)")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
