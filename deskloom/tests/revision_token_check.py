"""An independent computation of a saved terminal's revision token: the SHA-256 of the record in the
settings file's key order, written without white space, and "last_session" only when there is one.

Usage: revision_token_check.py NAME EXECUTABLE ARG [LAST_SESSION]
Prints the token in lower-case hexadecimal."""
import hashlib
import json
import sys

name, executable, arg = sys.argv[1:4]
record = {
    "id": 7,
    "own_history": True,
    "account_id": None,
    "name": name,
    "workspace": 1,
    "group": 2,
    "executable": executable,
    "args": [arg],
    "startup": False,
}
if len(sys.argv) > 4:
    record["last_session"] = sys.argv[4]
text = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
