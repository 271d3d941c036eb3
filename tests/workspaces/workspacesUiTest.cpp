// The vault switcher and the Shared Programs dialog over an in-memory programs backend: the menus for
// no, pending and active programs; the switcher's label, tint and status lines; the dialog's controls
// for each role, member changes and their activity, a change another manager beat us to, the sharing
// consent asked once, bad invite text refused without a request; and grabs in both themes.
#include "support/storePorts.h"
#include "fakeWorkspaceApi.h"
#include "store/scriptedDialogs.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/config.h"
#include "core/theme.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "workspaces/ui/sharingConsentDialog.h"
#include "workspaces/ui/vaultSwitcher.h"
#include "workspaces/ui/workspaceManageModal.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspacesState.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

using namespace bc;
using namespace bc::workspaces;

namespace {

// Members and presence entries with this id are the user's own: the dialog offers no role or
// removal controls for them, and the switcher's status line leaves them out.
const QString kMe = QStringLiteral("u-me");

// The fields are filled by position and in another order than the arguments, so a change to the
// field order of WorkspaceSummary has to be followed here. The owner id is "u-owner" even when the
// role is "owner", so what the tests expect for an owner must follow from the role, not from
// comparing ids.
WorkspaceSummary program(const QString &id, const QString &name, const QString &role, const QString &status,
                         const QString &institution = {})
{
    return WorkspaceSummary{id, name, institution, QStringLiteral("u-owner"), role, status, {}};
}

// Filled by position like program(); the two empty braces skip the fields between the status and
// the name.
WorkspaceMember person(const QString &id, const QString &name, const QString &role, const QString &status, const QString &clinical = {})
{
    return WorkspaceMember{id, role, status, {}, {}, name, clinical};
}

// A store signed in as kMe, the fake backend and the actions over them, and a window for dialogs.
struct Harness {
    // Members are destroyed in reverse order: first the window with the dialogs parented to it,
    // then the actions, then the services and the backend the actions were built over. Keep this
    // order when adding members.
    test::FakeWorkspaceApi api;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<WorkspaceActions> actions;
    // Plays the part of the stored consent: empty until the user has agreed, then the time that
    // was written.
    std::optional<QString> consent;
    // Counts the writes, so a second recording shows up even if it stores the same time.
    int consentWrites = 0;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();

    explicit Harness(QSize size = {1024, 700})
    {
        setConfigOverride(cfg::productOrigin, QStringLiteral("https://site.example.test"));
        store::StoreState initial;
        initial.isAuthenticated = true;
        initial.authUser = store::makeRec(store::AuthUser{kMe, QStringLiteral("me@example.test"), QStringLiteral("Me"), {}});
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        actions = std::make_unique<WorkspaceActions>(*services, api);
        // The callbacks capture this, so a Harness must stay where it was built. The unique_ptr
        // members rule out copying, and the declared destructor keeps an implicit move from being
        // generated.
        actions->readConsent = [this] { return consent; };
        actions->writeConsent = [this](const QString &at) {
            consent = at;
            ++consentWrites;
        };
        window->resize(size);
        window->show();
    }
    // The overrides are not tied to one Harness, so the first one destroyed clears them for the
    // others too. Where several live in one test, they all go together at its end.
    ~Harness() { clearConfigOverrides(); }
    // Gives the backend and the store the same list, so reading it again changes nothing. A test
    // that needs the two to differ assigns api.mine after this call.
    void setPrograms(std::vector<WorkspaceSummary> list)
    {
        api.mine = list;
        std::vector<store::Rec<WorkspaceSummary>> recs;
        for (auto &w : list)
            recs.push_back(store::makeRec(w));
        // The tests read labels and menus straight after a set, without running the event loop, so
        // they rely on the views following the store at once.
        services->store.set([&](store::StoreState &st) {
            updateSlice<WorkspacesState>(st, [&](WorkspacesState &w) { w.workspaces = store::makeList(recs); });
        });
    }
    // Writes the scope, id and name directly in one update, without a request to the backend. The
    // name is passed separately because the switcher's label has a fallback for an empty one.
    void open(const QString &id, const QString &name)
    {
        services->store.set([&](store::StoreState &st) {
            st.activeScope = QStringLiteral("workspace");
            st.activeWorkspaceId = id;
            st.activeWorkspaceName = name;
        });
    }
};

// Flattens a menu into strings, so that one comparison covers its texts, order, check marks and
// disabled entries. A tab inside a text, as in "Hand\tOWNER", is how QMenu moves the rest into its
// right-hand column.
QStringList menuTexts(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions()) {
        if (a->isSeparator()) {
            out << QStringLiteral("---");
            continue;
        }
        QString text = a->text();
        // Headings are labels inside widget actions, so their text has to be fetched from the
        // label and not from the action. The brackets tell a heading from a program of the same
        // name.
        if (auto *wa = qobject_cast<QWidgetAction *>(a))
            if (auto *l = qobject_cast<QLabel *>(wa->defaultWidget()))
                text = QStringLiteral("[") + l->text() + QStringLiteral("]");
        if (a->isCheckable() && a->isChecked())
            text += QStringLiteral(" ✓");
        // Widget actions are left out here, so a disabled heading does not gain the mark meant for
        // programs that cannot be chosen.
        if (!a->isEnabled() && !qobject_cast<QWidgetAction *>(a))
            text += QStringLiteral(" (inert)");
        out << text;
    }
    return out;
}

