"""The media galleries of the card: the Case Cart tab's "Case Cart Photos" shows the seeded picture,
which is renamed through its tile and then moved to the card's "Implant Images" through the move
dialog; after a restart the picture carries the new name in the Implants tab."""

SEEDED = "walk-tray.png"
RENAMED = "Walk tray renamed.png"


def _gallery(ctx, card):
    return ctx.walk.wait_for("the gallery 'Case Cart Photos'", lambda: ctx.tree.find(card, "Case Cart Photos"))


def _tile(ctx, gallery, name):
    return ctx.tree.find(gallery, name, {ctx.pyatspi.ROLE_FRAME, ctx.pyatspi.ROLE_FILLER, ctx.pyatspi.ROLE_PANEL})


def _case_cart(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Case Cart")
    return card


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    card = _case_cart(ctx)
    gallery = _gallery(ctx, card)
    tile = ctx.walk.wait_for("the seeded picture's tile", lambda: _tile(ctx, gallery, SEEDED))
    ctx.walk.expect_all_named(tree, gallery, "the gallery 'Case Cart Photos'")
    tree.act(ctx.walk.wait_for("'Rename' on the tile", lambda: tree.find(tile, "Rename", {a.ROLE_PUSH_BUTTON})), "press")
    box = ctx.walk.wait_for("the name box", lambda: tree.find(_gallery(ctx, card), "File name", tree.texts | {a.ROLE_ENTRY}))
    box.queryEditableText().setTextContents(RENAMED)
    tree.act(ctx.walk.wait_for("'Save name'", lambda: tree.find(_gallery(ctx, card), "Save name", {a.ROLE_PUSH_BUTTON})),
             "press")
    ctx.walk.wait_for("the renamed tile", lambda: _tile(ctx, _gallery(ctx, card), RENAMED))
    ctx.walk.expect_all_named(tree, _gallery(ctx, card), "the gallery after a rename")
    ctx.kept["media_renamed"] = RENAMED

    # Move the picture to another place of the same card.
    tile = _tile(ctx, _gallery(ctx, card), RENAMED)
    tree.act(ctx.walk.wait_for("'Move to another place' on the tile",
                               lambda: tree.find(tile, "Move to another place", {a.ROLE_PUSH_BUTTON})), "press")
    choices = {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX}

    def enabled(name, roles):
        node = tree.find(ctx.window, name, roles)
        return node if node is not None and node.getState().contains(a.STATE_ENABLED) else None

    # The places come alive once the card's steps are read.
    place = ctx.walk.wait_for("the place 'Implant Images' in the move dialog", lambda: enabled("Implant Images", choices))
    dialog = ctx.walk.wait_for("the move dialog", lambda: place.parent)
    tree.act(place, "press", "click", "toggle")
    ctx.walk.expect_all_named(tree, dialog, "the move dialog")
    tree.act(ctx.walk.wait_for("'Move' in the dialog, enabled", lambda: enabled("Move", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the moved picture gone from 'Case Cart Photos'",
                      lambda: _tile(ctx, _gallery(ctx, card), RENAMED) is None)


def _implants(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Implants")
    return ctx.walk.wait_for("the gallery 'Implant Images'", lambda: ctx.tree.find(card, "Implant Images"))


def after_restart(ctx):
    ctx.walk.wait_for("the moved picture under its new name in 'Implant Images' after a restart",
                      lambda: _tile(ctx, _implants(ctx), ctx.kept["media_renamed"]))
