/*
 * Lets a user see, create, join, manage and leave shared programs in one dialog of three pages.
 * The state lives in plain fields of Private; handlers and finished reads change them and call
 * render(), which updates the lasting controls and builds the first page anew. Operations go
 * through run(), one at a time, and creating or joining passes gate() first, which asks for
 * consent if none is recorded. loadDetail() reads a program's members, invite and activity, and
 * drops answers that come too late. Coroutines hold a QPointer to the dialog and check it after
 * each wait before they touch Private, because the dialog may have been deleted meanwhile.
 */
#include "workspaces/ui/workspaceManageModal.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/theme.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "workspaces/ui/programIcons.h"
#include "workspaces/ui/sharingConsentDialog.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspacesState.h"
#include "widgets/clearLayout.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::workspaces {

namespace {

// In milliseconds: the copy button reads "✓ Copied" for 1.8 seconds.
constexpr int kCopiedMs = 1800;

// Program names, member names and activity come from other people, so the text is shown as it is
// and never read as markup.
QLabel *textLabel(const QString &text, const QString &css, QWidget *parent = nullptr)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    widgets::setThemedStyle(l, css);
    return l;
}

const QString kSectionCss = QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; font-weight: 700; padding-top: 6px; }");
const QString kBodyCss = QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; }");
const QString kMutedCss = QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; }");
const QString kTagCss = QStringLiteral("QLabel { color: {--accent-text}; background: {--accent-light}; border-radius: 6px;"
                                       " font-size: 10.5px; font-weight: 700; padding: 2px 6px; }");

// The accessible name is passed separately because the visible text may start with a space or
// leave out whom the button acts on. control() finds buttons by that name.
QPushButton *button(const QString &text, const QString &name, int looks, QWidget *parent = nullptr)
{
    auto *b = new QPushButton(text, parent);
    b->setAccessibleName(name);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(widgets::buttonStyle(looks));
    return b;
}

// The name serves as tooltip and accessible name, since a glyph alone says nothing to an assistive
// tool. Callers may set a longer accessible name afterwards.
QToolButton *iconButton(const QString &glyph, const QString &name, QWidget *parent = nullptr)
{
    auto *b = new QToolButton(parent);
    b->setText(glyph);
    b->setAccessibleName(name);
    b->setToolTip(name);
    b->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(b, QStringLiteral("QToolButton { color: {--text-secondary}; background: {--bg-white}; border: 1px solid {--border};"
                                              " border-radius: 6px; padding: 3px 8px; font-size: 13px; }"
                                              " QToolButton:hover { background: {--bg-hover}; }"
                                              " QToolButton:disabled { color: {--text-muted}; }"));
    return b;
}


// A small role tag: one line, as high as its text.
QLabel *tagLabel(const QString &role)
{
    auto *l = textLabel(role.toUpper(), kTagCss);
    // textLabel() turns wrapping on, which would let a short tag break over two lines in a narrow
    // row.
    l->setWordWrap(false);
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return l;
}

// Owners and admins see the invite link and the pending requests; the answer is also passed along
// when the details are read.
bool isManager(const QString &role) { return role == QLatin1String("owner") || role == QLatin1String("admin"); }

// A line edit that selects its whole text when it takes the focus.
class SelectOnFocus final : public QObject {
public:
    using QObject::QObject;

protected:
    // Watches the event and always returns false, so the field still handles its focus as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn)
            if (auto *edit = qobject_cast<QLineEdit *>(watched))
                QTimer::singleShot(0, edit, [edit] { edit->selectAll(); });
        return false;
    }
};

} // namespace

// Holds the dialog's state and controls. It is owned by the QObject that q points to, so q is
// valid as long as this struct is.
struct WorkspaceManageModal::Private {
    WorkspaceManageModal *q;
    QWidget *window;
    store::Store &store;
    WorkspaceActions &actions;
    ManageHooks hooks;

    // Null once the dialog is closed or the window has deleted the frame. The raw control pointers
    // below are children of the frame, so they may be used only while this is set.
    QPointer<widgets::DialogShell> shell;
    // The consent dialog deletes itself, which clears this pointer. Between its closing and that
    // deletion it is still set, so users of it also check frame().
    QPointer<SharingConsentDialog> consent;
    QString tab = QStringLiteral("mine");
    // Id of the opened program, empty for the list. It may name a program that isn't in the list
    // or isn't active; render() then shows the list.
    QString selected;
    // True while run() has an operation under way. It blocks a second one and disables the
    // controls that would start it.
    bool busy = false;
    QString error;
    QString notice;
    // Empty until consent is on record. It is read once in build() and set by gate() when the user
    // accepts.
    std::optional<QString> consentAt;
    std::optional<ProgramDetail> detail;
    // The program that detail belongs to, so that details of one program aren't drawn under the
    // heading of another.
    QString detailFor;
    // Number of the newest detail read; an answer that carries an older number is dropped.
    quint64 detailSeq = 0;
    // Kept as state, since the copy button itself is replaced by each render.
    bool copied = false;

    QPushButton *tabMine = nullptr;
    QPushButton *tabCreate = nullptr;
    QPushButton *tabJoin = nullptr;
    QLabel *errorBox = nullptr;
    QLabel *noticeBox = nullptr;
    QStackedWidget *pages = nullptr;
    QWidget *minePage = nullptr;
    // Emptied and refilled by each render(), so no pointer to a control in it is kept here. The
    // two forms are built once, which is why typed text survives a render.
    QVBoxLayout *mineLayout = nullptr;
    QLineEdit *name = nullptr;
    QLineEdit *institution = nullptr;
    QPushButton *create = nullptr;
    QLineEdit *invite = nullptr;
    QPushButton *join = nullptr;
    QPushButton *closeButton = nullptr;

