/*
 * Shows the operative note as text, swaps in an editor for it, and writes the draft back through
 * the save actions. Opening copies the stored note into base_ and the box. A save compares the
 * draft with base_ to see whether anything was typed, and the stored note with base_ to see
 * whether it changed elsewhere. refresh() picks the panel to show from open_, so open_ is set
 * first and refresh() called after.
 */
#include "card/ui/operativeNote.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/stepsTab.h"

#include "core/clock.h"
#include "core/error.h"
#include "widgets/dialogShell.h"
#include "store/services.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace bc::card {

OperativeNote::OperativeNote(StepsTab *tab, store::Store &store, store::CardActions &card, store::SaveActions &save,
                             QVBoxLayout *into, std::function<bool()> commitsSuppressed)
    : tab_(tab), store_(store), card_(card), save_(save), commitsSuppressed_(std::move(commitsSuppressed))
{
    build(into);
}

OperativeNote::~OperativeNote()
{
    // The timer's callback writes to this object, so a pending one is cancelled before the members
    // go.
    if (flashArmed_)
        bc::clock().cancel(flashTimer_);
}

// The note box losing focus saves it (true: the event was that); the pointer reaching the note text
// makes it selectable.
bool OperativeNote::filterEvent(QObject *watched, QEvent *event)
{
    // box_ is null until the editor is first built. While commits are suppressed, a focus loss
    // falls through to false and nothing is saved.
    if (box_ && watched == box_ && event->type() == QEvent::FocusOut && !commitsSuppressed_()) {
        save(false);
        return true;
    }
    if (watched == text_ && event->type() == QEvent::Enter && text_->textInteractionFlags() == Qt::NoTextInteraction)
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return false;
}

void OperativeNote::build(QVBoxLayout *into)
{
    view_ = new QWidget(tab_);
    auto *viewColumn = new QVBoxLayout(view_);
    viewColumn->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QHBoxLayout;
    saved_ = new QLabel(QStringLiteral("✓ Saved"), view_);
    saved_->setObjectName(QStringLiteral("noteSaved"));
    saved_->setVisible(false);
    bar->addWidget(saved_);
    bar->addStretch();
    preview_ = new QPushButton(QStringLiteral("⤢ Preview"), view_);
    auto *editNote = new QPushButton(QStringLiteral("Edit Note"), view_);
    bar->addWidget(preview_);
    bar->addWidget(editNote);
    viewColumn->addLayout(bar);
    text_ = new WrapLabel(view_);
    text_->setObjectName(QStringLiteral("noteText"));
    text_->setTextFormat(Qt::PlainText);
    // Selectable by mouse from the moment the pointer reaches it: a selectable label lays its text out
    // as a whole document, which the card need not pay for when it opens.
    text_->installEventFilter(tab_);
    viewColumn->addWidget(text_);
    into->addWidget(view_);

    // ensureEditor() adds the editor to this same layout later.
    into_ = into;

    QObject::connect(editNote, &QPushButton::clicked, tab_, [this] { open(); });
    QObject::connect(preview_, &QPushButton::clicked, tab_, [this] { showPreview(); });
}

void OperativeNote::showPreview()
{
    const auto held = store_.snapshot();
    auto *shell = new widgets::DialogShell(tab_->window(), {QStringLiteral("notePreviewTitle"), QStringLiteral("Procedure"), {}, {}, 760});
    auto *text = new QLabel(held->override ? held->override->operative_note : QString());
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setStyleSheet(QStringLiteral("font-family: Georgia, serif; font-size: 16px; line-height: 1.6;"));
    shell->setBody(text);
    auto *close = new QPushButton(QStringLiteral("✕"));
    close->setAccessibleName(QStringLiteral("Close"));
    // deleteLater() waits until the click has been handled, so the shell is not destroyed under
    // the signal that closes it.
    QObject::connect(close, &QPushButton::clicked, shell, &QObject::deleteLater);
    shell->setFooter({close});
    shell->setOnEscape([shell] { shell->deleteLater(); });
    shell->show();
}

