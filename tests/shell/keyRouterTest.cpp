// The key router as a table: (key, focused widget, screens holding tokens) → the one owner; the
// dispatcher's command rule; the shortcut labels.
#include "shell/keyRouter.h"

#include <gtest/gtest.h>

using namespace bc::shell;

namespace {

// Turns a readable string into a chord: the last part is the key and the parts before it are
// modifiers. A misspelt modifier is silently ignored, so "crtl+s" would test a bare s.
KeyChord chord(const char *keys)
{
    // "ctrl+shift+z", "cmd+alt+z", "?" ...
    KeyChord c;
    const QStringList parts = QString::fromLatin1(keys).split(QLatin1Char('+'));
    for (int i = 0; i < parts.size() - 1; ++i) {
        const QString &m = parts[i];
        // Or-assignment keeps a flag that an earlier part has set; plain assignment would let the
        // next part clear it.
        c.ctrl |= m == QLatin1String("ctrl");
        c.cmd |= m == QLatin1String("cmd");
        c.shift |= m == QLatin1String("shift");
        c.alt |= m == QLatin1String("alt");
    }
    // Splitting at the plus sign leaves an empty last part when the key is itself a plus: "ctrl++"
    // becomes "ctrl", "" and "", and the key is restored as "+".
    c.key = parts.last().isEmpty() ? QStringLiteral("+") : parts.last();
    return c;
}

} // namespace

// The undo rows fix the precedence: a text widget with the focus beats a screen's token, and the
// token beats the root. So ctrl+z with both text focus and a token goes to the focused widget.
// Redo is not symmetrical: ctrl+y is redo, cmd+y belongs to nobody.
TEST(KeyRouter, EachKeyHasOneOwner)
{
    struct Case {
        const char *key;
        FocusKind focus;
        // Stands for a screen that claims undo, as findToken does for find. A claim does not reach
        // other keys: ctrl+p with both set still prints.
        bool undoToken;
        bool findToken;
        KeyOwner owner;
    };
    const FocusKind none = FocusKind::None, text = FocusKind::Typing, box = FocusKind::Control;
    const Case cases[] = {
        // The root's save: whatever has the focus.
        {"ctrl+s", none, false, false, KeyOwner::RootSave},
        {"cmd+s", text, false, false, KeyOwner::RootSave},
        {"ctrl+shift+s", none, false, false, KeyOwner::Nobody},
        // Undo and redo: the text widget keeps them; a check box does not; a screen with its own undo takes them.
        {"ctrl+z", none, false, false, KeyOwner::RootUndo},
        {"cmd+z", box, false, false, KeyOwner::RootUndo},
        {"cmd+z", text, false, false, KeyOwner::FocusedWidget},
        {"ctrl+z", none, true, false, KeyOwner::Screen},
        {"ctrl+z", text, true, false, KeyOwner::FocusedWidget},
        {"ctrl+shift+z", none, false, false, KeyOwner::RootRedo},
        {"cmd+shift+z", none, true, false, KeyOwner::Screen},
        {"ctrl+y", none, false, false, KeyOwner::RootRedo},
        {"cmd+y", none, false, false, KeyOwner::Nobody},
        {"ctrl+shift+y", none, false, false, KeyOwner::Nobody},
        {"cmd+alt+z", none, false, false, KeyOwner::Nobody},
        {"ctrl+y", text, false, false, KeyOwner::FocusedWidget},
        // The dispatcher's keys, also from a text box.
        {"ctrl+f", text, false, false, KeyOwner::Find},
        {"cmd+f", none, false, true, KeyOwner::Screen},
        {"ctrl+k", text, false, false, KeyOwner::Search},
        {"ctrl+n", none, false, false, KeyOwner::NewProcedure},
        {"ctrl+p", none, true, true, KeyOwner::Print},
        {"ctrl+,", none, false, false, KeyOwner::Settings},
        {"ctrl+/", text, false, false, KeyOwner::Shortcuts},
        {"cmd+shift+?", none, false, false, KeyOwner::Shortcuts},
        {"cmd+shift+f", none, false, false, KeyOwner::Nobody},
        {"ctrl+alt+f", none, false, false, KeyOwner::Nobody},
        {"ctrl+q", none, false, false, KeyOwner::Nobody},
        // Bare "?": the list, unless the user is typing.
        {"?", box, false, false, KeyOwner::Shortcuts},
        {"?", text, false, false, KeyOwner::FocusedWidget},
        {"alt+?", none, false, false, KeyOwner::Nobody},
        {"f", none, false, false, KeyOwner::Nobody},
        {"escape", text, false, false, KeyOwner::Escape},
    };
    for (const Case &c : cases) {
        // The claims are passed in as plain values, so the table needs no live tokens and its rows
        // cannot affect each other.
        RouteInput in{chord(c.key), c.focus, c.undoToken, c.findToken};
        EXPECT_EQ(keyOwnerName(routeKey(in)), keyOwnerName(c.owner))
            << c.key << " focus=" << int(c.focus) << " undo=" << c.undoToken << " find=" << c.findToken;
    }
}