    Private(WorkspaceManageModal *self, QWidget *w, store::Store &s, WorkspaceActions &a, ManageHooks h)
        : q(self), window(w), store(s), actions(a), hooks(std::move(h))
    {
    }

    void build();
    void render();
    void renderList();
    void renderDetail(const WorkspaceSummary &program);
    void setTab(const QString &id);
    void select(const QString &id);
    void loadDetail();
    // Runs one operation: busy, error and notice cleared, then the notice or the error.
    void run(std::function<QCoro::Task<void>()> op, std::function<QString()> noticeText, std::function<void(bool ok)> after = {});
    void gate(const QString &action, std::function<void()> operation);
    void submitCreate();
    void submitJoin();
    std::optional<WorkspaceSummary> program(const QString &id) const;
    QString userId() const;
};

// Returns a copy, so the result stays valid when the store replaces its list. An unknown id gives
// nothing.
std::optional<WorkspaceSummary> WorkspaceManageModal::Private::program(const QString &id) const
{
    for (const auto &w : *store::sliceOf<WorkspacesState>(store.get())->workspaces)
        if (w->id == id)
            return *w;
    return std::nullopt;
}

// Empty when nobody is signed in.
QString WorkspaceManageModal::Private::userId() const
{
    const auto &st = store.get();
    return st.authUser ? st.authUser->id : QString();
}

// Makes the lasting controls, then connects the store and asks for a fresh list. The order
// matters: render() uses the tabs, fields and pages without null checks, so nothing that can lead
// to it may be triggered before they exist.
void WorkspaceManageModal::Private::build()
{
    shell = new widgets::DialogShell(window, {QStringLiteral("shared-programs-title"), QStringLiteral(" Shared Programs"), {},
                                               [this] { q->close(); }, 640});
    shell->setAccessibleName(QStringLiteral("Shared Programs"));
    shell->installEventFilter(q);
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    auto *tabs = new QHBoxLayout;
    tabs->setSpacing(6);
    auto makeTab = [&](const QString &text, const QString &id) {
        auto *b = new QPushButton(text, body);
        b->setCheckable(true);
        b->setAccessibleName(text);
        b->setCursor(Qt::PointingHandCursor);
        widgets::setThemedStyle(b, QStringLiteral("QPushButton { padding: 6px 12px; border-radius: 8px; font-size: 13px; font-weight: 600;"
                                                  " color: {--text-secondary}; background: transparent; border: 1px solid {--border}; }"
                                                  " QPushButton:checked { color: {--accent-text}; background: {--accent-light}; border-color: {--accent-border}; }"
                                                  " QPushButton:hover { background: {--bg-hover}; }"));
        // Clicking the tab that is already open first unchecks it, as with any checkable button.
        // This handler then runs setTab(), whose render() checks it again.
        QObject::connect(b, &QPushButton::clicked, q, [this, id] { setTab(id); });
        // Assistive tools toggle a checkable button without a click.
        QObject::connect(b, &QPushButton::toggled, q, [this, id](bool on) {
            // setTab() stores the id before render() checks the button, so the toggle caused by
            // that check finds tab equal to id and stops here instead of calling setTab() again.
            if (on && tab != id)
                setTab(id);
        });
        tabs->addWidget(b);
        return b;
    };
    tabMine = makeTab(QStringLiteral("My programs"), QStringLiteral("mine"));
    tabCreate = makeTab(QStringLiteral("Create"), QStringLiteral("create"));
    tabJoin = makeTab(QStringLiteral("Join with a link"), QStringLiteral("join"));
    tabs->addStretch(1);
    col->addLayout(tabs);

    errorBox = textLabel({}, QStringLiteral("QLabel { color: {--danger-text}; background: {--danger-bg}; border: 1px solid {--danger-border};"
                                            " border-radius: 8px; padding: 8px 10px; font-size: 13px; }"), body);
    errorBox->setObjectName(QStringLiteral("programsError"));
    noticeBox = textLabel({}, QStringLiteral("QLabel { color: {--success-text}; background: {--success-bg}; border: 1px solid {--success-border};"
                                             " border-radius: 8px; padding: 8px 10px; font-size: 13px; }"), body);
    noticeBox->setObjectName(QStringLiteral("programsNotice"));
    col->addWidget(errorBox);
    col->addWidget(noticeBox);

    pages = new QStackedWidget(body);
    // The pages are added in the order mine, create, join; render() picks them by index 0, 1 and
    // 2.
    minePage = new QWidget;
    mineLayout = new QVBoxLayout(minePage);
    mineLayout->setContentsMargins(0, 0, 0, 0);
    mineLayout->setSpacing(8);
    pages->addWidget(minePage);

    auto *createPage = new QWidget;
    auto *cc = new QVBoxLayout(createPage);
    cc->setContentsMargins(0, 0, 0, 0);
    cc->setSpacing(8);
    cc->addWidget(textLabel(QStringLiteral("A shared program is a separate library that everyone you invite can read and edit. Your own vault stays private and is never touched by it."),
                            kMutedCss, createPage));
    cc->addWidget(textLabel(QStringLiteral("Program name"), kSectionCss, createPage));
    name = new QLineEdit(createPage);
    name->setAccessibleName(QStringLiteral("Program name"));
    name->setPlaceholderText(QStringLiteral("e.g. Hand Surgery Fellowship"));
    name->setMaxLength(200);
    cc->addWidget(name);
    cc->addWidget(textLabel(QStringLiteral("Institution (optional)"), kSectionCss, createPage));
    institution = new QLineEdit(createPage);
    institution->setAccessibleName(QStringLiteral("Institution (optional)"));
    institution->setPlaceholderText(QStringLiteral("e.g. Riverside University Hospital"));
    institution->setMaxLength(200);
    cc->addWidget(institution);
    create = button(QStringLiteral(" Create program"), QStringLiteral("Create program"), widgets::Primary, createPage);
    auto *cr = new QHBoxLayout;
    cr->addStretch(1);
    cr->addWidget(create);
    cc->addLayout(cr);
    cc->addStretch(1);
    pages->addWidget(createPage);
    // Each change of the text renders again, because the button is enabled only while the trimmed
    // name isn't empty.
    QObject::connect(name, &QLineEdit::textChanged, q, [this] { render(); });
    // Return in the field bypasses the button and its disabled state, so submitCreate() checks the
    // name and busy itself.
    QObject::connect(name, &QLineEdit::returnPressed, q, [this] { submitCreate(); });
    QObject::connect(create, &QPushButton::clicked, q, [this] { submitCreate(); });

    auto *joinPage = new QWidget;
    auto *jc = new QVBoxLayout(joinPage);
    jc->setContentsMargins(0, 0, 0, 0);
    jc->setSpacing(8);
    jc->addWidget(textLabel(QStringLiteral("Invite link"), kSectionCss, joinPage));
    invite = new QLineEdit(joinPage);
    invite->setAccessibleName(QStringLiteral("Invite link"));
    QString origin = config(cfg::productOrigin);
    // Takes off each slash at the end, so that the example link has a single one before "join"
    // however the origin was configured.
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    invite->setPlaceholderText(origin + QStringLiteral("/join?invite=…"));
    invite->setMaxLength(4096);
    jc->addWidget(invite);
    join = button(QStringLiteral(" Request to join"), QStringLiteral("Request to join"), widgets::Primary, joinPage);
    auto *jr = new QHBoxLayout;
    jr->addStretch(1);
    jr->addWidget(join);
    jc->addLayout(jr);
    jc->addStretch(1);
    pages->addWidget(joinPage);
    QObject::connect(invite, &QLineEdit::textChanged, q, [this] { render(); });
    QObject::connect(invite, &QLineEdit::returnPressed, q, [this] { submitJoin(); });
    QObject::connect(join, &QPushButton::clicked, q, [this] { submitJoin(); });

    col->addWidget(pages, 1);
    closeButton = button(QStringLiteral("Close"), QStringLiteral("Close"), widgets::Ghost);
    QObject::connect(closeButton, &QPushButton::clicked, q, [this] { q->close(); });
    shell->setBody(body);
    shell->setFooter({closeButton});

    consentAt = actions.sharingConsentAt();
    // The selector returns just the list of programs, and the dialog is its context. A changed
    // list may add a row, remove one or turn an open program into one that is no longer active,
    // and render() works that out anew.
    store::bindSelector(q, store, [](const store::StoreState &s) { return store::sliceOf<WorkspacesState>(s)->workspaces; },
                        [this](const store::List<WorkspaceSummary> &) { render(); });
    actions.refreshWorkspaces();
    // An invite handed over by a link fills the join form; nothing is sent until the user asks.
    if (const std::optional<QString> offered = actions.takeOfferedInvite()) {
        // Taken, not just read, from the actions. Filling the field runs render() through
        // textChanged, which enables the join button.
        invite->setText(*offered);
        setTab(QStringLiteral("join"));
    }
    // Needed without an offered invite too: until the first render the message boxes are visible
    // and the pages are empty.
    render();
}

