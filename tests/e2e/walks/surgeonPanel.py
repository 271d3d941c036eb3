"""The surgeon panel: opened from a card of the Surgeons page through its menu action (a right click),
a music preference for the selected procedure is typed and saved with "Save Preferences"; after a restart the panel shows it."""

MUSIC = "Walk playlist"


def _panel(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    # The panel's fields belong to the selected procedure's card.
    ctx.walk.open_procedure(tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    tree.act(ctx.walk.wait_for("the rail entry 'Surgeons'", lambda: tree.find(ctx.window, "Surgeons", {a.ROLE_PUSH_BUTTON})),
             "press")
    grid = ctx.walk.wait_for("the surgeon cards", lambda: tree.find(ctx.window, "Surgeon cards"))
    tree.act(ctx.walk.wait_for("the card 'Avery'", lambda: tree.find(grid, "Avery", {a.ROLE_PUSH_BUTTON})), "showmenu")
    return ctx.walk.wait_for("the surgeon panel", lambda: tree.find(ctx.window, "Surgeon preferences"))


def _music(ctx, panel):
    return ctx.walk.wait_for("the field 'Music Preference'",
                             lambda: ctx.tree.find(panel, "Music Preference", ctx.tree.texts | {ctx.pyatspi.ROLE_ENTRY}))


def _close(ctx, panel):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("'Cancel' in the panel", lambda: tree.find(panel, "Cancel", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the panel closed", lambda: tree.find(ctx.window, "Surgeon preferences") is None)
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'",
                               lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})), "press")


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    panel = _panel(ctx)
    ctx.walk.expect_all_named(tree, panel, "the surgeon panel")
    _music(ctx, panel).queryEditableText().setTextContents(MUSIC)
    tree.act(ctx.walk.wait_for("'Save Preferences'", lambda: tree.find(panel, "Save Preferences", {a.ROLE_PUSH_BUTTON})),
             "press")
    _close(ctx, panel)
    # Opened again, the panel reads the saved value back from the card.
    panel = _panel(ctx)
    ctx.walk.wait_for("the saved music preference", lambda: _music(ctx, panel).queryText().getText(0, -1) == MUSIC or None)
    ctx.kept["surgeon_panel_music"] = MUSIC
    _close(ctx, panel)


def after_restart(ctx):
    panel = _panel(ctx)
    ctx.walk.wait_for("the music preference after a restart",
                      lambda: _music(ctx, panel).queryText().getText(0, -1) == ctx.kept["surgeon_panel_music"] or None)
    _close(ctx, panel)
