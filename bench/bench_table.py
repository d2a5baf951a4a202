#!/usr/bin/env python3
"""Prints one table of the benchmarks' JSON results (several repetitions each) beside their goals.

  bench_table.py [--check] GOALS RESULT.json...

Each row: the benchmark, our figure and the reference's (medians of the counters that goals.txt
names), the median `ratio`, its spread over the repetitions (lowest to highest), the goal and
whether the median meets it. A benchmark that could not run says why in its row.

With --check the exit status is 1 when a row with a goal falls short of it by more than its spread
(the highest ratio less the lowest), or has a goal and no ratio to judge; each such row is named.
"""

import json
import statistics
import sys


def read_goals(path):
    goals = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) != 4:
                raise SystemExit(f"{path}: a goal needs four fields: {line.rstrip()}")
            name, ours, reference, goal = fields
            goals.append((name, ours, reference, None if goal == "-" else float(goal)))
    return goals


def goal_of(goals, name):
    for entry in goals:
        pattern = entry[0]
        if name == pattern or name.startswith(pattern + "/"):
            return entry
    return None


def figure(runs, counter):
    if counter == "-":
        return "-"
    if counter == "time":
        values = [r["real_time"] for r in runs if "real_time" in r]
        unit = runs[0].get("time_unit", "")
    else:
        values = [r[counter] for r in runs if counter in r]
        unit = counter
    if not values:
        return "-"
    return f"{statistics.median(values):.4g} {unit}"


def row(name, runs, goals):
    entry = goal_of(goals, name)
    _, ours_counter, reference_counter, goal = entry or (name, "time", "-", None)
    failed = [r for r in runs if r.get("error_occurred")]
    if failed:
        why = failed[0].get("error_message", "no reason given")
        return [name, f"could not run: {why}", "", "", "", fmt_goal(goal), "not run"]
    ratios = [r["ratio"] for r in runs if "ratio" in r]
    ours = figure(runs, ours_counter)
    reference = figure(runs, reference_counter)
    if not ratios:
        met = "no ratio" if goal is not None else "-"
        return [name, ours, reference, "-", "-", fmt_goal(goal), met]
    median = statistics.median(ratios)
    spread = f"{min(ratios):.3f}-{max(ratios):.3f}" if len(ratios) > 1 else "one run"
    met = "-" if goal is None else ("yes" if median >= goal else "NO")
    return [name, ours, reference, f"{median:.3f}", spread, fmt_goal(goal), met]


def shortfall(name, runs, goals):
    """Why the row fails the check, or None when it passes or has no goal."""
    entry = goal_of(goals, name)
    goal = entry[3] if entry else None
    if goal is None:
        return None
    ratios = [r["ratio"] for r in runs if "ratio" in r and not r.get("error_occurred")]
    if not ratios:
        return f"{name}: no ratio to hold against its goal {goal:g}"
    median = statistics.median(ratios)
    spread = max(ratios) - min(ratios)
    if goal - median > spread:
        return (f"{name}: ratio {median:.3f} misses its goal {goal:g} by {goal - median:.3f}, "
                f"more than its spread {spread:.3f}")
    return None


def fmt_goal(goal):
    return "-" if goal is None else f">= {goal:g}"


def main(argv):
    check = len(argv) > 1 and argv[1] == "--check"
    if check:
        argv = argv[:1] + argv[2:]
    if len(argv) < 3:
        raise SystemExit(__doc__)
    goals = read_goals(argv[1])
    runs = {}
    contexts = []
    for path in argv[2:]:
        try:
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
        except (OSError, ValueError) as error:
            print(f"{path}: no results ({error})")
            continue
        contexts.append((path, document.get("context", {})))
        for run in document.get("benchmarks", []):
            if run.get("run_type", "iteration") != "iteration":
                continue
            runs.setdefault(run.get("run_name", run["name"]), []).append(run)

    for path, context in contexts:
        program = context.get("executable", path).rsplit("/", 1)[-1]
        print(f"{program}: scratch {context.get('scratch_folder', '?')} on "
              f"{context.get('scratch_file_system', '?')}; load average at start "
              f"{context.get('load_average_at_start', '?')} on {context.get('num_cpus', '?')} CPUs"
              + (f"; vault commit {context['vault_commit']}" if "vault_commit" in context else ""))
    header = ["benchmark", "ours", "reference", "ratio", "spread", "goal", "met"]
    rows = [row(name, group, goals) for name, group in runs.items()]
    ran = [r for r in rows if not r[1].startswith("could not run")]
    widths = [max(len(r[i]) for r in ran + [header]) for i in range(len(header))]
    print()
    for r in [header] + rows:
        if r[1].startswith("could not run"):
            # The reason takes the figures' columns.
            print(f"{r[0]:<{widths[0]}}  {r[1]}  [{r[5]}: {r[6]}]")
            continue
        print("  ".join(f"{cell:<{width}}" for cell, width in zip(r, widths)).rstrip())
    if not check:
        return 0
    misses = [m for m in (shortfall(name, group, goals) for name, group in runs.items()) if m]
    print()
    for miss in misses:
        print(f"check: {miss}")
    if not misses:
        print(f"check: every goal of the {len(runs)} benchmarks is met within its spread")
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
