"""The Links page: opened from the rail, a link is added through the form; after a restart it is in
"My Links"."""

LABEL = "Walk journal club"
URL = "journal.example.org"


def _page(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Links'", lambda: tree.find(ctx.window, "Links", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("'Add Link'", lambda: tree.find(ctx.window, "Add Link", {a.ROLE_PUSH_BUTTON}))
    return ctx.walk.wait_for("the Links page", lambda: tree.find(ctx.window, "Links", {a.ROLE_FILLER, a.ROLE_PANEL}))


def _back_to_procedures(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'", lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})),
             "press")


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    page = _page(ctx)
    ctx.walk.expect_all_named(tree, page, "the Links page")
    tree.act(tree.find(page, "Add Link", {a.ROLE_PUSH_BUTTON}), "press")
    label = ctx.walk.wait_for("the box 'Label'", lambda: tree.find(_page(ctx), "Label", tree.texts | {a.ROLE_ENTRY}))
    label.queryEditableText().setTextContents(LABEL)
    url = ctx.walk.wait_for("the box 'URL'", lambda: tree.find(_page(ctx), "URL", tree.texts | {a.ROLE_ENTRY}))
    url.queryEditableText().setTextContents(URL)
    ctx.walk.expect_all_named(tree, _page(ctx), "the Links page with its form")
    tree.act(ctx.walk.wait_for("'Save'", lambda: tree.find(_page(ctx), "Save", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the new link's row", lambda: tree.find(_page(ctx), "Open " + LABEL, {a.ROLE_PUSH_BUTTON}))
    ctx.kept["links_label"] = LABEL
    _back_to_procedures(ctx)


def after_restart(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    ctx.walk.wait_for("the added link after a restart",
                      lambda: tree.find(_page(ctx), "Open " + ctx.kept["links_label"], {a.ROLE_PUSH_BUTTON}))
    _back_to_procedures(ctx)
