"""The procedures landing page and the favourites page, as a person meets them.

First run: the rail's "Procedures" (with the card closed) shows the landing page; a search there for
"ACL" opens the Knee section, and the procedure's row opens its card. The top bar's star keeps the
card, and the rail's "Favorites" lists it. After the restart the favourites page still lists it.
"""

PROCEDURE = "ACL Reconstruction"


def _page(ctx, name):
    a = ctx.pyatspi
    return ctx.tree.find(ctx.window, name, {a.ROLE_FILLER, a.ROLE_PANEL})


def _rail(ctx, label):
    a = ctx.pyatspi
    return ctx.walk.wait_for("the rail entry '%s'" % label, lambda: ctx.tree.find(ctx.window, label, {a.ROLE_PUSH_BUTTON}))


def _named_start(ctx, root, prefix):
    """The first node under root whose name starts with prefix."""
    if root is None:
        return None
    for node, _role, _ in ctx.tree.walk(root):
        try:
            if (node.name or "").startswith(prefix):
                return node
        except Exception:
            continue
    return None


def _favorite_row(ctx):
    return _named_start(ctx, _page(ctx, "Favorites"), PROCEDURE)


def _open_favorites(ctx):
    ctx.tree.act(_rail(ctx, "Favorites"), "press")
    return ctx.walk.wait_for("the favourites page", lambda: _page(ctx, "Favorites"))


def first_run(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window

    # ---- The landing page: search, then open a procedure from its row ----
    tree.act(_rail(ctx, "Procedures"), "press")
    landing = walk.wait_for("the landing page", lambda: _page(ctx, "Procedures"))
    box = walk.wait_for("the landing page's search box",
                        lambda: tree.find(landing, "Search procedures", tree.texts | {a.ROLE_ENTRY}))
    walk.wait_for("the section 'KNEE'", lambda: _named_start(ctx, _page(ctx, "Procedures"), "KNEE, "))
    walk.expect_all_named(tree, window, "the landing page")
    box.queryEditableText().setTextContents("ACL")
    name = walk.wait_for("'%s' on the landing page" % PROCEDURE,
                         lambda: tree.find(_page(ctx, "Procedures"), PROCEDURE, {a.ROLE_PUSH_BUTTON}))
    walk.expect_all_named(tree, window, "the landing page during a search")
    # The search is the sidebar's too; clear it before leaving so the tree shows everything again.
    tree.act(name, "press")
    walk.wait_for("the card of '%s'" % PROCEDURE, lambda: walk.card_of(tree, window, PROCEDURE))
    sidebar_box = walk.wait_for("the sidebar's search box",
                                lambda: tree.find(window, "Search procedures", tree.texts | {a.ROLE_ENTRY}))
    sidebar_box.queryEditableText().setTextContents("")

    # ---- Star the card, then find it on the favourites page ----
    star = walk.wait_for("the star 'Add to favorites'", lambda: tree.find(window, "Add to favorites",
                                                                         {a.ROLE_PUSH_BUTTON}))
    tree.act(star, "press")
    walk.wait_for("the star to read 'Remove from favorites'",
                  lambda: tree.find(window, "Remove from favorites", {a.ROLE_PUSH_BUTTON}))
    _open_favorites(ctx)
    walk.wait_for("'%s' among the favourites" % PROCEDURE, lambda: _favorite_row(ctx))
    walk.wait_for("the count line", lambda: tree.find(_page(ctx, "Favorites"),
                  "1 starred procedure — click one to open it with its surgeon already selected.", None))
    walk.expect_all_named(tree, window, "the favourites page")
    ctx.kept["landing_favorite"] = PROCEDURE
    # Back to the procedures screen, where the sidebar shows its tree again.
    _back_to_procedures(ctx)


def _back_to_procedures(ctx):
    ctx.tree.act(_rail(ctx, "Procedures"), "press")
    ctx.walk.procedure_tree(ctx.tree, ctx.window)


def after_restart(ctx):
    _open_favorites(ctx)
    ctx.walk.wait_for("'%s' among the favourites after a restart" % ctx.kept["landing_favorite"],
                      lambda: _favorite_row(ctx))
    _back_to_procedures(ctx)
