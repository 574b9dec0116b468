"""An independent reading of revision tokens: for each settings-form JSON file named on the command
line, the SHA-256 of its compact form (no white space, keys in file order, UTF-8), then the record's
top-level keys in order, one line per file."""

import hashlib
import json
import sys


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            record = json.loads(f.read().decode("utf-8"))
        compact = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
        token = hashlib.sha256(compact.encode("utf-8")).hexdigest()
        print(token + " " + ",".join(record.keys()))


if __name__ == "__main__":
    main()