// Lets the event loop show the controls a re-render added.
void settle()
{
    // Repeated because handling one event can queue others, such as the layout request that
    // follows showing a widget.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The stored mode, the palette and the style sheet have to change together, or widgets that take
// colours from different sources would mix two themes. All three belong to the whole application
// and outlast the test that sets them.
void setTheme(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    qApp->setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

} // namespace

// Qt Test runs each private slot as a test of its own. Each one builds its own Harness, so
// programs, calls and consent do not carry over. Dialogs are created with new and parented to the
// Harness window, which owns them.
class WorkspacesUiTest : public QObject {
    Q_OBJECT

private slots:
    // The three lists go through one and the same switcher, so each case also shows that entries,
    // headings and check marks of the list before it are gone.
    void switcherMenusFollowThePrograms()
    {
        Harness h;
        // Declared after the Harness, so it is destroyed first, while the store and the actions it
        // refers to still exist and before its parent window could delete it.
        VaultSwitcher sw(h.services->store, *h.actions, {}, h.window.get());
        struct Case {
            const char *what;
            std::vector<WorkspaceSummary> programs;
            std::optional<QString> open;
            QStringList menu;
        };
        // Active programs come before pending ones, each group under its own heading, and a group
        // without programs gets no heading. Owner and admin are tagged, a plain member is not. The
        // check mark sits on the open program, or on "My Vault" when none is open.
        const std::vector<Case> cases = {
            {"no programs", {}, std::nullopt, {"My Vault ✓", "---", "Manage programs…"}},
            {"only a pending one", {program("w1", "Pending workspace", "member", "pending")}, std::nullopt,
             {"My Vault ✓", "[Awaiting approval]", "Pending workspace (inert)", "---", "Manage programs…"}},
            {"active ones, one open",
             {program("w2", "Hand", "owner", "active"), program("w3", "Spine", "member", "active"), program("w4", "Trauma", "admin", "active"),
              program("w1", "Pending workspace", "member", "pending")},
             QStringLiteral("w3"),
             {"My Vault", "[Programs]", "Hand\tOWNER", "Spine ✓", "Trauma\tADMIN", "[Awaiting approval]", "Pending workspace (inert)", "---",
              "Manage programs…"}},
        };
        for (const Case &c : cases) {
            h.setPrograms(c.programs);
            // Set for each case, because the scope left by the case before would otherwise decide
            // where the check mark goes. "Spine" is the name of w3, the one program that is opened
            // here.
            h.services->store.set([&](store::StoreState &st) {
                st.activeScope = c.open ? QStringLiteral("workspace") : QStringLiteral("personal");
                st.activeWorkspaceId = c.open;
                st.activeWorkspaceName = c.open ? QStringLiteral("Spine") : QString();
            });
            QCOMPARE(menuTexts(sw.menu()), c.menu);
        }
        // Approved elsewhere: opening the menu reads the list again and shows the program as active.
        h.setPrograms({program("w1", "Pending workspace", "member", "pending")});
        // Only the backend learns of the approval; the store still holds the pending entry. The
        // new menu can therefore only come from the read that opening starts. The name stays
        // "Pending workspace", so the heading and the missing "(inert)" are what show the change.
        h.api.mine = {program("w1", "Pending workspace", "member", "active")};
        h.services->store.set([](store::StoreState &st) {
            st.activeScope = QStringLiteral("personal");
            st.activeWorkspaceId.reset();
        });
        QMenu *opened = sw.menu();
        opened->popup(sw.mapToGlobal(QPoint(0, sw.height())));
        // Polls because the menu is already open when the fresh list arrives. The extra
        // parentheses keep the commas inside the braces from being taken as separate macro
        // arguments.
        QTRY_COMPARE(menuTexts(opened), (QStringList{"My Vault ✓", "[Programs]", "Pending workspace", "---", "Manage programs…"}));
        opened->hide();
        // A long list scrolls inside the menu's height.
        std::vector<WorkspaceSummary> many;
        for (int i = 0; i < 40; ++i)
            many.push_back(program(QStringLiteral("m%1").arg(i), QStringLiteral("Program %1").arg(i), "member", "active"));
        h.setPrograms(many);
        QMenu *menu = sw.menu();
        menu->popup(sw.mapToGlobal(QPoint(0, sw.height())));
        // The height is measured once the menu is on screen, as its size before that need not be
        // the final one.
        QTRY_VERIFY(menu->isVisible());
        QVERIFY2(menu->height() <= 320, qPrintable(QString::number(menu->height())));
        menu->hide();
    }

    void switcherLabelTintAndLines()
    {
        Harness h;
        VaultSwitcher sw(h.services->store, *h.actions, {}, h.window.get());
        QCOMPARE(sw.trigger()->text(), QStringLiteral("My Vault  ▾"));
        QCOMPARE(sw.trigger()->toolTip(), QStringLiteral("Switch between your vault and a shared program"));
        const QString tint = theme::color(QStringLiteral("--sidebar-accent-bg"), theme::currentMode()).name();
        // The tint is checked to be absent in the personal vault first, so finding it after the
        // switch shows that the program scope brought it in.
        QVERIFY(!sw.styleSheet().contains(tint, Qt::CaseInsensitive));
        // An empty name stands for a program whose name is not known; the label then falls back to
        // "Program".
        h.open("w2", "");
        QVERIFY2(sw.styleSheet().contains(tint, Qt::CaseInsensitive), "a program's trigger is tinted dark red");
        QCOMPARE(sw.trigger()->text(), QStringLiteral("Program  ▾"));
        h.open("w2", "Hand");
        QCOMPARE(sw.trigger()->text(), QStringLiteral("Hand  ▾"));
        QVERIFY(sw.statusLine()->isHidden());
        // While a switch is running, its label takes the place of the program's name and the
        // trigger is disabled. Both must return to normal once the flag is cleared.
        h.services->store.set([](store::StoreState &st) { st.scopeSwitching = true; });
        QCOMPARE(sw.trigger()->text(), QStringLiteral("Switching…  ▾"));
        QVERIFY(!sw.trigger()->isEnabled());
        h.services->store.set([](store::StoreState &st) { st.scopeSwitching = false; });
        QVERIFY(sw.trigger()->isEnabled());

        // Replaces the whole presence list with each call, so the steps below do not add up.
        auto present = [&](std::vector<std::pair<QString, QString>> who) {
            std::vector<store::Rec<store::PresenceEntry>> list;
            for (const auto &[id, name] : who)
                list.push_back(store::makeRec(store::PresenceEntry{id, name, std::nullopt, 0}));
            h.services->store.set([&](store::StoreState &st) { setPresence(st, store::makeList(list)); });
        };
        // The user's own entry does not count as company, so the line stays hidden.
        present({{kMe, "Me"}});
        QVERIFY(sw.statusLine()->isHidden());
        present({{kMe, "Me"}, {"u-ann", "Ann"}});
        QCOMPARE(sw.statusLine()->text(), QStringLiteral("● Ann is here"));
        // Bo is listed twice under one id and must be counted once: four entries, less the user
        // and the repeat, leave "2 others". From two people on, the names move to the tooltip.
        present({{kMe, "Me"}, {"u-ann", "Ann"}, {"u-bo", "Bo"}, {"u-bo", "Bo"}});
        QCOMPARE(sw.statusLine()->text(), QStringLiteral("● 2 others here"));
        QCOMPARE(sw.statusLine()->toolTip(), QStringLiteral("Ann, Bo"));
        // The two others are still in the presence list, so this also shows that the read-only
        // notice takes precedence over it.
        h.services->store.set([](store::StoreState &st) { st.scopeReadOnly = true; });
        QCOMPARE(sw.statusLine()->text(), QStringLiteral("Offline — program content is read-only"));

        // Without a scope switch to call, choosing a program tells the user it did not open.
        test::ScriptedDialogs dialogs;
        sw.choose(QStringLiteral("w9"), QStringLiteral("Spine"));
        // A recorded dialog is written as its kind, title and text, joined by bars. The store has
        // no programs here, so the name in the text is the one handed to choose().
        QCOMPARE(dialogs.calls, QStringList({"message|Could not open vault|Spine could not open."}));
    }

    // Opens the same program once for each role and compares which controls exist, so a control
    // that appears for too many roles fails as surely as a missing one.
    void controlsFollowTheRole()
    {
        struct Case {
            QString role;
            bool invite, requests, roleControls, ownerNote, leave;
        };
        // An admin manages the link and the requests but cannot change roles or remove members.
        // The owner is not offered the leave button and gets the note on transferring ownership in
        // its place.
        const std::vector<Case> cases = {
            {"owner", true, true, true, true, false},
            {"admin", true, true, false, false, true},
            {"member", false, false, false, false, true},
        };
        for (const Case &c : cases) {
            Harness h;
            h.setPrograms({program("w1", "Hand", c.role, "active", "St Elm")});
            // Olive takes the role of owner unless the user has it, so the program has exactly one
            // owner in each case.
            h.api.members["w1"] = {person(kMe, "Me", c.role, "active", "Surgeon"),
                                   person("u-owner", "Olive", c.role == "owner" ? "admin" : "owner", "active"),
                                   person("u-ann", "Ann", "member", "active", "Scrub nurse"),
                                   person("u-pat", "Pat", "member", "pending", "PA")};
            h.api.invites["w1"] = {QString(32, QLatin1Char('b')), "2026-01-01T00:00:00Z"};
            // "u-gone" made a change but is not among the members above, so no name can be found
            // for it and the entry must read "Someone".
            h.api.activity = {{"1", "procedure", "p1", "published", "TKA (2)", "2000-01-01T00:00:00Z", "u-ann"},
                              {"2", "surgeon", "s1", "deleted", "", "2000-01-01T00:00:00Z", "u-gone"}};
            auto *modal = new WorkspaceManageModal(h.window.get(), h.services->store, *h.actions);
            modal->selectProgram("w1");
            QWidget *f = modal->frame();
            // control() gives null for a control that is not there, so existence alone is the
            // test. Names that belong to a member carry the member's name, as in "Make admin:
            // Ann".
            const auto shown = [&](const QString &name) { return modal->control(name) != nullptr; };
            QCOMPARE(shown("Copy link"), c.invite);
            QCOMPARE(shown("Replace link"), c.invite);
            QCOMPARE(shown("Approve Pat"), c.requests);
            QCOMPARE(shown("Make admin: Ann"), c.roleControls);
            QCOMPARE(shown("Remove from program: Ann"), c.roleControls);
            // Holds for the owner as well: nobody is offered a role change or removal on their own
            // row.
            QVERIFY(!shown("Make admin: Me") && !shown("Make member: Me") && !shown("Remove from program: Me"));
            QCOMPARE(shown("Leave this program"), c.leave);
            bool note = false, someone = false;
            // The note and the activity entries are plain labels, so they are looked for by their
            // exact text among all labels in the dialog.
            for (QLabel *l : f->findChildren<QLabel *>()) {
                note |= l->text() == QStringLiteral("You own this program. Transfer ownership to another admin before leaving — a program cannot be left without an owner.");
                someone |= l->text() == QStringLiteral("Someone");
            }
            QCOMPARE(note, c.ownerNote);
            QVERIFY2(someone, "a former member's change is shown as by Someone");
            QVERIFY(!shown("Export my contributions")); // no export hook here
            modal->close();
        }
    }

    // Follows one owner through a series of changes in a single dialog. After each step the notice
    // or error line is checked, and for member changes also the activity entry sent to the
    // backend. Each step builds on the state left by the one before.
    void memberChangesTellLogAndReload()
    {
        Harness h;
        // Records the dialogs the code asks for and replies from its list of answers, so the
        // confirmation below does not wait for a person.
        test::ScriptedDialogs dialogs;
        h.setPrograms({program("w1", "Hand", "owner", "active")});
        h.api.members["w1"] = {person(kMe, "Me", "owner", "active"), person("u-ann", "Ann", "member", "active"),
                               person("u-pat", "Pat", "member", "pending")};
        int exported = 0;
        // The hook counts a call only when it is given "w1", so the final check on exported covers
        // the program id as well as the call.
        auto *modal = new WorkspaceManageModal(h.window.get(), h.services->store, *h.actions,
                                               ManageHooks{[&](const QString &ws) { exported += ws == "w1"; }});
        modal->selectProgram("w1");
        // No invite was set up for this program, so there is no link field yet and the button
        // reads "Create link". Once a link exists, the same place offers "Replace link".
        QCOMPARE(modal->control("This program's invite link"), nullptr);
        static_cast<QPushButton *>(modal->control("Create link"))->click();
        QCOMPARE(modal->noticeText(), QStringLiteral("Invite link created."));
        // Controls are looked up by name before each click, because a re-render after the previous
        // change can have put new ones in their place.
        static_cast<QPushButton *>(modal->control("Replace link"))->click();
        QCOMPARE(modal->noticeText(), QStringLiteral("New link created — the old one no longer works."));
        auto *link = qobject_cast<QLineEdit *>(modal->control("This program's invite link"));
        QVERIFY(link && link->isReadOnly());
        // The parser that handles pasted text must accept the link shown, so what a manager copies
        // can be used by the person who receives it.
        QVERIFY2(parseInviteToken(link->text()).has_value(), qPrintable(link->text()));
        auto *copy = qobject_cast<QToolButton *>(modal->control("Copy link"));
        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), link->text());
        // Looked up again instead of using copy, since showing "✓ Copied" may involve a new
        // button.
        QCOMPARE(qobject_cast<QToolButton *>(modal->control("Copy link"))->text(), QStringLiteral("✓ Copied"));
        // The text returns to "Copy" by itself after a while. The ten seconds are the limit of the
        // wait, not the expected delay, and the macro evaluates the lookup afresh on each try.
        QTRY_COMPARE_WITH_TIMEOUT(qobject_cast<QToolButton *>(modal->control("Copy link"))->text(), QStringLiteral("Copy"), 10000);

        static_cast<QPushButton *>(modal->control("Approve Pat"))->click();
        QCOMPARE(modal->noticeText(), QStringLiteral("Pat approved."));
        // The entry holds, in this order, who acted, what was done, and the id and name of the
        // member concerned.
        QVERIFY(h.api.calls.contains("logActivity:u-me:approved:u-pat:Pat"));
        QVERIFY(modal->control("Make admin: Pat")); // the reloaded detail lists Pat as a member

        // Another manager acted first: told, not shown as done, and the detail read again.
        h.api.failures["setMemberRole"] = kMembershipChanged;
        // The earlier steps have already read the members, so merely finding the call in the log
        // would prove nothing; the count has to rise.
        const qsizetype readsBefore = h.api.calls.count("listMembers:w1");
        static_cast<QToolButton *>(modal->control("Make admin: Ann"))->click();
        // The refusal is shown in its own words, and the notice "Pat approved." from the step
        // before must be gone, so that no success stands beside the error.
        QCOMPARE(modal->errorText(), kMembershipChanged);
        QCOMPARE(modal->noticeText(), QString());
        QVERIFY(!h.api.calls.contains("logActivity:u-me:made admin:u-ann:Ann"));
        QVERIFY(h.api.calls.count("listMembers:w1") > readsBefore);

        // One yes for the confirmation that comes before a removal. The failure set above concerns
        // setMemberRole alone, so the removal goes through.
        dialogs.answers = {true};
        static_cast<QToolButton *>(modal->control("Remove from program: Ann"))->click();
        QCOMPARE(dialogs.calls.last(), QStringLiteral("confirm|Confirm|Remove Ann from \"Hand\"?"));
        QCOMPARE(modal->noticeText(), QStringLiteral("Ann removed."));
        QVERIFY(h.api.calls.contains("logActivity:u-me:removed:u-ann:Ann"));

        static_cast<QPushButton *>(modal->control("Export my contributions"))->click();
        QCOMPARE(exported, 1);
        modal->close();
    }

    // Covers consent in three vaults: given while creating and then reused for joining, recorded
    // beforehand, and cancelled. The first part also takes the join form through refused text, a
    // refused token and a pending request.
    void consentIsAskedOnceAndBadInvitesSendNothing()
    {
        Harness h;
        auto *modal = new WorkspaceManageModal(h.window.get(), h.services->store, *h.actions);
        modal->selectTab("create");
        QVERIFY(!modal->createButton()->isEnabled());
        // The spaces around the name must be trimmed before the request, as the expected call is
        // "createWorkspace:Hand|St Elm".
        modal->nameField()->setText("  Hand  ");
        modal->institutionField()->setText("St Elm");
        QVERIFY(modal->createButton()->isEnabled());
        modal->createButton()->click();
        SharingConsentDialog *consent = modal->consentDialog();
        QVERIFY(consent);
        // The request is held back while the consent dialog is open; sending it first would share
        // content before the user agreed.
        QVERIFY(!h.api.calls.contains("createWorkspace:Hand|St Elm"));
        QCOMPARE(consent->acceptButton()->text(), QStringLiteral("Create program"));
        // Accepting takes two steps: the button stays disabled until the box is ticked.
        QVERIFY(!consent->acceptButton()->isEnabled());
        consent->understood()->setChecked(true);
        QVERIFY(consent->acceptButton()->isEnabled());
        consent->acceptButton()->click();
        // Accepting records the consent and runs the waiting create without a second click.
        QCOMPARE(h.consentWrites, 1);
        QVERIFY(h.api.calls.contains("createWorkspace:Hand|St Elm"));
        QCOMPARE(modal->tab(), QStringLiteral("mine"));
        // A new program is active at once, so the dialog moves to the list tab and opens it.
        // "w-Hand" is the id the fake backend gives to a program named "Hand".
        QCOMPARE(modal->selectedProgram(), QStringLiteral("w-Hand"));
        QCOMPARE(modal->noticeText(), QStringLiteral("Program created — you are its owner."));
        QVERIFY(!modal->consentDialog());

        // Joining next: no second consent. Text without a token sends nothing.
        modal->selectTab("join");
        // Changing the tab clears the notice left by the create.
        QCOMPARE(modal->noticeText(), QString());
        // One text is an address without the invite parameter, the other is one digit short of the
        // 16 a bare token needs. Both must be refused before the consent check and before any
        // request.
        for (const QString &bad : {QStringLiteral("https://site.example.test/join"), QStringLiteral("0123456789abcde")}) {
            modal->inviteField()->setText(bad);
            modal->joinButton()->click();
            QVERIFY(!modal->consentDialog());
            QCOMPARE(modal->errorText(), QStringLiteral("That does not look like a valid invite link."));
        }
        QVERIFY(!h.api.calls.contains("redeemInvite"));
        // The answer carries success, error code, membership status and program id. Here the token
        // is well formed and the backend turns it down, so the message comes from the returned
        // code.
        h.api.redeemAnswer = {false, QStringLiteral("invalid_or_revoked"), {}, {}};
        modal->inviteField()->setText(QString(32, QLatin1Char('c')));
        modal->joinButton()->click();
        QCOMPARE(modal->errorText(), QStringLiteral("This invite link is no longer valid. Ask the workspace admin for a new one."));
        h.api.redeemAnswer = {true, {}, QStringLiteral("pending"), QStringLiteral("w-new")};
        // The field is not filled again: the refused token is still there, so the user can simply
        // try once more.
        modal->joinButton()->click();
        QCOMPARE(modal->noticeText(), QStringLiteral("Request sent. An admin of that program has to approve you before you can see its content."));
        QCOMPARE(modal->tab(), QStringLiteral("mine"));
        QCOMPARE(modal->selectedProgram(), QString()); // a pending program is not opened
        // Still the single write from the create: joining relies on the consent already recorded.
        QCOMPARE(h.consentWrites, 1);
        modal->close();

        // A consent already recorded on this vault: the dialog is never shown; a cancelled one runs nothing.
        Harness again;
        // Set after the actions were built, which is early enough because readConsent looks at
        // this field each time it is called.
        again.consent = QStringLiteral("2026-01-01T00:00:00Z");
        auto *second = new WorkspaceManageModal(again.window.get(), again.services->store, *again.actions);
        second->selectTab("create");
        second->nameField()->setText("Spine");
        second->createButton()->click();
        QVERIFY(!second->consentDialog());
        // Nothing follows the bar, as an institution is optional and was left empty.
        QVERIFY(again.api.calls.contains("createWorkspace:Spine|"));
        second->close();
        Harness fresh;
        auto *third = new WorkspaceManageModal(fresh.window.get(), fresh.services->store, *fresh.actions);
        third->selectTab("join");
        third->inviteField()->setText(QString(32, QLatin1Char('d')));
        third->joinButton()->click();
        QVERIFY(third->consentDialog());
        // The button names the action that waits behind the dialog: "Create program" for a create,
        // "Continue" for a join.
        QCOMPARE(third->consentDialog()->acceptButton()->text(), QStringLiteral("Continue"));
        // Cancelling drops the waiting join as well as the dialog: no request goes out and no
        // consent is recorded.
        third->consentDialog()->cancelButton()->click();
        QVERIFY(!third->consentDialog());
        QVERIFY(!fresh.api.calls.contains("redeemInvite"));
        QCOMPARE(fresh.consentWrites, 0);
        third->close();
    }

    // Checks the path from an opened link to the form: the offer makes the switcher call its open
    // hook, and the dialog created afterwards finds the invite waiting.
    void anInviteLinkFillsTheJoinForm()
    {
        Harness h;
        int opened = 0;
        VaultSwitcher sw(h.services->store, *h.actions, [&] { ++opened; }, h.window.get());
        // No dialog exists yet at this point, so the invite has to be kept until one is built.
        h.actions->offerInvite("bramblecrest://join?invite=" + QString(32, QLatin1Char('e')));
        QCOMPARE(opened, 1);
        auto *modal = new WorkspaceManageModal(h.window.get(), h.services->store, *h.actions);
        QCOMPARE(modal->tab(), QStringLiteral("join"));
        // The form shows the link rebuilt on the product origin, not in the app's own scheme in
        // which it arrived.
        QCOMPARE(modal->inviteField()->text(), "https://site.example.test/join?invite=" + QString(32, QLatin1Char('e')));
        // Opening a link merely fills in the form; joining still takes a click by the user.
        QVERIFY(!h.api.calls.contains("redeemInvite"));
        // The token is well formed, but the address is a web link on another host, so it is not
        // taken as an offer and the hook is not called again.
        h.actions->offerInvite("https://elsewhere.test/join?invite=" + QString(32, QLatin1Char('e')));
        QCOMPARE(opened, 1);
        modal->close();
    }

    // Makes five pictures for each of two themes and two window sizes, 20 in all. The checks ask
    // only that each file was written; how it looks is not compared.
    void grabs()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // Set before the Harness and its widgets are built, so that they are created under the
            // theme being pictured.
            setTheme(mode);
            const QString m = mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                Harness h(size);
                h.setPrograms({program("w1", "Hand Surgery Fellowship", "owner", "active", "Riverside University Hospital"),
                               program("w2", "Spine", "member", "active"), program("w3", "Pending workspace", "member", "pending")});
                h.api.members["w1"] = {person(kMe, "Me", "owner", "active", "Surgeon"), person("u-ann", "Ann Lee", "admin", "active", "Scrub nurse"),
                                       person("u-bo", "Bo Chen", "member", "active"), person("u-pat", "Pat Ruiz", "member", "pending", "PA")};
                h.api.invites["w1"] = {QString(32, QLatin1Char('a')), "2026-01-01T00:00:00Z"};
                h.api.activity = {{"1", "procedure", "p1", "published", "Carpal tunnel release (3)", "2000-01-01T00:00:00Z", "u-ann"},
                                  {"2", "member", "u-bo", "approved", "Bo Chen", "2000-01-01T00:00:00Z", kMe}};
                auto *frame = new QWidget(h.window.get());
                // The style below selects on this object name, which keeps the sidebar background
                // from spreading to the widgets inside the frame.
                frame->setObjectName(QStringLiteral("sidebar"));
                // Tells Qt to draw the background from the style sheet for this widget.
                frame->setAttribute(Qt::WA_StyledBackground, true);
                widgets::setThemedStyle(frame, QStringLiteral("QWidget#sidebar { background: {--sidebar-bg}; }"));
                // The window has no layout, so the frame has to be placed by hand.
                frame->setGeometry(0, 0, 280, size.height());
                auto *col = new QVBoxLayout(frame);
                h.open("w1", "Hand Surgery Fellowship");
                std::vector<store::Rec<store::PresenceEntry>> here{store::makeRec(store::PresenceEntry{"u-ann", "Ann Lee", std::nullopt, 0})};
                h.services->store.set([&](store::StoreState &st) { setPresence(st, store::makeList(here)); });
                auto *sw = new VaultSwitcher(h.services->store, *h.actions, {}, frame);
                col->addWidget(sw);
                // Takes up the spare height, so the switcher stays at the top of the column.
                col->addStretch(1);
                // The window is already visible, and a child added to a visible parent stays
                // hidden until it is shown itself.
                frame->show();
                const QString tag = QStringLiteral("%1_%2x%3").arg(m).arg(size.width()).arg(size.height());
                settle();
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), "workspaces_switcher_" + tag)));
                QMenu *menu = sw->menu();
                menu->popup(sw->mapToGlobal(QPoint(0, sw->height())));
                QTRY_VERIFY(menu->isVisible());
                // The menu is a window of its own, so it is grabbed directly; the dialog pictures
                // below are taken through the main window.
                QVERIFY(QFile::exists(test::grabToPng(menu, "workspaces_menu_" + tag)));
                menu->hide();
                auto *modal = new WorkspaceManageModal(h.window.get(), h.services->store, *h.actions,
                                                       ManageHooks{[](const QString &) {}});
                modal->selectProgram("w1");
                settle();
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), "workspaces_detail_" + tag)));
                // An empty id closes the detail and brings back the list of programs.
                modal->selectProgram({});
                settle();
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), "workspaces_list_" + tag)));
                modal->selectTab("create");
                modal->nameField()->setText("Hand");
                // This Harness has no consent recorded, so the click leads to the consent dialog
                // and not to a new program.
                modal->createButton()->click();
                QVERIFY(modal->consentDialog());
                settle();
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), "workspaces_consent_" + tag)));
                modal->close();
            }
        }
        // The theme belongs to the application, not to the Harness, so it is set back to light by
        // hand.
        setTheme(theme::Mode::Light);
    }
};

// The class with Q_OBJECT is defined in a source file and not in a header, so its moc output has
// to be included below, after the class, or its meta-object code would be missing at link time.
BC_QTEST_MAIN(WorkspacesUiTest)
#include "workspacesUiTest.moc"
