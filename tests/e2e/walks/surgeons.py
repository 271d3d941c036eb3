"""The Surgeons page: opened from the rail, a surgeon's card opens the preference sheet, a glove size
is typed and saved by leaving the field; after a restart the sheet shows it."""

GLOVE = "7.5"


def _sheet(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Surgeons'", lambda: tree.find(ctx.window, "Surgeons", {a.ROLE_PUSH_BUTTON})),
             "press")
    ctx.walk.wait_for("the box 'Search surgeons...'",
                      lambda: tree.find(ctx.window, "Search surgeons...", tree.texts | {a.ROLE_ENTRY}))
    grid = ctx.walk.wait_for("the surgeon cards", lambda: tree.find(ctx.window, "Surgeon cards"))
    ctx.walk.expect_all_named(tree, grid, "the Surgeons page")
    tree.act(ctx.walk.wait_for("the card 'Avery'", lambda: tree.find(grid, "Avery", {a.ROLE_PUSH_BUTTON})), "press")
    return ctx.walk.wait_for("the preference sheet", lambda: tree.find(ctx.window, "Preference sheet"))


def _field(ctx, sheet, label):
    return ctx.walk.wait_for("the field '%s'" % label,
                             lambda: ctx.tree.find(sheet, label, ctx.tree.texts | {ctx.pyatspi.ROLE_ENTRY}))


def _glove(ctx, sheet):
    return _field(ctx, sheet, "Glove Size").queryText().getText(0, -1)


def _back_to_procedures(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'",
                               lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})), "press")


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    sheet = _sheet(ctx)
    ctx.walk.wait_for("'← All Surgeons'", lambda: tree.find(sheet, "← All Surgeons", {a.ROLE_PUSH_BUTTON}))
    ctx.walk.expect_all_named(tree, sheet, "the preference sheet")
    _field(ctx, sheet, "Glove Size").queryEditableText().setTextContents(GLOVE)
    # Leaving the sheet leaves the field, which saves it; the sheet opened again reads it back.
    tree.act(tree.find(sheet, "← All Surgeons", {a.ROLE_PUSH_BUTTON}), "press")
    sheet = _sheet(ctx)
    ctx.walk.wait_for("the saved glove size", lambda: _glove(ctx, sheet) == GLOVE or None)
    ctx.kept["surgeons_glove"] = GLOVE
    _back_to_procedures(ctx)


def after_restart(ctx):
    sheet = _sheet(ctx)
    ctx.walk.wait_for("the glove size after a restart",
                      lambda: _glove(ctx, sheet) == ctx.kept["surgeons_glove"] or None)
    _back_to_procedures(ctx)
