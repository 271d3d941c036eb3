/*
 * Shows one note page for reading and editing. showPage loads a page from the store and builds an
 * editor for it; later store changes arrive through a selector bound in the constructor and go to
 * follow. Typing travels the other way: title and editor signals schedule writes in the save queue
 * under the page id and a field name, and losing focus, switching page, exporting or destroying
 * the view flushes them. pageId_, readOnly_ and loadedContent_ are shared by both directions and
 * help decide which edits are scheduled and which store changes are applied.
 */
#include "notes/ui/notePageView.h"

#include "core/error.h"
#include "core/log.h"
#include "notes/noteAttachments.h"
#include "notes/noteModel.h"
#include "notes/ui/attachmentsPanel.h"
#include "notes/ui/noteEditor.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/structureActions.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::notes {

namespace {

// Linear search by id. The result is null when no page matches, so callers test it before
// dereferencing.
store::Rec<db::NotePage> pageIn(const store::StoreState &s, const QString &id)
{
    for (const auto &p : *s.notePages)
        if (p->id == id)
            return p;
    return nullptr;
}

} // namespace

NotePageView::NotePageView(NotesGroups groups, NoteSaveQueue &saves, QWidget *parent)
    : QWidget(parent), g_(std::move(groups)), saves_(saves)
{
    setObjectName(QStringLiteral("notePageView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("notePageScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("notePageBody"));
    scroll->setWidget(body);
    widgets::setThemedStyle(this, QStringLiteral(
        "QScrollArea#notePageScroll, QWidget#notePageBody { background: {--bg-page}; }"
        "QPushButton#noteBack { background: transparent; border: none; color: {--accent-text}; font-size: 13px; padding: 4px 0; text-align: left; }"
        "QPushButton#noteBack:hover { text-decoration: underline; }"
        "QPushButton#noteExport { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border}; border-radius: 6px; padding: 5px 12px; font-size: 13px; }"
        "QPushButton#noteExport:hover { background: {--bg-hover}; }"
        "QPushButton#noteExport:disabled { color: {--text-muted}; }"
        "QLineEdit#noteTitle { background: transparent; border: none; border-bottom: 1px solid {--border-light}; color: {--text-primary}; font-size: 24px; font-weight: 700; padding: 4px 0; }"
        "QLineEdit#noteTitle:focus { border-bottom: 1px solid {--accent}; }"
        "QLabel#noteLastEdited { color: {--text-muted}; font-size: 12px; }"
        "QLabel#noteLocked { background: {--warn-bg}; color: {--warn-text}; border: 1px solid {--warn-border}; border-radius: 6px; padding: 8px 10px; font-size: 13px; }"));
    // The page keeps a readable width on a wide window, centred.
    auto *centre = new QHBoxLayout(body);
    centre->setContentsMargins(32, 20, 32, 24);
    auto *column = new QWidget(body);
    column->setMaximumWidth(1100);
    centre->addStretch(1);
    // With stretches 1:100:1 the column takes nearly all the width until it reaches its maximum,
    // then the side stretches share the rest. A body 1464 wide leaves 1400 inside the margins: the
    // column stops at 1100 and each side gets 150.
    centre->addWidget(column, 100);
    centre->addStretch(1);
    // From here on body means the column, so the widgets below get the column as parent, not the
    // full-width scroll content.
    body = column;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    auto *top = new QHBoxLayout;
    back_ = shell::flatButton(QStringLiteral("← Notes"), body, QStringLiteral("noteBack"));
    back_->setAccessibleName(QStringLiteral("Back to Notes"));
    connect(back_, &QPushButton::clicked, this, [this] { g_.structure.selectNotePage(std::nullopt); });
    top->addWidget(back_);
    top->addStretch(1);
    // With no export hooks the button is never built, which is why openExportMenu tests export_
    // first.
    if (!g_.exportHooks.empty()) {
        export_ = shell::flatButton(QStringLiteral("Export"), body, QStringLiteral("noteExport"));
        export_->setAccessibleName(QStringLiteral("Export page"));
        connect(export_, &QPushButton::clicked, this, &NotePageView::openExportMenu);
        top->addWidget(export_);
    }
    col->addLayout(top);

    title_ = new QLineEdit(body);
    title_->setObjectName(QStringLiteral("noteTitle"));
    title_->setPlaceholderText(QStringLiteral("Page title..."));
    title_->setAccessibleName(QStringLiteral("Page title"));
    // Any change but our own loading (keys, paste, assistive tools) is the user's.
    connect(title_, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!pageId_.isEmpty() && !readOnly_ && !loadingTitle_)
            saves_.schedule(pageId_, QStringLiteral("title"), text, NoteSaveQueue::kTitleDelayMs);
    });
    title_->installEventFilter(this);
    col->addWidget(title_);

    lastEdited_ = new QLabel(body);
    lastEdited_->setObjectName(QStringLiteral("noteLastEdited"));
    col->addWidget(lastEdited_);

    locked_ = new QLabel(QStringLiteral("This page is locked: its content could not be read on this device. Sign in to view it; "
                                        "it opens read-only and nothing typed here is saved."),
                         body);
    locked_->setObjectName(QStringLiteral("noteLocked"));
    locked_->setWordWrap(true);
    locked_->hide();
    col->addWidget(locked_);

    attachments_ = new AttachmentsPanel(g_, body);
    col->addWidget(attachments_);

    editorHost_ = new QWidget(body);
    auto *editorCol = new QVBoxLayout(editorHost_);
    editorCol->setContentsMargins(0, 0, 0, 0);
    col->addWidget(editorHost_, 1);

    // The selector reads pageId_ each time it runs, so this one binding serves whichever page is
    // open. A null record, as when the page is gone from the store, is ignored.
    store::bindSelector(
        this, g_.store, [this](const store::StoreState &s) { return pageIn(s, pageId_); },
        [this](const store::Rec<db::NotePage> &page) {
            if (page)
                follow(*page);
        },
        false);
}

