"""OR mode of the card: the top bar's "OR Mode" turns the Total Knee Arthroplasty card into the OR
view, where the walk's step is ticked and the progress counts it; "Study" brings the tabs back. OR
mode keeps nothing: after a restart the card opens with its tabs, the step is still there, and a new
OR session starts with nothing ticked."""

import re

PROGRESS = re.compile(r"^(\d+) / (\d+) steps complete$")


def _buttons(ctx):
    a = ctx.pyatspi
    return {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX}


def _top_button(ctx, name):
    top = ctx.walk.wait_for("the top bar", lambda: ctx.tree.find(ctx.window, "Top bar",
                                                                  {ctx.pyatspi.ROLE_FILLER, ctx.pyatspi.ROLE_PANEL}))
    return ctx.walk.wait_for("'%s' in the top bar" % name, lambda: ctx.tree.find(top, name, _buttons(ctx)))


def _or_view(ctx):
    card = ctx.walk.wait_for("the card", lambda: ctx.tree.find(ctx.window, "Procedure card",
                                                               {ctx.pyatspi.ROLE_FILLER, ctx.pyatspi.ROLE_PANEL}))
    return ctx.walk.wait_for("the OR view", lambda: ctx.tree.find(card, "OR Mode",
                                                                  {ctx.pyatspi.ROLE_FILLER, ctx.pyatspi.ROLE_PANEL}))


def _progress(ctx, view):
    for n, role, _ in ctx.tree.walk(view):
        try:
            m = PROGRESS.match(n.name or "")
        except Exception:
            continue
        if m:
            return int(m.group(1)), int(m.group(2))
    return None


def _step_row(ctx, view):
    for n, role, _ in ctx.tree.walk(view):
        try:
            if role in _buttons(ctx) and (n.name or "").startswith("Step ") and ctx.walk.STEP_TEXT in n.name:
                return n
        except Exception:
            continue
    return None


def _enter_or(ctx):
    ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.tree.act(_top_button(ctx, "OR Mode"), "press", "click", "toggle")
    return _or_view(ctx)


def _leave_or(ctx):
    ctx.tree.act(_top_button(ctx, "Study"), "press", "click", "toggle")
    card = ctx.tree.find(ctx.window, "Procedure card", {ctx.pyatspi.ROLE_FILLER, ctx.pyatspi.ROLE_PANEL})
    ctx.walk.wait_for("the card's tabs back after 'Study'", lambda: ctx.walk.card_tabs(ctx.tree, card))


def first_run(ctx):
    view = _enter_or(ctx)
    ticked, total = ctx.walk.wait_for("the checklist's progress", lambda: _progress(ctx, view))
    if ticked != 0 or total < 1:
        ctx.walk.fail("a new OR session shows %d / %d" % (ticked, total))
    row = ctx.walk.wait_for("the walk's step in the checklist", lambda: _step_row(ctx, view))
    ctx.tree.act(row, "press", "click", "toggle")
    ctx.walk.wait_for("the progress counting the tick", lambda: _progress(ctx, view) == (1, total))
    ctx.walk.wait_for("the step shown ticked",
                      lambda: _step_row(ctx, view).getState().contains(ctx.pyatspi.STATE_CHECKED))
    ctx.walk.expect_all_named(ctx.tree, view, "the OR view")
    ctx.kept["or_total"] = total
    _leave_or(ctx)


def after_restart(ctx):
    view = _enter_or(ctx)
    ctx.walk.wait_for("a fresh OR session with nothing ticked after a restart",
                      lambda: _progress(ctx, view) == (0, ctx.kept["or_total"]))
    ctx.walk.wait_for("the walk's step still in the checklist", lambda: _step_row(ctx, view))
    _leave_or(ctx)
