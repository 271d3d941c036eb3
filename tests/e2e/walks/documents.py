"""The PDF viewer: the Post-Op tab's "Post-Op Protocols" holds the seeded two-page PDF, whose tile is
opened by its accessible press (as Enter on the focused tile does), a note is placed on page 1 with
the note tool and saved, and the viewer's named controls are checked; after a restart the note is
still counted on page 1."""

import ctypes

DOCUMENT = "walk-protocol.pdf"
NOTE_TEXT = "Walk note on the protocol"
COUNT_TEXT = "1 annotation on this page"


def _TOOL_ROLES(a):
    # The viewer's tools are checkable buttons; AT-SPI shows them as check boxes.
    return {a.ROLE_PUSH_BUTTON, a.ROLE_TOGGLE_BUTTON, a.ROLE_CHECK_BOX}


def _protocols(ctx):
    card = ctx.walk.open_procedure(ctx.tree, ctx.window, "Total Knee Arthroplasty", "Knee")
    ctx.walk.open_tab(ctx.tree, card, "Post-Op")
    return ctx.walk.wait_for("the gallery 'Post-Op Protocols'", lambda: ctx.tree.find(card, "Post-Op Protocols"))


def _open_viewer(ctx):
    """Opens the seeded document's preview from its tile; answers the viewer once page 1 is shown."""
    tree, a = ctx.tree, ctx.pyatspi
    gallery = _protocols(ctx)
    tile = ctx.walk.wait_for("the seeded document's tile",
                             lambda: tree.find(gallery, DOCUMENT, {a.ROLE_FRAME, a.ROLE_FILLER, a.ROLE_PANEL}))
    preview = ctx.walk.wait_for("the tile's preview button",
                                lambda: tree.find(tile, "Preview " + DOCUMENT, {a.ROLE_PUSH_BUTTON}))
    tree.act(preview, "press")
    viewer = ctx.walk.wait_for("the PDF viewer", lambda: tree.find(ctx.window, "PDF viewer"))
    ctx.walk.wait_for("both pages counted", lambda: tree.find(viewer, "of 2", {a.ROLE_LABEL}))
    return viewer


def _count_shown(ctx, viewer):
    return ctx.tree.find(viewer, COUNT_TEXT, {ctx.pyatspi.ROLE_LABEL})


def _close(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    tree.act(ctx.walk.wait_for("'Close preview'", lambda: tree.find(ctx.window, "Close preview", {a.ROLE_PUSH_BUTTON})),
             "press")
    ctx.walk.wait_for("the preview closed", lambda: tree.find(ctx.window, "PDF viewer") is None)


def _page_point(ctx, viewer):
    """A point inside page 1 on screen: the middle of the shown part of the pages."""
    a = ctx.pyatspi
    pages = ctx.tree.find(viewer, "PDF pages")
    document = ctx.tree.find(viewer, "PDF document")
    if pages is None or document is None:
        return None
    p = pages.queryComponent().getExtents(a.DESKTOP_COORDS)
    d = document.queryComponent().getExtents(a.DESKTOP_COORDS)
    left, top = max(p.x, d.x), max(p.y, d.y)
    right, bottom = min(p.x + p.width, d.x + d.width), min(p.y + p.height, d.y + d.height)
    if right - left < 40 or bottom - top < 40:
        return None
    return (left + right) // 2, (top + bottom) // 2


def _click(ctx, x, y):
    """A left click at a point of the screen of the program's display."""
    pid = ctx.window.getApplication().get_process_id()
    with open("/proc/%d/environ" % pid, "rb") as f:
        env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    display = env.get(b"DISPLAY")
    if not display:
        ctx.walk.fail("the program has no X display to click on")
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(display)
    if not dpy:
        ctx.walk.fail("cannot open the X display " + display.decode())
    try:
        xtst.XTestFakeMotionEvent(dpy, -1, int(x), int(y), 0)
        xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
        xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


def first_run(ctx):
    tree, a = ctx.tree, ctx.pyatspi
    viewer = _open_viewer(ctx)
    tree.act(ctx.walk.wait_for("the note tool", lambda: tree.find(viewer, "Add note — click to place",
                                                                  _TOOL_ROLES(a))),
             "press", "toggle", "click")
    ctx.walk.wait_for("the note tool chosen", lambda: tree.find(viewer, "Add note — click to place",
                                                                _TOOL_ROLES(a))
                      .getState().contains(a.STATE_CHECKED))
    # Placing a note is a click on the page, which the pointer gives through the X test extension.
    x, y = ctx.walk.wait_for("page 1 on screen", lambda: _page_point(ctx, viewer))
    _click(ctx, x, y)
    popover = ctx.walk.wait_for("the note's popover", lambda: tree.find(viewer, "Note"))
    field = ctx.walk.wait_for("the note's text", lambda: tree.find(popover, "Note text", tree.texts | {a.ROLE_ENTRY}))
    field.queryEditableText().setTextContents(NOTE_TEXT)
    ctx.walk.expect_all_named(tree, viewer, "the PDF viewer with a note open")
    tree.act(ctx.walk.wait_for("'Save' in the note", lambda: tree.find(popover, "Save", {a.ROLE_PUSH_BUTTON})), "press")
    ctx.walk.wait_for("the note counted on page 1", lambda: _count_shown(ctx, viewer))
    ctx.walk.expect_all_named(tree, viewer, "the PDF viewer")
    _close(ctx)
    ctx.kept["documents_count"] = COUNT_TEXT


def after_restart(ctx):
    viewer = _open_viewer(ctx)
    ctx.walk.wait_for("the note still counted on page 1 after a restart", lambda: _count_shown(ctx, viewer))
    _close(ctx)
