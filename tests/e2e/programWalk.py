#!/usr/bin/env python3
"""The whole program as a person (or a screen reader) meets it, driven through its accessibility tree.

The real program runs under Xvfb in a private D-Bus session and is driven over AT-SPI: on a seeded
vault the rail entries and the procedure tree are found by name, a procedure is opened, the ten card
tabs are walked by name, a step is typed and saved, another card is opened and the first one again,
the window is closed as a window manager closes it, and after a new start the step is still there.
Every control met on the way must carry an accessible name.

Exit 0 when the walk passes, 1 when it fails, 77 (skipped) only when no accessibility bus can be
started at all (no D-Bus session tools, no Xvfb, no pyatspi, or the bus never answers).

Usage: programWalk.py --program <bramblecrest> --seed <e2e_seed_vault>
"""
import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
import importlib.util
import glob
import types

SKIP = 77
ACCOUNT = "7c4e1b2a-9d3f-4a6e-8b1c-2f5d7e9a0b3c"
STEP_TEXT = "Release the medial retinaculum"
TABS = ["Overview", "Positioning", "Procedure Steps", "X-Rays", "Case Cart", "Implants",
        "Pearls & Pitfalls", "Post-Op", "Evidence", "Videos"]


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


# The window being walked and its tree helper, so a failure can show what was on screen.
SHOWN = {}


def fail(reason):
    print("FAIL: " + reason, flush=True)
    if SHOWN.get("program") is not None:
        print("PROGRAM EXIT: %r" % (SHOWN["program"].proc.poll(),), flush=True)
        print("PROGRAM OUTPUT:\n" + SHOWN["program"].read_output()[-1500:], flush=True)
    tree, window = SHOWN.get("tree"), SHOWN.get("window")
    if tree is not None and window is not None:
        print("What the window showed:", flush=True)
        try:
            for node, depth in tree.outline(window):
                print("  " * depth + "%s '%s'" % (node.getRoleName(), node.name), flush=True)
        except Exception as e:  # noqa: BLE001
            print("  (could not read it: %s)" % e, flush=True)
    raise SystemExit(1)


def log(text):
    print("[walk %6.2fs] %s" % (time.monotonic() - STARTED, text), flush=True)


STARTED = time.monotonic()


# ---- Session ----------------------------------------------------------------------------------------

