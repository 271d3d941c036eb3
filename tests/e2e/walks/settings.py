"""The Settings page: opened from the rail, the theme is switched to light in Appearance; after a
restart the page shows light as the current theme (the program starts dark by default)."""


def _appearance(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Settings'", lambda: tree.find(ctx.window, "Settings", {a.ROLE_PUSH_BUTTON})),
             "press")
    return ctx.walk.wait_for("the section 'Appearance'",
                             lambda: tree.find(ctx.window, "Appearance", {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL}))


def _theme_button(ctx, section, name):
    return ctx.walk.wait_for("the button '%s'" % name,
                             lambda: ctx.tree.find(section, name, {ctx.pyatspi.ROLE_PUSH_BUTTON}))


def _back_to_procedures(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'",
                               lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})), "press")


def first_run(ctx):
    tree = ctx.tree
    section = _appearance(ctx)
    ctx.walk.expect_all_named(tree, section, "the Appearance section")
    jumps = ctx.walk.wait_for("the jump row", lambda: tree.find(ctx.window, "Settings sections"))
    ctx.walk.expect_all_named(tree, jumps, "the Settings jump row")
    light = _theme_button(ctx, section, "Light")
    tree.act(light, "press")
    ctx.walk.wait_for("'Light' marked as the current theme",
                      lambda: _theme_button(ctx, section, "Light").description == "Current theme" or None)
    ctx.kept["settings_theme"] = "Light"
    _back_to_procedures(ctx)


def after_restart(ctx):
    section = _appearance(ctx)
    ctx.walk.wait_for("the theme kept as light after a restart",
                      lambda: _theme_button(ctx, section, ctx.kept["settings_theme"]).description == "Current theme" or None)
    # The program's own default again, for whatever runs next.
    ctx.tree.act(_theme_button(ctx, section, "Dark"), "press")
    _back_to_procedures(ctx)
