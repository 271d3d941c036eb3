// "Last edited by": the newest editor over the workspace rows, the line's text, and the top bar
// label that shows an answer only for the workspace and procedure it was asked for.
#include "support/storePorts.h"
#include "core/clock.h"
#include "core/theme.h"
#include "workspaces/lastEdited.h"
#include "shell/ui/lastEditedLabel.h"
#include "store/services.h"

#include "support/grab.h"
#include "workspaces/workspacesState.h"

#include <QApplication>
#include <QDateTime>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::shell;
using namespace bc::workspaces;
using store::OptText;

namespace {

// Three layers are checked against one fixed instant, noon UTC on 16 December 2026:
// lastEditedLabel turns an editor and a time into text, newestEditor picks one result from JSON
// rows, and LastEditedLabel shows a line driven by the store. The widget tests replace the lookup
// with a lambda that parks each request in asked, so a test decides when, and in what order, the
// answers arrive. The text table and the widget share one roster, and expected ages are measured
// from kNow.
const qint64 kNow = QDateTime::fromString(QStringLiteral("2026-12-16T12:00:00Z"), Qt::ISODate).toMSecsSinceEpoch();

// Bo's empty role makes the line skip that part instead of leaving a stray separator. u-me is
// absent, yet the tests still expect "you", so the own id must not depend on the roster.
QHash<QString, store::WorkspaceMemberInfo> roster()
{
    return {{QStringLiteral("u-ann"), {QStringLiteral("Ann Lee"), QStringLiteral("Scrub nurse")}},
            {QStringLiteral("u-bo"), {QStringLiteral("Bo Park"), QString()}}};
}

// The two kinds of absence differ in shape: a null editor is written as an explicit JSON null,
// while a null time leaves the key out.
QJsonObject row(const char *editor, const char *at)
{
    QJsonObject r;
    r.insert(QStringLiteral("last_editor_id"), editor ? QJsonValue(QString::fromLatin1(editor)) : QJsonValue());
    if (at)
        r.insert(QStringLiteral("updated_at"), QString::fromLatin1(at));
    return r;
}

} // namespace

TEST(LastEditedLabelText, Table)
{
    struct Case {
        OptText editor;
        const char *at;
        // nullopt means no line at all, which is not the same as a line without its age.
        std::optional<QString> expected;
    };
    // Ages round down: 11:58:59 is 61 seconds before noon and gives 1 minute, and 14 December
    // 09:00 is 51 hours before and gives 2 days. An empty or unreadable time drops only the age,
    // while an editor who is neither the user nor in the roster drops the whole line.
    const Case cases[] = {
        {std::nullopt, "2026-12-16T11:59:00Z", std::nullopt},
        {QString(), "2026-12-16T11:59:00Z", std::nullopt},
        {QStringLiteral("u-me"), "2026-12-16T11:59:30Z", QStringLiteral("Last edited by you · just now")},
        {QStringLiteral("u-ann"), "2026-12-16T11:55:00Z", QStringLiteral("Last edited by Ann Lee · Scrub nurse · 5 minutes ago")},
        {QStringLiteral("u-bo"), "2026-12-16T11:58:59Z", QStringLiteral("Last edited by Bo Park · 1 minute ago")},
        {QStringLiteral("u-bo"), "2026-12-16T11:00:00.000Z", QStringLiteral("Last edited by Bo Park · 1 hour ago")},
        {QStringLiteral("u-bo"), "2026-12-14T09:00:00+00:00", QStringLiteral("Last edited by Bo Park · 2 days ago")},
        {QStringLiteral("u-bo"), "2026-12-17T00:00:00Z", QStringLiteral("Last edited by Bo Park · just now")}, // clock skew
        {QStringLiteral("u-bo"), "yesterday", QStringLiteral("Last edited by Bo Park")},
        {QStringLiteral("u-bo"), "", QStringLiteral("Last edited by Bo Park")},
        {QStringLiteral("u-stranger"), "2026-12-16T11:55:00Z", std::nullopt},
    };
    for (const Case &c : cases) {
        LastEditedInput in{c.editor, roster(), QString::fromLatin1(c.at), kNow, QStringLiteral("u-me")};
        EXPECT_EQ(lastEditedLabel(in), c.expected) << c.editor.value_or("<none>").toStdString() << " " << c.at;
    }
}

// The result keeps the winning row's time text as it was written, so in the tie u-bo's form
// without milliseconds is expected. In the zone case 12:30+02:00 is 10:30 UTC and loses to 11:00
// UTC, although comparing the strings would pick u-ann.
TEST(LastEditedLabelText, NewestEditorOverTheTables)
{
    EXPECT_FALSE(newestEditor({}));
    EXPECT_FALSE(newestEditor({row("u-ann", nullptr), row("u-bo", "not a time")}));
    // The greatest time wins; of equal times the first; rows without a time are skipped.
    EXPECT_EQ(newestEditor({row("u-ann", "2026-12-16T10:00:00Z"), row("u-bo", "2026-12-16T11:00:00Z"),
                            row("u-me", "2026-12-16T11:00:00.000Z"), row("u-x", nullptr)}),
              (ProcedureEditor{QStringLiteral("u-bo"), QStringLiteral("2026-12-16T11:00:00Z")}));
    // Times with a zone compare as instants.
    EXPECT_EQ(newestEditor({row("u-ann", "2026-12-16T12:30:00+02:00"), row("u-bo", "2026-12-16T11:00:00Z")})->editorId,
              QStringLiteral("u-bo"));
    // A row without an editor can still win on its time; the result then carries nullopt, for
    // which lastEditedLabel gives no line.
    EXPECT_EQ(newestEditor({row(nullptr, "2026-12-16T11:00:00Z")}), (ProcedureEditor{std::nullopt, QStringLiteral("2026-12-16T11:00:00Z")}));
}