// The note's editor is built the first time the note is opened.
void OperativeNote::ensureEditor()
{
    if (edit_)
        return;
    edit_ = new QWidget(tab_);
    auto *editColumn = new QVBoxLayout(edit_);
    editColumn->setContentsMargins(0, 0, 0, 0);
    box_ = new QPlainTextEdit(edit_);
    box_->setPlaceholderText(StepsTab::kOperativeNotePlaceholder);
    box_->setAccessibleName(QStringLiteral("Operative note"));
    // Room for fourteen lines plus 14 pixels: a line spacing of 16 gives 16 * 14 + 14 = 238.
    box_->setMinimumHeight(QFontMetrics(box_->font()).lineSpacing() * 14 + 14);
    box_->setTabChangesFocus(true);
    editColumn->addWidget(box_);
    notice_ = new QLabel(StepsTab::kNoteConflict, edit_);
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 6px;").arg(tok("--warn-text"), tok("--warn-bg")));
    notice_->setVisible(false);
    editColumn->addWidget(notice_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancelButton = new QPushButton(QStringLiteral("Cancel"), edit_);
    auto *saveButton = new QPushButton(QStringLiteral("Save Note"), edit_);
    // If Cancel could take the focus, a click on it would first make the box lose it, and that
    // would save the very draft being discarded.
    cancelButton->setFocusPolicy(Qt::NoFocus);
    saveButton->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(cancelButton);
    buttons->addWidget(saveButton);
    editColumn->addLayout(buttons);
    edit_->setVisible(false);
    into_->addWidget(edit_);

    QObject::connect(saveButton, &QPushButton::clicked, tab_, [this] { save(true); });
    QObject::connect(cancelButton, &QPushButton::clicked, tab_, [this] {
        // open_ falls before the editor is hidden, so a focus loss caused by the hiding finds
        // save() returning at once. The draft stays in the box until the next open() overwrites
        // it.
        open_ = false;
        notice_->setVisible(false);
        refresh();
    });
    box_->installEventFilter(tab_);
}

void OperativeNote::refresh()
{
    const auto held = store_.snapshot();
    const QString note = held->override ? held->override->operative_note : QString();
    view_->setVisible(!open_);
    if (edit_)
        edit_->setVisible(open_);
    preview_->setVisible(!note.isEmpty());
    text_->setText(note.isEmpty() ? QStringLiteral("No operative note yet. Click \"Edit Note\" to add detailed surgical documentation.")
                                     : note);
    // Changing a dynamic property does not restyle a widget, so the label is polished again when
    // the note turns empty or stops being so. An invalid value means the property was never set.
    const QVariant empty = text_->property("empty");
    if (!empty.isValid() || empty.toBool() != note.isEmpty()) {
        text_->setProperty("empty", note.isEmpty());
        if (empty.isValid()) {
            text_->style()->unpolish(text_);
            text_->style()->polish(text_);
        }
    }
}

void OperativeNote::open()
{
    if (!tab_->live())
        return;
    const auto held = store_.snapshot();
    base_ = held->override ? held->override->operative_note : QString();
    warnedRemote_.reset();
    ensureEditor();
    open_ = true;
    notice_->setVisible(false);
    box_->setPlainText(base_);
    // A hidden box cannot take the focus, so refresh() shows the editor first.
    refresh();
    box_->setFocus();
}

void OperativeNote::save(bool explicitSave)
{
    // saving_ keeps a second save out while write() is still running, should the save let a focus
    // loss through.
    if (!open_ || saving_ || !tab_->live())
        return;
    const QString draft = box_->toPlainText();
    if (draft == base_) {
        if (explicitSave) {
            open_ = false;
            refresh();
        }
        return;
    }
    const auto held = store_.snapshot();
    const QString current = held->override ? held->override->operative_note : QString();
    if (current != base_) {
        // Changed on another device: only a second explicit save over the same remote value replaces it.
        if (!(explicitSave && warnedRemote_ && *warnedRemote_ == current)) {
            // Example: the edit began from "A" and the store now holds "B". The first Save Note
            // records "B" and shows the notice; the next one writes the draft if the store still
            // holds "B", but warns again if it holds "C". A focus loss shows the notice without
            // recording anything, so it does not count as the first try.
            if (explicitSave)
                warnedRemote_ = current;
            notice_->setVisible(true);
            return;
        }
    }
    // After a failed write base_ and the open editor stay as they are, so the draft can be saved
    // again. The tab may also have been torn down during the save, and then no widget is touched.
    if (!write(draft) || tab_->tornDown())
        return;
    // With the draft as the new base, the next save does not take this write for a change made
    // elsewhere.
    base_ = draft;
    warnedRemote_.reset();
    notice_->setVisible(false);
    if (explicitSave)
        open_ = false;
    refresh();
    flashSaved();
}

// Writes the note; a failure other than the card being removed elsewhere is reported.
bool OperativeNote::write(const QString &draft)
{
    saving_ = true;
    bool saved = false;
    // Exceptions from the save end here, so that control reaches the line clearing saving_; left
    // set, it would block later saves.
    try {
        saved = save_.saveOverrideField(QStringLiteral("operative_note"), draft);
    } catch (const bc::Error &e) {
        if (e.code() != QStringLiteral("removed_elsewhere"))
            card_.reportSaveError(std::current_exception());
    } catch (...) {
        card_.reportSaveError(std::current_exception());
    }
    saving_ = false;
    return saved;
}

void OperativeNote::flashSaved()
{
    saved_->setVisible(true);
    // A save while the mark still shows restarts the delay, so the earlier timer cannot hide the
    // mark too soon.
    if (flashArmed_)
        bc::clock().cancel(flashTimer_);
    // The label belongs to the tab's widgets, not to this object, so the callback checks that it
    // still exists.
    QPointer<QLabel> mark(saved_);
    flashArmed_ = true;
    flashTimer_ = bc::clock().after(2000, [this, mark] {
        if (mark) {
            flashArmed_ = false;
            mark->setVisible(false);
        }
    });
}

} // namespace bc::card
