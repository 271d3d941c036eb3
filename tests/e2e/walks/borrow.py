"""Borrow from Template, as a person (or a screen reader) meets it.

First run: on the Total Knee Arthroplasty card the top bar's "More actions" lists "Borrow Template…",
which opens the dialog. Its two drop-downs are opened and picked through their lists (the seeded
surgeon, then their hip card, the one marked as filled), "Continue →" shows the sections with the
hip card's X-ray notes ticked, and "Import Selected →" copies them; the report says so, and the knee
card's X-Rays tab shows the note. After the restart the note is still on the knee card.
"""

SOURCE_SURGEON = "Avery"
SOURCE_PROCEDURE = "Total Hip Arthroplasty"
SECTION = "X-ray & Imaging Notes"
FIELD = "Preoperative X-Ray Notes"
# What the seed put on the surgeon's hip card.
NOTE = "Walk borrowed: standing long-leg films"
TARGET = "Total Knee Arthroplasty"


def _boxes(a):
    return {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL, a.ROLE_DIALOG}


def _buttons(a):
    return {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON}


def _dialog(ctx):
    """The dialog, which lies over the window's content as one of its children."""
    window = ctx.window
    for i in range(window.childCount):
        try:
            child = window.getChildAtIndex(i)
            if (child is not None and child.name == "Borrow from Template" and child.getRole() in _boxes(ctx.pyatspi)
                    and ctx.tree.showing(child)):
                return child
        except Exception:
            continue
    return None


def _enabled(ctx, root, name, roles):
    node = ctx.tree.find(root, name, roles) if root is not None else None
    return node if node is not None and node.getState().contains(ctx.pyatspi.STATE_ENABLED) else None


def _option(ctx, select, prefix):
    """The row of an open drop-down's list whose name starts with prefix."""
    for node, role, _ in ctx.tree.walk(select):
        try:
            if role in ctx.tree.items and (node.name or "").startswith(prefix):
                return node
        except Exception:
            continue
    return None


def _pick(ctx, label, prefix):
    """Opens the dialog's drop-down named label through its action and picks the row starting with
    prefix; answers once the drop-down reads the pick as its choice."""
    tree, a, walk = ctx.tree, ctx.pyatspi, ctx.walk
    select = walk.wait_for("the drop-down '%s', enabled" % label,
                           lambda: _enabled(ctx, _dialog(ctx), label, {a.ROLE_COMBO_BOX}))
    tree.act(select, "showmenu", "press")
    row = walk.wait_for("'%s…' in the open list of '%s'" % (prefix, label), lambda: _option(ctx, select, prefix))
    walk.expect_all_named(tree, _dialog(ctx), "the borrow dialog with the list of '%s' open" % label)
    tree.act(row, "toggle", "press")
    walk.wait_for("'%s' reading its choice '%s…'" % (label, prefix),
                  lambda: (tree.find(_dialog(ctx), label, {a.ROLE_COMBO_BOX}).description or "").startswith(prefix))
    walk.wait_for("the list of '%s' to close" % label, lambda: _option(ctx, select, prefix) is None)


def _note_shown(ctx, card):
    """The X-Rays tab's preoperative field carries the borrowed note."""
    field = ctx.tree.find(card, FIELD)
    if field is None:
        return None
    for node, _role, _ in ctx.tree.walk(field):
        try:
            text = node.queryText()
            if NOTE in text.getText(0, -1):
                return node
        except Exception:
            continue
    return None


def _xrays(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, TARGET, "Knee")
    ctx.walk.open_tab(ctx.tree, card, "X-Rays")
    ctx.walk.wait_for("the field '%s'" % FIELD, lambda: ctx.tree.find(card, FIELD))
    return card


def first_run(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window
    card = _xrays(ctx)
    if _note_shown(ctx, card) is not None:
        walk.fail("the knee card shows the hip card's note before anything was borrowed")

    # ---- Open the dialog from the top bar's "More actions" ----
    top = walk.wait_for("the top bar", lambda: tree.find(window, "Top bar", {a.ROLE_FILLER, a.ROLE_PANEL}))
    tree.act(walk.wait_for("'More actions'", lambda: tree.find(top, "More actions", _buttons(a))), "press")
    tree.act(walk.wait_for("'Borrow Template…' in the menu", lambda: tree.find(window, "Borrow Template\u2026", _buttons(a))),
             "press")
    walk.wait_for("the borrow dialog", lambda: _dialog(ctx))
    walk.wait_for("the drop-down 'Surgeon'", lambda: tree.find(_dialog(ctx), "Surgeon", {a.ROLE_COMBO_BOX}))
    walk.expect_all_named(tree, _dialog(ctx), "the borrow dialog's source step")

    # ---- The source: the surgeon, then their filled hip card ----
    _pick(ctx, "Surgeon", SOURCE_SURGEON)
    _pick(ctx, "Procedure", SOURCE_PROCEDURE + " *")
    walk.expect_all_named(tree, _dialog(ctx), "the borrow dialog with a source chosen")
    tree.act(walk.wait_for("'Continue →', enabled", lambda: _enabled(ctx, _dialog(ctx), "Continue \u2192", _buttons(a))),
             "press")

    # ---- The sections: the hip card's one filled section comes ticked ----
    check = walk.wait_for("the section '%s', enabled" % SECTION,
                          lambda: _enabled(ctx, _dialog(ctx), SECTION, {a.ROLE_CHECK_BOX}))
    if not check.getState().contains(a.STATE_CHECKED):
        tree.act(check, "toggle", "click", "press")
    walk.wait_for("the section '%s' ticked" % SECTION,
                  lambda: tree.find(_dialog(ctx), SECTION, {a.ROLE_CHECK_BOX}).getState().contains(a.STATE_CHECKED))
    walk.expect_all_named(tree, _dialog(ctx), "the borrow dialog's sections step")
    tree.act(walk.wait_for("'Import Selected →', enabled",
                           lambda: _enabled(ctx, _dialog(ctx), "Import Selected \u2192", _buttons(a))), "press")

    # ---- The report ----
    done = walk.wait_for("'Done' on the report", lambda: tree.find(_dialog(ctx), "Done", _buttons(a)))
    walk.wait_for("the report's mark 'Copied'",
                  lambda: tree.find(_dialog(ctx), "Copied", {a.ROLE_LABEL, a.ROLE_STATIC, a.ROLE_TEXT}))
    walk.expect_all_named(tree, _dialog(ctx), "the borrow dialog's report")
    tree.act(done, "press")
    walk.wait_for("the borrow dialog to close", lambda: _dialog(ctx) is None)

    card = _xrays(ctx)
    walk.wait_for("the borrowed note on the knee card's X-Rays tab", lambda: _note_shown(ctx, card))
    ctx.kept["borrow_note"] = NOTE


def after_restart(ctx):
    card = _xrays(ctx)
    ctx.walk.wait_for("the borrowed note on the knee card after a restart", lambda: _note_shown(ctx, card))
