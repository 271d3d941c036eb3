"""A shared card's link handed to the running program, as a second launch passes it on.

First run: a link with a malformed token is ignored (nothing shows, the program stays where it was);
a well-formed one brings up the "Shared card" screen in front of the program. The walk's cloud is
closed, so getting the card fails and the screen says so; "Not now" forgets it and the program is
back. After the restart no shared card is waiting.
"""

import subprocess
import time

BAD_LINK = "bramblecrest://share?token=NOT-A-TOKEN"
GOOD_LINK = "bramblecrest://share?token=" + "0123456789abcdef" * 2


def _roles(a):
    return {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL, a.ROLE_DIALOG}


def _screen(ctx):
    return ctx.tree.find(ctx.window, "Shared card", _roles(ctx.pyatspi))


def _hand_over(ctx, link):
    # A second launch hands its link to the running program over the local socket and exits.
    done = subprocess.run([ctx.program_path, link], env=ctx.env, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        ctx.walk.fail("the second launch ended with %s: %s%s" % (done.returncode, done.stdout, done.stderr))


def _stays_away(ctx, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if _screen(ctx) is not None:
            ctx.walk.fail("the shared-card screen showed when nothing was waiting")
        time.sleep(0.2)


def first_run(ctx):
    tree, a, walk = ctx.tree, ctx.pyatspi, ctx.walk
    _hand_over(ctx, BAD_LINK)
    _stays_away(ctx, 3.0)
    walk.procedure_tree(tree, ctx.window)

    _hand_over(ctx, GOOD_LINK)
    screen = walk.wait_for("the shared-card screen", lambda: _screen(ctx), timeout=30)
    walk.wait_for("the failed fetch", lambda: tree.find(screen, "Couldn't get the shared card", tree.texts | {a.ROLE_LABEL}),
                  timeout=60)
    walk.expect_all_named(tree, screen, "the shared-card screen")
    tree.act(walk.wait_for("'Not now'", lambda: tree.find(screen, "Not now", {a.ROLE_PUSH_BUTTON})), "press", "click")
    walk.wait_for("the shared-card screen to go", lambda: _screen(ctx) is None)
    walk.procedure_tree(tree, ctx.window)
    ctx.kept["share_link_skipped"] = True


def after_restart(ctx):
    if ctx.kept.get("share_link_skipped"):
        _stays_away(ctx, 3.0)
