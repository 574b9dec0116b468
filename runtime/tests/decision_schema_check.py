#!/usr/bin/python3
"""Checks the decision schema with python3-jsonschema, an independent validator.

Usage: decision_schema_check.py SCHEMA SAMPLE...
Prints "schema: ok" when the schema is a valid Draft 2020-12 schema, then one line per sample:
"<file name>: valid" or "<file name>: invalid". Exits 3 when the jsonschema module is missing.
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed: install the Debian package python3-jsonschema "
          "(scripts/install-deps does)")
    sys.exit(3)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    print("schema: ok")
    validator = jsonschema.Draft202012Validator(schema)
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            sample = json.load(f)
        verdict = "valid" if validator.is_valid(sample) else "invalid"
        print(f"{os.path.basename(path)}: {verdict}")


main()