// Clears the messages, which belonged to the page being left. The opened program and the text in
// the forms stay, so coming back shows the same program again.
void WorkspaceManageModal::Private::setTab(const QString &id)
{
    tab = id;
    error.clear();
    notice.clear();
    render();
}

// Opens a program, or returns to the list for an empty id. The old details are dropped first, so
// the page shows "Loading…" under the new heading until the read answers.
void WorkspaceManageModal::Private::select(const QString &id)
{
    selected = id;
    detail.reset();
    detailFor.clear();
    error.clear();
    notice.clear();
    if (!id.isEmpty())
        loadDetail();
    render();
}

// Reads the details of the selected program without blocking. If the id isn't in the list it does
// nothing; details already shown stay until a new answer replaces them.
void WorkspaceManageModal::Private::loadDetail()
{
    const std::optional<WorkspaceSummary> p = program(selected);
    if (!p)
        return;
    // Opening A takes number 1 and then B number 2. If A answers last, 1 no longer matches
    // detailSeq and the answer is thrown away.
    const quint64 seq = ++detailSeq;
    QPointer<WorkspaceManageModal> self(q);
    const QString id = p->id;
    // The lambda captures nothing and gets its values as parameters. It is a temporary that ends
    // with this statement, while a coroutine keeps copies of its parameters across each wait;
    // captures would be gone after the first one.
    [](Private *d, QPointer<WorkspaceManageModal> self, quint64 seq, QString id, bool manager) -> QCoro::Task<void> {
        std::optional<ProgramDetail> read;
        try {
            QCoro::Task<ProgramDetail> loading = d->actions.loadProgramDetail(id, manager);
            read = co_await loading;
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not read the program's members"));
        }
        // The dialog has to be tested first, since d is deleted together with it.
        if (!self || seq != d->detailSeq)
            co_return;
        // A failed read leaves the lists as they were.
        if (read && d->selected == id) {
            d->detail = std::move(read);
            d->detailFor = id;
            d->render();
        }
        // Also sent after a failed read, so whoever waits for it isn't left hanging. An outdated
        // answer sends nothing.
        emit self->settled();
    }(this, self, seq, id, isManager(p->role));
}

