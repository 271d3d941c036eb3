"""The Notes screen: opened from the rail, a section is added in the sidebar's panel, a page is added
to it from the notes home and given a title; after a restart the section and the titled page are
both listed."""

SECTION = "Walk Section"
TITLE = "Walk page title"


def _open_notes(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Notes'", lambda: tree.find(ctx.window, "Notes", {a.ROLE_PUSH_BUTTON})),
             "press")
    return ctx.walk.wait_for("the box 'Search notes'", lambda: tree.find(ctx.window, "Search notes", tree.texts | {a.ROLE_ENTRY}))


def _back_to_procedures(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'",
                               lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})), "press")


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    _open_notes(ctx)
    tree.act(ctx.walk.wait_for("'+ New Section'", lambda: tree.find(ctx.window, "+ New Section", {a.ROLE_PUSH_BUTTON})),
             "press")
    # The sidebar's form and the top bar's form both add a section; the one opened is used.
    box = ctx.walk.wait_for("the box 'Section name'",
                            lambda: tree.find(ctx.window, "Section name", tree.texts | {a.ROLE_ENTRY})
                            or tree.find(ctx.window, "Section name…", tree.texts | {a.ROLE_ENTRY}))
    box.queryEditableText().setTextContents(SECTION)
    form = box.parent
    tree.act(ctx.walk.wait_for("'Add' beside the box", lambda: tree.find(form, "Add", {a.ROLE_PUSH_BUTTON})), "press")
    add = ctx.walk.wait_for("'+ Add Page' of the new section",
                            lambda: tree.find(ctx.window, "Add Page to " + SECTION, {a.ROLE_PUSH_BUTTON}))
    home = ctx.walk.wait_for("the notes home", lambda: add.parent)
    ctx.walk.expect_all_named(tree, home, "the notes home")
    tree.act(add, "press")
    title = ctx.walk.wait_for("the page's title", lambda: tree.find(ctx.window, "Page title", tree.texts | {a.ROLE_ENTRY}))
    title.queryEditableText().setTextContents(TITLE)
    page = ctx.walk.wait_for("the page view", lambda: title.parent)
    ctx.walk.expect_all_named(tree, page, "the page view")
    # Leaving the page writes the title at once.
    tree.act(ctx.walk.wait_for("'← Notes'", lambda: tree.find(ctx.window, "Back to Notes", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the titled page on the notes home", lambda: tree.find(ctx.window, TITLE, {a.ROLE_PUSH_BUTTON}))
    ctx.kept["notes_section"] = SECTION
    ctx.kept["notes_title"] = TITLE
    _back_to_procedures(ctx)


def after_restart(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    _open_notes(ctx)
    ctx.walk.wait_for("the section after a restart",
                      lambda: tree.find(ctx.window, "Add Page to " + ctx.kept["notes_section"], {a.ROLE_PUSH_BUTTON}))
    ctx.walk.wait_for("the titled page after a restart",
                      lambda: tree.find(ctx.window, ctx.kept["notes_title"], {a.ROLE_PUSH_BUTTON}))
    _back_to_procedures(ctx)
