"""The Settings page: opened from the rail, the theme is switched to light in Appearance; after a
restart the page shows light as the current theme (the program starts dark by default)."""


def _section(ctx, name):
    """The framed section of that name (its jump button carries the same name)."""
    a = ctx.pyatspi
    for node, role, _ in ctx.tree.walk(ctx.window):
        try:
            if node.name == name and role not in {a.ROLE_PUSH_BUTTON, a.ROLE_LABEL}:
                return node
        except Exception:
            continue
    return None


def _appearance(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Settings'", lambda: tree.find(ctx.window, "Settings", {a.ROLE_PUSH_BUTTON})),
             "press")
    return ctx.walk.wait_for("the section 'Appearance'", lambda: _section(ctx, "Appearance"))


def _theme_button(ctx, section, name):
    return ctx.walk.wait_for("the button '%s'" % name,
                             lambda: ctx.tree.find(section, name, {ctx.pyatspi.ROLE_PUSH_BUTTON}))


def _current(ctx, name):
    node = ctx.tree.find(_section(ctx, "Appearance"), name, {ctx.pyatspi.ROLE_PUSH_BUTTON})
    return node if node is not None and node.description == "Current theme" else None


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
    tree.act(_theme_button(ctx, section, "Light"), "press")
    ctx.walk.wait_for("'Light' marked as the current theme", lambda: _current(ctx, "Light"))
    ctx.kept["settings_theme"] = "Light"
    _back_to_procedures(ctx)


def after_restart(ctx):
    section = _appearance(ctx)
    ctx.walk.wait_for("the theme kept as light after a restart", lambda: _current(ctx, ctx.kept["settings_theme"]))
    # The program's own default again, for whatever runs next.
    ctx.tree.act(_theme_button(ctx, section, "Dark"), "press")
    ctx.walk.wait_for("'Dark' marked as the current theme", lambda: _current(ctx, "Dark"))
    _back_to_procedures(ctx)
