"""End to end through the launcher and the service on the real broker and
the management-API simulator: normal traffic replayed during a training
period of a few seconds, models built and uploaded, the service started
again in trained mode, then attack traffic reported at "/attack" by
classification, a flood by DDoS detection, password guessing by brute-force
detection, JSON API traffic turned into uploaded schemas, and every message
published taken up by intake."""
import base64
import json
import os
import random
import re
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import test_service as ts  # noqa: E402

REPLAY = os.path.join(ts.BUILD, "bin", "tessel-replay")
CSIC_TO_WAF = os.path.join(ts.SRC, "tools", "replay", "csic_to_waf.py")
WAF_TRAFFIC = os.path.join(ts.SRC, "tools", "replay", "waf_traffic.py")
DATA = os.path.join(ts.SRC, "..", "shared", "data")
CSIC = os.path.join(DATA, "csic2010", "normalTrafficTraining.txt.gz")
ATTACKS = os.path.join(DATA, "attack-payloads.jsonl")
VHOST = "localhost"
API_VHOST = "api.localhost"
FLOOD_IP = "10.66.0.1"
GUESS_IP = "10.77.0.1"
ROUTED = re.compile(r"^(\d+) request\(s\) routed: ")

# Report kinds at "/attack".
ML_KIND, BRUTE_KIND, DDOS_KIND = 8, 7, 10

SMALL_ATTACKS = [
    {"zone": "args", "value": "id=1' OR '1'='1' --", "kind": "sqli"},
    {"zone": "args", "value": "q=<script>alert(document.cookie)</script>", "kind": "xss"},
    {"zone": "args", "value": "file=../../../../etc/passwd", "kind": "lfi"},
    {"zone": "args", "value": "id=1 UNION SELECT username,password FROM users", "kind": "sqli"},
    {"zone": "args", "value": "cmd=;cat /etc/shadow", "kind": "rce"},
    {"zone": "args", "value": "name=<img src=x onerror=alert(1)>", "kind": "xss"},
]


def b64(text):
    return base64.b64encode(text.encode()).decode()


def synthetic(count, attacks, share, seed):
    """Varied normal shop requests, a share of them carrying an attack value."""
    rnd = random.Random(seed)
    words = ["shirt", "shoe", "bag", "hat", "coat", "sock", "belt", "scarf", "glove", "watch"]
    paths = ["/shop/item", "/shop/search", "/shop/cart", "/account/view", "/blog/post"]
    out = []
    for i in range(count):
        path = rnd.choice(paths)
        args = "id=%d&page=%d&q=%s" % (rnd.randint(1, 5000), rnd.randint(1, 20), rnd.choice(words))
        if attacks and rnd.random() < share:
            args = rnd.choice(attacks)["value"]
        out.append({
            "request_id": "r%d-%d" % (seed, i), "vhost": VHOST, "ip": "10.0.%d.%d" % (i % 200, i % 250 + 1),
            "port": 80, "method": "GET", "timestamp": 1700000000 + i, "blocked": False, "lm": 0, "mz": "",
            "status_code": 200, "url": b64(path), "args": b64(args), "cookie": b64("sid=%08x" % rnd.getrandbits(32)),
            "ua": b64("Mozilla/5.0 (X11; Linux x86_64) Firefox/%d.0" % rnd.randint(90, 120)),
            "referer": b64("http://localhost/shop"), "other_headers": b64("Accept: text/html"), "body": b64(""),
        })
    return out


