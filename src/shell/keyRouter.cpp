/*
 * Lists the shortcuts for display and, separately, decides who acts on a key press. routeKey
 * settles Escape and the root's save, undo and redo first, then asks shortcutCommandFor for a
 * dispatcher command and maps it to an owner. Claims by screens are counted per scope as
 * KeyOwnershipToken objects come and go. routeKey does not read those counts but takes them as
 * flags in RouteInput, so its caller has to supply the current state with the key.
 */
#include "shell/keyRouter.h"

#include <QSysInfo>

namespace bc::shell {

const QList<ShortcutGroup> &shortcutGroups()
{
    // Built on the first call and shared by reference afterwards. Routing does not read this list,
    // so changing a shortcut here alters only what users are shown, not what the key does.
    static const QList<ShortcutGroup> groups = {
        {QStringLiteral("Find and go"),
         {
             {{"Mod", "F"}, "Search everywhere", "In an open PDF or Word file, finds text in that file", {}},
             {{"Mod", "K"}, "Search everywhere (also works)", {}, {}},
             {{"Mod", "N"}, "New procedure", {}, {}},
             {{"Mod", ","}, "Settings", {}, {}},
             {{"Mod", "P"}, "Print OR checklist", "For the card you have open", {}},
             {{"Mod", "/"}, "Show this list", {}, {}},
             {{"Esc"}, "Close a search, popup or panel", {}, {}},
         }},
        {QStringLiteral("Editing"),
         {
             {{"Mod", "C"}, "Copy", {}, {}},
             {{"Mod", "X"}, "Cut", {}, {}},
             {{"Mod", "V"}, "Paste", {}, {}},
             {{"Mod", "A"}, "Select all", {}, {}},
             {{"Mod", "Z"}, "Undo", {}, {}},
             {{"Mod", "Shift", "Z"}, "Redo", {}, {"Ctrl", "Y"}},
             {{"Mod", "S"}, "Save now", "Edits already save as you go", {}},
         }},
        {QStringLiteral("View"),
         {
             {{"Mod", "+"}, "Zoom in", {}, {}},
             {{"Mod", "-"}, "Zoom out", {}, {}},
             {{"Mod", "0"}, "Actual size", {}, {}},
         }},
    };
    return groups;
}

QString shortcutKeyLabel(const QString &key, bool mac)
{
    if (key == QLatin1String("Mod"))
        return mac ? QStringLiteral("⌘") : QStringLiteral("Ctrl");
    if (key == QLatin1String("Shift"))
        return mac ? QStringLiteral("⇧") : QStringLiteral("Shift");
    return key;
}

// The keys Mod, Shift, Z become "⌘⇧Z" on macOS and "Ctrl+Shift+Z" elsewhere.
QString formatShortcut(const QStringList &keys, bool mac)
{
    QStringList labels;
    for (const QString &k : keys)
        labels << shortcutKeyLabel(k, mac);
    return labels.join(mac ? QString() : QStringLiteral("+"));
}

bool isMacPlatform()
{
    const QString os = QSysInfo::productType().toLower();
    // Matched as substrings of the lower-cased product type, so iOS names count as well as "macos"
    // and "osx".
    for (const char *name : {"mac", "iphone", "ipad", "ipod", "osx", "ios"})
        if (os.contains(QLatin1String(name)))
            return true;
    return false;
}

std::optional<ShortcutCommand> shortcutCommandFor(const KeyChord &c, bool typing)
{
    if (c.composing || c.key.isEmpty())
        return std::nullopt;
    const QString key = c.key.toLower();
    const bool mod = c.ctrl || c.cmd;
    if (mod && !c.alt) {
        // Tested before Shift is ruled out below, so the list opens whether the chord arrives as a
        // slash, with or without Shift, or as a shifted question mark.
        if (key == QLatin1String("/"))
            return ShortcutCommand::Shortcuts;
        if (key == QLatin1String("?") && c.shift)
            return ShortcutCommand::Shortcuts;
        // Keeps shifted chords away from the letter commands: Ctrl+Shift+F gives no command, not
        // Find.
        if (c.shift)
            return std::nullopt;
        if (key == QLatin1String("f"))
            return ShortcutCommand::Find;
        if (key == QLatin1String("k"))
            return ShortcutCommand::Search;
        if (key == QLatin1String("n"))
            return ShortcutCommand::NewProcedure;
        if (key == QLatin1String("p"))
            return ShortcutCommand::Print;
        if (key == QLatin1String(","))
            return ShortcutCommand::Settings;
        return std::nullopt;
    }
    // A bare question mark is ordinary text while typing, so it opens the list only when the focus
    // is elsewhere.
    if (!mod && !c.alt && key == QLatin1String("?") && !typing)
        return ShortcutCommand::Shortcuts;
    return std::nullopt;
}

// Rebuilds a chord from the displayed keys, taking the last as the key and the rest as modifiers,
// and sends it through the real dispatcher rule. Mod, P becomes Ctrl+P and gives Print; Mod, C
// gives nothing. Mod is set as ctrl on every platform, which works because the dispatcher treats
// ctrl and cmd alike.
std::optional<ShortcutCommand> shortcutCommandOf(const ShortcutItem &item)
{
    if (item.keys.isEmpty())
        return std::nullopt;
    KeyChord chord;
    chord.key = item.keys.last().toLower();
    for (const QString &k : item.keys.mid(0, item.keys.size() - 1)) {
        chord.ctrl = chord.ctrl || k == QLatin1String("Mod");
        chord.shift = chord.shift || k == QLatin1String("Shift");
    }
    return shortcutCommandFor(chord, false);
}

KeyOwner routeKey(const RouteInput &in)
{
    const KeyChord &c = in.chord;
    if (c.composing || c.key.isEmpty())
        return KeyOwner::Nobody;
    const QString key = c.key.toLower();
    const bool mod = c.ctrl || c.cmd;
    const bool typing = in.focus == FocusKind::Typing;
    // Tested before the modifiers, so Escape has the same owner whichever of them are held.
    if (key == QLatin1String("escape"))
        return KeyOwner::Escape;

    // The root's keys.
    if (mod && key == QLatin1String("s") && !c.shift)
        return KeyOwner::RootSave;
    if (mod && !c.alt) {
        // First find which edit the chord means, then who gets it. Y counts as redo only with the
        // Control key, so Cmd+Y falls through to the dispatcher and ends as Nobody.
        std::optional<KeyOwner> edit;
        if (key == QLatin1String("z"))
            edit = c.shift ? KeyOwner::RootRedo : KeyOwner::RootUndo;
        else if (key == QLatin1String("y") && c.ctrl && !c.shift)
            edit = KeyOwner::RootRedo;
        if (edit) {
            // Typing outranks a screen's claim: Ctrl+Z in a text box stays with the box even when
            // undoClaimed is set. The root's undo and redo run only when neither applies.
            if (typing)
                return KeyOwner::FocusedWidget;
            if (in.undoClaimed)
                return KeyOwner::Screen;
            return *edit;
        }
    }

    // The dispatcher's keys.
    const std::optional<ShortcutCommand> command = shortcutCommandFor(c, typing);
    // The question mark that shortcutCommandFor declined because of typing is text for the widget;
    // other keys without a command belong to Nobody.
    if (!command)
        return (typing && !mod && !c.alt && key == QLatin1String("?")) ? KeyOwner::FocusedWidget : KeyOwner::Nobody;
    switch (*command) {
    case ShortcutCommand::Find: return in.findClaimed ? KeyOwner::Screen : KeyOwner::Find;
    case ShortcutCommand::Search: return KeyOwner::Search;
    case ShortcutCommand::NewProcedure: return KeyOwner::NewProcedure;
    case ShortcutCommand::Print: return KeyOwner::Print;
    case ShortcutCommand::Settings: return KeyOwner::Settings;
    case ShortcutCommand::Shortcuts: return KeyOwner::Shortcuts;
    }
    return KeyOwner::Nobody;
}

QString keyOwnerName(KeyOwner o)
{
    switch (o) {
    case KeyOwner::Nobody: return QStringLiteral("nobody");
    case KeyOwner::FocusedWidget: return QStringLiteral("focused-widget");
    case KeyOwner::Screen: return QStringLiteral("screen");
    case KeyOwner::RootSave: return QStringLiteral("root-save");
    case KeyOwner::RootUndo: return QStringLiteral("root-undo");
    case KeyOwner::RootRedo: return QStringLiteral("root-redo");
    case KeyOwner::Escape: return QStringLiteral("escape");
    case KeyOwner::Find: return QStringLiteral("find");
    case KeyOwner::Search: return QStringLiteral("search");
    case KeyOwner::NewProcedure: return QStringLiteral("new-procedure");
    case KeyOwner::Print: return QStringLiteral("print");
    case KeyOwner::Settings: return QStringLiteral("settings");
    case KeyOwner::Shortcuts: return QStringLiteral("shortcuts");
    }
    return {};
}

bool consumesKey(KeyOwner o)
{
    // Escape has an owner yet is not consumed, so it can still reach other popups. Keys owned by
    // the widget or a screen must also travel on to get there.
    return o != KeyOwner::Nobody && o != KeyOwner::FocusedWidget && o != KeyOwner::Screen && o != KeyOwner::Escape;
}

namespace {
int &claimCount(KeyScope scope)
{
    // Counts rather than flags, so claims can overlap: if a new screen takes its token before the
    // old one drops its own, the count goes 1, 2, 1 and the scope stays claimed throughout. The
    // integers have no locking, so tokens belong on one thread.
    static int undo = 0;
    static int find = 0;
    return scope == KeyScope::Undo ? undo : find;
}
} // namespace

// Constructor and destructor must stay paired. Copying is deleted because a copy would skip this
// increment but still run the decrement.
KeyOwnershipToken::KeyOwnershipToken(KeyScope scope) : scope_(scope) { ++claimCount(scope_); }
KeyOwnershipToken::~KeyOwnershipToken() { --claimCount(scope_); }
bool keyScopeClaimed(KeyScope scope) { return claimCount(scope) > 0; }

} // namespace bc::shell