namespace {

class LastEditedWidget : public ::testing::Test {
public:
    void SetUp() override
    {
        // Installed before the label exists, so that ages are measured from kNow and not from the
        // real time.
        setClock(&clock);
        store::StoreState initial;
        initial.authUser = store::makeRec(store::AuthUser{QStringLiteral("u-me"), {}, {}, {}});
        initial.isAuthenticated = true;
        initial.activeScope = QStringLiteral("workspace");
        initial.activeWorkspaceId = QStringLiteral("ws-1");
        workspaces::WorkspacesState workspace;
        workspace.workspaceMembers = store::makeRec(roster());
        store::setSlice(initial, workspace);
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        // done is stored and not called, so a request stays open until the test answers it.
        label = std::make_unique<LastEditedLabel>(services->store, [this](const QString &ws, const QString &proc, auto done) {
            asked.push_back({ws, proc, std::move(done)});
        });
    }
    void TearDown() override
    {
        // The label goes before the store it was built on. The clock pointer is cleared because it
        // refers to a fixture member that is about to be destroyed.
        label.reset();
        services.reset();
        setClock(nullptr);
    }
    // The fixed time is five minutes before kNow. The callback stays in asked, so the same request
    // can be answered again later.
    void answer(size_t i, const char *editor)
    {
        asked.at(i).done(ProcedureEditor{QString::fromLatin1(editor), QStringLiteral("2026-12-16T11:55:00Z")});
    }
    // A hidden label counts as empty, whatever text it still holds.
    QString shown() const { return label->isHidden() ? QString() : label->text(); }
    struct Ask {
        QString workspace;
        QString procedure;
        std::function<void(std::optional<ProcedureEditor>)> done;
    };
    FakeClock clock{kNow};
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<LastEditedLabel> label;
    std::vector<Ask> asked;
};

} // namespace

TEST_F(LastEditedWidget, ShowsTheAnswerOfTheCurrentWorkspaceAndProcedureOnly)
{
    label->setEntityId(QStringLiteral("tka"));
    // The request goes out inside setEntityId, with the workspace taken from the store.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].workspace, QStringLiteral("ws-1"));
    EXPECT_EQ(asked[0].procedure, QStringLiteral("tka"));
    EXPECT_EQ(shown(), QString()) << "nothing while nothing is known";
    answer(0, "u-ann");
    EXPECT_EQ(shown(), QStringLiteral("Last edited by Ann Lee · Scrub nurse · 5 minutes ago"));
    EXPECT_EQ(label->toolTip(), shown());
    for (const auto mode : {bc::theme::Mode::Light, bc::theme::Mode::Dark}) {
        bc::theme::setCurrentMode(mode);
        qApp->setPalette(bc::theme::palette(mode));
        qApp->setStyleSheet(bc::theme::styleSheet(mode));
        bc::test::grabToPng(label.get(), mode == bc::theme::Mode::Light ? QStringLiteral("shell-last-edited-light")
                                                                        : QStringLiteral("shell-last-edited-dark"));
    }
    // Mode, palette and style sheet are process-wide, so they are set to light and empty again for
    // the tests that follow.
    bc::theme::setCurrentMode(bc::theme::Mode::Light);
    qApp->setPalette(bc::theme::palette(bc::theme::Mode::Light));
    qApp->setStyleSheet(QString());

    // Another store change asks nothing again.
    services->store.set([](store::StoreState &s) { s.isDirty = true; });
    EXPECT_EQ(asked.size(), 1u);

    // Another procedure: the late answer for the first one shows nothing.
    label->setEntityId(QStringLiteral("uka"));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(shown(), QString());
    // Request 0 was for tka. u-ann's line came from it before, so a label that ignored the
    // procedure would now show Bo Park.
    answer(0, "u-bo");
    EXPECT_EQ(shown(), QString()) << "an answer for another procedure was shown";
    answer(1, "u-stranger");
    EXPECT_EQ(shown(), QString()) << "an editor outside the roster";

    // Another workspace: the answer for the previous one is dropped.
    label->setEntityId(QStringLiteral("tka"));
    services->store.set([](store::StoreState &s) { s.activeWorkspaceId = QStringLiteral("ws-2"); });
    // The four requests are tka, uka, tka again and tka in ws-2: going back to a procedure asks
    // afresh, and so does a workspace change without a setEntityId call.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[3].workspace, QStringLiteral("ws-2"));
    // Requests 2 and 3 name the same procedure, so only the workspace can tell this answer apart
    // as outdated.
    answer(2, "u-ann");
    EXPECT_EQ(shown(), QString());
    answer(3, "u-me");
    EXPECT_EQ(shown(), QStringLiteral("Last edited by you · 5 minutes ago"));
}

TEST_F(LastEditedWidget, NothingOutsideAWorkspaceOfflineOrOnFailure)
{
    label->setEntityId(QStringLiteral("tka"));
    asked.at(0).done(std::nullopt); // the read failed
    EXPECT_EQ(shown(), QString());

    services->store.set([](store::StoreState &s) { s.scopeReadOnly = true; }); // offline
    label->setEntityId(QStringLiteral("uka"));
    // The count is still the one request for tka; selecting uka while scopeReadOnly is set sends
    // none.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(shown(), QString());

    // All three fields change in one update, so the store never holds a writable ws-1 in between,
    // a state in which a request for uka could go out.
    services->store.set([](store::StoreState &s) {
        s.scopeReadOnly = false;
        s.activeScope = QStringLiteral("personal");
        s.activeWorkspaceId.reset();
    });
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(shown(), QString());
}
