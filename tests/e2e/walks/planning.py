"""The x-ray planning editor: the picture the media walk moved into the Implants tab's "Implant
Images" is opened in the editor from its tile, a K-wire is placed and the plan saved and closed;
after a restart the gallery shows the flattened plan picture beside it."""

PICTURE = "Walk tray renamed.png"
PLAN_PICTURE = "Walk tray renamed_plan.png"


def _implant_images(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Implants")
    return ctx.walk.wait_for("the gallery 'Implant Images'", lambda: ctx.tree.find(card, "Implant Images"))


def _tile(ctx, gallery, name):
    return ctx.tree.find(gallery, name, {ctx.pyatspi.ROLE_FRAME, ctx.pyatspi.ROLE_FILLER, ctx.pyatspi.ROLE_PANEL})


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    gallery = _implant_images(ctx)
    tile = ctx.walk.wait_for("the moved picture's tile", lambda: _tile(ctx, gallery, PICTURE))
    tree.act(ctx.walk.wait_for("'Open X-ray / pre-op planning editor' on the tile",
                               lambda: tree.find(tile, "Open X-ray / pre-op planning editor", {a.ROLE_PUSH_BUTTON})),
             "press")
    editor = ctx.walk.wait_for("the planning editor", lambda: tree.find(ctx.window, "X-ray planning editor"))

    def enabled(name):
        node = tree.find(editor, name, {a.ROLE_PUSH_BUTTON})
        return node if node is not None and node.getState().contains(a.STATE_ENABLED) else None

    ctx.walk.wait_for("'Save' enabled once the plan has loaded", lambda: enabled("Save"))
    ctx.walk.expect_all_named(tree, editor, "the planning editor")
    tree.act(ctx.walk.wait_for("'Place K-wire'", lambda: tree.find(editor, "Place K-wire", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("one object in the plan", lambda: tree.find(editor, "1 object · Original image is never modified."))
    tree.act(ctx.walk.wait_for("'Save & Close'", lambda: enabled("Save & Close")), "press")
    ctx.walk.wait_for("the editor closed", lambda: tree.find(ctx.window, "X-ray planning editor") is None)
    ctx.walk.wait_for("the plan picture in 'Implant Images'", lambda: _tile(ctx, _implant_images(ctx), PLAN_PICTURE))
    ctx.kept["plan_picture"] = PLAN_PICTURE


def after_restart(ctx):
    ctx.walk.wait_for("the plan picture in 'Implant Images' after a restart",
                      lambda: _tile(ctx, _implant_images(ctx), ctx.kept["plan_picture"]))