def ensure_private_bus():
    """Runs this script again inside its own D-Bus session, so the walk never meets another desktop."""
    if os.environ.get("BC_E2E_IN_SESSION") == "1":
        return
    runner = shutil.which("dbus-run-session")
    if not runner:
        skip("dbus-run-session is not installed")
    env = dict(os.environ, BC_E2E_IN_SESSION="1")
    os.execve(runner, [runner, "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


def start_xvfb():
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        skip("Xvfb is not installed")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0", "1440x900x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 15
    os.set_blocking(read_end, False)
    while not number.endswith(b"\n") and time.monotonic() < deadline and proc.poll() is None:
        try:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        except BlockingIOError:
            time.sleep(0.02)
    os.close(read_end)
    if not number.strip():
        proc.kill()
        skip("Xvfb did not start")
    return proc, ":" + number.decode().strip()


# ---- X11: closing a window as a window manager does -------------------------------------------------

class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def close_windows_of(display, pid):
    """Sends WM_DELETE_WINDOW to every mapped top-level window of the process; answers how many."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        fail("cannot open the X display " + display)
    try:
        net_wm_pid = x.XInternAtom(dpy, b"_NET_WM_PID", 0)
        protocols = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root_ret), ctypes.byref(parent_ret),
                     ctypes.byref(children), ctypes.byref(count))
        sent = 0
        for i in range(count.value):
            win = children[i]
            attrs = XWindowAttributes()
            if not x.XGetWindowAttributes(dpy, win, ctypes.byref(attrs)) or attrs.map_state != 2:  # IsViewable
                continue
            kind, fmt, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
            x.XGetWindowProperty(dpy, win, net_wm_pid, 0, 1, 0, 6, ctypes.byref(kind), ctypes.byref(fmt),  # XA_CARDINAL
                                 ctypes.byref(n), ctypes.byref(after), ctypes.byref(data))
            owner = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if data.value and n.value else None
            if data.value:
                x.XFree(data)
            if owner != pid:
                continue
            ev = XClientMessage()
            ev.type = 33  # ClientMessage
            ev.send_event = 1
            ev.display = dpy
            ev.window = win
            ev.message_type = protocols
            ev.format = 32
            ev.data[0] = delete
            ev.data[1] = 0  # CurrentTime
            x.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev))
            sent += 1
        if children:
            x.XFree(children)
        x.XFlush(dpy)
        return sent
    finally:
        x.XCloseDisplay(dpy)


# ---- Accessibility tree -----------------------------------------------------------------------------

def wait_for(what, probe, timeout=20.0):
    """Polls probe until it answers something true; fails the walk with what after timeout seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            found = probe()
            if found:
                return found
        except Exception as e:  # objects come and go while the screen is rebuilt
            last_error = e
        if time.monotonic() > deadline:
            fail("timed out waiting for %s%s" % (what, " (%s)" % last_error if last_error else ""))
        time.sleep(0.05)


class Tree:
    """Reads the program's accessibility tree. Every read is a D-Bus round trip, so walks read the
    role first and the state and name only where they matter, and hidden branches are not entered."""

    def __init__(self, pyatspi):
        self.a = pyatspi
        r = pyatspi
        # Roles a person acts on: each must carry a name.
        self.controls = {r.ROLE_PUSH_BUTTON, r.ROLE_TOGGLE_BUTTON, r.ROLE_CHECK_BOX, r.ROLE_RADIO_BUTTON,
                         r.ROLE_COMBO_BOX, r.ROLE_ENTRY, r.ROLE_PASSWORD_TEXT, r.ROLE_PAGE_TAB, r.ROLE_PAGE_TAB_LIST,
                         r.ROLE_MENU_ITEM, r.ROLE_SPIN_BUTTON, r.ROLE_SLIDER, r.ROLE_LIST_ITEM, r.ROLE_TREE_ITEM,
                         r.ROLE_LINK, r.ROLE_TREE, r.ROLE_TREE_TABLE, r.ROLE_LIST, r.ROLE_LIST_BOX, r.ROLE_TABLE}
        # Text that can be typed into (read-only text is not a control).
        self.texts = {r.ROLE_TEXT, r.ROLE_PARAGRAPH}
        self.views = {r.ROLE_TREE, r.ROLE_TREE_TABLE, r.ROLE_TABLE, r.ROLE_LIST, r.ROLE_LIST_BOX}
        self.items = {r.ROLE_TABLE_CELL, r.ROLE_TREE_ITEM, r.ROLE_LIST_ITEM}

    def showing(self, node):
        return node.getState().contains(self.a.STATE_SHOWING)

    def walk(self, node, only_showing=True, depth=0, parent_role=None):
        """(node, role, parent's role) for node and every node under it; hidden branches are left out
        when only_showing."""
        if node is None or depth > 80:
            return
        try:
            if only_showing and depth > 0 and not self.showing(node):
                return
            role = node.getRole()
            count = node.childCount
        except Exception:
            return
        yield node, role, parent_role
        for i in range(min(count, 400)):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                continue
            yield from self.walk(child, only_showing, depth + 1, role)

    def outline(self, node, depth=0):
        """(node, depth) for every showing node, for failure reports."""
        if depth > 40:
            return
        yield node, depth
        for i in range(min(node.childCount, 60)):
            child = node.getChildAtIndex(i)
            if child is not None and self.showing(child):
                yield from self.outline(child, depth + 1)

    def find(self, root, name, roles=None, only_showing=True):
        for n, role, _ in self.walk(root, only_showing):
            try:
                if (roles is None or role in roles) and n.name == name:
                    return n
            except Exception:
                continue
        return None

    def find_role(self, root, roles):
        for n, role, _ in self.walk(root):
            if role in roles:
                return n
        return None

    def unnamed_controls(self, root):
        out = []
        for n, role, parent_role in self.walk(root):
            try:
                control = (role in self.controls
                           or (role in self.items and parent_role in self.views)
                           or (role in self.texts and n.getState().contains(self.a.STATE_EDITABLE)))
                if control and not (n.name or "").strip():
                    path = []
                    p = n.parent
                    while p is not None and len(path) < 4:
                        path.append("%s '%s'" % (p.getRoleName(), p.name))
                        p = p.parent
                    out.append("%s in %s" % (n.getRoleName(), " < ".join(path)))
            except Exception:
                continue
        return out

    def act(self, node, *names):
        """Runs the first of the named actions the node offers."""
        action = node.queryAction()
        offered = [action.getName(i) for i in range(action.nActions)]
        for wanted in names:
            for i, name in enumerate(offered):
                if name.lower() == wanted.lower():
                    action.doAction(i)
                    return
        fail("'%s' offers none of %s (it offers %s)" % (node.name, list(names), offered))


# ---- The walk ---------------------------------------------------------------------------------------

class Program:
    def __init__(self, path, env, tree, args=()):
        # The program's output goes to a file: a pipe nobody reads would stall it once full.
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([path, *args], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.tree = tree

    def application(self, desktop):
        def probe():
            if self.proc.poll() is not None:
                fail("the program ended at start (exit %s):\n%s" % (self.proc.returncode, self.read_output()))
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == self.proc.pid and app.childCount > 0:
                        return app
                except Exception:
                    continue
            return None
        return wait_for("the program on the accessibility bus", probe, timeout=90)

    def read_output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def expect_all_named(tree, window, where):
    missing = tree.unnamed_controls(window)
    if missing:
        fail("controls without a name on %s:\n  %s" % (where, "\n  ".join(missing)))


def main_window(tree, app):
    def probe():
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None and w.getRole() in (tree.a.ROLE_FRAME, tree.a.ROLE_WINDOW) and tree.showing(w):
                return w
        return None
    window = wait_for("the main window", probe)
    SHOWN.update(tree=tree, window=window)
    return window


def procedure_tree(tree, window):
    return wait_for("the procedure tree 'Procedures'", lambda: tree.find(window, "Procedures", tree.views))


def card_of(tree, window, name):
    """The open card of the named procedure: the top bar's title button carries its name."""
    top = tree.find(window, "Top bar", {tree.a.ROLE_FILLER, tree.a.ROLE_PANEL})
    card = tree.find(window, "Procedure card", {tree.a.ROLE_FILLER, tree.a.ROLE_PANEL})
    if top is None or card is None or tree.find(top, name, {tree.a.ROLE_PUSH_BUTTON}) is None:
        return None
    return card if card_tabs(tree, card) is not None else None


def open_procedure(tree, window, name, specialty):
    """Opens the procedure from the sidebar's tree, opening its specialty first when closed; answers
    the card."""
    procs = procedure_tree(tree, window)
    row = tree.find(procs, name, tree.items)
    if row is None:
        # Its specialty is closed: open the group as a click on its header does.
        header = wait_for("the specialty '%s' in the tree" % specialty, lambda: tree.find(procs, specialty, tree.items))
        tree.act(header, "toggle", "press")
        row = wait_for("'%s' in the tree" % name, lambda: tree.find(procedure_tree(tree, window), name, tree.items))
    tree.act(row, "toggle", "press")
    return wait_for("the card of '%s'" % name, lambda: card_of(tree, window, name))


def card_tabs(tree, card):
    """The card's tab list (it reads as its current tab)."""
    return tree.find_role(card, {tree.a.ROLE_PAGE_TAB_LIST})


def open_tab(tree, card, label):
    tabs = wait_for("the card's tab list", lambda: card_tabs(tree, card))
    tab = wait_for("the tab '%s'" % label, lambda: tree.find(tabs, label, {tree.a.ROLE_PAGE_TAB}, only_showing=False))
    tree.act(tab, "press", "click", "switch")
    wait_for("the tab '%s' current" % label, lambda: card_tabs(tree, card).name == label)


def step_shown(tree, card):
    """The step's text as a label, or a drawn step row that carries it in its description."""
    found = tree.find(card, STEP_TEXT, {tree.a.ROLE_LABEL, tree.a.ROLE_STATIC, tree.a.ROLE_TEXT})
    if found is not None:
        return found
    for n, _role, _ in tree.walk(card):
        try:
            if (n.name or "").startswith("Step ") and STEP_TEXT in (n.description or ""):
                return n
        except Exception:
            continue
    return None


def close_program(program, display):
    wait_for("a window of the program to close", lambda: close_windows_of(display, program.proc.pid) > 0, timeout=30)
    try:
        program.proc.wait(timeout=45)
    except subprocess.TimeoutExpired:
        fail("the program did not end within 45 s of its window's close request")
    if program.proc.returncode != 0:
        fail("the program ended with %s after its window closed:\n%s" % (program.proc.returncode, program.read_output()))


def screen_walks():
    """The walk steps of each screen: every module in walks/ defines first_run(ctx) and after_restart(ctx).

    ctx carries tree, window, pyatspi, the helpers of this file (as ctx.walk) and a dict, ctx.kept, in
    which a first run leaves what its after_restart checks."""
    modules = []
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "walks", "*.py"))):
        name = "walk_" + os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules.append(module)
    return modules


