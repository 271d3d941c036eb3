#!/usr/bin/env python3
"""A newcomer's first run, timed: what `bash scripts/run.sh` does after its build, in an empty data
folder, driven through the accessibility tree under Xvfb.

The local cloud starts around the program (scripts/cloud.sh run); on the sign-in screen "Sign up
free" is clicked, and with no browser on this display the notice shows the sign-up page's address,
which is then filled in as a browser would (an HTTP form post); back in the program the new account
signs in and reaches the account form (name, role, the two agreements), where the walk ends. Prints
the seconds of each wait. A measuring tool, run by hand; it is not part of the suite.

Exit 0 when the walk passes, 1 when it fails, 77 when no accessibility bus can run here.

Usage: firstRunWalk.py --program <bramblecrest> --source <repository>
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programWalk as walk  # noqa: E402

EMAIL = "newcomer-%s@example.test" % uuid.uuid4().hex[:8]
PASSWORD = "first-run-pw"


def ensure_private_bus():
    if os.environ.get("BC_E2E_IN_SESSION") == "1":
        return
    runner = shutil.which("dbus-run-session")
    if not runner:
        walk.skip("dbus-run-session is not installed")
    env = dict(os.environ, BC_E2E_IN_SESSION="1")
    os.execve(runner, [runner, "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


def timed(what, probe, timeout=60.0):
    started = time.monotonic()
    found = walk.wait_for(what, probe, timeout)
    took = time.monotonic() - started
    walk.log("%s: %.1f s" % (what, took))
    return found, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    ensure_private_bus()
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        import pyatspi
    except Exception as e:  # noqa: BLE001
        walk.skip("pyatspi is not available: %s" % e)

    xvfb, display = walk.start_xvfb()
    data = tempfile.mkdtemp(prefix="bc-first-run-")
    runtime = tempfile.mkdtemp(prefix="bc-first-run-rt-")
    log = tempfile.TemporaryFile()
    proc = None
    program_pid = [None]
    timings = {}
    try:
        env = dict(os.environ)
        for key in ("BRAMBLECREST_CLOUD_URL", "BRAMBLECREST_CLOUD_ANON_KEY", "BRAMBLECREST_PRODUCT_ORIGIN", "WAYLAND_DISPLAY"):
            env.pop(key, None)
        env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                    "QT_ACCESSIBILITY": "1", "XDG_RUNTIME_DIR": runtime, "BRAMBLECREST_DATA_DIR": data,
                    "BRAMBLECREST_INSTANCE_NAME": "bc-first-run-" + uuid.uuid4().hex,
                    "BRAMBLECREST_UPDATE_URL": "http://127.0.0.1:9/latest.json", "BRAMBLECREST_CRASH_REPORT_URL": ""})
        try:
            desktop = pyatspi.Registry.getDesktop(0)
            desktop.childCount
        except Exception as e:  # noqa: BLE001
            walk.skip("the accessibility bus does not start: %s" % e)
        tree = walk.Tree(pyatspi)

        started = time.monotonic()
        proc = subprocess.Popen(["bash", os.path.join(args.source, "scripts", "cloud.sh"), "run", args.program], env=env,
                                stdout=log, stderr=subprocess.STDOUT)

        def application():
            if proc.poll() is not None:
                log.seek(0)
                walk.fail("the program ended at start:\n" + log.read().decode(errors="replace")[-3000:])
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and "bramblecrest" in (app.name or "").lower() and app.childCount > 0:
                    return app
            return None
        app = walk.wait_for("the program on the accessibility bus", application, timeout=90)
        program_pid[0] = app.get_process_id()
        window = walk.main_window(tree, app)
        buttons = {pyatspi.ROLE_PUSH_BUTTON}
        signin = walk.wait_for("the sign-in screen", lambda: tree.find(window, "Sign in", buttons), timeout=60)
        timings["run.sh (after its build) to the sign-in screen"] = time.monotonic() - started
        walk.log("sign-in screen after %.1f s" % timings["run.sh (after its build) to the sign-in screen"])

        # "Sign up free": no browser here, so the notice gives the page's address.
        link = walk.wait_for("'Sign up free'", lambda: tree.find(window, "Sign up free"))
        tree.act(link, "press", "click", "activate", "jump")
        field = walk.wait_for("the notice's address", lambda: tree.find(window, "Address", tree.texts | {pyatspi.ROLE_ENTRY}))
        address = field.queryText().getText(0, -1)
        walk.log("sign-up page: " + address)
        t = time.monotonic()
        with urllib.request.urlopen(address, timeout=20) as r:
            page = r.read()
        if b'action="/signup"' not in page:
            walk.fail("the sign-up page has no form")
        origin = urllib.parse.urlsplit(address)
        form = urllib.parse.urlencode({"email": EMAIL, "password": PASSWORD}).encode()
        req = urllib.request.Request(address, data=form, method="POST", headers={
            "Content-Type": "application/x-www-form-urlencoded", "Origin": "%s://%s" % (origin.scheme, origin.netloc)})
        with urllib.request.urlopen(req, timeout=30) as r:
            if b"Your account is ready" not in r.read():
                walk.fail("the sign-up form did not make the account")
        timings["sign-up page: load and send"] = time.monotonic() - t
        tree.act(walk.wait_for("the notice's Close", lambda: tree.find(window, "Close", buttons)), "press")

        # Sign in with the new account.
        for name, text in (("Email", EMAIL), ("Password", PASSWORD)):
            box = walk.wait_for("the field '%s'" % name,
                                lambda: tree.find(window, name, tree.texts | {pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT}))
            box.queryEditableText().setTextContents(text)
        tree.act(signin, "press")
        _, took = timed("sign in to the account form",
                        lambda: tree.find(window, "Continue to Bramblecrest", buttons), timeout=90)
        timings["sign in to the account form"] = took

        print("FIRST RUN TIMINGS (seconds of waiting):", flush=True)
        for what, secs in timings.items():
            print("  %-50s %5.1f" % (what, secs), flush=True)
        print("PASS", flush=True)
    finally:
        # The program ends as it does when closed; cloud.sh then stops the cloud it started.
        if program_pid[0]:
            try:
                os.kill(program_pid[0], 15)
            except OSError:
                pass
        if proc is not None and proc.poll() is None:
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.terminate()
                proc.wait(timeout=30)
        subprocess.run(["bash", os.path.join(args.source, "scripts", "cloud.sh"), "stop"],
                       env=dict(os.environ, BRAMBLECREST_DATA_DIR=data), capture_output=True, timeout=120)
        xvfb.terminate()
        # Under a closed home the cluster lives outside the data folder, behind cloud/pg.
        target = os.path.realpath(os.path.join(data, "cloud", "pg"))
        shutil.rmtree(data, ignore_errors=True)
        if not target.startswith(data):
            shutil.rmtree(target, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
