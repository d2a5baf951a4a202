#!/usr/bin/env python3
"""Checks the layers: every dependency goes down a floor, and every include is within DEPS.

Usage: layer_check.py SOURCE_DIR BUILD_DIR

BUILD_DIR is a configured CMake build of SOURCE_DIR; the targets, their sources and their
dependencies come from CMake's file API, so the check sees exactly what CMake sees (a target's
dependencies there are its DEPS and theirs, transitively). The libraries each target names
itself come from CMake's Graphviz output, for which the check runs CMake on BUILD_DIR once more.

The floors come from the tables of the README files under SOURCE_DIR, whatever their order:
each table headed `| floor | component | builds on | what it is |` gives a component its floor,
named by its folder relative to the README (the README's own folder by its name) or, where a
folder builds libraries on different floors, by a target's own name. A library belongs to the
row of its name or else of its folder; a `<component>_test_support` library sits one floor above
its component and within it. Build rules (the shared precompiled headers in cmake/) and
programs, tests, fuzz targets and benchmarks carry no floor: no library links them. A folder
below SOURCE_DIR with a CMake project of its own is another build and is not read.

In order, the check refuses, naming each and exiting 1:
- a dependency cycle, one message per cycle and nothing else: CMake orders the members of a
  cycle one after another, so the other checks would see some of them without their
  dependencies;
- a README row that names neither a folder nor a library declared below it, a component given
  two rows, and a library that no row places;
- a dependency of a library on a library of another component that is not on a lower floor,
  with both floors;
- an include of a project header whose target the including target does not depend on, with the
  chain that reached it and the target to add to DEPS. A header belongs to the target that builds
  the .cc file of the same name beside it; a header without one belongs to the libraries built
  from its folder.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cc", ".cpp", ".c")
HEADER_SUFFIXES = (".h", ".hpp")
FLOOR_HEADER = ["floor", "component", "builds on", "what it is"]
TEST_SUPPORT = "_test_support"
PROJECT = re.compile(r"^\s*project\s*\(", re.MULTILINE | re.IGNORECASE)


def ask_for_codemodel(build_dir):
    """Asks CMake for the file API's code model at its next run in BUILD_DIR."""
    query = os.path.join(build_dir, ".cmake", "api", "v1", "query", "codemodel-v2")
    if not os.path.exists(query):
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "w").close()


def load_codemodel(source_dir, build_dir):
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    ask_for_codemodel(build_dir)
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
            # Sources written at build time belong to no folder of the tree.
            if (os.path.isabs(path) or path.startswith("generated") or "/CMakeFiles/" in path
                    or s.get("isGenerated")):
                continue
            sources.append(os.path.normpath(path))
        targets[t["id"]] = {
            "name": t["name"],
            "type": t["type"],
            "folder": (os.path.commonpath([os.path.dirname(s) or "." for s in sources])
                       if sources else os.path.normpath(t["paths"]["source"])),
            "sources": sources,
            "deps": [d["id"] for d in t.get("dependencies", [])],
        }
    return targets


# --- dependency cycles ---------------------------------------------------------------------
#
# CMake breaks a cycle of static libraries before the file API reports it: the build orders the
# members one after the other, so some member seems not to depend on another. The cycles are
# found in the graph of the libraries each target names, which CMake writes as a Graphviz file.

GRAPHVIZ_NODE = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]*)"', re.MULTILINE)
GRAPHVIZ_EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"', re.MULTILINE)


