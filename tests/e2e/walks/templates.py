"""The Templates page: opened from the rail, every procedure goes into one file through the save
dialog (its name typed into the dialog); after a restart the file is there and holds the library, and
the page opens again with every control named."""

import json
import os

FILE = "walk-all-templates.brcr"


def _path(ctx):
    return os.path.join(ctx.env["BRAMBLECREST_DATA_DIR"], FILE)


def _page(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Templates'", lambda: tree.find(ctx.window, "Templates", {a.ROLE_PUSH_BUTTON})),
             "press")
    ctx.walk.wait_for("'↓ Export All Templates'",
                      lambda: tree.find(ctx.window, "↓ Export All Templates", {a.ROLE_PUSH_BUTTON}))
    return ctx.walk.wait_for("the Templates page",
                             lambda: tree.find(ctx.window, "Templates", {a.ROLE_FILLER, a.ROLE_PANEL}))


def _file_dialog(ctx):
    """The save or open dialog: a window of the program with a file-name box."""
    tree, a = ctx.tree, ctx.pyatspi
    app = ctx.window.parent

    def probe():
        for n, role, _ in tree.walk(app):
            if role in {a.ROLE_DIALOG, a.ROLE_FILE_CHOOSER} and tree.find_role(n, tree.texts | {a.ROLE_ENTRY}) is not None:
                return n
        return None
    return ctx.walk.wait_for("the file dialog", probe)


def _type_file_and_accept(ctx, accept):
    tree, a = ctx.tree, ctx.pyatspi
    dialog = _file_dialog(ctx)

    def name_box():
        named = None
        loose = None
        for n, role, parent_role in tree.walk(dialog):
            if role not in tree.texts | {a.ROLE_ENTRY} or parent_role == a.ROLE_COMBO_BOX:
                continue
            if (n.name or "").lower().startswith("file name"):
                named = named or n
            loose = loose or n
        return named or loose
    box = ctx.walk.wait_for("the file-name box", name_box)
    box.queryEditableText().setTextContents(_path(ctx))
    tree.act(ctx.walk.wait_for("'%s' in the file dialog" % accept, lambda: tree.find(dialog, accept, {a.ROLE_PUSH_BUTTON})),
             "press")


def _back_to_procedures(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("the rail entry 'Procedures'", lambda: tree.find(ctx.window, "Procedures", {a.ROLE_PUSH_BUTTON})),
             "press")


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    page = _page(ctx)
    ctx.walk.expect_all_named(tree, page, "the Templates page")
    tree.act(tree.find(page, "↓ Export All Templates", {a.ROLE_PUSH_BUTTON}), "press")
    _type_file_and_accept(ctx, "Save")
    ctx.walk.wait_for("the file written", lambda: os.path.exists(_path(ctx)) and os.path.getsize(_path(ctx)) > 0)
    ctx.walk.wait_for("the success line", lambda: any(
        (n.name or "").startswith("Exported ") and (n.name or "").endswith("successfully.")
        for n, _, _ in tree.walk(_page(ctx))))
    ctx.kept["templates_file"] = _path(ctx)
    _back_to_procedures(ctx)


def after_restart(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    path = ctx.kept["templates_file"]
    with open(path, encoding="utf-8") as f:
        bundle = json.load(f)
    names = [p.get("name") for p in bundle.get("procedures", [])]
    if bundle.get("app") != "Bramblecrest" or "Total Knee Arthroplasty" not in names:
        ctx.walk.fail("the exported file does not hold the library: %s" % names[:5])
    page = _page(ctx)
    ctx.walk.expect_all_named(tree, page, "the Templates page after a restart")
    _back_to_procedures(ctx)
