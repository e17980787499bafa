"""For the installation tests: the server's certificate record, certificates.yaml text, a run
of the agent over a list of tasks, and a snapshot of a site's files."""
import json
import os
import stat


def record(cid, files, cn="www.example.test"):
    return {"id": cid, "status": "issued", "common_name": cn, "cert_expiry_date_timestamp": "2027-01-01",
            "cert_expiry_days": 2, "files": files}


def yaml_text(entries, keys=None):
    """certificates.yaml for {certificate id: [(installation id, type, {key: value})]}, with the
    certificate keys of `keys` ({certificate id: {"key": "ec256", ...}}) beside them."""
    lines = ["certificates:"]
    for cid, installations in entries.items():
        lines.append(f"  - id: {cid}")
        lines += [f"    {k}: {json.dumps(v)}" for k, v in (keys or {}).get(cid, {}).items()]
        lines.append("    installations:")
        for iid, itype, cfg in installations:
            lines += [f"      - id: {json.dumps(iid)}", f"        type: {json.dumps(itype)}", "        config:"]
            lines += [f"          {k}: {json.dumps(v)}" for k, v in cfg.items()] or ["          {}"]
    return "\n".join(lines) + "\n"


def run_tasks(agent, devserver, certificates, yaml, tasks, timeout=90):
    """Run the agent on `tasks` until it has nothing left to do; return the agent and the reports
    (parsed), in task order."""
    server = devserver({"tasks": tasks, "certificates": certificates})
    a = agent(yaml_text=yaml)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=timeout)
    a.interrupt()
    return a, [json.loads(r["body"]) for r in server.requests("/report")]


def snapshot(*directories):
    """Every entry of `directories`: a link as its target text, a file as its bytes, mode and owner."""
    seen = {}
    for d in directories:
        for p in sorted(d.iterdir()):
            if p.is_symlink():
                seen[str(p)] = ("link", os.readlink(p))
            elif p.is_file():
                st = p.stat()
                seen[str(p)] = (p.read_bytes(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
            else:
                seen[str(p)] = ("folder",)
    return seen
