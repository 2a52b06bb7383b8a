#!/usr/bin/env python3
"""Side-by-side: brimly-host handing the whole buffered body in lpbData (as
built) vs only the read-ahead (48 KiB) with ReadClient for the rest; each
with and without the body file offered for linking. One binary, the mode
chosen per process by environment (scratch build only)."""
import os, subprocess, sys, time, socket, threading, statistics, tempfile, shutil
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from harness.ports import free_port  # noqa: E402

HOST = sys.argv[1]; LIB = sys.argv[2]; ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
work = tempfile.mkdtemp(prefix="ra-", dir="/tmp")
modes = {"whole": {}, "read-ahead": {"SCRATCH_READ_AHEAD": "1"},
         "whole, no link": {"SCRATCH_NO_FILE": "1"}, "read-ahead, no link": {"SCRATCH_READ_AHEAD": "1", "SCRATCH_NO_FILE": "1"}}
hosts = {}
for i, (name, env) in enumerate(modes.items()):
    prefix = os.path.join(work, f"p{i}"); store = os.path.join(prefix, "drive_c", "up")
    os.makedirs(os.path.join(prefix, "drive_c", "windows")); os.makedirs(store)
    with open(os.path.join(prefix, "drive_c", "windows", "brimly.ini"), "w") as f:
        f.write(f"[Brimly]\nTargetDir=c:\\up\nLogFile=c:\\brimly.log\n[Redirection]\nOk=/ok\nError=/err\nViolation=/vio\n"
                "[Security]\nVirusScan=none\nSendMail=no\n")
    port = free_port()
    e = dict(os.environ); e.update(env)
    args = [HOST, "--listen", f"127.0.0.1:{port}", "--prefix", prefix, "--mount", f"/scripts/brimly.dll={LIB}",
            "--access-log", os.path.join(work, f"access{i}.log")]
    for k in env: args += ["--pass-env", k]
    p = subprocess.Popen(args, env=e, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, f"err{i}"), "w"))
    hosts[name] = (p, port, store)
time.sleep(1.5)

def anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"): return int(line.split()[1])
    return 0

def upload(name, path):
    p, port, store = hosts[name]
    peak = [anon_kib(p.pid)]; base = peak[0]; stop = [False]
    def sample():
        while not stop[0]:
            peak[0] = max(peak[0], anon_kib(p.pid)); time.sleep(0.005)
    t = threading.Thread(target=sample); t.start()
    t0 = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-F", f"f=@{path}",
                        f"http://127.0.0.1:{port}/scripts/brimly.dll?x=1"], capture_output=True, text=True)
    dt = time.perf_counter() - t0
    stop[0] = True; t.join()
    ok = r.stdout.startswith("302") and "/ok" in r.stdout
    got = os.path.join(store, os.path.basename(path))
    same = ok and os.path.getsize(got) == os.path.getsize(path)
    if os.path.exists(got): os.unlink(got)
    if not same: print("FAILED", name, path, r.stdout, file=sys.stderr)
    return dt, (peak[0] - base), peak[0]

sizes = [("60 KiB", 60 * 1024), ("1 MiB", 1 << 20), ("64 MiB", 64 << 20), ("1 GiB", 1 << 30)]
files = {}
for label, n in sizes:
    path = os.path.join(work, f"f{n}.bin")
    with open(path, "wb") as f:
        left = n
        while left: k = min(left, 1 << 20); f.write(os.urandom(k)); left -= k
    files[label] = path
res = {}
for label, n in sizes:
    reps = ROUNDS if n < (1 << 30) else max(3, ROUNDS // 2)
    inner = 50 if n <= (1 << 20) else 1
    for r in range(reps + 1):
        for name in modes:
            subprocess.run(["sync"])
            t0 = time.perf_counter(); peak_d = 0; peak = 0
            for _ in range(inner):
                dt, d, pk = upload(name, files[label]); peak_d = max(peak_d, d); peak = max(peak, pk)
            if r == 0: continue  # warm-up
            res.setdefault((label, name), []).append(((time.perf_counter() - t0) / inner, peak))
print(f"| body | " + " | ".join(modes) + " |")
print("|---|" + "---|" * len(modes))
for label, _ in sizes:
    cells = []
    for name in modes:
        v = res[(label, name)]
        cells.append(f"{statistics.median(x[0] for x in v) * 1000:.2f} ms, anon {max(x[1] for x in v) / 1024:.1f} MiB")
    print(f"| {label} | " + " | ".join(cells) + " |")
for p, _, _ in hosts.values(): p.terminate(); p.wait()
shutil.rmtree(work)
