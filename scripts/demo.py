"""Runs a four-rank job under the agents against the reference server and shows what arrived.

Started by scripts/demo after the build; stops everything it started before it returns.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import hang_view

RANKS = 4


def start_server(build: Path, work: Path, ui_port: int):
    port_file, ui_port_file = work / "port", work / "ui-port"
    record = work / "record.jsonl"
    certs = build / "root" / "porting-server"
    proc = subprocess.Popen(
        [str(build / "bin" / "porting-server"), "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
         "--ca", str(certs / "ca.pem"), "--record", str(record), "--port-file", str(port_file), "--quiet",
         "--ui", f"127.0.0.1:{ui_port}", "--ui-port-file", str(ui_port_file)],
        start_new_session=True, stdout=open(work / "server.out", "w"), stderr=subprocess.STDOUT)
    for _ in range(200):
        if port_file.exists() and ui_port_file.exists():
            return proc, int(port_file.read_text()), int(ui_port_file.read_text()), record
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit("the reference server did not start: " + (work / "server.out").read_text())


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


def calls_by_kind(got):
    """Rank -> {call: count} from every activity record that reached the server."""
    out = {}
    for r in got:
        if r["destination"] != "group_info":
            continue
        for t in (json.loads(r["payload"]).get("group_info_list") or []):
            if not isinstance(t, dict) or hang_view.decode(t.get("operation", "")) != "activity":
                continue
            rank = hang_view.decode(t.get("rank", "?"))
            mine = out.setdefault(rank, {})
            for item in hang_view.decode(t.get("detail", "")).split(","):
                call, _, counts = item.partition("=")
                if call and counts.split("/")[0].isdigit():
                    mine[call] = mine.get(call, 0) + int(counts.split("/")[0])
    return out


def job_ranks(conf: str, agent: Path):
    """Rank -> (pid, host name) of every agent of the job, found on this machine: the nodes of the
    private cluster are namespaces of it, and each process sees its node's host name."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if Path(f"/proc/{entry}/exe").resolve() != agent.resolve():
                continue
            env = dict(kv.split("=", 1) for kv in Path(f"/proc/{entry}/environ").read_text().split("\0") if "=" in kv)
        except OSError:
            continue
        if env.get("SLURM_CONF") != conf or "SLURM_PROCID" not in env:
            continue
        host = subprocess.run(["nsenter", "--target", entry, "--uts", "hostname"], capture_output=True,
                              text=True).stdout.strip() or env.get("SLURMD_NODENAME", "?")
        out[int(env["SLURM_PROCID"])] = (int(entry), host)
    return out


