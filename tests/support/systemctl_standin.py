#!/usr/bin/python3
"""A systemctl stand-in for tests: records every call and answers as systemctl would.

SYSTEMCTL_STANDIN names a directory holding state.json:
  {"system": "running",            # what "is-system-running" prints ("offline": no systemd)
   "active": "inactive",           # what "is-active" prints
   "fail": {"enable": "message"}}  # verbs that fail: the message goes to stderr, exit status 1
and receives calls.jsonl, one JSON list of arguments per call.
"""
import json
import os
import sys
from pathlib import Path

home = Path(os.environ["SYSTEMCTL_STANDIN"])
state = json.loads((home / "state.json").read_text())
args = sys.argv[1:]
with open(home / "calls.jsonl", "a") as calls:
    calls.write(json.dumps(args) + "\n")

verb = args[0] if args else ""
if verb == "is-system-running":
    print(state.get("system", "running"))
    sys.exit(0 if state.get("system", "running") == "running" else 1)
if verb in state.get("fail", {}):
    print(state["fail"][verb], file=sys.stderr)
    sys.exit(1)
if verb == "is-active":
    print(state.get("active", "inactive"))
    sys.exit(0 if state.get("active") == "active" else 3)
if verb == "enable":
    print(f"Created symlink /etc/systemd/system/multi-user.target.wants/{args[1]} -> {args[1]}.", file=sys.stderr)
sys.exit(0)
