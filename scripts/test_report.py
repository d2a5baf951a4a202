#!/usr/bin/env python3
"""Sums up a CTest run: the ten slowest tests and how many passed, failed and were skipped.

    test_report.py LAST_TEST_LOG CTEST_OUTPUT

CTest runs each GoogleTest suite as one test, so a GoogleTest test's own result and time come from
the program's lines in LAST_TEST_LOG (Testing/Temporary/LastTest.log); every other CTest test
(fuzz runs, scripts) counts as one test with the result and time in CTEST_OUTPUT.
"""
import re
import sys

ENTRY = re.compile(r'^ *\d+/\d+ Test +#\d+: (\S+) ')
# The status and time follow the last run of dots (a test's name may hold dots of its own).
OUTCOME = re.compile(r'\.{2,} *([^.]*?) +([0-9.]+) sec$')
START = re.compile(r'^\d+/\d+ Test: (\S+)$')
GTEST = re.compile(r'^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \((\d+) ms\)$')


def main(last_test_log, ctest_output):
    entries = {}
    with open(ctest_output, errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            m = ENTRY.match(line)
            outcome = OUTCOME.search(line) if m else None
            if outcome:
                entries[m.group(1)] = (outcome.group(1), float(outcome.group(2)))

    results = {}  # CTest test -> [(result, name, seconds)]
    current = None
    try:
        with open(last_test_log, errors='replace') as f:
            for line in f:
                line = line.rstrip('\n')
                m = START.match(line)
                if m:
                    current = m.group(1)
                    results.setdefault(current, [])
                    continue
                m = GTEST.match(line)
                if m and current is not None:
                    program = current.split('.', 1)[0]
                    results[current].append(
                        (m.group(1), program + '.' + m.group(2), int(m.group(3)) / 1000))
    except FileNotFoundError:
        pass

    timed = []
    passed = failed = skipped = 0
    for name, (status, seconds) in entries.items():
        own = results.get(name, [])
        if not own:
            timed.append((seconds, name))
            if status == 'Passed':
                passed += 1
            elif status.startswith('***Skipped'):
                skipped += 1
            else:
                failed += 1
            continue
        for result, test, test_seconds in own:
            timed.append((test_seconds, test))
            passed += result == 'OK'
            failed += result == 'FAILED'
            skipped += result == 'SKIPPED'
        # A program that ended early (a crash, a sanitizer report, the time limit) failed even
        # where none of its tests said so.
        if status != 'Passed' and not any(result == 'FAILED' for result, _, _ in own):
            failed += 1

    print('== the ten slowest tests (wall seconds)')
    for seconds, name in sorted(timed, reverse=True)[:10]:
        print(f'   {seconds:8.2f}  {name}')
    print(f'tests: {passed} passed, {failed} failed, {skipped} skipped')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
