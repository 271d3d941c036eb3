"""The literature rail, as a person meets it.

First run: the strip "Literature" at the right edge opens the rail; its idle lists show, and the
quick-reference query "tranexamic acid joint replacement" is searched. PubMed points at a closed
loopback port here, so the PubMed section ends in its own error line while the search goes into the
account's recent questions. After the restart the rail lists the question under "Recent".
"""

QUERY = "tranexamic acid joint replacement"


def _rail(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    return tree.find(ctx.window, "Literature search")


def _open_rail(ctx):
    tree, a, walk = ctx.tree, ctx.pyatspi, ctx.walk
    strip = walk.wait_for("the strip 'Literature'", lambda: tree.find(ctx.window, "Literature", {a.ROLE_PUSH_BUTTON}))
    tree.act(strip, "press", "click")
    walk.wait_for("the rail's search box",
                  lambda: tree.find(_rail(ctx), "Search clinical evidence", tree.texts | {a.ROLE_ENTRY}))
    return _rail(ctx)


def _label(ctx, root, text):
    return ctx.tree.find(root, text, {ctx.pyatspi.ROLE_LABEL, ctx.pyatspi.ROLE_STATIC})


def first_run(ctx):
    tree, a, walk = ctx.tree, ctx.pyatspi, ctx.walk
    rail = _open_rail(ctx)
    walk.wait_for("'Quick Reference'", lambda: _label(ctx, rail, "Quick Reference"))
    walk.expect_all_named(tree, rail, "the literature rail, idle")
    chip = walk.wait_for("the quick-reference query", lambda: tree.find(rail, QUERY, {a.ROLE_PUSH_BUTTON}))
    tree.act(chip, "press", "click")
    walk.wait_for("the shown query", lambda: _label(ctx, _rail(ctx), "“%s”" % QUERY))
    walk.wait_for("the PubMed section's error line",
                  lambda: next((n for n, _, _ in tree.walk(_rail(ctx))
                                       if (n.name or "").startswith("Error: PubMed search failed")), None))
    walk.expect_all_named(tree, _rail(ctx), "the literature rail after a search")
    tree.act(walk.wait_for("'New search'", lambda: tree.find(_rail(ctx), "New search", {a.ROLE_PUSH_BUTTON})), "press")
    walk.wait_for("'Recent' after 'New search'", lambda: _label(ctx, _rail(ctx), "Recent"))
    tree.act(walk.wait_for("'Close literature search'",
                           lambda: tree.find(_rail(ctx), "Close literature search", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.kept["literature_query"] = QUERY


def after_restart(ctx):
    tree, a, walk = ctx.tree, ctx.pyatspi, ctx.walk
    rail = _open_rail(ctx)
    walk.wait_for("'Recent' after a restart", lambda: _label(ctx, rail, "Recent"))
    def buttons():
        return [n for n, role, _ in tree.walk(_rail(ctx))
                if role == a.ROLE_PUSH_BUTTON and n.name == ctx.kept["literature_query"]]
    # The question shows twice: under "Recent" and under "Quick Reference".
    walk.wait_for("the searched question under 'Recent'", lambda: len(buttons()) == 2 or None)
    tree.act(walk.wait_for("'Close literature search'",
                           lambda: tree.find(_rail(ctx), "Close literature search", {a.ROLE_PUSH_BUTTON})), "press")