// The queue is held by reference and used here, so it must outlive the view.
NotePageView::~NotePageView() { flushSaves(); }

void NotePageView::flushSaves()
{
    if (!pageId_.isEmpty())
        saves_.flush(pageId_);
}

void NotePageView::showPage(const QString &pageId)
{
    if (pageId == pageId_)
        return;
    // Must come before pageId_ changes: flushSaves works on the current id, so afterwards it would
    // flush the new page and leave the old one's edits waiting.
    flushSaves();
    pageId_ = pageId;
    const auto page = pageIn(g_.store.get(), pageId);
    // A new editor for every page: nothing of the last page's editing carries over.
    if (editor_) {
        editor_->removeEventFilter(this);
        editor_->hide();
        editorHost_->layout()->removeWidget(editor_);
        // Deletion waits for the event loop, because this call may have started inside one of the
        // old editor's own events.
        editor_->deleteLater();
        editor_ = nullptr;
    }
    if (!page)
        return;
    const NoteDocument doc = parseNoteDocument(page->content);
    readOnly_ = doc.state == NoteDocument::State::Locked;
    // Keeps the stored text as loaded, so follow can tell a real content change from an update of
    // only the title or date.
    loadedContent_ = page->content;
    locked_->setVisible(readOnly_);
    title_->setReadOnly(readOnly_);
    setTitle(page->title);
    showLastEdited(page->updated_at);
    editor_ = new NoteEditor(g_.store, g_.media, editorHost_);
    editor_->setDocument(doc.doc);
    editor_->setReadOnly(readOnly_);
    editor_->installEventFilter(this);
    // Qt sends FocusOut to the widget that held the focus, which may be a child of the editor, so
    // the filter goes on the nested widgets too.
    for (QWidget *w : editor_->findChildren<QWidget *>())
        w->installEventFilter(this);
    editorHost_->layout()->addWidget(editor_);
    // The handler keeps its own copy of the id. If an editor made for page A signals after the
    // view has moved to B, the ids differ and A's text is not saved under B.
    const QString id = pageId;
    connect(editor_, &NoteEditor::documentEdited, this, [this, id] {
        if (readOnly_ || id != pageId_ || !editor_)
            return;
        saves_.schedule(id, QStringLiteral("content"), noteDocumentText(editor_->document()), NoteSaveQueue::kContentDelayMs);
    });
    attachments_->setPage(pageId);
    attachments_->setReadOnly(readOnly_);
}

