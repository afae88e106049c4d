#!/usr/bin/python3
"""Sustained replay: the whole service (launcher, tessel_main and its worker
threads) under WAF traffic published as fast as the broker takes it, for a
fixed time, with its resource figures sampled every few seconds.

    /usr/bin/python3 bench/sustained/sustained.py [--seconds 600] [--sample 5]
        [--warmup S] [--rate 0] [--messages 20000] [--attack-share 0.05]
        [--training-day 40] [--no-hw-watch] [--off DETECTOR...]
        [--max-rss-mb 8000] [--keep] [--build DIR]

It runs the way the end-to-end test does (tests/python/test_e2e.py, whose
helpers it uses): a broker virtual host of its own on the broker at
127.0.0.1:5672 (TESSEL_RMQCTL names rabbitmqctl, as
scripts/broker.sh exports it), the management-API simulator, and the launcher.
First a short training period on CSIC-derived normal traffic ("localhost",
one day of --training-day seconds) until the models are built and the
service has started again in trained mode; then the measured replay: CSIC
normal requests with a share of attack values from the shared attack list
(classification) and a password-guessing sequence on a login page
(brute force), with DDoS, brute-force and schema detection enabled, all
published by tools/replay at --rate (0: the broker's rate) for --seconds,
each repetition of the file from client addresses of its own (a file
replayed in a loop would otherwise be each client repeating its requests
every few seconds, which the DDoS detector rightly reports).
The service runs with its production pauses (main loop 5 s, settings 60 s);
the hardware-overload watch stays on unless --no-hw-watch.

Every --sample seconds it records: resident memory (VmRSS) and CPU time
(utime + stime) of every process of the launcher's tree, the broker queue
depths of the virtual host (rabbitmqctl list_queues: ready and
unacknowledged), the service's own queue sizes (its "Queue NAME size: N"
debug lines, and the time between two passes of the main loop, which
feeds the detectors), the intake spool (batch files in ml/tmp/rmq/), the
threads alive by name, messages published (the replayer's progress lines) and taken up (published minus
what the broker still holds). After the replay it waits up to --drain
seconds for the broker queue to empty. At the end: a time series, the
busiest threads (named from the log's "NAME is running (PID: N)" lines) and
the target lines.

Goals, and why:
  sustained_rss_growth_after_warmup_pct <= 5: after the warm-up (the
    schema generator gathers 180 s of requests, the DDoS window is 60 s:
    default max(200 s, a third of the run), at most half of it) the median
    RSS of the second half of the samples against the median of the first
    half, each half holding one schema-generation cycle. RSS rises and
    falls by a third with that cycle, and its peak, one sample a half,
    moves by up to 15 % from cycle to cycle; the median of every sample
    does not. A leak of even 100 bytes a request at 12,000 requests a
    second (70 MB a minute) moves it by about 10 % in a ten-minute run.
  sustained_broker_queue_depth_max <= 5 s of traffic: the largest depth
    (ready + unacknowledged) after the warm-up, against five seconds of
    the achieved publishing rate. Intake holds its prefetch window and the
    main loop takes q_local every 5 s, so a service that keeps up stays
    within a few seconds of traffic; one that falls behind by 1 % passes
    six seconds' worth within ten minutes.
  sustained_broker_queue_depth_trend_s <= 1: the median depth of the
    second half of the samples after the warm-up less that of the first
    half, in seconds of traffic. The largest depth catches a service that
    falls behind only after minutes; single samples also catch the broker
    and intake's passes at their worst (a pass takes what was waiting at
    its start, then pauses a second and connects again), so the trend of
    the middle tells growth from spikes: one that falls behind by 1 % gains
    one second of traffic every 100 s, two from half to half in ten minutes.
  sustained_q_local_max <= 5 s of traffic in tables: the feeder's queue of
    request tables, checked the same way.
  sustained_cpu_s_per_1000_requests <= 0.5: the CPU of the service's
    processes over the replay and the drain per 1,000 requests taken up.
    The service runs beside a WAF on the WAF's machine: at 0.5 s a 1,000
    requests one core serves 2,000 requests a second with every detector
    on, which leaves the WAF its cores at the traffic such a machine sees.
"""
import argparse
import os
import re
import shlex
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", ".."))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

