"""The server's page in a real browser, against a real job: four ranks of mpi_deadlock under the
agents in cli mode. One headless chromium session loads the page once and sees the four ranks
with their ports and status 1, then the cycle verdict and a tree whose frames name
mpi_deadlock.c, without a reload; a screenshot is left in the build directory.

usage: web_ui_browser_test.py BUILD_DIR   (exit 77: skipped, chromium can't start here)
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))
import demo  # noqa: E402  (the demo's process helpers)


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def start_browser(work: Path):
    exe = shutil.which("chromium")
    if not exe:
        skip("no chromium (scripts/install-deps installs Debian's)")
    try:
        import websocket  # noqa: F401  (python3-websocket)
    except ImportError:
        # Debian's module is for Debian's python3, which another one first in PATH may hide.
        if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
            os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
        skip("no python3-websocket")
    port_file = work / "profile" / "DevToolsActivePort"
    args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", f"--user-data-dir={work / 'profile'}",
            "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1", "--window-size=1400,1600",
            "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    proc = subprocess.Popen(args, stdout=open(work / "chromium.out", "w"), stderr=subprocess.STDOUT,
                            start_new_session=True)
    for _ in range(200):
        if port_file.exists() and port_file.read_text().strip():
            return proc, int(port_file.read_text().split()[0])
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    demo.stop(proc)
    skip("chromium did not start: " + (work / "chromium.out").read_text()[-500:])


class Page:
    """The DevTools protocol on one page target."""

    def __init__(self, devtools_port: int):
        import websocket
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{devtools_port}/json/list"))
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError(msg["error"])
                return msg["result"]

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r["result"].get("value")

    def wait_for(self, expression, seconds, what):
        end = time.time() + seconds
        while time.time() < end:
            v = self.eval(expression)
            if v:
                return v
            time.sleep(0.5)
        raise AssertionError(f"the page never showed {what}; it shows: " +
                             str(self.eval("document.body.innerText"))[:3000])


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    work = Path(tempfile.mkdtemp(prefix="web-ui-test-"))
    demo.become_subreaper()
    browser, devtools = start_browser(work)
    procs = [browser]
    try:
        server, port, ui_port, record = demo.start_server(build, work, 0)
        procs.append(server)
        agent = build / "root" / "bin" / "agent"
        job = subprocess.Popen(["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", "4", str(agent), "-a",
                                "127.0.0.1", "-p", str(port), "-n", "browser-test", "-m", "cli", "-t", "10",
                                str(build / "tests" / "mpi_deadlock")],
                               start_new_session=True, stdout=open(work / "job.out", "w"), stderr=subprocess.STDOUT)
        procs.append(job)
        page = Page(devtools)
        page.call("Page.enable")
        page.call("Page.navigate", url=f"http://127.0.0.1:{ui_port}/task/browser-test")
        page.wait_for("document.readyState === 'complete'", 20, "a loaded page")
        # A mark in this document: had the page been reloaded, it would be gone.
        page.eval("window.loadedOnce = 1")
        rows = page.wait_for("""(() => {
            const rows = [...document.querySelectorAll('tr.rank-row')];
            const ok = rows.filter(r => /^\\d+$/.test(r.querySelector('.port').textContent) &&
                                        r.querySelector('.status').textContent === '1');
            return ok.length === 4 ? ok.map(r => r.innerText) : null; })()""", 60, "four ranks with ports and status 1")
        print("ranks on the page:", *rows, sep="\n  ")
        # The workload waits in the debugger at its start: let every rank run into its hang.
        statuses = demo.rank_status(record)
        for rank, e in sorted(statuses.items()):
            procs.append(subprocess.Popen(["lldb", "-b", "-o", f"gdb-remote 127.0.0.1:{e['port']}", "-o", "continue"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, start_new_session=True))
        kind = page.wait_for("(() => { const k = document.getElementById('verdict-kind'); "
                             "return k && k.textContent === 'cycle' ? k.textContent : null; })()", 90, "the cycle verdict")
        frames = page.wait_for("(() => { const f = [...document.querySelectorAll('#tree code.frame')]"
                               ".map(e => e.textContent).filter(t => t.includes('mpi_deadlock.c'));"
                               "return f.length ? f : null; })()", 20, "a tree with mpi_deadlock.c frames")
        print("verdict:", kind, "| frames:", frames)
        assert page.eval("window.loadedOnce") == 1, "the page was reloaded"
        try:  # the picture is better with every rank's call in the tree
            page.wait_for("document.querySelectorAll('#tree .leaf').length && "
                          "/\\(4\\)/.test(document.querySelector('h3').textContent)", 15, "all four calls")
        except AssertionError:
            pass
        shot = page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        out = build / "web_ui.png"
        out.write_bytes(base64.b64decode(shot["data"]))
        print("screenshot:", out)
        return 0
    finally:
        for p in reversed(procs):
            demo.stop(p)
        demo.stop_everything_else()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
