#!/usr/bin/env python3
"""Checks README.md and docs/*.md as a reader follows them.

- Every relative link resolves: the file (or folder) exists, and an anchor
  (`page.md#section`, `#section`) names a heading of that page, spelled as a
  Markdown renderer spells it (lower case, punctuation dropped, spaces to -).
- Every path of the tree named in the text (`scripts/demo.sh`,
  `tests/package/check-package.sh`, `bench/pipewire/pw_bench.py`…) exists, so a command
  copied from a page does not point at a renamed or removed file.

    tests/docs/check_docs.py [SOURCE_DIR]     exit 0 when all is well, 1 otherwise
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]).resolve()
pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
# The tree's own top-level folders: a word starting with one of them is a path.
folders = sorted(p.name for p in root.iterdir() if p.is_dir() and not p.name.startswith(".") and p.name != "build")
path_word = re.compile(r"(?<![\w./$-])((?:%s)/[\w./+-]*)" % "|".join(map(re.escape, folders)))
link = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
heading = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def slug(title):
    title = re.sub(r"`|\*\*|\[|\]\([^)]*\)", "", title).strip().lower()
    title = re.sub(r"[^\w\- ]", "", title)
    return title.replace(" ", "-")


def anchors(page):
    found, seen, fenced = set(), {}, False
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        m = None if fenced else heading.match(line)
        if m:
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
    return found


problems = []
for page in pages:
    where = page.relative_to(root)
    text = page.read_text(encoding="utf-8")
    for number, line in enumerate(text.splitlines(), 1):
        for target in link.findall(line):
            if re.match(r"[a-z]+:", target):
                continue  # a web address: not checked here (no network in the suite)
            file_part, _, anchor = target.partition("#")
            dest = (page.parent / file_part).resolve() if file_part else page
            if not dest.exists():
                problems.append(f"{where}:{number}: link to a missing file: {target}")
            elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
                problems.append(f"{where}:{number}: link to a missing section: {target}")
        for word in path_word.findall(line):
            word = word.rstrip(".,:;")
            if any(c in word for c in "*<…") or word.endswith("-"):
                continue
            # A built program is named after its source (bench/bench_blocks.cpp),
            # a family of files by their common start (runtime/dispatch.*).
            if not (root / word).exists() and not list(root.glob(word + "*")):
                problems.append(f"{where}:{number}: names a path that does not exist: {word}")

for problem in problems:
    print(problem)
print(f"check_docs: {len(pages)} pages, {'ok' if not problems else f'{len(problems)} problems'}")
sys.exit(1 if problems else 0)
