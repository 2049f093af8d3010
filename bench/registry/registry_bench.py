"""Figures of bench/registry/run.sh (see there)."""
import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SANDBOX, IMAGES = sys.argv[1], int(sys.argv[2])
LAYER_MIB = 256
ACCOUNT = "2c9e8b7a6f5d4e3c2b1a0f9e8d7c6b5a"  # acme-shared: no storage limit
REFRESH = "sandbox-refresh-jonas"
MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"


class Sandbox:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SANDBOX, "--exit-on-stdin-eof", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.url = urllib.parse.urlsplit(fields["url"])
        self.admin = urllib.parse.urlsplit(fields["http"])
        self.ctx = ssl.create_default_context(cafile=fields["ca"])
        info = json.loads(self.admin_call("GET", "/_sandbox/"))
        self.backend = urllib.parse.urlsplit(info.get("registry_backend", "http://127.0.0.1:0"))

    def admin_call(self, method, path, body=None):
        c = http.client.HTTPConnection(self.admin.hostname, self.admin.port)
        c.request(method, path, body=body)
        return c.getresponse().read()

    def https(self):
        return http.client.HTTPSConnection(self.url.hostname, self.url.port, context=self.ctx)

    def direct(self):
        return http.client.HTTPConnection(self.backend.hostname, self.backend.port)

    def token(self, scopes):
        c = self.https()
        query = "&".join("scope=" + s for s in scopes)
        basic = base64.b64encode(("iamrefresh:" + REFRESH).encode()).decode()
        c.request("GET", "/registry/token?service=cr-sandbox-registry&" + query, headers={"Authorization": "Basic " + basic})
        return json.loads(c.getresponse().read())["token"]

    def api_headers(self, account):
        t = json.loads(self.admin_call("POST", "/_sandbox/tokens", json.dumps({"account": account})))
        return {"Authorization": "Bearer " + t["access_token"], "Account": account, "X-Region": "us-south"}

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


def request(conn, method, path, headers, body=None):
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    if r.status >= 300:
        raise RuntimeError("%s %s: %d %s" % (method, path, r.status, data[:300]))
    return r, data


def push_layer(conn_factory, repo, auth, path, digest, size):
    """POST, one streamed PATCH of the whole file, PUT with the digest; seconds taken."""
    headers = {"Authorization": "Bearer " + auth}
    start = time.perf_counter()
    conn = conn_factory()
    r, _ = request(conn, "POST", "/v2/%s/blobs/uploads/" % repo, dict(headers, **{"Content-Length": "0"}))
    loc = urllib.parse.urlsplit(r.getheader("Location"))
    target = loc.path + "?" + loc.query
    with open(path, "rb") as f:
        r, _ = request(conn, "PATCH", target, dict(headers, **{"Content-Type": "application/octet-stream",
                                                               "Content-Length": str(size)}), f)
    loc = urllib.parse.urlsplit(r.getheader("Location"))
    request(conn, "PUT", loc.path + "?" + loc.query + "&digest=" + digest, dict(headers, **{"Content-Length": "0"}))
    return time.perf_counter() - start


