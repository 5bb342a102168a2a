"""Runs a four-rank job under the agents against the reference server and shows what arrived.

Started by scripts/demo after the build; stops everything it started before it returns.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RANKS = 4


def start_server(build: Path, work: Path):
    port_file = work / "port"
    record = work / "record.jsonl"
    certs = build / "root" / "porting-server"
    proc = subprocess.Popen(
        [str(build / "bin" / "porting-server"), "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
         "--ca", str(certs / "ca.pem"), "--record", str(record), "--port-file", str(port_file), "--quiet"],
        start_new_session=True)
    for _ in range(200):
        if port_file.exists():
            return proc, int(port_file.read_text()), record
        time.sleep(0.05)
    raise SystemExit("the reference server did not start")


def records(path: Path):
    if not path.exists():
        return []
    out = []
    for line in path.read_text().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def rank_status(path: Path):
    ranks = {}
    for r in records(path):
        if r["destination"] != "rank_info":
            continue
        for entry in json.loads(r["payload"]).get("rank_info_list", []):
            if entry.get("rank") is not None:
                ranks[entry["rank"]] = entry
    return ranks


def become_subreaper():
    """Orphans of the job (a debug server whose agent ended, say) come back to us to be stopped."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def descendants(root: int):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out = [root]
    for pid in out:
        out.extend(children.get(pid, []))
    return out


def stop_everything_else():
    """Whatever the job left behind was handed to us as a subreaper: end it too."""
    me = os.getpid()
    for sig in (signal.SIGSTOP, signal.SIGKILL):
        for pid in descendants(me):
            if pid != me:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break


def stop(proc):
    """Kills the process and everything it started, wherever the launcher put it."""
    for sig in (signal.SIGSTOP, signal.SIGKILL):
        for pid in descendants(proc.pid):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
    proc.wait()
    while True:  # reap the orphans handed to us
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--mode", choices=["web", "cli"], default="cli")
    ap.add_argument("--deadlock", action="store_true", help="run a program that deadlocks on purpose")
    ap.add_argument("--launcher", choices=["mpirun", "srun"], default="mpirun",
                    help="srun runs the job on a private one-node Slurm cluster started for it")
    args = ap.parse_args()
    become_subreaper()
    build = Path(args.build).resolve()
    program = build / "tests" / ("mpi_deadlock" if args.deadlock else "mpi_example")
    if not program.exists():
        program = build / "tests" / "test_app"
    work = Path(tempfile.mkdtemp(prefix="agent-demo-"))
    cluster = None
    if args.launcher == "srun":
        cluster = work / "slurm"
        conf = subprocess.run(["bash", str(Path(__file__).parent / "slurm-cluster"), "start", str(cluster)],
                              check=True, capture_output=True, text=True).stdout.strip()
        os.environ["SLURM_CONF"] = conf.split("=", 1)[1]
        print(f"private Slurm cluster up ({conf})")
    server, port, record = start_server(build, work)
    print(f"reference server on https://127.0.0.1:{port} ({args.mode} mode)")
    launcher = (["srun", "--mpi=pmix", "-n", str(RANKS), "--overcommit"] if args.launcher == "srun"
                else ["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", str(RANKS)])
    cmd = launcher + [str(build / "root" / "bin" / "agent"), "-a", "127.0.0.1", "-p", str(port), "-n", "demo",
                      "-m", args.mode]
    if args.deadlock:
        cmd += ["-t", "10"]
    cmd += [str(program)]
    print("job:", " ".join(cmd))
    job = subprocess.Popen(cmd, start_new_session=True, stdout=open(work / "job.out", "w"), stderr=subprocess.STDOUT)
    debuggers = []
    try:
        deadline = time.time() + 30
        while len([e for e in rank_status(record).values() if e["status"] == 1]) < RANKS and time.time() < deadline:
            time.sleep(0.2)
        for rank, entry in sorted(rank_status(record).items()):
            if entry["status"] == 1:
                print(f"debugger client -> rank {rank} on port {entry['port']}")
                debuggers.append(subprocess.Popen(
                    ["lldb", "-b", "-o", f"gdb-remote 127.0.0.1:{entry['port']}", "-o", "continue"],
                    stdout=open(work / f"lldb{rank}.out", "w"), stderr=subprocess.STDOUT, start_new_session=True))
        wait = 25 if args.deadlock else 15
        end = time.time() + wait
        while time.time() < end:
            if not args.deadlock and all(d.poll() is not None for d in debuggers) and debuggers:
                time.sleep(3)  # let the last traces reach the server
                break
            if args.deadlock and any(r["destination"] == "deadlock" for r in records(record)):
                time.sleep(2)
                break
            time.sleep(0.5)
    finally:
        for d in debuggers:
            stop(d)
        stop(job)
        stop(server)
        stop_everything_else()
        if cluster:
            subprocess.run(["bash", str(Path(__file__).parent / "slurm-cluster"), "stop", str(cluster)], check=False)

    got = records(record)
    print()
    print(f"{'rank':>4}  {'port':>6}  {'pid':>8}  {'status':>6}  message")
    for rank, e in sorted(rank_status(record).items()):
        print(f"{rank:>4}  {str(e['port']):>6}  {e['pid']:>8}  {e['status']:>6}  {e['msg']}")
    traces = [t for r in got if r["destination"] == "group_info"
              for t in (json.loads(r["payload"]).get("group_info_list") or [])]
    deadlocks = [d for r in got if r["destination"] == "deadlock" for d in json.loads(r["payload"])]
    print(f"\ntraces received: {len(traces)}")
    for t in traces[:8]:
        print("  ", json.dumps(t))
    print(f"deadlock reports received: {len(deadlocks)}")
    for d in deadlocks[:8]:
        print("  ", json.dumps(d))
    print(f"\neverything the server recorded: {record}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
