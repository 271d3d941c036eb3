"""The Videos tab: a YouTube link with a title is added through the link form; the row offers
"▶ Play" (a window of its own) and is still listed after a restart."""

URL = "https://www.youtube.com/watch?v=walk0000001"
TITLE = "Walk video: medial parapatellar approach"


def _tab(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Videos")
    return card


def _row(ctx, card):
    a = ctx.pyatspi
    return ctx.tree.find(card, TITLE, {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL})


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    card = _tab(ctx)
    url_box = ctx.walk.wait_for("the box 'Video URL'", lambda: tree.find(card, "Video URL", tree.texts | {a.ROLE_ENTRY}))
    title_box = ctx.walk.wait_for("the box 'Video title'",
                                  lambda: tree.find(card, "Video title", tree.texts | {a.ROLE_ENTRY}))
    ctx.walk.expect_all_named(tree, card, "the Videos tab")
    url_box.queryEditableText().setTextContents(URL)
    title_box.queryEditableText().setTextContents(TITLE)
    tree.act(ctx.walk.wait_for("'Add video link'", lambda: tree.find(card, "Add video link", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the added link", lambda: _row(ctx, card))
    ctx.walk.wait_for("'▶ Play' on the link", lambda: tree.find(card, "Play " + TITLE, {a.ROLE_PUSH_BUTTON}))
    ctx.walk.expect_all_named(tree, card, "the Videos tab with a link")


def after_restart(ctx):
    card = _tab(ctx)
    ctx.walk.wait_for("the added link after a restart", lambda: _row(ctx, card))
