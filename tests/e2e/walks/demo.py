"""The demo: a second program started with --demo on its own data folder. The sample case is chosen
from the chooser, a step is added to its knee card, and the demo is closed: nothing of it is written
to the data folder. After the restart the demo starts from the untouched sample again."""

import os
import shutil
import tempfile
import uuid

PROCEDURE = "Total Knee Arthroplasty (TKA)"
SPECIALTY = "Arthroplasty"
STEP = "Demo walk step: check the trial components before cementing"


def _start(ctx):
    data = tempfile.mkdtemp(prefix="bc-e2e-demo-")
    runtime = tempfile.mkdtemp(prefix="bc-e2e-demo-run-")
    env = dict(ctx.env)
    env.update({"BRAMBLECREST_DATA_DIR": data, "XDG_RUNTIME_DIR": runtime,
                "BRAMBLECREST_INSTANCE_NAME": "bc-e2e-demo-" + uuid.uuid4().hex})
    program = ctx.walk.Program(ctx.program_path, env, ctx.tree, args=["--demo"])
    try:
        app = program.application(ctx.desktop)
        try:
            from gi.repository import Atspi
            app.set_cache_mask(Atspi.Cache.NONE)
        except Exception:  # noqa: BLE001 - a bus without the cache call reads live anyway
            pass
        window = ctx.walk.main_window(ctx.tree, app)
        tree, a = ctx.tree, ctx.pyatspi
        choice = ctx.walk.wait_for("the demo's 'Show me a worked-up case'",
                                   lambda: tree.find(window, "Show me a worked-up case", {a.ROLE_PUSH_BUTTON}))
        ctx.walk.expect_all_named(tree, window, "the demo's chooser")
        tree.act(choice, "press")
        ctx.walk.wait_for("the demo bar's 'Start over'", lambda: tree.find(window, "Start over", {a.ROLE_PUSH_BUTTON}))
        card = ctx.walk.open_procedure(tree, window, PROCEDURE, SPECIALTY)
        ctx.walk.open_tab(tree, card, "Procedure Steps")
        return program, window, card, data, runtime
    except BaseException:
        program.stop()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)
        raise


def _steps(ctx, card):
    """The steps section: the add box's parent, which holds the step rows (a far smaller tree to read
    over the bus than the whole sample card)."""
    tree = ctx.tree
    box = ctx.walk.wait_for("the box 'Add a step'", lambda: tree.find(card, "Add a step", tree.texts | {ctx.pyatspi.ROLE_ENTRY}))
    return box, box.parent


def _step_shown(ctx, root):
    tree = ctx.tree
    if tree.find(root, STEP, {tree.a.ROLE_LABEL, tree.a.ROLE_STATIC, tree.a.ROLE_TEXT}) is not None:
        return True
    for n, _role, _ in tree.walk(root):
        try:
            if (n.name or "").startswith("Step ") and STEP in (n.description or ""):
                return True
        except Exception:
            continue
    return False


def _vault_files(folder):
    return [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files
            if f.endswith((".sqlite", ".db", ".sqlite-wal", ".db-wal"))]


def _stop(ctx, program, data, runtime):
    try:
        ctx.walk.close_program(program, ctx.display)
    finally:
        program.stop()
        shutil.rmtree(runtime, ignore_errors=True)


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    program, window, card, data, runtime = _start(ctx)
    try:
        box, steps = _steps(ctx, card)
        ctx.walk.expect_all_named(tree, steps, "the demo's steps")
        box.queryEditableText().setTextContents(STEP)
        tree.act(ctx.walk.wait_for("'+ Add'", lambda: tree.find(steps, "+ Add", {a.ROLE_PUSH_BUTTON})), "press")
        ctx.walk.wait_for("the demo's new step", lambda: _step_shown(ctx, steps) or None)
        _stop(ctx, program, data, runtime)
        written = _vault_files(data)
        if written:
            ctx.walk.fail("the demo wrote vault files: %s" % written)
    finally:
        program.stop()
        shutil.rmtree(data, ignore_errors=True)


def after_restart(ctx):
    program, window, card, data, runtime = _start(ctx)
    try:
        # The sample case is as shipped: the step typed in the last demo is gone.
        _box, steps = _steps(ctx, card)
        ctx.walk.wait_for("the sample's first step", lambda: ctx.tree.find(steps, "Step 1"))
        if _step_shown(ctx, steps):
            ctx.walk.fail("the demo kept a step across a restart")
        _stop(ctx, program, data, runtime)
    finally:
        program.stop()
        shutil.rmtree(data, ignore_errors=True)
