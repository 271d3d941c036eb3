"""The "Research & AI" panel: the top bar's "AI" opens it; without an Anthropic key it offers "Connect
Claude AI", and "Go to Settings →" closes it and shows the settings screen. The conversation lives in
memory only: after a restart the panel opens on an empty one (no "Clear"), still asking for a key.
"""


def _open(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window
    button = walk.wait_for("the top bar's 'AI'",
                           lambda: tree.find(window, "AI", {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX}))
    tree.act(button, "press", "click")
    return walk.wait_for("the panel 'Research & AI'", lambda: tree.find(window, "Research & AI"))


def _connect_prompt(ctx, panel):
    tree, a = ctx.tree, ctx.pyatspi
    ctx.walk.wait_for("'Connect Claude AI'", lambda: tree.find(panel, "Connect Claude AI", {a.ROLE_LABEL, a.ROLE_STATIC}))
    return ctx.walk.wait_for("'Go to Settings →'", lambda: tree.find(panel, "Go to Settings →", {a.ROLE_PUSH_BUTTON}))


def _close(ctx, panel):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("'✕' of the panel", lambda: tree.find(panel, "Close Research & AI", {a.ROLE_PUSH_BUTTON})),
             "press")
    ctx.walk.wait_for("the panel closed", lambda: tree.find(ctx.window, "Research & AI") is None or None)


def first_run(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window
    panel = _open(ctx)
    go = _connect_prompt(ctx, panel)
    walk.expect_all_named(tree, panel, "the Research & AI panel")
    tree.act(go, "press")
    walk.wait_for("the panel closed", lambda: tree.find(window, "Research & AI") is None or None)
    walk.wait_for("the settings screen", lambda: tree.find(window, "Settings", {a.ROLE_LABEL, a.ROLE_HEADING, a.ROLE_STATIC}))
    tree.act(walk.wait_for("the rail entry 'Procedures'", lambda: tree.find(window, "Procedures", {a.ROLE_PUSH_BUTTON})),
             "press")


def after_restart(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    panel = _open(ctx)
    _connect_prompt(ctx, panel)
    # Nothing of a conversation came back: "Clear" shows only while there is one.
    if tree.find(panel, "Clear conversation", {a.ROLE_PUSH_BUTTON}) is not None:
        ctx.walk.fail("the assistant's conversation survived a restart")
    _close(ctx, panel)