void WorkspaceManageModal::Private::run(std::function<QCoro::Task<void>()> op, std::function<QString()> noticeText,
                                        std::function<void(bool ok)> after)
{
    // A second operation is refused silently, and its notice and after steps are not called.
    if (busy)
        return;
    busy = true;
    error.clear();
    notice.clear();
    // Draws the busy state before the operation starts, which disables the fields and buttons.
    render();
    QPointer<WorkspaceManageModal> self(q);
    // Takes its values as parameters, not captures, for the same reason as in loadDetail().
    [](Private *d, QPointer<WorkspaceManageModal> self, std::function<QCoro::Task<void>()> op, std::function<QString()> noticeText,
       std::function<void(bool)> after) -> QCoro::Task<void> {
        QString failure;
        bool ok = true;
        try {
            // op is itself a coroutine lambda with captures, and they live in this std::function.
            // The parameter keeps it alive until the wait below is over.
            QCoro::Task<void> running = op();
            co_await running;
        } catch (...) {
            ok = false;
            // Turned into text inside the handler, because the current exception exists only
            // there.
            failure = bc::errorText(std::current_exception());
        }
        // The operation itself has run to its end; only its display is dropped when the dialog is
        // gone.
        if (!self)
            co_return;
        // Reset before the after step, so that step could start another operation.
        d->busy = false;
        if (ok)
            d->notice = noticeText ? noticeText() : QString();
        else
            d->error = failure;
        // Runs on failure too, with ok false, and before the render, so a tab or selection it
        // changes is drawn along with the message.
        if (after)
            after(ok);
        d->render();
        emit self->settled();
    }(this, self, std::move(op), std::move(noticeText), std::move(after));
}

// Runs the operation at once if consent is on record, otherwise after the user accepts. Cancelling
// drops the operation and records nothing, so the next try asks again.
void WorkspaceManageModal::Private::gate(const QString &action, std::function<void()> operation)
{
    if (consentAt) {
        operation();
        return;
    }
    // While the question is open a second request is ignored. A cancelled dialog has no frame any
    // more, so it doesn't block a new one even before it is deleted.
    if (consent && consent->frame())
        return;
    consent = new SharingConsentDialog(
        window, action,
        [this, operation] {
            // Consent is recorded before the operation starts, so an operation that fails doesn't
            // cause the question to be asked again.
            consentAt = actions.recordSharingConsent();
            // This closure is stored in the consent dialog. Its close() only schedules the
            // deletion, so the closure and its copy of operation still exist for the call below.
            if (consent)
                consent->close();
            consent = nullptr;
            operation();
        },
        [] {});
}

void WorkspaceManageModal::Private::submitCreate()
{
    // Trimmed here and captured by value, so what is sent is the text at the time of the request.
    // A name of spaces alone counts as empty.
    const QString n = name->text().trimmed();
    const QString inst = institution->text().trimmed();
    if (n.isEmpty() || busy)
        return;
    gate(QStringLiteral("create"), [this, n, inst] {
        // Carries the new program's id from the operation to the after step. Both closures share
        // it, and the operation fills it before the after step reads it.
        auto created = std::make_shared<QString>();
        run(
            [this, n, inst, created]() -> QCoro::Task<void> {
                QCoro::Task<QJsonObject> creating = actions.createWorkspace(n, inst);
                const QJsonObject row = co_await creating;
                *created = row.value(QStringLiteral("id")).toString();
            },
            [] { return QStringLiteral("Program created — you are its owner."); },
            [this, created](bool ok) {
                // On failure the form keeps its text, so the user can try again.
                if (!ok)
                    return;
                name->clear();
                institution->clear();
                tab = QStringLiteral("mine");
                // Opens the new program on the first page. While the id isn't in the store's list,
                // loadDetail() does nothing and render() shows the list.
                selected = *created;
                detail.reset();
                loadDetail();
            });
    });
}

// Follows the same path as submitCreate(), with the trimmed invite text in place of a name.
void WorkspaceManageModal::Private::submitJoin()
{
    const QString text = invite->text().trimmed();
    if (text.isEmpty() || busy)
        return;
    gate(QStringLiteral("join"), [this, text] {
        auto joined = std::make_shared<InviteRedeemResult>();
        run(
            [this, text, joined]() -> QCoro::Task<void> {
                QCoro::Task<InviteRedeemResult> joining = actions.joinWorkspaceByInvite(text);
                *joined = co_await joining;
                // A refused invite comes back as a normal result. Throwing turns it into a
                // failure, so run() shows the message and skips the notice.
                if (!joined->ok)
                    throw Error(inviteMessage(joined->error));
            },
            [] { return QStringLiteral("Request sent. An admin of that program has to approve you before you can see its content."); },
            [this, joined](bool ok) {
                if (!ok)
                    return;
                invite->clear();
                tab = QStringLiteral("mine");
                // Opened only if the membership is already active. With a status such as "pending"
                // the selection is cleared and the list appears, where the request is shown as
                // waiting.
                selected = joined->status == QLatin1String("active") ? joined->workspace_id : QString();
                detail.reset();
                if (!selected.isEmpty())
                    loadDetail();
            });
    });
}