// Owning a key and consuming it are separate answers: a screen, the focused widget and Escape are
// named as owners, yet consumesKey is false for them. It is true for the root and dispatcher
// owners tried here.
TEST(KeyRouter, CompositionAndEscapeAreNeverConsumed)
{
    // The same chord routes to RootSave in the table above, so only the composing flag can explain
    // the different result.
    KeyChord composing = chord("ctrl+s");
    composing.composing = true;
    EXPECT_EQ(routeKey({composing, FocusKind::None, false, false}), KeyOwner::Nobody);
    EXPECT_FALSE(shortcutCommandFor(composing, false).has_value());
    for (KeyOwner o : {KeyOwner::Nobody, KeyOwner::FocusedWidget, KeyOwner::Screen, KeyOwner::Escape})
        EXPECT_FALSE(consumesKey(o)) << keyOwnerName(o).toStdString();
    for (KeyOwner o : {KeyOwner::RootSave, KeyOwner::RootUndo, KeyOwner::Find, KeyOwner::Shortcuts})
        EXPECT_TRUE(consumesKey(o)) << keyOwnerName(o).toStdString();
}

// A token claims its scope when constructed and gives it up when destroyed. Claims are counted, so
// the inner token's end must not release what the outer one still holds.
TEST(KeyRouter, TokensClaimWhileAlive)
{
    // The query takes no object, so claims are shared by the whole process; a token left alive
    // elsewhere would already fail here.
    EXPECT_FALSE(keyScopeClaimed(KeyScope::Undo));
    {
        KeyOwnershipToken notebook(KeyScope::Undo);
        {
            KeyOwnershipToken second(KeyScope::Undo);
            EXPECT_TRUE(keyScopeClaimed(KeyScope::Undo));
        }
        EXPECT_TRUE(keyScopeClaimed(KeyScope::Undo)); // one holder left
        // Scopes are tracked apart: holding undo says nothing about find.
        EXPECT_FALSE(keyScopeClaimed(KeyScope::Find));
    }
    EXPECT_FALSE(keyScopeClaimed(KeyScope::Undo));
}

TEST(KeyRouter, ShortcutLabels)
{
    // With the flag set, keys are joined without a separator and Mod and Shift become symbols;
    // otherwise Mod becomes Ctrl and a plus joins the parts. A literal "Ctrl" has no symbol, hence
    // "CtrlY".
    const std::tuple<QStringList, bool, QString> cases[] = {
        {{"Mod", "F"}, true, "⌘F"},
        {{"Mod", "F"}, false, "Ctrl+F"},
        {{"Mod", "Shift", "Z"}, true, "⌘⇧Z"},
        {{"Mod", "Shift", "Z"}, false, "Ctrl+Shift+Z"},
        {{"Ctrl", "Y"}, true, "CtrlY"},
        {{"Esc"}, false, "Esc"},
    };
    for (const auto &[keys, mac, text] : cases)
        EXPECT_EQ(formatShortcut(keys, mac), text) << keys.join(' ').toStdString() << mac;

    // The list shown to users: three groups in order, the redo row carrying Ctrl+Y.
    const auto &groups = shortcutGroups();
    // ASSERT instead of EXPECT, because the lines below index the groups and must not run on a
    // shorter list.
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].title, "Find and go");
    EXPECT_EQ(groups[1].title, "Editing");
    EXPECT_EQ(groups[2].title, "View");
    EXPECT_EQ(groups[0].items.size(), 7);
    // Positions count from 0, so Redo is the sixth entry; inserting an item before it means
    // changing this index.
    EXPECT_EQ(groups[1].items[5].label, "Redo");
    EXPECT_EQ(groups[1].items[5].alt, QStringList({"Ctrl", "Y"}));
}