LOG_LINE = re.compile(r"^\S+ (\d\d):(\d\d):(\d\d),(\d\d\d) \S+\s+(\S+)\s+(.*)$")
QUEUE_SIZE = re.compile(r"^Queue (\w+) size: (\d+)$")
RUNNING = re.compile(r"^(.+) is running \(PID: (\d+)\)$")
DDOS_RECEIVED = re.compile(r"^DDoS analysis: received (\d+) request")
# requests a detector holds: DDoS and brute-force windows, the schema generator's table
HELD = {
    "ddos": re.compile(r"^DDoS analysis: current dataset size: (\d+)"),
    "bf": re.compile(r"^BF analysis: current dataset size: (\d+)"),
    "schemix": re.compile(r"^Schemix SG: processing (\d+) request"),
}
PUBLISHED = re.compile(r"^published (\d+) message")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=600, help="length of the measured replay")
    p.add_argument("--sample", type=float, default=5, help="seconds between samples")
    p.add_argument("--warmup", type=float, default=None, help="seconds left out of the growth figures")
    p.add_argument("--drain", type=float, default=120, help="seconds to wait for the queue to empty after the replay")
    p.add_argument("--rate", type=float, default=0, help="messages a second (0: as fast as the broker takes them)")
    p.add_argument("--messages", type=int, default=20000, help="distinct messages of the replayed file")
    p.add_argument("--attack-share", type=float, default=0.05, help="share of messages given an attack value")
    p.add_argument("--training-day", type=float, default=40, help="seconds of the training period's one day")
    p.add_argument("--no-hw-watch", action="store_true", help="no hardware-overload watch (a shared machine)")
    p.add_argument("--off", nargs="*", default=[], choices=["ddos", "brute", "schemix"],
                   help="detectors left disabled (to find what the figures come from)")
    p.add_argument("--max-rss-mb", type=float, default=8000,
                   help="stop the replay when the service's processes hold more (the machine is shared)")
    p.add_argument("--keep", action="store_true", help="keep the work directory (log, simulator record)")
    p.add_argument("--build", default=os.environ.get("TESSEL_BINARY_DIR", os.path.join(SRC, "build")))
    args = p.parse_args()
    if args.warmup is None:
        args.warmup = min(max(200.0, args.seconds / 3), args.seconds / 2)
    return args


def proc_tree(root):
    """The pid of root and of all its descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_ticks(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def allocator(pid):
    """The allocator a process runs with: jemalloc when it is mapped."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            return "jemalloc" if "libjemalloc" in f.read() else "glibc"
    except OSError:
        return "?"


def sample_tree(root):
    """{pid: (rss_kb, cpu_s, cmdline, {tid: cpu_s})} of the tree."""
    out = {}
    for pid in proc_tree(root):
        try:
            with open("/proc/%d/statm" % pid) as f:
                rss_kb = int(f.read().split()[1]) * PAGE_KB
            cpu = cpu_ticks("/proc/%d/stat" % pid) / CLK_TCK
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            threads = {}
            for tid in os.listdir("/proc/%d/task" % pid):
                try:
                    threads[int(tid)] = cpu_ticks("/proc/%d/task/%s/stat" % (pid, tid)) / CLK_TCK
                except OSError:
                    pass
        except OSError:
            continue
        out[pid] = (rss_kb, cpu, cmd, threads)
    return out


