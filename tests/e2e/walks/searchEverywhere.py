"""Search Everywhere and the quick-add bar, as a person meets them.

First run: the sidebar's "Search Everywhere" opens the panel; a search for "ACL" lists the procedure,
and choosing it opens its card. Then the quick-add bar above the card adds a specialty. After the
restart the specialty is still in the procedure tree.
"""

SPECIALTY = "Sports Medicine Walk"


def _panel(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    return tree.find(ctx.window, "Search Everywhere", {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL})


def _search_result(ctx, name):
    tree = ctx.tree
    panel = _panel(ctx)
    if panel is None:
        return None
    results = tree.find(panel, "Search results", tree.views)
    if results is None:
        return None
    return tree.find(results, name, tree.items)


def first_run(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window

    # ---- Search Everywhere: open it by name, search, choose a procedure ----
    button = walk.wait_for("the button 'Search Everywhere'",
                           lambda: tree.find(window, "Search Everywhere", {a.ROLE_PUSH_BUTTON}))
    tree.act(button, "press")
    panel = walk.wait_for("the Search Everywhere panel", lambda: _panel(ctx))
    box = walk.wait_for("the search box", lambda: tree.find(panel, "Search or run a command",
                                                           tree.texts | {a.ROLE_ENTRY}))
    walk.wait_for("the quick action 'New Procedure'", lambda: _search_result(ctx, "New Procedure"))
    walk.expect_all_named(tree, window, "Search Everywhere")
    box.queryEditableText().setTextContents("ACL")
    row = walk.wait_for("'ACL Reconstruction' among the results", lambda: _search_result(ctx, "ACL Reconstruction"))
    walk.expect_all_named(tree, window, "Search Everywhere with results")
    tree.act(row, "toggle", "press")
    walk.wait_for("the panel to close", lambda: _panel(ctx) is None)
    walk.wait_for("the card of 'ACL Reconstruction'", lambda: walk.card_of(tree, window, "ACL Reconstruction"))

    # ---- The quick-add bar above the card: add a specialty ----
    bar = walk.wait_for("the quick-add bar", lambda: tree.find(window, "Quick add", {a.ROLE_FILLER, a.ROLE_PANEL}))
    pill = walk.wait_for("'+ Specialty'", lambda: tree.find(bar, "+ Specialty",
                                                           {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX}))
    tree.act(pill, "press", "toggle", "click")
    name = walk.wait_for("the box 'Specialty name'", lambda: tree.find(bar, "Specialty name",
                                                                      tree.texts | {a.ROLE_ENTRY}))
    walk.expect_all_named(tree, bar, "the quick-add specialty form")
    name.queryEditableText().setTextContents(SPECIALTY)
    tree.act(walk.wait_for("'Add'", lambda: tree.find(bar, "Add", {a.ROLE_PUSH_BUTTON})), "press")
    walk.wait_for("'%s' in the procedure tree" % SPECIALTY,
                  lambda: tree.find(walk.procedure_tree(tree, window), SPECIALTY, tree.items))
    ctx.kept["quick_add_specialty"] = SPECIALTY


def after_restart(ctx):
    tree, walk, window = ctx.tree, ctx.walk, ctx.window
    name = ctx.kept["quick_add_specialty"]
    walk.wait_for("'%s' in the procedure tree after a restart" % name,
                  lambda: tree.find(walk.procedure_tree(tree, window), name, tree.items))
