#!/usr/bin/env python3
"""The local cloud that scripts/run.sh starts (scripts/cloud.sh), in a throw-away data folder.

First start makes the cluster and keys; the sign-up page makes an account that signs in; a stop ends
the server and the cluster; the next start is quick, on the same address, and the account is still
there; `run` starts the cloud around a program and stops it after, unless BRAMBLECREST_CLOUD_URL
names another cloud. Prints the seconds each start took.

Usage: localCloud.py --source <repository> --build <build folder>
"""
import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


def fail(text):
    print("FAIL: " + text, flush=True)
    raise SystemExit(1)


def check(cond, text):
    if not cond:
        fail(text)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def http(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with OPENER.open(req, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    script = os.path.join(args.source, "scripts", "cloud.sh")
    data = tempfile.mkdtemp(prefix="bc-local-cloud-")
    env = dict(os.environ, BRAMBLECREST_DATA_DIR=data, BC_BUILD_DIR=args.build)
    for key in ("BRAMBLECREST_CLOUD_URL", "BRAMBLECREST_CLOUD_ANON_KEY", "BRAMBLECREST_PRODUCT_ORIGIN"):
        env.pop(key, None)

    def cloud(*words, extra_env=None):
        return subprocess.run(["bash", script, *words], env=dict(env, **(extra_env or {})), capture_output=True, text=True,
                              timeout=180)

    def start():
        t = time.monotonic()
        r = cloud("start")
        took = time.monotonic() - t
        check(r.returncode == 0, "start failed: %s %s" % (r.stdout, r.stderr))
        m = re.search(r"local cloud: (http://127\.0\.0\.1:\d+)", r.stdout)
        check(m is not None, "start named no address: " + r.stdout)
        return m.group(1), took

    try:
        base, first = start()
        print("first start: %.1f s" % first, flush=True)
        cloud_dir = os.path.join(data, "cloud")
        keys = os.path.join(cloud_dir, "keys")
        check(stat.S_IMODE(os.stat(keys).st_mode) == 0o600, "the keys file is readable by others")
        anon = re.search(r"^anon_key=(.+)$", open(keys).read(), re.M).group(1)
        opts = open(os.path.join(cloud_dir, "pg", "data", "postmaster.opts")).read()
        check("listen_addresses=" in opts and "unix_socket_permissions=0700" in opts,
              "the cluster must listen on its private socket only: " + opts)

        # Every page the sign-in screen links to is there; the sign-up form makes an account.
        for page in ("/signup", "/reset-password", "/support", "/about", "/app"):
            status, _ = http("GET", base + page)
            check(status == 200, "%s answered %d" % (page, status))
        email = "newcomer-%d@example.test" % int(time.time() * 1000)
        form = urllib.parse.urlencode({"email": email, "password": "first-run-1"}).encode()
        status, body = http("POST", base + "/signup", form, {"Content-Type": "application/x-www-form-urlencoded",
                                                             "Origin": base})
        check(status == 200 and b"Your account is ready" in body, "sign-up page: %d %s" % (status, body[:300]))

        def sign_in():
            return http("POST", base + "/auth/v1/token?grant_type=password",
                        json.dumps({"email": email, "password": "first-run-1"}).encode(),
                        {"apikey": anon, "Content-Type": "application/json"})[0]
        check(sign_in() == 200, "the new account does not sign in")

        r = cloud("stop")
        check(r.returncode == 0, "stop failed: " + r.stderr)
        check(cloud("status").stdout.strip() == "stopped", "the server still runs after stop")
        check(not os.path.exists(os.path.join(cloud_dir, "pg", "data", "postmaster.pid")), "the cluster still runs after stop")

        again, second = start()
        print("second start: %.1f s" % second, flush=True)
        check(again == base, "the address changed between starts: %s, %s" % (base, again))
        check(sign_in() == 200, "the account was lost across a restart")
        cloud("stop")

        # run: the cloud lives as long as the program, and a cloud named by the user wins.
        shown = cloud("run", "/bin/sh", "-c", 'echo "url=$BRAMBLECREST_CLOUD_URL origin=$BRAMBLECREST_PRODUCT_ORIGIN"')
        check(shown.returncode == 0, "run failed: " + shown.stderr)
        check("url=%s origin=%s" % (base, base) in shown.stdout, "run did not hand the program its cloud: " + shown.stdout)
        check(cloud("status").stdout.strip() == "stopped", "the cloud outlived the program")
        mine = cloud("run", "/bin/sh", "-c", 'echo "url=$BRAMBLECREST_CLOUD_URL"',
                     extra_env={"BRAMBLECREST_CLOUD_URL": "http://127.0.0.1:9"})
        check("url=http://127.0.0.1:9" in mine.stdout and "local cloud:" not in mine.stdout,
              "BRAMBLECREST_CLOUD_URL did not win: " + mine.stdout)
        print("PASS", flush=True)
    finally:
        cloud("stop")
        target = os.path.realpath(os.path.join(data, "cloud", "pg"))
        shutil.rmtree(data, ignore_errors=True)
        if not target.startswith(data):
            shutil.rmtree(target, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
