"""The media galleries of the card: the Case Cart tab's "Case Cart Photos" shows the seeded picture,
which is renamed through its tile; after a restart the picture carries the new name."""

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


def after_restart(ctx):
    card = _case_cart(ctx)
    ctx.walk.wait_for("the picture under its new name after a restart",
                      lambda: _tile(ctx, _gallery(ctx, card), ctx.kept["media_renamed"]))
