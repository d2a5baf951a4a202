#!/usr/bin/env python3
"""Checks that every file includes only headers of targets its own target depends on.

Usage: layer_check.py SOURCE_DIR BUILD_DIR

BUILD_DIR is a configured CMake build of SOURCE_DIR; the targets, their sources and their
dependencies come from CMake's file API, so the check sees exactly what CMake sees. A header
belongs to the target that builds the .cc file of the same name beside it; a header without one
belongs to the libraries built from its folder. For every source of every target, each project
header it includes, directly or through other headers, must belong to the target itself or to a
target it depends on (directly or through its dependencies). Exits 1 and names each offending
include, with the chain that reached it and the target to add to DEPS, when one does not.
"""

import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cc", ".cpp", ".c")
HEADER_SUFFIXES = (".h", ".hpp")


def load_codemodel(source_dir, build_dir):
    api = os.path.join(build_dir, ".cmake", "api", "v1")
    query = os.path.join(api, "query", "codemodel-v2")
    reply = os.path.join(api, "reply")
    if not os.path.exists(query):
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "w").close()
    if not os.path.isdir(reply) or not any(n.startswith("index-") for n in os.listdir(reply)):
        subprocess.run(["cmake", "-S", source_dir, "-B", build_dir], check=True,
                       stdout=subprocess.DEVNULL)
    index_name = sorted(n for n in os.listdir(reply) if n.startswith("index-"))[-1]
    with open(os.path.join(reply, index_name)) as f:
        index = json.load(f)
    codemodel_file = index["reply"]["codemodel-v2"]["jsonFile"]
    with open(os.path.join(reply, codemodel_file)) as f:
        codemodel = json.load(f)
    targets = {}
    for ref in codemodel["configurations"][0]["targets"]:
        with open(os.path.join(reply, ref["jsonFile"])) as f:
            t = json.load(f)
        if t["type"] == "UTILITY":
            continue
        sources = []
        for s in t.get("sources", []):
            path = s["path"]
            if os.path.isabs(path) or path.startswith("generated") or "/CMakeFiles/" in path:
                continue
            sources.append(os.path.normpath(path))
        targets[t["id"]] = {
            "name": t["name"],
            "type": t["type"],
            "sources": sources,
            "deps": [d["id"] for d in t.get("dependencies", [])],
        }
    return targets


def closure(targets, tid, memo):
    if tid in memo:
        return memo[tid]
    memo[tid] = set()
    reach = {tid}
    for dep in targets[tid]["deps"]:
        if dep in targets:
            reach |= closure(targets, dep, memo)
    memo[tid] = reach
    return reach


def owners_of(header, targets, by_source, by_dir):
    stem = os.path.splitext(header)[0]
    owners = set(by_source.get(header, set()))
    for suffix in SOURCE_SUFFIXES:
        owners |= by_source.get(stem + suffix, set())
    if owners:
        return owners
    folder = os.path.dirname(header)
    in_dir = by_dir.get(folder, set())
    libraries = {t for t in in_dir if targets[t]["type"] != "EXECUTABLE"}
    return libraries or in_dir


def includes_of(source_dir, path, cache):
    if path in cache:
        return cache[path]
    found = []
    try:
        with open(os.path.join(source_dir, path), errors="replace") as f:
            text = f.read()
    except OSError:
        text = ""
    for name in INCLUDE.findall(text):
        for candidate in (os.path.normpath(name),
                          os.path.normpath(os.path.join(os.path.dirname(path), name))):
            if os.path.isfile(os.path.join(source_dir, candidate)):
                found.append((name, candidate))
                break
    cache[path] = found
    return found


def check(source_dir, targets):
    by_source, by_dir = {}, {}
    for tid, t in targets.items():
        for s in t["sources"]:
            by_source.setdefault(s, set()).add(tid)
            by_dir.setdefault(os.path.dirname(s), set()).add(tid)
    memo, cache, problems = {}, {}, set()
    for tid, t in sorted(targets.items(), key=lambda item: item[1]["name"]):
        allowed = closure(targets, tid, memo)
        for source in t["sources"]:
            if not source.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
                continue
            seen = set()
            stack = [(source, [])]
            while stack:
                path, chain = stack.pop()
                for written, header in includes_of(source_dir, path, cache):
                    if header in seen:
                        continue
                    seen.add(header)
                    owners = owners_of(header, targets, by_source, by_dir)
                    if owners and not (owners & allowed):
                        through = [c for c in chain + [path] if c != source]
                        via = f" (through {' -> '.join(through)})" if through else ""
                        names = " or ".join(sorted(targets[o]["name"] for o in owners))
                        problems.add(
                            f'{source} (target {t["name"]}): #include "{written}"{via} is a header '
                            f'of target {names}, which {t["name"]} does not depend on; add '
                            f'{names} to the DEPS of {t["name"]} or drop the include')
                    stack.append((header, chain + [path]))
    return sorted(problems)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source_dir, build_dir = (os.path.abspath(a) for a in sys.argv[1:])
    problems = check(source_dir, load_codemodel(source_dir, build_dir))
    for p in problems:
        print("layer check: " + p, file=sys.stderr)
    if problems:
        print(f"layer check: {len(problems)} include(s) outside the target's dependencies",
              file=sys.stderr)
        sys.exit(1)
    print("layer check: every include is within its target's dependencies")


if __name__ == "__main__":
    main()