class Replay:
    """The replayer publishing for a time; its progress lines give the count."""

    def __init__(self, replay, url, path, seconds, rate, progress):
        self.published = 0
        self.final = None
        self.proc = subprocess.Popen([replay, "--url", url, "--queue", "vexa", "--rate", str(rate), "--seconds",
                                      str(seconds), "--progress", str(progress), "--vary-addresses", path],
                                     stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = PUBLISHED.match(line)
            if m:
                self.published = int(m.group(1))
                if " to vexa in " in line:
                    self.final = line.strip()

    def running(self):
        return self.proc.poll() is None

    def wait(self, terminated=False):
        self.proc.wait()
        self.reader.join(10)
        if self.proc.returncode != 0 and not terminated:
            raise RuntimeError("the replayer ended with %d" % self.proc.returncode)


class BrokerDepth:
    """Queue depths of a virtual host, polled on a thread of its own
    (rabbitmqctl takes a second or more)."""

    def __init__(self, ctl, vhost, period):
        self.ctl, self.vhost, self.period = ctl, vhost, period
        self.latest = {}  # name -> (ready, unacked)
        self.at = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def poll(self):
        r = subprocess.run(self.ctl + ["list_queues", "-p", self.vhost, "--no-table-headers", "name", "messages_ready",
                                       "messages_unacknowledged"], capture_output=True, text=True, timeout=60)
        depths = {}
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1].isdigit():
                depths[parts[0]] = (int(parts[1]), int(parts[2]))
        return depths

    def _run(self):
        while not self.stop.is_set():
            try:
                self.latest, self.at = self.poll(), time.monotonic()
            except (OSError, subprocess.SubprocessError):
                pass
            self.stop.wait(self.period)

    def total(self, name="vexa"):
        ready, unacked = self.latest.get(name, (0, 0))
        return ready + unacked


class LogFollower:
    """Reads what the service's log gained since the last call."""

    def __init__(self, path):
        self.path = path
        self.ino = None
        self.pos = 0
        self.queues = {}       # name -> latest size
        self.queue_max = {}    # name -> largest size after the warm-up
        self.threads = {}      # tid -> name
        self.ddos_received = 0
        self.held = {}         # detector -> latest count of requests it holds
        self.held_max = {}
        self.errors = []
        self.warnings = []
        self.pass_at = None    # log time of the main loop's latest pass
        self.pass_s = 0.0      # time between its latest two passes
        self.pass_s_max = 0.0

    def follow(self, after_warmup):
        try:
            ino = os.stat(self.path).st_ino
        except OSError:
            return
        if self.ino is not None and ino != self.ino:
            # rotated: the rest of the file read so far is now the ".1" file
            self._read(self.path + ".1", after_warmup)
            self.pos = 0
        self.ino = ino
        self._read(self.path, after_warmup)

    def _read(self, path, after_warmup):
        with open(path, encoding="utf-8", errors="replace") as f:
            f.seek(self.pos)
            while True:
                line = f.readline()
                if not line.endswith("\n"):
                    break
                self.pos = f.tell()
                m = LOG_LINE.match(line.rstrip("\n"))
                if not m:
                    continue
                hh, mm, ss, ms, level, text = m.groups()
                q = QUEUE_SIZE.match(text)
                if q and q.group(1) == "q_aad":  # the first size a pass logs
                    at = int(hh) * 3600 + int(mm) * 60 + int(ss) + int(ms) / 1000
                    if self.pass_at is not None:
                        self.pass_s = (at - self.pass_at) % 86400
                        if after_warmup:
                            self.pass_s_max = max(self.pass_s_max, self.pass_s)
                    self.pass_at = at
                if q:
                    size = int(q.group(2))
                    self.queues[q.group(1)] = size
                    if after_warmup:
                        self.queue_max[q.group(1)] = max(self.queue_max.get(q.group(1), 0), size)
                    continue
                for name, pattern in HELD.items():
                    h = pattern.match(text)
                    if h:
                        self.held[name] = int(h.group(1))
                        self.held_max[name] = max(self.held_max.get(name, 0), self.held[name])
                d = DDOS_RECEIVED.match(text)
                if d:
                    self.ddos_received += int(d.group(1))
                    continue
                r = RUNNING.match(text)
                if r:
                    self.threads[int(r.group(2))] = r.group(1)
                elif level == "ERROR":
                    self.errors.append(text)
                elif level == "WARNING":
                    self.warnings.append(text)


def spool_batches(ml_dir):
    d = os.path.join(ml_dir, "tmp", "rmq")
    try:
        return sum(1 for n in os.listdir(d) if n.endswith(".jsonl"))
    except OSError:
        return 0