def gathered(root: Path, ranks, since: float):
    """Local master's rank -> the ranks whose status it posted, from this job's logs: a local master
    logs "Create uds server", posts its own status, and (with -d) logs each forwarded one as
    "body_str is ..."."""
    out = {}
    for rank in ranks:
        log = root / f"rank{rank}" / "agent.log"
        if not log.exists() or log.stat().st_mtime < since:
            continue  # left by an earlier job: this rank never got as far as its log
        text = log.read_text(errors="replace")
        if "Create uds server" not in text:
            continue
        posted = {rank}
        for line in text.splitlines():
            if "body_str is " in line:
                try:
                    body = json.loads(line.split("body_str is ", 1)[1])
                except ValueError:
                    continue
                posted.update(e["rank"] for e in body.get("rank_info_list", []) if e.get("rank") is not None)
        out[rank] = posted
    return out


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
    ap.add_argument("--launcher", choices=["mpirun", "srun"],
                    help="srun runs the job on a private one-node Slurm cluster started for it")
    ap.add_argument("--nodes", type=int, choices=[1, 2], default=1,
                    help="2 runs it with srun over the two nodes of a private cluster started for it")
    ap.add_argument("--cyclic", action="store_true", help="with --nodes 2: ranks 0, 2 on nodea and 1, 3 on nodeb")
    ap.add_argument("--mpi", choices=["openmpi", "mpich"], default="openmpi",
                    help="mpich runs a program built with mpicc.mpich under mpiexec.mpich")
    ap.add_argument("--serve", action="store_true", help="keep the server and its page up after the job, until Ctrl-C")
    ap.add_argument("--ui-port", type=int, default=0, help="the page's port on 127.0.0.1 (default: any free one)")
    args = ap.parse_args()
    if args.mpi == "mpich" and (args.launcher or args.nodes == 2):
        ap.error("--mpi mpich runs the job with mpiexec.mpich on this machine")
    if args.nodes == 2 and args.launcher == "mpirun":
        ap.error("--nodes 2 runs the job with srun")
    if args.cyclic and args.nodes != 2:
        ap.error("--cyclic places ranks over two nodes: add --nodes 2")
    launcher_name = "srun" if args.nodes == 2 else (args.launcher or "mpirun")
    become_subreaper()
    build = Path(args.build).resolve()
    program = build / "tests" / (("mpi_deadlock" if args.deadlock else "mpi_example") +
                                 ("-mpich" if args.mpi == "mpich" else ""))
    if not program.exists():
        program = build / "tests" / "test_app"
    work = Path(tempfile.mkdtemp(prefix="agent-demo-"))
    cluster = None
    if launcher_name == "srun":
        # The nodes of a two-node cluster don't see the host's /tmp: that one lives in the build.
        cluster = build / "slurm-demo" if args.nodes == 2 else work / "slurm"
        shutil.rmtree(cluster, ignore_errors=True)
        conf = subprocess.run(["bash", str(Path(__file__).parent / "slurm-cluster"), "--nodes", str(args.nodes),
                               "start", str(cluster)], check=True, capture_output=True, text=True).stdout.strip()
        os.environ["SLURM_CONF"] = conf.split("=", 1)[1]
        print(f"private Slurm cluster of {args.nodes} node(s) up ({conf})")
    server, port, ui_port, record = start_server(build, work, args.ui_port)
    print(f"reference server on https://127.0.0.1:{port} ({args.mode} mode)")
    print(f"the job's page: http://127.0.0.1:{ui_port}/task/demo  (it follows the job as it runs)", flush=True)
    if args.nodes == 2:
        # Two ranks a node, however many CPUs a node has: Slurm would otherwise pack the first.
        launcher = ["srun", "--mpi=pmix", "-N", "2", "-n", str(RANKS), "--ntasks-per-node", str(RANKS // 2),
                    "-m", "cyclic" if args.cyclic else "block"]
    elif launcher_name == "srun":
        launcher = ["srun", "--mpi=pmix", "-n", str(RANKS), "--overcommit"]
    elif args.mpi == "mpich":
        launcher = ["mpiexec.mpich", "-n", str(RANKS)]
    else:
        launcher = ["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", str(RANKS)]
    agent = build / "root" / "bin" / "agent"
    cmd = launcher + [str(agent), "-a", "127.0.0.1", "-p", str(port), "-n", "demo", "-m", args.mode]
    if args.nodes == 2:
        cmd += ["-d"]  # a local master logs each status it was forwarded: who gathered whom
    if args.deadlock:
        cmd += ["-t", "10"]
    cmd += [str(program)]
    print("job:", " ".join(cmd))
    started = time.time()
    job = subprocess.Popen(cmd, start_new_session=True, stdout=open(work / "job.out", "w"), stderr=subprocess.STDOUT)
    debuggers = []
    where, posted = {}, {}
    try:
        deadline = time.time() + 30
        while len(rank_status(record)) < RANKS and time.time() < deadline:
            time.sleep(0.2)
        if args.nodes == 2:
            time.sleep(1)  # the last forwarded status reaches its local master's log
            where = job_ranks(os.environ["SLURM_CONF"], agent)
            posted = gathered(build / "root", range(RANKS), started)
        for rank, entry in sorted(rank_status(record).items()):
            if entry["status"] == 1:
                print(f"debugger client -> rank {rank} on port {entry['port']}")
                debuggers.append(subprocess.Popen(
                    ["lldb", "-b", "-o", f"gdb-remote 127.0.0.1:{entry['port']}", "-o", "continue"],
                    stdout=open(work / f"lldb{rank}.out", "w"), stderr=subprocess.STDOUT, start_new_session=True))
        # A proven hang gets its verdict about a second after its reports; one that must stand
        # first (outside MPI, not yet known) a lock-wait interval later.
        wait = 45 if args.deadlock else 15
        end = time.time() + wait
        while time.time() < end:
            if not args.deadlock and all(d.poll() is not None for d in debuggers) and debuggers:
                time.sleep(3)  # let the last traces reach the server
                break
            if args.deadlock and any(r["destination"] == "verdict" for r in records(record)):
                time.sleep(2)
                break
            time.sleep(0.5)
    finally:
        for d in debuggers:
            stop(d)
        stop(job)
        if args.serve:
            print(f"\njob over; the page stays at http://127.0.0.1:{ui_port}/task/demo until Ctrl-C", flush=True)
            try:
                while server.poll() is None:
                    time.sleep(1)
            except KeyboardInterrupt:
                print()
        stop(server)
        stop_everything_else()
        if cluster:
            subprocess.run(["bash", str(Path(__file__).parent / "slurm-cluster"), "stop", str(cluster)], check=False)

    got = records(record)
    print()
    if args.nodes == 2:
        statuses = rank_status(record)
        masters = {r: m for m, ranks in posted.items() for r in ranks}
        print(f"{'rank':>4}  {'host':<6}  {'posted by':<22}  {'port':>6}  {'status':>6}  message")
        for rank in range(RANKS):
            host = where.get(rank, (0, "?"))[1]
            m = masters.get(rank)
            by = f"rank {m} on {where.get(m, (0, '?'))[1]}" if m is not None else "-"
            e = statuses.get(rank)
            if e is None:
                print(f"{rank:>4}  {host:<6}  {by:<22}  {'':>6}  {'':>6}  (no status reached the server)")
            else:
                print(f"{rank:>4}  {host:<6}  {by:<22}  {str(e['port']):>6}  {e['status']:>6}  {e['msg'].strip()}")
        for m, ranks in sorted(posted.items()):
            print(f"local master rank {m} on {where.get(m, (0, '?'))[1]} posted the status of ranks "
                  f"{hang_view.format_ranks(ranks)}")
    else:
        print(f"{'rank':>4}  {'port':>6}  {'pid':>8}  {'status':>6}  message")
        for rank, e in sorted(rank_status(record).items()):
            print(f"{rank:>4}  {str(e['port']):>6}  {e['pid']:>8}  {e['status']:>6}  {e['msg']}")
    traces = [t for r in got if r["destination"] == "group_info"
              for t in (json.loads(r["payload"]).get("group_info_list") or [])]
    deadlocks = [d for r in got if r["destination"] == "deadlock" for d in json.loads(r["payload"])]
    print(f"\nMPI calls that reached the server, per rank and kind ({len(traces)} traces):")
    for rank, calls in sorted(calls_by_kind(got).items(), key=lambda kv: int(kv[0]) if kv[0].isdigit() else -1):
        kinds = ", ".join(f"{c} {n}" for c, n in sorted(calls.items(), key=lambda kv: -kv[1]))
        print(f"  rank {rank}: {sum(calls.values())} calls" + (f" ({kinds})" if kinds else ""))
    print(f"deadlock reports received: {len(deadlocks)}")
    if args.deadlock:
        print()
        print(hang_view.render_hang(got))
    print(f"\neverything the server recorded: {record}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
