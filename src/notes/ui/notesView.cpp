/*
 * Switches the Notes screen between an empty message, the notes home and the selected page. The
 * store decides: screenOf reduces its state to what matters for the choice, and showState puts the
 * matching widget on top. Page edits go through one save queue, shared with the page view, which
 * writes them with updateNotePage. The queue is flushed when the screen is hidden or destroyed, so
 * waiting edits are not left behind.
 */
#include "notes/ui/notesView.h"

#include "notes/noteModel.h"
#include "notes/ui/notesHome.h"
#include "store/selectors.h"
#include "store/structureActions.h"
#include "widgets/themedStyle.h"

#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace bc::notes {

namespace {

// Equal values mean the same widget and page, so changes elsewhere in the state make no difference
// to it.
struct Screen {
    bool noSections = true;
    QString page; // the selected page when it exists
    bool operator==(const Screen &) const = default;
};

// A selected id that matches no page, say after a deletion, leaves page empty, and the screen
// falls back to the home or the empty message.
Screen screenOf(const store::StoreState &s)
{
    Screen out{s.noteSections->empty(), {}};
    if (s.selectedNotePageId)
        for (const auto &p : *s.notePages)
            if (p->id == *s.selectedNotePageId)
                out.page = p->id;
    return out;
}

} // namespace

NotesView::NotesView(NotesGroups groups, QWidget *parent) : QWidget(parent), g_(std::move(groups))
{
    setObjectName(QStringLiteral("notesView"));
    setAccessibleName(QStringLiteral("Notes"));
    store::StructureActions &structure = g_.structure;
    // Made before the page view, which is handed a reference to it.
    saves_ = std::make_unique<NoteSaveQueue>([&structure](const QString &pageId, const QJsonObject &fields) {
        structure.attempt([&] { structure.updateNotePage(pageId, fields); });
    });
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    col->addWidget(stack_);

    empty_ = new QWidget(stack_);
    empty_->setObjectName(QStringLiteral("notesEmpty"));
    empty_->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(empty_, QStringLiteral("QWidget#notesEmpty { background: {--bg-page}; }"
                                                   "QLabel#notesEmptyTitle { color: {--text-primary}; font-size: 18px; font-weight: 700; }"
                                                   "QLabel#notesEmptyHint { color: {--text-muted}; font-size: 13px; }"));
    auto *e = new QVBoxLayout(empty_);
    e->addStretch(1);
    auto *title = new QLabel(QStringLiteral("No sections yet"), empty_);
    title->setObjectName(QStringLiteral("notesEmptyTitle"));
    title->setAlignment(Qt::AlignCenter);
    auto *hint = new QLabel(QStringLiteral("Add a section in the sidebar to get started"), empty_);
    hint->setObjectName(QStringLiteral("notesEmptyHint"));
    hint->setAlignment(Qt::AlignCenter);
    e->addWidget(title);
    e->addWidget(hint);
    e->addStretch(2);
    stack_->addWidget(empty_);

    home_ = new NotesHome(g_.store, g_.structure, stack_);
    stack_->addWidget(home_);
    page_ = new NotePageView(g_, *saves_, stack_);
    stack_->addWidget(page_);

    store::bindSelector(this, g_.store, screenOf, [this](const Screen &) { showState(); });
}

NotesView::~NotesView()
{
    // What waits is written before the screen goes (the page view's own flush runs after ours).
    saves_->flushAll();
    // Members are destroyed before QWidget deletes its children, so left to Qt the page view would
    // flush into a queue that is already gone.
    delete page_;
    page_ = nullptr;
}

QWidget *NotesView::current() const { return stack_->currentWidget(); }

void NotesView::hideEvent(QHideEvent *event)
{
    saves_->flushAll();
    QWidget::hideEvent(event);
}

void NotesView::showState()
{
    const Screen s = screenOf(g_.store.get());
    if (!s.page.isEmpty()) {
        page_->showPage(s.page);
        stack_->setCurrentWidget(page_);
        return;
    }
    // The empty id is passed before switching, so the page view does not go on holding the last
    // page.
    page_->showPage(QString());
    stack_->setCurrentWidget(s.noSections ? empty_ : static_cast<QWidget *>(home_));
}

} // namespace bc::notes