def mixed_messages(ts, e2e, root, count, share):
    """CSIC normal requests with attack values in a share of them, and every
    100th message a password guess at a login page from one of three
    addresses."""
    import json
    base = os.path.join(root, "mixed-base.jsonl")
    subprocess.run([sys.executable, e2e.CSIC_TO_WAF, "--vhost", e2e.VHOST, "--count", str(count), "--seed", "11",
                    "--attacks", e2e.ATTACKS, "--attack-share", str(share), "--start-time", str(int(time.time())),
                    e2e.CSIC, "-o", base], check=True)
    out = os.path.join(root, "mixed.jsonl")
    with open(base) as src, open(out, "w") as dst:
        for i, line in enumerate(src):
            dst.write(line)
            if i % 100 == 99:
                msg = json.loads(line)
                msg.update({
                    "request_id": msg["request_id"][:-6] + "%06d" % i, "method": "POST",
                    "ip": "10.250.0.%d" % (i // 100 % 3 + 1), "url": e2e.b64("/tienda1/publico/login.jsp"),
                    "args": e2e.b64(""), "body": e2e.b64("login=admin&pwd=guess%d" % i),
                })
                dst.write(json.dumps(msg) + "\n")
    return out


def train(svc, ts, e2e, args):
    """Trains "localhost" on normal traffic; returns once the service runs in
    trained mode."""
    import json
    sim = svc.sim
    training = os.path.join(svc.root, "training.json")
    with open(training, "w") as f:
        json.dump([{"vhost": e2e.VHOST, "complete": False, "duration": 1}], f)
    settings = {
        "main__ai_extra": True, "ddos__enable": "ddos" not in args.off, "ddos__interval": 60,
        "ddos__send_possible": True, "brute__enable": "brute" not in args.off, "brute__interval": 30,
        "brute__max_val": 10, "brute__send_possible": True,
        "schemix__vhosts_list": [] if "schemix" in args.off else [e2e.VHOST],
    }
    sim.answer("api/get_tessel_settings_hash", {"body": {"status": "success", "hash": "h1"}})
    sim.answer("api/v2/get_tessel_settings", {"body": {"status": "success", "hash": "h1", "settings": settings}})
    sim.answer("api/v2/get_vhosts_list", {"body": {"status": "success", "hash": "v1", "vhosts": [e2e.VHOST]}})
    sim.extra_args = ["--training", training, "--datasets", e2e.ATTACKS]
    sim.start()
    svc.extra_env = {
        "TESSEL_DAY_SECONDS": str(args.training_day), "TESSEL_TRAINING_PASS_MS": "500",
        "TESSEL_LOOP_PAUSE_MS": "5000", "TESSEL_SETTINGS_PERIOD_MS": "60000",
    }
    if args.no_hw_watch:
        svc.extra_env["TESSEL_HW_WATCH"] = "0"
    normal = os.path.join(svc.root, "normal.jsonl")
    subprocess.run([sys.executable, e2e.CSIC_TO_WAF, "--vhost", e2e.VHOST, "--count", "3000", "--seed", "1",
                    e2e.CSIC, "-o", normal], check=True)
    t0 = time.monotonic()
    svc.start_launcher()
    wait = lambda what, pred, timeout: e2e.EndToEnd.wait(svc, what, pred, timeout)  # noqa: E731
    wait("the training process", lambda: any(
        m.startswith("Using SQLite file for virtual host " + e2e.VHOST) for m in svc.messages()), 180)
    subprocess.run([e2e.REPLAY, "--url", broker_url(ts, svc), "--queue", "vexa", "--rate", "2000", normal],
                   check=True, stdout=subprocess.DEVNULL, timeout=120)
    print("training: normal traffic replayed after %.0f s" % (time.monotonic() - t0), flush=True)
    wait("models posted", lambda: sim.bodies("/set_models_uri"), 600)
    print("training: models posted after %.0f s" % (time.monotonic() - t0), flush=True)
    wait("a start in trained mode", lambda: e2e.EndToEnd.trained_start(svc), 600)
    print("training: the service runs in trained mode after %.0f s" % (time.monotonic() - t0), flush=True)


def broker_url(ts, svc):
    url = "amqp://guest:guest@127.0.0.1:%d" % ts.BROKER_PORT
    return url + ("/" + svc.vhost.name if svc.vhost.name != "/" else "")


def slope_per_minute(points):
    """Least-squares slope of (t, y) points, per minute."""
    if len(points) < 2:
        return 0.0
    mt = statistics.fmean(t for t, _ in points)
    my = statistics.fmean(y for _, y in points)
    den = sum((t - mt) ** 2 for t, _ in points)
    return 60 * sum((t - mt) * (y - my) for t, y in points) / den if den else 0.0


def measure(svc, ts, e2e, args):
    mixed = mixed_messages(ts, e2e, svc.root, args.messages, args.attack_share)
    root_pid = svc.launcher.pid
    follower = LogFollower(os.path.join(svc.root, "log", "tessel.log"))
    follower.follow(False)
    follower.errors.clear()
    follower.warnings.clear()
    ml_dir = os.path.join(svc.root, "ml")
    ctl = svc.vhost.ctl
    depth = BrokerDepth(ctl, svc.vhost.name, max(1.0, args.sample / 2)) if ctl else None

    first = sample_tree(root_pid)
    t0 = time.monotonic()
    replay = Replay(e2e.REPLAY, broker_url(ts, svc), mixed, args.seconds, args.rate, args.sample)
    rows = []
    replay_end = None
    drained_at = None
    stopped_for_memory = False
    print("\n%7s %9s %9s %8s %9s %8s %8s %6s %8s %5s %6s %6s %s" % (
        "t_s", "published", "taken_up", "vexa_q", "rss_mb", "cpu_s", "cpu_pct", "q_loc", "q_ec", "spool", "loop_s",
        "thr", "busy workers"), flush=True)
    last_cpu, last_t = sum(p[1] for p in first.values()), t0
    while True:
        time.sleep(args.sample - ((time.monotonic() - t0) % args.sample))
        t = time.monotonic() - t0
        after_warmup = t >= args.warmup
        follower.follow(after_warmup)
        tree = sample_tree(root_pid)
        rss = sum(p[0] for p in tree.values()) / 1024
        cpu = sum(p[1] for p in tree.values())
        held = depth.total() if depth else 0
        published = replay.published
        if replay_end is None and replay.running() and rss > args.max_rss_mb:
            print("sustained: the service holds %.0f MB, more than --max-rss-mb; the replay stops" % rss, flush=True)
            stopped_for_memory = True
            replay.proc.terminate()
        if replay_end is None and not replay.running():
            replay.wait(stopped_for_memory)
            replay_end = t
            published = replay.published
        taken = max(0, published - held)
        row = {"t": t, "published": published, "taken": taken, "depth": held, "rss": rss, "cpu": cpu,
               "cpu_pct": 100 * (cpu - last_cpu) / max(1e-9, t + t0 - last_t),
               "q_local": follower.queues.get("q_local", 0), "q_ec": follower.queues.get("q_ec", 0),
               "spool": spool_batches(ml_dir), "after_warmup": after_warmup, "replaying": replay_end is None,
               "queues": dict(depth.latest) if depth else {}}
        last_cpu, last_t = cpu, t + t0
        rows.append(row)
        # worker threads alive now, by the name the log gave them
        alive = {}
        nthreads = 0
        for pid, (_, _, _, tids) in tree.items():
            nthreads += len(tids)
            for tid in tids:
                name = follower.threads.get(tid)
                if name and name not in ("main thread",):
                    alive[name] = alive.get(name, 0) + 1
        workers = " ".join("%s=%d" % (n, c) for n, c in sorted(alive.items()) if c > 1 or n.endswith("processing"))
        print("%7.0f %9d %9d %8d %9.1f %8.1f %8.0f %6d %8d %5d %6.1f %6d %s" % (
            t, published, taken, held, rss, cpu, row["cpu_pct"], row["q_local"], row["q_ec"], row["spool"],
            follower.pass_s, nthreads, workers), flush=True)
        if replay_end is not None:
            # the queue polled after the replay's end, and empty
            if depth is None or (depth.at and depth.at - t0 > replay_end and held == 0):
                drained_at = t
                break
            if t - replay_end > args.drain:
                break
    last = sample_tree(root_pid)
    if depth:
        depth.stop.set()
    follower.follow(True)
    return {"rows": rows, "first": first, "last": last, "t_end": time.monotonic() - t0, "replay_end": replay_end,
            "drained_at": drained_at, "final": replay.final, "published": replay.published, "follower": follower,
            "held_at_end": depth.total() if depth else 0, "stopped_for_memory": stopped_for_memory}


def report(res, args):
    rows, follower = res["rows"], res["follower"]
    first, last = res["first"], res["last"]
    print("\nprocesses (RSS at the end, CPU over the run, allocator):")
    for pid, (rss_kb, cpu, cmd, _) in sorted(last.items()):
        before = first.get(pid, (0, 0.0, "", {}))[1]
        print("  %7d %9.1f MB %8.1f s  %-8s %s" % (pid, rss_kb / 1024, cpu - before, allocator(pid), cmd[:80]))
    gone = [pid for pid in first if pid not in last]
    if gone:
        print("  processes gone during the run (a restart?): %s" % gone)

    threads = []
    for pid, (_, _, _, tids) in last.items():
        before = first.get(pid, (0, 0.0, "", {}))[3]
        for tid, cpu in tids.items():
            used = cpu - before.get(tid, 0.0)
            name = follower.threads.get(tid, "main thread" if tid == pid else "?")
            threads.append((used, tid, pid, name))
    threads.sort(reverse=True)
    t_all = res["t_end"]
    print("\nbusiest threads (CPU seconds over %.0f s, share of one core):" % t_all)
    for used, tid, pid, name in threads[:12]:
        print("  %9.1f s %5.0f %%  tid %-7d (pid %d) %s" % (used, 100 * used / t_all, tid, pid, name))

    queues = {}
    for r in rows:
        for name, (ready, unacked) in r["queues"].items():
            q = queues.setdefault(name, [0, 0])
            q[0] = max(q[0], ready)
            q[1] = max(q[1], unacked)
    print("\nbroker queues (largest ready / unacknowledged): " +
          ", ".join("%s %d/%d" % (n, q[0], q[1]) for n, q in sorted(queues.items())))
    print("service queues (latest / largest after the warm-up): " + ", ".join(
        "%s %d/%d" % (n, s, follower.queue_max.get(n, 0)) for n, s in sorted(follower.queues.items())))
    print("spool batches (largest): %d" % max((r["spool"] for r in rows), default=0))
    print("main loop: a pass every %.1f s at the end, at most %.1f s after the warm-up (its pause is 5 s)" % (
        follower.pass_s, follower.pass_s_max))
    print("records at the DDoS detector: %d" % follower.ddos_received)
    print("requests held by detectors (latest / largest): " + ", ".join(
        "%s %d/%d" % (n, follower.held[n], follower.held_max[n]) for n in sorted(follower.held)))
    print("log during the replay: %d error(s), %d warning(s)" % (len(follower.errors), len(follower.warnings)))
    for kind, texts in (("error", follower.errors), ("warning", follower.warnings)):
        counts = {}
        for text in texts:
            key = re.sub(r"\b[0-9a-f]{32}\b", "<id>", text)
            counts[key] = counts.get(key, 0) + 1
        for key, n in sorted(counts.items(), key=lambda kv: -kv[1])[:6]:
            print("  %8d %s: %s" % (n, kind, key[:160]))

    replay_s = res["replay_end"] or args.seconds
    published = res["published"]
    taken = published - res["held_at_end"]
    print("\nreplay: %s" % res["final"])
    print("drained: %s" % ("%.0f s after the replay's end" % (res["drained_at"] - replay_s)
                           if res["drained_at"] is not None else "no (%d message(s) held)" % res["held_at_end"]))
    print("load average at the end: %s" % open("/proc/loadavg").read().strip())

    warm = [r for r in rows if r["after_warmup"] and r["replaying"]]
    half = len(warm) // 2
    growth = 0.0
    slope = 0.0
    if half >= 1:
        pa = max(r["rss"] for r in warm[:half])
        pb = max(r["rss"] for r in warm[half:])
        a = statistics.median(r["rss"] for r in warm[:half])
        b = statistics.median(r["rss"] for r in warm[half:])
        growth = 100 * (b - a) / a
        slope = slope_per_minute([(r["t"], r["rss"]) for r in warm])
        print("RSS after the warm-up: median %.1f MB then %.1f MB, peak %.1f MB then %.1f MB, slope %+.2f MB/min" % (
            a, b, pa, pb, slope))
    else:
        print("RSS: too few samples after the warm-up of %.0f s" % args.warmup)
    pub_rate = published / replay_s if replay_s else 0
    trend_s = 0.0
    if half >= 1 and pub_rate:
        da = statistics.median(r["depth"] for r in warm[:half])
        db = statistics.median(r["depth"] for r in warm[half:])
        trend_s = (db - da) / pub_rate
        print("broker queue depth after the warm-up: median %d then %d" % (da, db))
    taken_rate = taken / replay_s if replay_s else 0
    # a replay stopped before the warm-up's end is judged on every sample
    depth_max = max((r["depth"] for r in (rows if res["stopped_for_memory"] else warm)), default=0)
    qlocal_max = follower.queue_max.get("q_local", 0)
    cpu_used = sum(p[1] for p in last.values()) - sum(first[pid][1] for pid in last if pid in first)
    cpu_per_1000 = 1000 * cpu_used / taken if taken else float("inf")
    # tables on q_local: intake hands on one per batch of at most its prefetch
    tables_5s = max(1, int(5 * taken_rate / 1000) + 1)
    bound = int(5 * pub_rate)

    def line(name, value, goal, ok):
        print("target: %s = %s (goal %s): %s" % (name, value, goal, "met" if ok else "missed"))

    print("\nachieved: %.0f requests/s published, %.0f requests/s taken up, over %.0f s" % (
        pub_rate, taken_rate, replay_s))
    if res["stopped_for_memory"]:
        print("the replay was stopped at %.0f s: the service's processes held more than %.0f MB" % (
            replay_s, args.max_rss_mb))
    line("sustained_rss_growth_after_warmup_pct", "%.1f" % growth, "<= 5",
         half >= 1 and growth <= 5 and not res["stopped_for_memory"])
    line("sustained_broker_queue_depth_max", "%d" % depth_max, "bounded: <= %d, 5 s of traffic" % bound,
         depth_max <= bound)
    line("sustained_broker_queue_depth_trend_s", "%.2f" % trend_s, "<= 1", half >= 1 and trend_s <= 1)
    line("sustained_q_local_max", "%d" % qlocal_max, "bounded: <= %d tables, 5 s of traffic" % tables_5s,
         qlocal_max <= tables_5s)
    line("sustained_cpu_s_per_1000_requests", "%.3f" % cpu_per_1000, "<= 0.5", cpu_per_1000 <= 0.5)


def main():
    args = parse_args()
    os.environ["TESSEL_BINARY_DIR"] = args.build
    os.environ.setdefault("TESSEL_SOURCE_DIR", SRC)
    os.environ.setdefault("TESSEL_RMQCTL", "rabbitmqctl -q")
    pypath = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.path.join(args.build, "python") + (":" + pypath if pypath else "")
    sys.path.insert(0, os.path.join(SRC, "tests", "python"))
    import test_e2e as e2e
    import test_service as ts
    import unittest

    for path in (e2e.REPLAY, ts.SIM, e2e.CSIC, e2e.ATTACKS):
        if not os.path.exists(path):
            sys.exit("sustained: %s is missing (build the project; the shared data lies beside the clone)" % path)
    svc = ts.ServiceBase()
    try:
        svc.setUp()
    except unittest.SkipTest as e:
        sys.exit("sustained: %s" % e)
    try:
        if svc.vhost.name == "/":
            sys.exit("sustained: no virtual host of its own (TESSEL_RMQCTL: %s)" % os.environ["TESSEL_RMQCTL"])
        print("sustained: broker virtual host %s, work directory %s, load average %s" % (
            svc.vhost.name, svc.root, open("/proc/loadavg").read().strip()), flush=True)
        train(svc, ts, e2e, args)
        report(measure(svc, ts, e2e, args), args)
    finally:
        if args.keep:
            import shutil
            kept = "/tmp/sustained-%d" % os.getpid()
            shutil.copytree(os.path.join(svc.root, "log"), os.path.join(kept, "log"))
            if os.path.exists(svc.sim.record):
                shutil.copy(svc.sim.record, kept)
            print("sustained: the log and the simulator's record kept in %s" % kept)
        svc.tearDown()


if __name__ == "__main__":
    main()
