"""Runs a command and prints "<wall seconds> <peak kB> <peak anonymous kB>":
each peak the largest sum, over the command and all its descendants, of
VmRSS and of RssAnon, sampled every 10 ms (the processes peak at different
moments). Used by the whole-pipeline benchmarks:

  read -r seconds kb anon_kb < <(/usr/bin/python3 bench/peak_memory.py cmd args...)

With QEL_BENCH_PEAKS=1 in the environment it also tells, on standard
error, each program's own peak of RssAnon (which process holds the memory)
and the CPU time of the command and every descendant it waited for, which
a loaded machine disturbs far less than the wall time.
"""
import os, resource, subprocess, sys, time

def children():
    kids = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(pid))
    return kids

def rss_kb(pid):
    """(VmRSS, RssAnon, program name) in kB; zeros for a process that has gone."""
    rss = anon = 0
    name = "?"
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
                elif line.startswith("Name:"):
                    name = line.split()[1]
    except OSError:
        pass
    return rss, anon, name

start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = peak_anon = 0
each = {}  # program name -> its largest RssAnon
while p.poll() is None:
    kids, tree, total, total_anon = children(), [p.pid], 0, 0
    while tree:
        pid = tree.pop()
        rss, anon, name = rss_kb(pid)
        each[name] = max(each.get(name, 0), anon)
        total += rss
        total_anon += anon
        tree.extend(kids.get(pid, []))
    peak = max(peak, total)
    peak_anon = max(peak_anon, total_anon)
    time.sleep(0.01)
elapsed = time.monotonic() - start
if p.returncode != 0:
    sys.exit(f"{sys.argv[1]} exited with status {p.returncode}")
if os.environ.get("QEL_BENCH_PEAKS") == "1":
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"  {os.path.basename(sys.argv[1])}: CPU {used.ru_utime + used.ru_stime:.2f} s; peak anonymous memory by program: " +
          ", ".join(f"{name} {kb / 1024:.1f} MB" for name, kb in sorted(each.items()) if name != "?"), file=sys.stderr)
print(f"{elapsed:.3f} {peak} {peak_anon}")