def declared_links(source_dir, build_dir):
    """[(target name, name of what it links directly)], as the CMakeLists declare. It configures
    BUILD_DIR anew, and the file API's reply with it: run it before the reply is read."""
    with tempfile.TemporaryDirectory() as scratch:
        dot = os.path.join(scratch, "targets.dot")
        if subprocess.run(["cmake", "-S", source_dir, "-B", build_dir, f"--graphviz={dot}"],
                          stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit(f"layer check: CMake could not configure {build_dir} from {source_dir}")
        with open(dot) as f:
            text = f.read()
    label = dict(GRAPHVIZ_NODE.findall(text))
    return [(label.get(source), label.get(target))
            for source, target in GRAPHVIZ_EDGE.findall(text)]


def link_graph(declared, targets):
    names = {t["name"] for t in targets.values()}
    links = {name: set() for name in names}
    for source, target in declared:
        # A test program lists its suites by running itself after its build, which the graph
        # shows as the program depending on itself: no cycle.
        if source in names and target in names and source != target:
            links[source].add(target)
    return links


def strongly_connected(graph):
    """Tarjan's algorithm without recursion: the components of more than one node."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(graph):
        if root in index:
            continue
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        work = [(root, iter(sorted(graph[root])))]
        while work:
            node, following = work[-1]
            for dep in following:
                if dep not in index:
                    index[dep] = low[dep] = len(index)
                    stack.append(dep)
                    on_stack.add(dep)
                    work.append((dep, iter(sorted(graph[dep]))))
                    break
                if dep in on_stack:
                    low[node] = min(low[node], index[dep])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    members = set()
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        members.add(member)
                        if member == node:
                            break
                    if len(members) > 1:
                        found.append(members)
    return found


def shortest_cycle(graph, members):
    """The shortest way from the first member back to itself, through the members alone."""
    start = min(members)
    previous, frontier = {start: None}, [start]
    while frontier:
        following = []
        for node in frontier:
            for dep in sorted(graph[node]):
                if dep == start:
                    path = [start]
                    while node is not None:
                        path.append(node)
                        node = previous[node]
                    return list(reversed(path))
                if dep in members and dep not in previous:
                    previous[dep] = node
                    following.append(dep)
        frontier = following
    return [start]


def check_cycles(links):
    problems = []
    for members in strongly_connected(links):
        cycle = " -> ".join(shortest_cycle(links, members))
        among = f" (a cycle of {', '.join(sorted(members))})" if len(members) > 2 else ""
        problems.append(f"dependency cycle: {cycle}{among}; drop one of these dependencies "
                        f"from DEPS, then the floors and includes are checked")
    return sorted(problems)


# --- floors --------------------------------------------------------------------------------


def table_cells(line):
    line = line.strip()
    if not (line.startswith("|") and line.endswith("|")):
        return None
    return [cell.strip() for cell in line[1:-1].split("|")]


def project_folders(source_dir):
    """Folders below the source folder that hold a CMake project of their own."""
    found = set()
    for folder, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
        if folder != source_dir and "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), errors="replace") as f:
                if PROJECT.search(f.read()):
                    found.add(folder)
                    dirs[:] = []
    return found


def read_floor_tables(source_dir):
    """Every row of every floor table: (key, floor, readme, line), key a folder or a name."""
    rows, problems = [], []
    others = project_folders(source_dir)
    for folder, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build"
                         and os.path.join(folder, d) not in others)
        if "README.md" not in files:
            continue
        readme = os.path.relpath(os.path.join(folder, "README.md"), source_dir)
        here = os.path.relpath(folder, source_dir)
        in_table = False
        with open(os.path.join(folder, "README.md"), errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            cells = table_cells(line)
            if cells is None:
                in_table = False
                continue
            if [c.lower() for c in cells] == FLOOR_HEADER:
                in_table = True
                continue
            if not in_table or all(set(c) <= set("-: ") for c in cells):
                continue
            where = f"{readme}:{number}"
            component = cells[1].strip("`") if len(cells) == 4 else ""
            if len(cells) != 4 or not re.fullmatch(r"-?\d+", cells[0]) or not component:
                problems.append(f"{where}: a floor table row needs a whole floor number and a "
                                f"component in four cells: {line.strip()}")
                continue
            path = os.path.normpath(os.path.join(here, component))
            if os.path.isdir(os.path.join(source_dir, path)):
                key = ("folder", path)
            elif component == os.path.basename(os.path.abspath(folder)):
                key = ("folder", here)
            else:
                key = ("name", component)
            rows.append({"key": key, "floor": int(cells[0]), "where": where,
                         "label": component})
    return rows, problems


def is_build_rule(t):
    return bool(t["sources"]) and all(s.startswith("cmake" + os.sep) for s in t["sources"])


def is_library(t):
    return t["type"] != "EXECUTABLE" and not is_build_rule(t)


def declared(source_dir, row, name):
    """Whether a CMakeLists.txt below the row's README declares the library, built or not."""
    pattern = re.compile(r"\b(?:tw_library|add_library)\(\s*" + re.escape(name) + r"[\s)]")
    top = os.path.join(source_dir, os.path.dirname(row["where"].rsplit(":", 1)[0]))
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), errors="replace") as f:
                if pattern.search(f.read()):
                    return True
    return False