def run(args):
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        import pyatspi
        from gi.repository import Atspi
    except Exception as e:  # noqa: BLE001 - any import failure means no AT-SPI here
        skip("pyatspi is not available: %s" % e)

    xvfb, display = start_xvfb()
    data = tempfile.mkdtemp(prefix="bc-e2e-")
    runtime = tempfile.mkdtemp(prefix="bc-e2e-run-")
    programs = []
    try:
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "XDG_RUNTIME_DIR": runtime,
            "BRAMBLECREST_DATA_DIR": data,
            "BRAMBLECREST_INSTANCE_NAME": "bc-e2e-" + uuid.uuid4().hex,
            # Nothing leaves the machine: every outside address points at a closed loopback port.
            "BRAMBLECREST_CLOUD_URL": "http://127.0.0.1:9",
            "BRAMBLECREST_UPDATE_URL": "http://127.0.0.1:9/latest.json",
            "BRAMBLECREST_PRODUCT_ORIGIN": "http://127.0.0.1:9",
            "BRAMBLECREST_NCBI_URL": "http://127.0.0.1:9",
            "BRAMBLECREST_GEMINI_URL": "http://127.0.0.1:9",
            "BRAMBLECREST_CRASH_REPORT_URL": "",
        })
        env.pop("WAYLAND_DISPLAY", None)

        seeded = subprocess.run([args.seed, ACCOUNT], env=env, capture_output=True, text=True, timeout=60)
        if seeded.returncode != 0:
            fail("seeding the vault failed: " + seeded.stdout + seeded.stderr)

        # The accessibility bus comes up on first use; no answer at all means AT-SPI cannot run here.
        try:
            desktop = pyatspi.Registry.getDesktop(0)
            desktop.childCount
        except Exception as e:  # noqa: BLE001
            skip("the accessibility bus does not start: %s" % e)
        tree = Tree(pyatspi)

        # ---- First run: navigate, open a card, walk its tabs, add and save a step ----
        program = Program(args.program, env, tree)
        SHOWN["program"] = program
        programs.append(program)
        app = program.application(desktop)
        try:
            app.set_cache_mask(Atspi.Cache.NONE)
        except Exception:
            pass
        window = main_window(tree, app)
        log("program up")
        # A new account meets the starter cards first; the walk starts from an empty shell.
        def first_case_or_shell():
            if tree.find(window, "Procedures", {pyatspi.ROLE_PUSH_BUTTON}):
                return "shell"
            return tree.find(window, "Skip for now", {pyatspi.ROLE_PUSH_BUTTON})
        seen = wait_for("the shell or the first-case screen", first_case_or_shell)
        if seen != "shell":
            expect_all_named(tree, window, "the first-case screen")
            tree.act(seen, "press")
        for label in ["Procedures", "Favorites"]:
            wait_for("the rail entry '%s'" % label, lambda: tree.find(window, label, {pyatspi.ROLE_PUSH_BUTTON}))
        procedure_tree(tree, window)
        expect_all_named(tree, window, "the shell at start")

        card = open_procedure(tree, window, "Total Knee Arthroplasty", "Knee")
        log("card open")
        expect_all_named(tree, window, "the open card")
        for label in TABS:
            open_tab(tree, card, label)
            expect_all_named(tree, card, "the tab '%s'" % label)
        log("ten tabs walked")

        open_tab(tree, card, "Procedure Steps")
        box = wait_for("the box 'Add a step'", lambda: tree.find(card, "Add a step", tree.texts | {pyatspi.ROLE_ENTRY}))
        box.queryEditableText().setTextContents(STEP_TEXT)
        tree.act(wait_for("'+ Add'", lambda: tree.find(card, "+ Add", {pyatspi.ROLE_PUSH_BUTTON})), "press")
        wait_for("the new step in the list", lambda: step_shown(tree, card))
        top = tree.find(window, "Top bar", {pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL})

        def save_state():
            for n, role, _ in tree.walk(top):
                if role == pyatspi.ROLE_PUSH_BUTTON and (n.name == "Save" or n.name == "✓ Saved"
                                                         or n.name.startswith("Saved ")):
                    return n
            return None
        save = wait_for("the Save button", save_state)
        if save.name == "Save":
            tree.act(save, "press")
        wait_for("the save to finish", lambda: save_state().name != "Save")
        expect_all_named(tree, card, "the steps tab with a step")
        log("step saved")

        card = open_procedure(tree, window, "ACL Reconstruction", "Knee")
        open_tab(tree, card, "Procedure Steps")
        wait_for("the other card without the step", lambda: step_shown(tree, card) is None)
        card = open_procedure(tree, window, "Total Knee Arthroplasty", "Knee")
        open_tab(tree, card, "Procedure Steps")
        wait_for("the step back on its own card", lambda: step_shown(tree, card))
        log("switched away and back")

        walks = screen_walks()
        kept = {}
        this = sys.modules[__name__]
        for module in walks:
            ctx = types.SimpleNamespace(tree=tree, window=window, pyatspi=pyatspi, walk=this, kept=kept,
                                        program_path=args.program, env=env, desktop=desktop, display=display)
            module.first_run(ctx)
            log("walked " + module.__name__)

        close_program(program, display)
        log("closed")

        # ---- Second run: the step is still there ----
        program = Program(args.program, env, tree)
        SHOWN["program"] = program
        programs.append(program)
        app = program.application(desktop)
        try:
            app.set_cache_mask(Atspi.Cache.NONE)
        except Exception:
            pass
        window = main_window(tree, app)
        card = open_procedure(tree, window, "Total Knee Arthroplasty", "Knee")
        open_tab(tree, card, "Procedure Steps")
        wait_for("the step after a restart", lambda: step_shown(tree, card))
        expect_all_named(tree, window, "the card after a restart")
        for module in walks:
            ctx = types.SimpleNamespace(tree=tree, window=window, pyatspi=pyatspi, walk=this, kept=kept,
                                        program_path=args.program, env=env, desktop=desktop, display=display)
            module.after_restart(ctx)
            log("checked after restart " + module.__name__)
        close_program(program, display)
        log("restarted, step found, closed")
        print("PASS", flush=True)
        return 0
    finally:
        for p in programs:
            p.stop()
        xvfb.send_signal(signal.SIGTERM)
        try:
            xvfb.wait(timeout=5)
        except subprocess.TimeoutExpired:
            xvfb.kill()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--seed", required=True)
    args = parser.parse_args()
    ensure_private_bus()
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
