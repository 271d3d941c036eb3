"""The guided tour: opened from Settings > Help, one page forward, closed with "Skip tour"; after a
restart it opens again from the same button and closes with its corner button."""


def _open_tour(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Settings'", lambda: tree.find(ctx.window, "Settings", {a.ROLE_PUSH_BUTTON})),
             "press")
    tree.act(ctx.walk.wait_for("the button 'Guided Tour'", lambda: tree.find(ctx.window, "Guided Tour", {a.ROLE_PUSH_BUTTON})),
             "press")
    ctx.walk.wait_for("the tour's first page", lambda: tree.find(ctx.window, "Step 1 of 13"))
    return ctx.walk.wait_for("the tour's card", lambda: tree.find(ctx.window, "Guided tour"))


def _closed(ctx):
    return ctx.walk.wait_for("the tour closed", lambda: ctx.tree.find(ctx.window, "Step 1 of 13") is None
                             and ctx.tree.find(ctx.window, "Step 2 of 13") is None)


def _back_to_procedures(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'",
                               lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})), "press")


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tour = _open_tour(ctx)
    ctx.walk.expect_all_named(tree, tour, "the guided tour")
    tree.act(ctx.walk.wait_for("the tour's 'Next'", lambda: tree.find(tour, "Next", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the tour's second page", lambda: tree.find(ctx.window, "Step 2 of 13"))
    tree.act(ctx.walk.wait_for("'Skip tour'", lambda: tree.find(ctx.window, "Skip tour", {a.ROLE_PUSH_BUTTON})), "press")
    _closed(ctx)
    _back_to_procedures(ctx)


def after_restart(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tour = _open_tour(ctx)
    tree.act(ctx.walk.wait_for("the tour's corner button", lambda: tree.find(tour, "Skip", {a.ROLE_PUSH_BUTTON})), "press")
    _closed(ctx)
    _back_to_procedures(ctx)
