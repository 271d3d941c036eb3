"""Settings > About: "View release notes →" opens What's New with every release and "Got it" closes it.
Opening it from About records nothing, so after the restart it opens the same way and no start-up
What's New stands in front of the program."""


def _settings(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window
    tree.act(walk.wait_for("the rail entry 'Settings'", lambda: tree.find(window, "Settings", {a.ROLE_PUSH_BUTTON})), "press")
    return walk.wait_for("'View release notes →'",
                         lambda: tree.find(window, "View release notes →", {a.ROLE_PUSH_BUTTON}))


def _boxes_named(ctx, name, roles):
    found, stack = [], [ctx.window]
    while stack:
        node = stack.pop()
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            if child.name == name and child.getRole() in roles:
                found.append(child)
            stack.append(child)
    return found


def _open_and_close(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window
    tree.act(_settings(ctx), "press")
    boxes = {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL, a.ROLE_DIALOG}
    # The About row is also named "What's New": the dialog is the box of that name holding "Got it".
    dialog = walk.wait_for("the dialog 'What's New'", lambda: next(
        (b for b in _boxes_named(ctx, "What's New", boxes) if tree.find(b, "Got it", {a.ROLE_PUSH_BUTTON})), None))
    walk.wait_for("the oldest release's row", lambda: tree.find(dialog, "v1.0.0", {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX},
                                                                  only_showing=False))
    walk.expect_all_named(tree, dialog, "What's New")
    tree.act(walk.wait_for("'Got it'", lambda: tree.find(dialog, "Got it", {a.ROLE_PUSH_BUTTON})), "press")
    walk.wait_for("What's New closed", lambda: tree.find(window, "Got it", {a.ROLE_PUSH_BUTTON}) is None or None)
    tree.act(walk.wait_for("the rail entry 'Procedures'", lambda: tree.find(window, "Procedures", {a.ROLE_PUSH_BUTTON})),
             "press")


def first_run(ctx):
    _open_and_close(ctx)


def after_restart(ctx):
    _open_and_close(ctx)
