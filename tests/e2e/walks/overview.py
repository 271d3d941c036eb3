"""The card's Overview tab: its masonry of cards is shown by name, a code of the card's own is added
through the CPT Codes card at its end, and after a restart the Overview still lists it."""

CODE = "20999"
DESCRIPTION = "Walk overview code"
CARDS = ["Procedure", "Case Cart", "Positioning", "Procedural Images", "Pearls & Pitfalls", "Post-Op Plan",
         "CPT Codes"]


def _overview(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Overview")
    return ctx.walk.wait_for("the Overview cards", lambda: ctx.tree.find(card, "Overview cards"))


def _described(ctx, cards):
    a = ctx.pyatspi
    return ctx.tree.find(cards, DESCRIPTION, {a.ROLE_LABEL, a.ROLE_STATIC, a.ROLE_TEXT})


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    cards = _overview(ctx)
    for title in CARDS:
        ctx.walk.wait_for("the card '%s'" % title, lambda t=title: tree.find(cards, t))
    ctx.walk.wait_for("'View more...' on the cards", lambda: tree.find(cards, "View more...", {a.ROLE_PUSH_BUTTON}))
    ctx.walk.expect_all_named(tree, cards, "the Overview tab")

    cpt = ctx.walk.wait_for("the CPT Codes card", lambda: tree.find(cards, "CPT Codes"))
    code = ctx.walk.wait_for("the CPT code box", lambda: tree.find(cpt, "CPT code", tree.texts | {a.ROLE_ENTRY}))
    code.queryEditableText().setTextContents(CODE)
    described = tree.find(cpt, "Description (optional)", tree.texts | {a.ROLE_ENTRY})
    described.queryEditableText().setTextContents(DESCRIPTION)
    tree.act(ctx.walk.wait_for("'+ Add'", lambda: tree.find(cpt, "+ Add", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the added code on the Overview", lambda: _described(ctx, cards))
    ctx.walk.expect_all_named(tree, cards, "the Overview tab after adding a code")
    ctx.kept["overview_code"] = DESCRIPTION


def after_restart(ctx):
    ctx.walk.wait_for("the added code on the Overview after a restart", lambda: _described(ctx, _overview(ctx)))
