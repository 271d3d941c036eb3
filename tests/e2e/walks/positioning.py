"""The Positioning tab: on the seeded knee card the tourniquet is turned on and set to sterile with
the tab's joined buttons; after a restart both are still the marked choices."""


def _buttons(ctx):
    a = ctx.pyatspi
    return {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX}


def _positioning(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Positioning")
    a = ctx.pyatspi
    return ctx.walk.wait_for("the Positioning tab's body",
                             lambda: ctx.tree.find(card, "Positioning", {a.ROLE_FILLER, a.ROLE_PANEL, a.ROLE_FRAME}))


def _marked(ctx, root, name):
    node = ctx.tree.find(root, name, _buttons(ctx))
    if node is None:
        return None
    states = node.getState()
    a = ctx.pyatspi
    return node if states.contains(a.STATE_CHECKED) or states.contains(a.STATE_PRESSED) else None


def first_run(ctx):
    tree = ctx.tree
    body = _positioning(ctx)
    # A drop-down is announced by its current choice.
    ctx.walk.wait_for("the drop-down of the patient position",
                      lambda: tree.find(body, "— Select position —", {ctx.pyatspi.ROLE_COMBO_BOX}))
    tree.act(ctx.walk.wait_for("'Tourniquet'", lambda: tree.find(body, "Tourniquet", _buttons(ctx))), "press", "click", "toggle")
    sterile = ctx.walk.wait_for("'Sterile' once the tourniquet is on", lambda: tree.find(body, "Sterile", _buttons(ctx)))
    tree.act(sterile, "press", "click", "toggle")
    ctx.walk.wait_for("'Sterile' marked", lambda: _marked(ctx, body, "Sterile"))
    ctx.walk.expect_all_named(tree, body, "the Positioning tab")
    ctx.kept["positioning_tourniquet"] = True


def after_restart(ctx):
    body = _positioning(ctx)
    ctx.walk.wait_for("'Tourniquet' still marked after a restart", lambda: _marked(ctx, body, "Tourniquet"))
    ctx.walk.wait_for("'Sterile' still marked after a restart", lambda: _marked(ctx, body, "Sterile"))