def layer_bench():
    sb = Sandbox()
    try:
        with tempfile.NamedTemporaryFile(dir=os.environ.get("TMPDIR", "/tmp")) as layer:
            h = hashlib.sha256()
            block = os.urandom(1 << 20)
            for i in range(LAYER_MIB):
                piece = block[i:] + block[:i]
                h.update(piece)
                layer.write(piece)
            layer.flush()
            size = LAYER_MIB << 20
            digest = "sha256:" + h.hexdigest()
            repos = ["acme-shared/direct", "acme-shared/through"]
            auth = sb.token(["repository:%s:pull,push" % r for r in repos])
            direct = push_layer(sb.direct, repos[0], auth, layer.name, digest, size)
            through = push_layer(sb.https, repos[1], auth, layer.name, digest, size)
            # A second round, in the other order, against cache effects.
            repos2 = ["acme-shared/direct2", "acme-shared/through2"]
            auth = sb.token(["repository:%s:pull,push" % r for r in repos2])
            through = min(through, push_layer(sb.https, repos2[1], auth, layer.name, digest, size))
            direct = min(direct, push_layer(sb.direct, repos2[0], auth, layer.name, digest, size))
        ratio = direct / through
        peak = sb.peak_kib()
        verdict = "ok" if ratio >= 0.8 and peak <= 64 * 1024 else "OVER TARGET"
        print("push of a %d MiB layer: direct %.2f s (%.0f MiB/s), through the sandbox %.2f s (%.0f MiB/s), "
              "speed ratio %.2f (target >= 0.80); sandbox peak memory %.1f MiB (target <= 64): %s"
              % (LAYER_MIB, direct, LAYER_MIB / direct, through, LAYER_MIB / through, ratio, peak / 1024, verdict))
    finally:
        sb.stop()


def list_seconds(sb, account):
    headers = sb.api_headers(account)
    conn = sb.https()
    times = []
    for _ in range(5):
        start = time.perf_counter()
        _, body = request(conn, "GET", "/api/v1/images", headers)
        times.append(time.perf_counter() - start)
    times.sort()
    return times[2], len(json.loads(body))


def list_bench():
    fixture = Sandbox("--generate-images", str(IMAGES), "--no-registry")
    try:
        base, base_count = list_seconds(fixture, "7f3c1d9e2b4a4c8e9d0f1a2b3c4d5e6f")
    finally:
        fixture.stop()

    sb = Sandbox()
    try:
        repos = ["acme-shared/r%03d" % i for i in range(100)]
        config = json.dumps({"architecture": "amd64", "os": "linux", "created": "2026-01-01T00:00:00Z",
                             "config": {}, "rootfs": {"type": "layers", "diff_ids": []}}).encode()
        config_digest = "sha256:" + hashlib.sha256(config).hexdigest()
        lock = threading.Lock()
        tokens = {}

        def auth_for(batch):
            with lock:
                if batch not in tokens:
                    tokens[batch] = sb.token(["repository:%s:pull,push" % r for r in repos[batch * 10:batch * 10 + 10]])
                return tokens[batch]

        for batch in range(10):
            conn = sb.https()
            headers = {"Authorization": "Bearer " + auth_for(batch)}
            for repo in repos[batch * 10:batch * 10 + 10]:
                r, _ = request(conn, "POST", "/v2/%s/blobs/uploads/" % repo, dict(headers, **{"Content-Length": "0"}))
                loc = urllib.parse.urlsplit(r.getheader("Location"))
                request(conn, "PUT", loc.path + "?" + loc.query + "&digest=" + config_digest,
                        dict(headers, **{"Content-Length": str(len(config))}), config)

        def push_range(worker, workers):
            conn = sb.https()
            for i in range(worker, IMAGES, workers):
                repo = repos[i % len(repos)]
                manifest = json.dumps({"schemaVersion": 2, "mediaType": MANIFEST_TYPE,
                                       "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                                                  "size": len(config), "digest": config_digest},
                                       "layers": [], "annotations": {"n": str(i)}}).encode()
                headers = {"Authorization": "Bearer " + auth_for((i % len(repos)) // 10),
                           "Content-Type": MANIFEST_TYPE}
                request(conn, "PUT", "/v2/%s/manifests/t%d" % (repo, i), headers, manifest)

        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(push_range, w, 4) for w in range(4)]:
                f.result()
        made = time.perf_counter() - start
        pushed, count = list_seconds(sb, ACCOUNT)
    finally:
        sb.stop()
    ratio = pushed / base
    print("image list: %d pushed images %.3f s (made in %.1f s through the registry API), %d fixture images %.3f s; "
          "ratio %.2f (target <= 2.00): %s" % (count, pushed, made, base_count, base, ratio,
                                               "ok" if ratio <= 2 else "TOO SLOW"))


layer_bench()
list_bench()
