#!/usr/bin/env python3
"""Refuses a new direct read of a platform clock in production code.

Usage: clock_check.py SOURCE_DIR

Durations, deadlines and waits are measured on continuous::Clock and dates on
continuous::WallClock, which tests step; code that reads a platform clock itself cannot be
stepped. The check reads every C and C++ source and header below SOURCE_DIR and refuses each
direct read (`<name>_clock::now()`, `clock_gettime`, `gettimeofday`, `std::time`,
`time(nullptr)`) that it finds, naming file and line, except:
- in the places that wrap a platform clock: streaming-worker/continuous, and base/context.cc,
  where a context's deadline is kept on the steady clock below the floor of continuous;
- in code that only tests run: tests, test support, fakes, benchmarks, fuzz targets and the
  shared peers of testing/;
- the reads listed in scripts/clock_reads.known (one `path: line` per read, the line's text
  without its indentation, so that moving code about does not touch the list). The list holds
  the reads that were there before the check and should only shrink: a listed read that is no
  longer there is refused too, so that its line leaves the list with it.

A folder with a CMake project of its own (a test fixture) or a CMake cache (a build) is another
tree and is not read. Exits 1 with one line per fault, 0 with one line when there is none.
"""

import os
import re
import sys
from collections import Counter

READ = re.compile(
    r"\b\w+_clock::now\s*\("
    r"|\bclock_gettime\s*\("
    r"|\bgettimeofday\s*\("
    r"|\bstd::time\s*\("
    r"|(?<![\w:.>])time\s*\(\s*(?:nullptr|NULL|0)\s*\)"
)
SUFFIXES = (".cc", ".cpp", ".c", ".h", ".hpp", ".mm")
SKIPPED_FOLDERS = {".git", "build", "node_modules"}
WRAPPERS = ("streaming-worker/continuous/", "base/context.cc")
TEST_FOLDERS = {"bench", "testing", "testdata", "corpus", "fuzz_corpus"}
TEST_NAME = re.compile(
    r"(_test|_tests|_bench|_fuzz|_fuzzer)(_[a-z]+)?\.\w+$|^test_|test_support|^fake_|_fake\."
)
KNOWN = os.path.join("scripts", "clock_reads.known")
PROJECT = re.compile(r"^\s*project\s*\(", re.MULTILINE | re.IGNORECASE)


def another_tree(folder, is_root):
    if is_root:
        return False
    if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        return True
    lists = os.path.join(folder, "CMakeLists.txt")
    if not os.path.exists(lists):
        return False
    with open(lists, encoding="utf-8", errors="replace") as f:
        return bool(PROJECT.search(f.read()))


def only_tests_run(rel):
    parts = rel.split("/")
    if any(part in TEST_FOLDERS for part in parts[:-1]):
        return True
    return bool(TEST_NAME.search(parts[-1]))


def without_comments(line, in_block):
    """The line's code outside comments and string literals, and whether a block comment goes on."""
    out = []
    i = 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_block = False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_block = True
            i += 2
        elif line[i] == '"':
            end = i + 1
            while end < len(line) and line[end] != '"':
                end += 2 if line[end] == "\\" else 1
            out.append('""')
            i = end + 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_block


def reads(source_dir):
    """Each direct read in production code as (path, line number, line text)."""
    found = []
    for folder, subfolders, files in os.walk(source_dir):
        subfolders[:] = sorted(
            s
            for s in subfolders
            if s not in SKIPPED_FOLDERS
            and not s.startswith("build")
            and not another_tree(os.path.join(folder, s), False)
        )
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
            if rel.startswith(WRAPPERS) or only_tests_run(rel):
                continue
            in_block = False
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    code, in_block = without_comments(line, in_block)
                    if READ.search(code):
                        found.append((rel, number, line.strip()))
    return found


def known(source_dir):
    """The listed reads as a count of (path, line text), and the faults of the list itself."""
    listed = Counter()
    faults = []
    path = os.path.join(source_dir, KNOWN)
    if not os.path.exists(path):
        return listed, faults
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            rel, sep, text = line.partition(": ")
            if not sep or not text.strip():
                faults.append(f"{KNOWN}:{number}: not a `path: line` entry: {line}")
                continue
            listed[(rel, text.strip())] += 1
    return listed, faults


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    source_dir = argv[1]
    listed, faults = known(source_dir)
    unseen = Counter(listed)
    for rel, number, text in reads(source_dir):
        if unseen[(rel, text)] > 0:
            unseen[(rel, text)] -= 1
            continue
        faults.append(
            f"{rel}:{number}: reads a platform clock directly in `{text}`; take a"
            " continuous::Clock (or WallClock for dates) and measure or wait on it"
        )
    for (rel, text), count in sorted(unseen.items()):
        for _ in range(count):
            faults.append(
                f"{KNOWN}: `{rel}: {text}` is no longer there; remove it from the list"
            )
    for fault in faults:
        print(f"clock check: {fault}")
    if faults:
        return 1
    print("clock check: no direct clock read outside the clock's own wrappers and the known list")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