// Brings the whole dialog in line with the fields of Private. It is the only place that shows
// messages, switches pages and enables the lasting controls, so a handler changes the state and
// then calls this.
void WorkspaceManageModal::Private::render()
{
    // Late timers and coroutines may still call this between close() and the deletion; the
    // controls must not be touched then.
    if (!shell)
        return;
    // Setting a check mark emits toggled, but the handlers compare against tab, which already has
    // its new value, so nothing loops.
    tabMine->setChecked(tab == QLatin1String("mine"));
    tabCreate->setChecked(tab == QLatin1String("create"));
    tabJoin->setChecked(tab == QLatin1String("join"));
    errorBox->setText(error);
    errorBox->setAccessibleName(error);
    errorBox->setVisible(!error.isEmpty());
    noticeBox->setText(notice);
    noticeBox->setAccessibleName(notice);
    noticeBox->setVisible(!notice.isEmpty());
    // Spaces alone don't enable the button, in step with the check in submitCreate().
    create->setEnabled(!busy && !name->text().trimmed().isEmpty());
    join->setEnabled(!busy && !invite->text().trimmed().isEmpty());
    name->setEnabled(!busy);
    institution->setEnabled(!busy);
    invite->setEnabled(!busy);
    if (consent && consent->frame())
        consent->setBusy(busy);
    if (tab == QLatin1String("create"))
        pages->setCurrentIndex(1);
    else if (tab == QLatin1String("join"))
        pages->setCurrentIndex(2);
    else
        pages->setCurrentIndex(0);
    // The first page is rebuilt on each call, even while another page shows. Handlers on it must
    // therefore capture ids and records by value, never controls or references.
    widgets::clearLayout(mineLayout);
    // The selection is checked against the current list each time. If the program was removed or
    // is no longer active, the list appears instead; the id itself is kept.
    const std::optional<WorkspaceSummary> open = selected.isEmpty() ? std::nullopt : program(selected);
    if (open && open->status == QLatin1String("active"))
        renderDetail(*open);
    else
        renderList();
    shell->refit();
    // Again once the event loop has shown the controls just added.
    QPointer<widgets::DialogShell> frame = shell;
    // The frame is the timer's context, so the call falls away if the dialog is deleted first.
    QTimer::singleShot(0, frame, [frame] {
        if (frame)
            frame->refit();
    });
}

