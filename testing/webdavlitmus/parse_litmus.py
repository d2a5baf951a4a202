#!/usr/bin/env python3
"""Reads litmus output on standard input and prints one line per test: suite, number, name,
result (pass, FAIL or SKIPPED) and, for a failure, litmus's reason on one line."""
import re
import sys

text = sys.stdin.read().replace("\r", "\n")
suite = None
current = None
results = {}
order = []
token = re.compile(
    r"-> running `(?P<suite>[a-z]+)'"
    r"|(?P<num>\d+)\. (?P<name>[a-z_0-9]+)\.*(?= |$)"
    r"|(?P<res>\bpass\b|\bFAIL\b(?: \((?P<why>[^)]*)\))?|\bSKIPPED\b)",
    re.M,
)
for m in token.finditer(text):
    if m.group("suite"):
        suite = m.group("suite")
        current = None
    elif m.group("num"):
        current = (suite, int(m.group("num")), m.group("name"))
        if current not in results:
            order.append(current)
            results[current] = None
    elif current is not None and results.get(current) is None:
        res = m.group("res")
        word = res.split(" ", 1)[0]
        why = " ".join((m.group("why") or "").split())
        results[current] = (word, why)
for key in order:
    word, why = results[key] or ("MISSING", "")
    line = f"{key[0]} {key[1]} {key[2]} {word}"
    if why:
        line += f" {why}"
    print(line)
