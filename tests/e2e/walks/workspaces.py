"""Shared programs, as a person meets them.

First run: the sidebar's vault switcher reads "My Vault"; its "Manage programs…" button opens the
"Shared Programs" dialog. Creating a program the first time asks for the sharing consent; ticking the
box and accepting records it in the personal vault and goes on with the create (the walk's cloud is
closed, so the create itself fails and says so). After the restart the same create does not ask again.
"""

MANAGE = "Manage programs\u2026"
PROGRAM = "Walk Program"


def _roles(a):
    return {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL, a.ROLE_DIALOG}


def _dialog(ctx):
    return ctx.tree.find(ctx.window, "Shared Programs", _roles(ctx.pyatspi))


def _consent(ctx):
    return ctx.tree.find(ctx.window, "Before you continue", _roles(ctx.pyatspi))


def _open_create(ctx):
    tree, a, walk, window = ctx.tree, ctx.pyatspi, ctx.walk, ctx.window
    walk.wait_for("the vault switcher on 'My Vault'", lambda: tree.find(window, "Vault: My Vault", {a.ROLE_PUSH_BUTTON}))
    button = walk.wait_for("the button '%s'" % MANAGE, lambda: tree.find(window, MANAGE, {a.ROLE_PUSH_BUTTON}))
    tree.act(button, "press", "click")
    dialog = walk.wait_for("the Shared Programs dialog", lambda: _dialog(ctx))
    walk.wait_for("the tab 'My programs'", lambda: tree.find(dialog, "My programs", {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX}))
    walk.expect_all_named(tree, dialog, "the Shared Programs dialog")
    tree.act(walk.wait_for("the tab 'Create'", lambda: tree.find(dialog, "Create", {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX})),
             "press", "toggle", "click")
    name = walk.wait_for("the box 'Program name'", lambda: tree.find(dialog, "Program name", tree.texts | {a.ROLE_ENTRY}))
    name.queryEditableText().setTextContents(PROGRAM)
    walk.expect_all_named(tree, dialog, "the Create tab")
    create = walk.wait_for("'Create program'", lambda: tree.find(dialog, "Create program", {a.ROLE_PUSH_BUTTON}))
    walk.wait_for("'Create program' to be enabled",
                  lambda: create.getState().contains(a.STATE_ENABLED) or
                  tree.find(dialog, "Create program", {a.ROLE_PUSH_BUTTON}).getState().contains(a.STATE_ENABLED))
    tree.act(tree.find(dialog, "Create program", {a.ROLE_PUSH_BUTTON}), "press", "click")
    return dialog


def _close(ctx):
    tree, a, walk = ctx.tree, ctx.pyatspi, ctx.walk
    dialog = _dialog(ctx)
    if dialog is not None:
        tree.act(walk.wait_for("'Close'", lambda: tree.find(dialog, "Close", {a.ROLE_PUSH_BUTTON})), "press", "click")
        walk.wait_for("the dialog to close", lambda: _dialog(ctx) is None)


def first_run(ctx):
    tree, a, walk = ctx.tree, ctx.pyatspi, ctx.walk
    _open_create(ctx)
    consent = walk.wait_for("the sharing consent", lambda: _consent(ctx))
    walk.expect_all_named(tree, consent, "the sharing consent")
    box = walk.wait_for("the consent check box", lambda: tree.find_role(consent, {a.ROLE_CHECK_BOX}))
    tree.act(box, "toggle", "click", "press")
    accept = walk.wait_for("the consent's 'Create program'", lambda: tree.find(consent, "Create program", {a.ROLE_PUSH_BUTTON}))
    walk.wait_for("the consent's accept button to be enabled", lambda: accept.getState().contains(a.STATE_ENABLED))
    tree.act(accept, "press", "click")
    walk.wait_for("the consent to close", lambda: _consent(ctx) is None)
    _close(ctx)
    ctx.kept["workspaces_consented"] = True


def after_restart(ctx):
    if not ctx.kept.get("workspaces_consented"):
        return
    import time
    _open_create(ctx)
    # The consent is kept in the vault: the create goes ahead without asking again.
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        if _consent(ctx) is not None:
            ctx.walk.fail("the sharing consent was asked again after a restart")
        time.sleep(0.2)
    _close(ctx)