// Fills the first page with one button per program. A program that isn't active is shown but can't
// be opened.
void WorkspaceManageModal::Private::renderList()
{
    const auto list = store::sliceOf<WorkspacesState>(store.get())->workspaces;
    if (list->empty()) {
        mineLayout->addWidget(textLabel(QStringLiteral("You are not in any shared programs yet.\nCreate one, or join with an invite link from your program."),
                                        kMutedCss));
        mineLayout->addStretch(1);
        return;
    }
    const theme::Mode mode = theme::currentMode();
    for (const auto &w : *list) {
        // Any status other than "active" counts as waiting here, which disables the row and gives
        // it the clock in place of the role tag.
        const bool pending = w->status != QLatin1String("active");
        auto *row = new QPushButton;
        row->setObjectName(QStringLiteral("programRow"));
        row->setAccessibleName(w->name);
        row->setEnabled(!pending && !busy);
        row->setCursor(pending ? Qt::ArrowCursor : Qt::PointingHandCursor);
        // A push button takes its size from its own text, which is empty here, and not from the
        // layout placed in it. The height is therefore set by hand: 44 for the name alone, 58 with
        // a second line.
        row->setMinimumHeight(w->program_name.isEmpty() ? 44 : 58);
        widgets::setThemedStyle(row, QStringLiteral("QPushButton#programRow { text-align: left; background: {--bg-white}; border: 1px solid {--border};"
                                                    " border-radius: 8px; }"
                                                    " QPushButton#programRow:hover { background: {--bg-hover}; }"
                                                    " QPushButton#programRow:disabled { background: {--bg-page}; }"));
        auto *rl = new QHBoxLayout(row);
        rl->setContentsMargins(12, 8, 12, 8);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(textLabel(w->name, pending ? QStringLiteral("QLabel { color: {--text-muted}; font-size: 13.5px; font-weight: 600; background: transparent; }")
                                                    : QStringLiteral("QLabel { color: {--text-primary}; font-size: 13.5px; font-weight: 600; background: transparent; }")));
        if (!w->program_name.isEmpty())
            texts->addWidget(textLabel(w->program_name, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; background: transparent; }")));
        rl->addLayout(texts, 1);
        if (pending) {
            auto *clock = new QLabel;
            clock->setPixmap(clockIcon(theme::color(QStringLiteral("--text-muted"), mode)).pixmap(14, 14));
            rl->addWidget(clock);
            rl->addWidget(textLabel(QStringLiteral("Awaiting approval"), QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; background: transparent; }")));
        } else {
            rl->addWidget(tagLabel(w->role), 0, Qt::AlignVCenter);
        }
        // Copied for the handler, since the list held here ends with this method.
        const QString id = w->id;
        QObject::connect(row, &QPushButton::clicked, q, [this, id] { select(id); });
        mineLayout->addWidget(row);
    }
    mineLayout->addStretch(1);
}

// Draws one program. Name and role come from the list entry and show at once; the rest waits for
// the details. What is offered depends on the user's own role: managers get invites and approvals,
// the owner also gets role changes and removal.
void WorkspaceManageModal::Private::renderDetail(const WorkspaceSummary &p)
{
    const QString me = userId();
    const bool manager = isManager(p.role);
    const bool owner = p.role == QLatin1String("owner");
    auto *back = button(QStringLiteral("← All programs"), QStringLiteral("← All programs"), widgets::Link);
    back->setEnabled(!busy);
    QObject::connect(back, &QPushButton::clicked, q, [this] { select({}); });
    auto *backRow = new QHBoxLayout;
    backRow->addWidget(back);
    backRow->addStretch(1);
    mineLayout->addLayout(backRow);

    auto *head = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->addWidget(textLabel(p.name, QStringLiteral("QLabel { color: {--text-primary}; font-size: 16px; font-weight: 700; }")));
    if (!p.program_name.isEmpty())
        titles->addWidget(textLabel(p.program_name, kMutedCss));
    head->addLayout(titles, 1);
    head->addWidget(tagLabel(p.role), 0, Qt::AlignTop);
    mineLayout->addLayout(head);

    // Covers both the first read and details that belong to another program.
    if (!detail || detailFor != p.id) {
        mineLayout->addWidget(textLabel(QStringLiteral("Loading…"), kMutedCss));
        mineLayout->addStretch(1);
        return;
    }
    const QString id = p.id;
    // Used as the after step of the changes below. It ignores the result and reads again after a
    // failure too, since the state may have changed elsewhere; the old details stay on screen
    // meanwhile.
    const auto reload = [this](bool) { loadDetail(); };

    if (manager) {
        mineLayout->addWidget(textLabel(QStringLiteral("Invite link"), kSectionCss));
        if (detail->invite) {
            const QString link = workspaceInviteLink(detail->invite->token);
            auto *row = new QHBoxLayout;
            // A read-only field instead of a label, so the link can be selected and copied by hand
            // as well.
            auto *field = new QLineEdit(link);
            field->setReadOnly(true);
            field->setAccessibleName(QStringLiteral("This program's invite link"));
            // The filter is a child of the field and goes with it at the next render.
            field->installEventFilter(new SelectOnFocus(field));
            row->addWidget(field, 1);
            auto *copy = iconButton(copied ? QStringLiteral("✓ Copied") : QStringLiteral("Copy"), QStringLiteral("Copy link"));
            QObject::connect(copy, &QToolButton::clicked, q, [this, link] {
                if (QClipboard *clip = QGuiApplication::clipboard())
                    clip->setText(link);
                copied = true;
                // Replaces the button with one that reads "✓ Copied"; the timer below sets the
                // flag back and renders again.
                render();
                QPointer<WorkspaceManageModal> self(q);
                QTimer::singleShot(kCopiedMs, q, [this, self] {
                    if (!self)
                        return;
                    copied = false;
                    render();
                });
            });
            row->addWidget(copy);
            mineLayout->addLayout(row);
        } else {
            mineLayout->addWidget(textLabel(QStringLiteral("No active link."), kMutedCss));
        }
        auto *buttons = new QHBoxLayout;
        // Remembered for the handler, so the notice fits what was on screen when the button was
        // pressed: with an earlier link it says that the old one no longer works.
        const bool open = detail->invite.has_value();
        auto *make = button(open ? QStringLiteral(" Replace link") : QStringLiteral(" Create link"),
                            open ? QStringLiteral("Replace link") : QStringLiteral("Create link"), widgets::Ghost);
        make->setEnabled(!busy);
        QObject::connect(make, &QPushButton::clicked, q, [this, id, open, reload] {
            run([this, id]() -> QCoro::Task<void> {
                    QCoro::Task<WorkspaceInvite> creating = actions.createInvite(id);
                    co_await creating;
                },
                [open] { return open ? QStringLiteral("New link created — the old one no longer works.") : QStringLiteral("Invite link created."); },
                reload);
        });
        buttons->addWidget(make);
        if (open) {
            auto *revoke = button(QStringLiteral(" Revoke"), QStringLiteral("Revoke"), widgets::Ghost);
            revoke->setEnabled(!busy);
            QObject::connect(revoke, &QPushButton::clicked, q, [this, id, reload] {
                // Asked before run(), so a refusal changes nothing: no busy state, and earlier
                // messages stay.
                if (!store::confirmDialog(QStringLiteral("Revoke this invite link? Anyone still holding it will not be able to join.")))
                    return;
                run([this, id]() -> QCoro::Task<void> {
                        QCoro::Task<void> revoking = actions.revokeInvites(id);
                        co_await revoking;
                    },
                    [] { return QStringLiteral("Link revoked."); }, reload);
            });
            buttons->addWidget(revoke);
        }
        buttons->addStretch(1);
        mineLayout->addLayout(buttons);
    }

    // Members are sorted by status, and one that is neither pending nor active isn't listed. With
    // two pending and three active the headings count 2 and 3.
    QList<WorkspaceMember> pending, active;
    for (const WorkspaceMember &m : detail->members) {
        if (m.status == QLatin1String("pending"))
            pending << m;
        else if (m.status == QLatin1String("active"))
            active << m;
    }
    // A plain member sees no requests, even if the details contain some.
    if (manager && !pending.isEmpty()) {
        mineLayout->addWidget(textLabel(QStringLiteral("Awaiting approval (%1)").arg(pending.size()), kSectionCss));
        for (const WorkspaceMember &m : pending) {
            auto *row = new QHBoxLayout;
            auto *texts = new QVBoxLayout;
            texts->setSpacing(0);
            texts->addWidget(textLabel(m.name, kBodyCss));
            if (!m.clinicalRole.isEmpty())
                texts->addWidget(textLabel(m.clinicalRole, kMutedCss));
            row->addLayout(texts, 1);
            auto *approve = button(QStringLiteral(" Approve"), QStringLiteral("Approve ") + m.name, widgets::Primary);
            approve->setEnabled(!busy);
            // The member is captured by value, because a finished reload replaces the list that m
            // refers to.
            QObject::connect(approve, &QPushButton::clicked, q, [this, id, m, reload] {
                run([this, id, m]() -> QCoro::Task<void> {
                        QCoro::Task<void> approving = actions.approveMember(id, m);
                        co_await approving;
                    },
                    [m] { return QStringLiteral("%1 approved.").arg(m.name); }, reload);
            });
            row->addWidget(approve);
            auto *decline = iconButton(QStringLiteral("✕"), QStringLiteral("Decline ") + m.name);
            decline->setEnabled(!busy);
            QObject::connect(decline, &QToolButton::clicked, q, [this, id, m, reload] {
                run([this, id, m]() -> QCoro::Task<void> {
                        QCoro::Task<void> declining = actions.declineMember(id, m);
                        co_await declining;
                    },
                    [] { return QStringLiteral("Request declined."); }, reload);
            });
            row->addWidget(decline);
            mineLayout->addLayout(row);
        }
    }

    mineLayout->addWidget(textLabel(QStringLiteral("Members (%1)").arg(active.size()), kSectionCss));
    for (const WorkspaceMember &m : active) {
        auto *row = new QHBoxLayout;
        auto *texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto *nameRow = new QHBoxLayout;
        nameRow->addWidget(textLabel(m.name, QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; font-weight: 600; }")));
        if (m.userId == me)
            nameRow->addWidget(textLabel(QStringLiteral("you"), QStringLiteral("QLabel { color: {--text-muted}; background: {--bg-page};"
                                                                               " border-radius: 5px; font-size: 10.5px; padding: 1px 5px; }")));
        nameRow->addStretch(1);
        texts->addLayout(nameRow);
        texts->addWidget(textLabel(m.clinicalRole.isEmpty() ? QStringLiteral("Member") : m.clinicalRole, kMutedCss));
        row->addLayout(texts, 1);
        row->addWidget(tagLabel(m.role), 0, Qt::AlignVCenter);
        // Only the owner gets these controls, and not on their own row or on that of another
        // owner, so this page offers no way to demote or remove an owner.
        if (owner && m.userId != me && m.role != QLatin1String("owner")) {
            // The button switches between two roles: an admin is offered "member", anyone else
            // "admin". The handler uses the role as drawn, not one read again later.
            const bool admin = m.role == QLatin1String("admin");
            auto *role = iconButton(admin ? QStringLiteral("↓") : QStringLiteral("↑"),
                                    (admin ? QStringLiteral("Make member") : QStringLiteral("Make admin")));
            // The tooltip stays short, while the accessible name adds the member, so that rows
            // with the same button can be told apart by assistive tools and by control().
            role->setAccessibleName((admin ? QStringLiteral("Make member: ") : QStringLiteral("Make admin: ")) + m.name);
            role->setEnabled(!busy);
            QObject::connect(role, &QToolButton::clicked, q, [this, id, m, admin, reload] {
                run([this, id, m, admin]() -> QCoro::Task<void> {
                        QCoro::Task<void> changing = actions.setMemberRole(id, m, admin ? QStringLiteral("member") : QStringLiteral("admin"));
                        co_await changing;
                    },
                    [] { return QStringLiteral("Role updated."); }, reload);
            });
            row->addWidget(role);
            auto *remove = iconButton(QStringLiteral("✕"), QStringLiteral("Remove from program"));
            remove->setAccessibleName(QStringLiteral("Remove from program: ") + m.name);
            remove->setEnabled(!busy);
            const QString programName = p.name;
            QObject::connect(remove, &QToolButton::clicked, q, [this, id, m, programName, reload] {
                // Both names go into one arg() call, which fills the places in a single pass. With
                // two calls in a row, a member name containing "%2" would be replaced by the
                // program's name.
                if (!store::confirmDialog(QStringLiteral("Remove %1 from \"%2\"?").arg(m.name, programName)))
                    return;
                run([this, id, m]() -> QCoro::Task<void> {
                        QCoro::Task<void> removing = actions.removeMember(id, m);
                        co_await removing;
                    },
                    [m] { return QStringLiteral("%1 removed.").arg(m.name); }, reload);
            });
            row->addWidget(remove);
        }
        mineLayout->addLayout(row);
    }

    if (!detail->activity.isEmpty()) {
        mineLayout->addWidget(textLabel(QStringLiteral("Recent changes"), kSectionCss));
        // Built from all members, whatever their status. An actor who isn't among them, such as
        // someone whose entry is gone, appears as "Someone".
        QHash<QString, QString> names;
        for (const WorkspaceMember &m : detail->members)
            names.insert(m.userId, m.name);
        // Read once, so that all ages in the list are measured from the same moment.
        const qint64 now = bc::clock().nowMs();
        for (const WorkspaceActivityEntry &e : detail->activity) {
            auto *row = new QHBoxLayout;
            row->setSpacing(4);
            row->addWidget(textLabel(names.value(e.actorId, QStringLiteral("Someone")),
                                     QStringLiteral("QLabel { color: {--text-primary}; font-size: 12.5px; font-weight: 700; }")));
            QString what = QStringLiteral("%1 %2").arg(e.action, e.entity);
            if (!e.detail.isEmpty())
                what += QStringLiteral(" — ") + e.detail;
            auto *text = textLabel(what, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12.5px; }"));
            row->addWidget(text, 1);
            row->addWidget(textLabel(activityAge(e.at, now), kMutedCss));
            mineLayout->addLayout(row);
        }
    }

    auto *closing = new QHBoxLayout;
    // The export is offered only if the owner of this dialog supplied the hook.
    if (hooks.exportContributions) {
        auto *exporting = button(QStringLiteral(" Export my contributions"), QStringLiteral("Export my contributions"), widgets::Ghost);
        exporting->setEnabled(!busy);
        QObject::connect(exporting, &QPushButton::clicked, q, [this, id] {
            if (hooks.exportContributions)
                hooks.exportContributions(id);
        });
        closing->addWidget(exporting);
        closing->addWidget(textLabel(QStringLiteral("Saves what you published here as a file you can import into your own vault."), kMutedCss), 1);
    }
    mineLayout->addLayout(closing);
    // An owner gets an explanation in place of the leave button; everyone else can leave after a
    // confirmation.
    if (owner) {
        mineLayout->addWidget(textLabel(QStringLiteral("You own this program. Transfer ownership to another admin before leaving — a program cannot be left without an owner."), kMutedCss));
    } else {
        auto *leave = button(QStringLiteral(" Leave this program"), QStringLiteral("Leave this program"), widgets::Ghost);
        leave->setEnabled(!busy);
        const QString programName = p.name;
        QObject::connect(leave, &QPushButton::clicked, q, [this, id, programName] {
            if (!store::confirmDialog(QStringLiteral("Leave \"%1\"? You will lose access to everything shared in it.\n\nYour own vault is not affected — publishing copies into a program, so your copy of anything you contributed stays with you.")
                                          .arg(programName)))
                return;
            run([this, id]() -> QCoro::Task<void> {
                    QCoro::Task<void> leaving = actions.leaveWorkspace(id);
                    co_await leaving;
                },
                [] { return QStringLiteral("You left the program."); },
                [this](bool ok) {
                    // On success the selection is cleared, so the render that follows in run()
                    // shows the list with the notice. After a failure the program stays open under
                    // the error.
                    if (ok) {
                        selected.clear();
                        detail.reset();
                    }
                });
        });
        auto *lr = new QHBoxLayout;
        lr->addWidget(leave);
        lr->addStretch(1);
        mineLayout->addLayout(lr);
    }
    mineLayout->addStretch(1);
}

WorkspaceManageModal::WorkspaceManageModal(QWidget *window, store::Store &store, WorkspaceActions &actions, ManageHooks hooks)
    : QObject(window), d(std::make_unique<Private>(this, window, store, actions, std::move(hooks)))
{
    // Runs after d is set, because the callbacks made in build() reach the state through it.
    d->build();
}

// Also handles deletion without close(), for example along with the window. In that case closed()
// isn't emitted.
WorkspaceManageModal::~WorkspaceManageModal()
{
    // The consent dialog belongs to the window and would outlive this object, while its accept
    // callback points into Private. It has to go first.
    if (d->consent)
        d->consent->close();
    delete d->shell.data();
}

// Emits closed() once: a second call finds no frame and returns. Operations under way aren't
// stopped, but their results are no longer drawn.
void WorkspaceManageModal::close()
{
    if (!d->shell)
        return;
    if (d->consent)
        d->consent->close();
    d->consent = nullptr;
    // Closed from a control inside it: the frame goes once that control's signal returned.
    d->shell->hide();
    d->shell->deleteLater();
    // From here on render() returns at once and the accessors for the frame and its controls by
    // name give null.
    d->shell = nullptr;
    // Sent before the deletion is scheduled, so receivers can still ask the dialog for its last
    // state.
    emit closed();
    deleteLater();
}

bool WorkspaceManageModal::eventFilter(QObject *watched, QEvent *event)
{
    // A press on the backdrop (outside the card) closes the dialog.
    if (watched == d->shell && event->type() == QEvent::MouseButtonPress && !consentDialog()) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (!d->shell->card()->geometry().contains(press->position().toPoint())) {
            // Delayed until the frame has finished with the press, because close() hides it and
            // schedules its deletion.
            QTimer::singleShot(0, this, [this] { close(); });
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

widgets::DialogShell *WorkspaceManageModal::frame() const { return d->shell; }
QString WorkspaceManageModal::tab() const { return d->tab; }
void WorkspaceManageModal::selectTab(const QString &tab) { d->setTab(tab); }
void WorkspaceManageModal::selectProgram(const QString &workspaceId)
{
    // An empty id returns to the list. Another id is accepted only if the list has it as active;
    // otherwise the current selection stays. The tab is left as it is.
    const std::optional<WorkspaceSummary> p = d->program(workspaceId);
    if (workspaceId.isEmpty() || (p && p->status == QLatin1String("active")))
        d->select(workspaceId);
}
QString WorkspaceManageModal::selectedProgram() const { return d->selected; }
QString WorkspaceManageModal::errorText() const { return d->error; }
QString WorkspaceManageModal::noticeText() const { return d->notice; }
bool WorkspaceManageModal::busy() const { return d->busy; }
QLineEdit *WorkspaceManageModal::nameField() const { return d->name; }
QLineEdit *WorkspaceManageModal::institutionField() const { return d->institution; }
QLineEdit *WorkspaceManageModal::inviteField() const { return d->invite; }
QPushButton *WorkspaceManageModal::createButton() const { return d->create; }
QPushButton *WorkspaceManageModal::joinButton() const { return d->join; }
// A consent dialog that has closed but isn't deleted yet counts as none.
SharingConsentDialog *WorkspaceManageModal::consentDialog() const { return d->consent && d->consent->frame() ? d->consent.data() : nullptr; }

// Looks up a control by its accessible name and returns the first one that is shown, or null. The
// result may be replaced by the next render, so it shouldn't be kept.
QWidget *WorkspaceManageModal::control(const QString &accessibleName) const
{
    if (!d->shell)
        return nullptr;
    // Shown: nothing between it and the frame was hidden (new controls are shown by the event loop).
    const auto shown = [this](QWidget *w) {
        // A new child reports itself as hidden until the event loop shows it, so being hidden
        // counts only if it was asked for. An empty error box was hidden explicitly and is
        // skipped; a row added a moment ago is found.
        for (; w && w != d->shell; w = w->parentWidget())
            if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
                return false;
        // True only if the walk reached the frame; running out of parents gives null, which
        // doesn't match.
        return w == d->shell;
    };
    for (QWidget *w : d->shell->findChildren<QWidget *>())
        if (w->accessibleName() == accessibleName && shown(w))
            return w;
    return nullptr;
}

} // namespace bc::workspaces
