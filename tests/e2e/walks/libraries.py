"""The evidence library: opened from the rail, a custom section is made from the index's
"+ New Section", opened, and given a reference by hand; after a restart the section is listed and its
page still holds the reference."""

SECTION = "Walk reading section"
TITLE = "Walk library reference: cemented fixation"


def _library(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Evidence'", lambda: tree.find(ctx.window, "Evidence", {a.ROLE_PUSH_BUTTON})),
             "press")
    return ctx.walk.wait_for("the evidence library",
                             lambda: tree.find(ctx.window, "Evidence Library", {a.ROLE_FILLER, a.ROLE_PANEL}))


def _open_section(ctx, library):
    tree, a = ctx.tree, ctx.pyatspi
    card = ctx.walk.wait_for("the section's card", lambda: tree.find(library, ctx.kept["library_section"], {a.ROLE_PUSH_BUTTON}))
    tree.act(card, "press")
    return ctx.walk.wait_for("the section's page", lambda: tree.find(library, "+ Add Reference", {a.ROLE_PUSH_BUTTON}))


def _reference(ctx, library):
    a = ctx.pyatspi
    return ctx.tree.find(library, "Reference: " + ctx.kept["library_reference"], {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL})


def _leave(ctx, library):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("'← All Library'", lambda: tree.find(library, "← All Library", {a.ROLE_PUSH_BUTTON})), "press")
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'",
                               lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})), "press")


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    library = _library(ctx)
    search = ctx.walk.wait_for("the index's search box",
                               lambda: tree.find(library, "Search procedures in library", tree.texts | {a.ROLE_ENTRY}))
    ctx.walk.expect_all_named(tree, library, "the evidence library's index")
    tree.act(ctx.walk.wait_for("'+ New Section'", lambda: tree.find(library, "+ New Section", {a.ROLE_PUSH_BUTTON})), "press")
    box = ctx.walk.wait_for("the box 'Section name'", lambda: tree.find(library, "Section name", tree.texts | {a.ROLE_ENTRY}))
    box.queryEditableText().setTextContents(SECTION)
    tree.act(ctx.walk.wait_for("'Add' beside the box", lambda: tree.find(box.parent, "Add", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.kept["library_section"] = SECTION
    ctx.kept["library_reference"] = TITLE
    assert search is not None

    page = _open_section(ctx, library)
    ctx.walk.expect_all_named(tree, library, "the custom section's page")
    tree.act(page, "press")
    title = ctx.walk.wait_for("the box 'Title'", lambda: tree.find(library, "Title", tree.texts | {a.ROLE_ENTRY}))
    title.queryEditableText().setTextContents(TITLE)
    tree.act(ctx.walk.wait_for("'Add Reference'", lambda: tree.find(library, "Add Reference", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the added reference", lambda: _reference(ctx, library))
    ctx.walk.expect_all_named(tree, library, "the custom section's page with a reference")
    _leave(ctx, library)


def after_restart(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    library = _library(ctx)
    _open_section(ctx, library)
    tab = ctx.walk.wait_for("the tab 'References (1)'",
                            lambda: tree.find(library, "References (1)", {a.ROLE_PAGE_TAB}, only_showing=False))
    tree.act(tab, "press", "click", "switch")
    ctx.walk.wait_for("the reference after a restart", lambda: _reference(ctx, library))
    _leave(ctx, library)
