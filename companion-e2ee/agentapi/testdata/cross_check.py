"""Runs the validator's table through JSON Schema 2020-12 (Debian's python3-jsonschema).

Every row marked "python" is one where the agent schema subset behaves as the standard does;
the standard validator must give the same verdict on the same schema and value. Every embedded
definition must also be a valid 2020-12 schema.
"""
import json
import sys

import jsonschema


def value_text(row):
    if "members" in row:
        return "{" + ",".join('"m%d":0' % i for i in range(row["members"])) + "}"
    if "expand" in row:
        e = row["expand"]
        return e["prefix"] + e["repeat"] * e["times"] + e["suffix"]
    return row["value"]


def main(registry_path, contract_path, cases_path):
    registry = json.load(open(registry_path, encoding="utf-8"))
    contract = json.load(open(contract_path, encoding="utf-8"))
    failures = []
    for document in (registry, contract):
        for name, schema in document["$defs"].items():
            try:
                jsonschema.Draft202012Validator.check_schema(schema)
            except jsonschema.SchemaError as e:
                failures.append("definition %s: %s" % (name, e.message))
    operations = {op["name"]: op for op in registry["operations"]}
    checked = 0
    for row in json.load(open(cases_path, encoding="utf-8")):
        if not row["python"]:
            continue
        entry, target = row["entry"], row["target"]
        definitions = dict(registry["$defs"])
        if entry == "schema":
            definitions.update(row.get("definitions", {}))
            schema = dict(target, **{"$defs": definitions})
        elif entry == "arguments":
            schema = {"$ref": "#/$defs/" + operations[target]["schema"], "$defs": definitions}
        elif entry == "response":
            schema = {"$ref": "#/$defs/" + operations[target]["response_schema"],
                      "$defs": definitions}
        else:
            schema = {"$ref": "#/$defs/" + target, "$defs": contract["$defs"]}
        value = json.loads(value_text(row))
        verdict = jsonschema.Draft202012Validator(schema).is_valid(value)
        if verdict != (row["want"] == ""):
            failures.append("%s: JSON Schema says %s" % (row["name"], verdict))
        checked += 1
    for failure in failures:
        print(failure)
    print("%d rows cross-checked, %d failures" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