// A change of the open page from elsewhere (a save, a pull): the date line follows; the title and the
// body follow only where nothing typed here waits to be saved.
void NotePageView::follow(const db::NotePage &page)
{
    showLastEdited(page.updated_at);
    // Equal text is skipped because QLineEdit::setText moves the cursor and clears the undo
    // history even when nothing changes.
    if (!title_->hasFocus() && !saves_.pending(page.id, QStringLiteral("title")) && title_->text() != page.title)
        setTitle(page.title);
    if (page.content == loadedContent_ || !editor_)
        return;
    // Recorded before the checks below, so each new content is weighed once; later updates
    // carrying the same content stop at the test above.
    loadedContent_ = page.content;
    // Unsaved edits win (they are written shortly); our own save coming back changes nothing.
    if (saves_.pending(page.id, QStringLiteral("content")) || noteDocumentText(editor_->document()) == page.content)
        return;
    const NoteDocument doc = parseNoteDocument(page.content);
    // The lock state is worked out again, since new content may turn a locked page readable or the
    // reverse. The notice, title, attachments and editor must all follow it together.
    readOnly_ = doc.state == NoteDocument::State::Locked;
    locked_->setVisible(readOnly_);
    title_->setReadOnly(readOnly_);
    attachments_->setReadOnly(readOnly_);
    editor_->setDocument(doc.doc);
    editor_->setReadOnly(readOnly_);
}

void NotePageView::showLastEdited(const QString &updatedAt)
{
    lastEdited_->setText(lastEditedText(updatedAt));
    // An empty date text hides the label, so it takes no space in the column.
    lastEdited_->setVisible(!lastEdited_->text().isEmpty());
}

// setText emits textChanged before it returns, so the flag is still up when the constructor's
// handler runs. Without it, loading a title would be scheduled as a user edit.
void NotePageView::setTitle(const QString &title)
{
    loadingTitle_ = true;
    title_->setText(title);
    loadingTitle_ = false;
}

// Only observes: the event goes on to the base class, so the watched widget still handles its
// focus loss.
bool NotePageView::eventFilter(QObject *watched, QEvent *event)
{
    // Leaving the title or the editor writes what waits (the window's close takes the focus first).
    if (event->type() == QEvent::FocusOut)
        flushSaves();
    return QWidget::eventFilter(watched, event);
}

void NotePageView::openExportMenu()
{
    if (!export_ || exporting_)
        return;
    std::vector<shell::ContextMenuItem> items;
    if (g_.exportHooks.exportPageDocx)
        items.push_back(shell::ContextMenuItem::row(QStringLiteral("Export as Word (.docx)"), [this] { runExport(true); }));
    if (g_.exportHooks.printPage)
        items.push_back(shell::ContextMenuItem::row(QStringLiteral("Export as PDF"), [this] { runExport(false); }));
    QWidget *w = window();
    // The menu is placed in window coordinates, 4 pixels below the button's left edge: a button 28
    // high gives the point (0, 32) before mapping.
    const QPoint under = export_->mapTo(w, QPoint(0, export_->height() + 4));
    shell::ContextMenu::open(w, under, std::move(items));
}

void NotePageView::runExport(bool word)
{
    // Waiting edits are flushed before the page is read from the store for the export.
    flushSaves();
    const auto page = pageIn(g_.store.get(), pageId_);
    if (!page || exporting_)
        return;
    auto hook = word ? g_.exportHooks.exportPageDocx : g_.exportHooks.printPage;
    if (!hook)
        return;
    exporting_ = true;
    export_->setText(QStringLiteral("Exporting…"));
    export_->setEnabled(false);
    // The lambda captures nothing and takes its data as parameters: a coroutine copies parameters
    // into its frame, while captures would die with the lambda when runExport returns. QCoro
    // starts the task at once and lets it run on after the returned object is dropped.
    auto run = [](QPointer<NotePageView> self, std::function<QCoro::Task<void>(db::NotePage)> hook, db::NotePage page) -> QCoro::Task<> {
        try {
            // The hook is called inside the try, so an exception thrown before the first
            // suspension is reported like a later one.
            QCoro::Task<void> exporting = hook(page);
            co_await exporting;
        } catch (const std::exception &e) {
            bc::log::error("Bramblecrest", QStringLiteral("Note export failed: %1").arg(bc::errorText(e)));
            store::messageDialog(QStringLiteral("Export failed: ") + bc::errorText(e));
        } catch (...) {
            bc::logCaught(QStringLiteral("Note export failed:"));
            store::messageDialog(QStringLiteral("Export failed: ") + bc::errorText(std::current_exception()));
        }
        // The view may be destroyed while the export is awaited. QPointer is then null, and no
        // member may be touched.
        if (!self)
            co_return;
        // Reached after success and failure alike, since both handlers swallow the exception;
        // otherwise a failed export would leave the button disabled.
        self->exporting_ = false;
        self->export_->setText(QStringLiteral("Export"));
        self->export_->setEnabled(true);
    };
    run(QPointer<NotePageView>(this), hook, *page);
}

} // namespace bc::notes
