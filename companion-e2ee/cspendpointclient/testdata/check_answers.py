#!/usr/bin/env python3
"""Checks the test Companion's catalog answers against the agent contract with JSON Schema 2020-12
(Debian's python3-jsonschema), independently of the link program's own validator.

Usage: check_answers.py CONTRACT.json ANSWERS.json

ANSWERS.json is a list of {"definition": name, "payload": text}; every payload must be valid
under its definition, and each of the four definitions must appear at least once.
"""

import json
import sys

import jsonschema

WANTED = {"endpoint_catalog_snapshot_completed", "endpoint_events_poll_completed",
          "endpoint_catalog_confirm_completed", "endpoint_confirmation_ack_completed"}


def main(contract_path, answers_path):
    contract = json.load(open(contract_path, encoding="utf-8"))
    seen = set()
    failures = []
    for row in json.load(open(answers_path, encoding="utf-8")):
        schema = {"$ref": "#/$defs/" + row["definition"], "$defs": contract["$defs"]}
        validator = jsonschema.Draft202012Validator(
            schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
        for error in validator.iter_errors(json.loads(row["payload"])):
            failures.append("%s: %s" % (row["definition"], error.message))
        seen.add(row["definition"])
    if seen != WANTED:
        failures.append("answers missing for %s" % sorted(WANTED - seen))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