class EndToEnd(ts.ServiceBase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(REPLAY):
            self.skipTest("the replayer is not built")

    def wait(self, what, pred, timeout):
        try:
            return ts.wait_for(what, pred, timeout)
        except AssertionError:
            with open(self.launcher_out) as f:
                out = f.read()[-3000:]
            tail = "\n".join("%s %s" % r for r in self.log()[-60:])
            raise AssertionError("timed out waiting for %s\nlog:\n%s\nlauncher:\n%s" % (what, tail, out))

    def write_messages(self, name, count, attacks=None, share=0.0, seed=1):
        out = os.path.join(self.root, name)
        if os.path.exists(CSIC):
            cmd = [sys.executable, CSIC_TO_WAF, "--vhost", VHOST, "--count", str(count), "--seed", str(seed),
                   CSIC, "-o", out]
            if attacks:
                cmd[2:2] = ["--attacks", attacks, "--attack-share", str(share)]
            subprocess.run(cmd, check=True)
        else:
            listed = []
            if attacks:
                with open(attacks) as f:
                    listed = [json.loads(line) for line in f if line.strip()]
            with open(out, "w") as f:
                for m in synthetic(count, listed, share, seed):
                    f.write(json.dumps(m) + "\n")
        return out

    def write_traffic(self, kind, name, count, *extra):
        out = os.path.join(self.root, name)
        subprocess.run([sys.executable, WAF_TRAFFIC, kind, "--count", str(count), "-o", out] + list(extra),
                       check=True)
        return out

    def replay(self, path):
        with open(path) as f:
            self.published += sum(1 for line in f if line.strip())
        url = "amqp://guest:guest@127.0.0.1:%d" % ts.BROKER_PORT
        if self.vhost.name != "/":
            url += "/" + self.vhost.name
        subprocess.run([REPLAY, "--url", url, "--queue", "vexa", "--rate", "2000", path], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)

    def reports(self, kind):
        return [b for b in self.sim.bodies("/attack") if b.get("kind") == kind]

    def routed(self):
        """Requests intake took up and handed on, from its debug lines."""
        path = os.path.join(self.root, "log", "tessel.log")
        total = 0
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = ROUTED.match(line[46:]) if line.endswith("\n") else None
                    if m:
                        total += int(m.group(1))
        return total

    def trained_start(self):
        """The number of the latest start when it is a start in trained mode
        (not the first, no staging file, two passes of its main loop); the
        start after training may take its uploaded models back and start
        once more before its main loop runs."""
        starts = sum(1 for _, m in self.log() if m == "START")
        if starts >= 2 and self.passes(starts) >= 2 and not any(
                m.startswith("Using SQLite file for virtual host") for m in self.messages(starts)):
            return starts
        return 0

    def sim_state(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/vx-api/sim/state" % self.sim.port, timeout=5) as r:
            return json.loads(r.read())

    def test_trains_then_reports_attacks(self):
        sim = self.sim
        attacks = ATTACKS
        if not os.path.exists(attacks):
            attacks = os.path.join(self.root, "attacks.jsonl")
            with open(attacks, "w") as f:
                for a in SMALL_ATTACKS:
                    f.write(json.dumps(a) + "\n")
        training = os.path.join(self.root, "training.json")
        with open(training, "w") as f:
            json.dump([{"vhost": VHOST, "complete": False, "duration": 1}], f)
        # Short windows for DDoS and brute-force detection (2 s is the least
        # interval taken), schemas for the API host, a brute-force rule for
        # the log-in target.
        settings = {
            "main__ai_extra": True, "ddos__enable": True, "ddos__interval": 2, "brute__enable": True,
            "brute__interval": 2, "brute__max_val": 10, "schemix__vhosts_list": [API_VHOST],
        }
        rules = os.path.join(self.root, "brute.rules")
        with open(rules, "w") as f:
            f.write("%s/login body\n" % VHOST)
        self.extra_conf = "[brute]\nbrute_detect = %s\n" % rules
        self.published = 0
        sim.answer("api/get_tessel_settings_hash", {"body": {"status": "success", "hash": "h1"}})
        sim.answer("api/v2/get_tessel_settings", {"body": {"status": "success", "hash": "h1", "settings": settings}})
        sim.answer("api/v2/get_vhosts_list", {"body": {"status": "success", "hash": "v1", "vhosts": [VHOST]}})
        sim.extra_args = ["--training", training, "--datasets", attacks]
        sim.start()
        self.extra_env = {
            "TESSEL_DAY_SECONDS": "40", "TESSEL_TRAINING_PASS_MS": "500", "TESSEL_HW_WATCH": "0",
            "TESSEL_SCHEMA_SECONDS": "5",
        }
        normal = self.write_messages("normal.jsonl", 3000)
        self.start_launcher()

        # 1. training: normal traffic collected, models built and uploaded.
        # The training day leaves a loaded machine time to stage the replay.
        self.wait("the training process", lambda: any(
            m.startswith("Using SQLite file for virtual host " + VHOST) for m in self.messages()), 180)
        self.replay(normal)
        self.wait("models posted", lambda: sim.bodies("/set_models_uri"), 300)
        self.wait("the training state complete", lambda: any(
            t.get("vhost") == VHOST and t.get("complete") for t in self.sim_state()["training"]), 180)
        self.wait("the training's end logged", lambda: "Training for virtual host %s is complete" % VHOST
                  in [m for _, m in self.log()], 180)

        # 2. a new start in trained mode: no staging file for the host
        self.wait("a start in trained mode", self.trained_start, 240)

        # 3. attack values, a flood, password guessing and JSON API traffic
        mixed = self.write_messages("mixed.jsonl", 600, attacks, 0.5, seed=7)
        flood = self.write_traffic("flood", "flood.jsonl", 300, "--vhost", VHOST, "--ip", FLOOD_IP)
        guesses = self.write_traffic("guess", "guesses.jsonl", 20, "--vhost", VHOST, "--ip", GUESS_IP)
        api = self.write_traffic("api", "api.jsonl", 200, "--vhost", API_VHOST)
        for path in (mixed, flood, guesses, api):
            self.replay(path)

        self.wait("attacks reported by classification", lambda: self.reports(ML_KIND), 240)

        ddos = self.wait("the flood reported by DDoS detection", lambda: [
            r for b in self.reports(DDOS_KIND) for r in b["rows"] if r.get("ip") == FLOOD_IP], 240)
        for row in ddos:
            self.assertEqual(row["description"], "DDoS attack")
            self.assertEqual(row["url"], "/")

        brute = self.wait("the guessing reported by brute-force detection", lambda: [
            r for b in self.reports(BRUTE_KIND) for r in b["rows"] if r.get("ip") == GUESS_IP], 240)
        for row in brute:
            self.assertEqual(row["description"], "Brute-force")
            self.assertEqual(row["url"], "/login")
            self.assertEqual(row["mz"], "BODY")

        def schemas():
            return {s["url"]: json.loads(base64.b64decode(s["schema"]))
                    for s in (b.get("set", {}) for b in self.sim.bodies("/set_schemix_schema_paths"))
                    if s.get("schema_name") == API_VHOST}
        self.wait("the schemas of both API endpoints uploaded",
                  lambda: {"/api/users/{integer}", "/api/orders"} <= set(schemas()), 240)
        orders = schemas()["/api/orders"][API_VHOST]["/api/orders"]["post"]["requestBody"]["content"]["*/*"]
        self.assertEqual(orders["schema"]["required"], ["item", "note", "paid", "qty"])

        # 4. nothing acknowledged lost: every message published was taken up
        self.wait("every published message taken up", lambda: self.routed() >= self.published, 240)
        self.assertEqual(self.routed(), self.published)


if __name__ == "__main__":
    unittest.main()
