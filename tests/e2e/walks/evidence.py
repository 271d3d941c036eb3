"""The card's Evidence tab: a reference is added by hand through "+ Add Manually" (no look-up on the
network); after a restart the tab still lists it."""

TITLE = "Walk reference: tourniquet time and wound healing"
AUTHORS = "Walker A, Stepper B"


def _tab(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Evidence")
    return card


def _card(ctx, card):
    a = ctx.pyatspi
    return ctx.tree.find(card, "Reference: " + TITLE, {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL})


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    card = _tab(ctx)
    ctx.walk.wait_for("the search box",
                      lambda: tree.find(card, "Search uploaded papers and references", tree.texts | {a.ROLE_ENTRY}))
    add = ctx.walk.wait_for("'+ Add Manually'", lambda: tree.find(card, "+ Add Manually", {a.ROLE_PUSH_BUTTON}))
    ctx.walk.expect_all_named(tree, card, "the Evidence tab")
    tree.act(add, "press")
    title = ctx.walk.wait_for("the box 'Title'", lambda: tree.find(card, "Title", tree.texts | {a.ROLE_ENTRY}))
    title.queryEditableText().setTextContents(TITLE)
    authors = tree.find(card, "Authors", tree.texts | {a.ROLE_ENTRY})
    authors.queryEditableText().setTextContents(AUTHORS)
    ctx.walk.expect_all_named(tree, card, "the Evidence tab with the reference form")
    tree.act(ctx.walk.wait_for("'Add Reference'", lambda: tree.find(card, "Add Reference", {a.ROLE_PUSH_BUTTON})),
             "press")
    ctx.walk.wait_for("the added reference", lambda: _card(ctx, card))
    ctx.walk.expect_all_named(tree, card, "the Evidence tab with a reference")


def after_restart(ctx):
    card = _tab(ctx)
    ctx.walk.wait_for("the added reference after a restart", lambda: _card(ctx, card))
