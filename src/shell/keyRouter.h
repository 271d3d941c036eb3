// The application's keyboard shortcuts: the shortcut list shown to users, the key labels, and the one
// routing function that gives every key exactly one owner (the root's save, undo and redo; the
// dispatcher's "Find and go" commands; the focused text widget; a screen that owns undo or find while
// it is shown). Screens claim undo or find by holding a KeyOwnershipToken.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::shell {

// ---- The shortcut list ------------------------------------------------------------------------------

struct ShortcutItem {
    QStringList keys; // "Mod" is Cmd on macOS and Ctrl elsewhere
    QString label;
    QString note;
    QStringList alt; // other keys (shown outside macOS)
};

struct ShortcutGroup {
    QString title;
    QList<ShortcutItem> items;
};

const QList<ShortcutGroup> &shortcutGroups();

// "Mod" → "⌘" / "Ctrl", "Shift" → "⇧" / "Shift", any other name unchanged.
QString shortcutKeyLabel(const QString &key, bool mac);
// The labels joined with nothing on macOS and with "+" elsewhere.
QString formatShortcut(const QStringList &keys, bool mac);
// Whether the running platform is macOS.
bool isMacPlatform();

// ---- Routing ----------------------------------------------------------------------------------------

// A key as pressed: its name ("s", "z", "/", "?", ",", "escape", ...; letters in lower case) and the
// modifiers. ctrl is the Control key, cmd the Command key (macOS only).
struct KeyChord {
    QString key;
    bool ctrl = false;
    bool cmd = false;
    bool shift = false;
    bool alt = false;
    bool composing = false; // part of an input-method composition
};

enum class ShortcutCommand { Find, Search, NewProcedure, Print, Settings, Shortcuts };

// The dispatcher's command for a key; typing is true while the focus is in a widget that accepts text.
std::optional<ShortcutCommand> shortcutCommandFor(const KeyChord &chord, bool typing);
// The dispatcher's command behind an item of the shortcut list (none: a widget's or the root's keys).
std::optional<ShortcutCommand> shortcutCommandOf(const ShortcutItem &item);

// What the focused widget is: nothing, one that accepts typing (text box, text area, selection list,
// spin box), or another control (button, check box, ...).
enum class FocusKind { None, Typing, Control };

// The keys a screen can take for itself while it is shown.
enum class KeyScope { Undo, Find };

enum class KeyOwner {
    Nobody,        // no one acts; the key goes on as usual
    FocusedWidget, // the focused text widget keeps the key
    Screen,        // a shown screen that owns undo or find
    RootSave,
    RootUndo,
    RootRedo,
    Escape, // closes the dispatcher's dialogs and goes on to other popups
    Find,
    Search,
    NewProcedure,
    Print,
    Settings,
    Shortcuts,
};

struct RouteInput {
    KeyChord chord;
    FocusKind focus = FocusKind::None;
    bool undoClaimed = false; // a screen holding an undo token is shown
    bool findClaimed = false; // a screen holding a find token is shown
};

KeyOwner routeKey(const RouteInput &in);
QString keyOwnerName(KeyOwner owner);
// Whether the owner consumes the key (it does not reach the focused widget or other handlers).
bool consumesKey(KeyOwner owner);

// ---- Ownership tokens ---------------------------------------------------------------------------------

// Held by a screen while it is shown; the scope is claimed while any token of it is alive.
class KeyOwnershipToken {
public:
    explicit KeyOwnershipToken(KeyScope scope);
    ~KeyOwnershipToken();
    KeyOwnershipToken(const KeyOwnershipToken &) = delete;
    KeyOwnershipToken &operator=(const KeyOwnershipToken &) = delete;
    KeyScope scope() const { return scope_; }

private:
    KeyScope scope_;
};

bool keyScopeClaimed(KeyScope scope);

} // namespace bc::shell