def place_libraries(source_dir, targets, rows):
    """Each library's place: {tid: (floor, component, description)} and the problems found."""
    problems, by_key = [], {}
    for row in rows:
        if row["key"] in by_key:
            problems.append(f'{row["where"]}: component {row["label"]} already has a row at '
                            f'{by_key[row["key"]]["where"]}; give each component one row')
            continue
        by_key[row["key"]] = row
    names = {t["name"] for t in targets.values()}
    for key, row in sorted(by_key.items()):
        if key[0] == "name" and key[1] not in names and not declared(source_dir, row, key[1]):
            problems.append(f'{row["where"]}: the row of {row["label"]} names neither a folder '
                            f'beside the README nor a library declared below it')
    places = {}
    for tid, t in targets.items():
        if not is_library(t):
            continue
        name, folder = t["name"], t["folder"]
        row = by_key.get(("name", name))
        if row:
            places[tid] = (row["floor"], row["key"], f'floor {row["floor"]}, {row["where"]}')
            continue
        if name.endswith(TEST_SUPPORT):
            owner = (by_key.get(("name", name[:-len(TEST_SUPPORT)]))
                     or by_key.get(("folder", folder)))
            if owner:
                places[tid] = (owner["floor"] + 1, owner["key"],
                               f'floor {owner["floor"] + 1}, the test support of '
                               f'{owner["label"]} at {owner["where"]}')
                continue
        row = by_key.get(("folder", folder))
        if row:
            places[tid] = (row["floor"], row["key"], f'floor {row["floor"]}, {row["where"]}')
            continue
        problems.append(f"library {name} (folder {folder}) has no row in any README floor "
                        f"table; add one to the table of its component folder's README")
    return places, problems


def direct_deps(targets, tid, places, memo):
    """The dependencies of a target that it does not reach through another placed library: an
    edge on from there is checked at that library, and one that goes down a floor after another
    that does goes down too."""
    deps = [d for d in set(targets[tid]["deps"]) if d in targets and d != tid]
    return [d for d in deps if not any(d in closure(targets, other, memo)
                                       for other in deps if other != d and other in places)]


def check_floors(targets, places):
    memo, problems = {}, []
    for tid in sorted(places, key=lambda i: targets[i]["name"]):
        floor, component, where = places[tid]
        for dep in direct_deps(targets, tid, places, memo):
            if dep not in places:
                continue
            dep_floor, dep_component, dep_where = places[dep]
            if dep_component == component or dep_floor < floor:
                continue
            how = ("on the same floor in another component" if dep_floor == floor
                   else "on a higher floor")
            problems.append(
                f'{targets[tid]["name"]} ({where}) depends on {targets[dep]["name"]} '
                f'({dep_where}), which is {how}; a library builds only on lower floors: drop '
                f'the dependency or move a floor')
    return sorted(problems)


# --- includes ------------------------------------------------------------------------------


def closure(targets, tid, memo):
    """The target and everything it depends on; the graph has no cycles by now."""
    if tid in memo:
        return memo[tid]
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


def check_includes(source_dir, targets):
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


def check(source_dir, declared, targets):
    """The problems found, and what kind they are."""
    cycles = check_cycles(link_graph(declared, targets))
    if cycles:
        return cycles, "dependency cycle(s)"
    rows, problems = read_floor_tables(source_dir)
    places, placing = place_libraries(source_dir, targets, rows)
    problems += placing + check_floors(targets, places) + check_includes(source_dir, targets)
    return problems, "layering problem(s)"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source_dir, build_dir = (os.path.abspath(a) for a in sys.argv[1:])
    ask_for_codemodel(build_dir)
    declared = declared_links(source_dir, build_dir)
    problems, kind = check(source_dir, declared, load_codemodel(source_dir, build_dir))
    for p in problems:
        print("layer check: " + p, file=sys.stderr)
    if problems:
        print(f"layer check: {len(problems)} {kind}", file=sys.stderr)
        sys.exit(1)
    print("layer check: every dependency goes down a floor and every include is within its "
          "target's dependencies")


if __name__ == "__main__":
    main()
