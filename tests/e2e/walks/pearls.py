"""The Pearls & Pitfalls tab: a pearl is typed into the add row and added; after a restart the tab
still lists it."""

TEXT = "Walk pearl: check the tibial slope"


def _tab(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Pearls & Pitfalls")
    return card


def _row(ctx, card):
    a = ctx.pyatspi
    return ctx.tree.find(card, "Pearl: " + TEXT, {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL})


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    card = _tab(ctx)
    box = ctx.walk.wait_for("the box 'Add pearl or pitfall'",
                            lambda: tree.find(card, "Add pearl or pitfall", tree.texts | {a.ROLE_ENTRY}))
    # A drop-down is read out by its current choice.
    ctx.walk.wait_for("the type choice", lambda: tree.find(card, "💡 Pearl", {a.ROLE_COMBO_BOX}))
    ctx.walk.expect_all_named(tree, card, "the Pearls & Pitfalls tab")
    box.queryEditableText().setTextContents(TEXT)
    tree.act(ctx.walk.wait_for("'+ Add'", lambda: tree.find(card, "+ Add", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the added pearl", lambda: _row(ctx, card))
    ctx.walk.expect_all_named(tree, card, "the Pearls & Pitfalls tab with an entry")


def after_restart(ctx):
    card = _tab(ctx)
    ctx.walk.wait_for("the added pearl after a restart", lambda: _row(ctx, card))
