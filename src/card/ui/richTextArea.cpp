/*
 * Wraps one rich-text editor in two widgets. RichTextField shows its value read-only and swaps in
 * the editor on request: it claims a lock, saves on the button or when the focus leaves, and
 * reopens with the typed text if the save fails. RichTextArea is edited in place and delays its
 * change report until after painting, but flushes it early on the next press, on hiding or on a
 * new value. Both load through loadFragment(), read back through fragment() and format through a
 * QTextCursor. Qt::PopupFocusReason marks focus moves to or from a menu or popover, which must not
 * count as leaving.
 */
#include "card/ui/richTextArea.h"

#include "core/error.h"

#include "card/richTextFragment.h"
#include "card/ui/cardWidgets.h"
#include "core/theme.h"
#include "text/sanitizeHtml.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace bc::card {

namespace {

QColor tokenColour(const char *name) { return theme::color(QString::fromLatin1(name), theme::currentMode()); }

// A small picture of a letter drawn in its own style (B bold, I italic, U underlined).
QIcon letterIcon(const QString &letter, const QFont &base)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    QFont f = base;
    f.setPixelSize(13);
    f.setBold(letter == u'B');
    f.setItalic(letter == u'I');
    f.setUnderline(letter == u'U');
    p.setFont(f);
    p.setPen(tokenColour("--text-primary"));
    p.drawText(pm.rect(), Qt::AlignCenter, letter);
    return QIcon(pm);
}

QIcon swatchIcon(const QColor &c)
{
    QPixmap pm(14, 14);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(tokenColour("--border"));
    p.setBrush(c);
    // The half-pixel inset puts the one-pixel border on the outermost pixels: it runs from 0.5 to
    // 13.5 within the 14-pixel square.
    p.drawRoundedRect(QRectF(0.5, 0.5, 13, 13), 3, 3);
    return QIcon(pm);
}

QString html(const QString &text) { return text.toHtmlEscaped(); }

} // namespace

// ---- Constants ----

const QList<int> &fieldFontSizes()
{
    static const QList<int> sizes = {12, 13, 14, 16, 18, 20};
    return sizes;
}

const QList<NamedColour> &fieldFontColours()
{
    static const QList<NamedColour> colours = {
        {QStringLiteral("Black"), QStringLiteral("#0f172a")}, {QStringLiteral("Red"), QStringLiteral("#dc2626")},
        {QStringLiteral("Blue"), QStringLiteral("#1d4ed8")},  {QStringLiteral("Green"), QStringLiteral("#15803d")},
        {QStringLiteral("Gray"), QStringLiteral("#64748b")},
    };
    return colours;
}

// The label is what the drop-down shows and the family is what gets applied. "inherit" is not a
// font name, so addFontChoice() gives that entry no preview font.
const QList<FontChoice> &popoverFonts()
{
    static const QList<FontChoice> fonts = {
        {QStringLiteral("Default"), QStringLiteral("inherit")},
        {QStringLiteral("Arial"), QStringLiteral("Arial, sans-serif")},
        {QStringLiteral("Georgia"), QStringLiteral("Georgia, serif")},
        {QStringLiteral("Times New Roman"), QStringLiteral("\"Times New Roman\", serif")},
        {QStringLiteral("Courier New"), QStringLiteral("\"Courier New\", monospace")},
        {QStringLiteral("Helvetica"), QStringLiteral("Helvetica, sans-serif")},
    };
    return fonts;
}

const QList<SizeChoice> &popoverSizes()
{
    static const QList<SizeChoice> sizes = {
        {QStringLiteral("XS"), 10}, {QStringLiteral("S"), 12},  {QStringLiteral("M"), 14},
        {QStringLiteral("L"), 17},  {QStringLiteral("XL"), 21}, {QStringLiteral("XXL"), 26},
    };
    return sizes;
}

const QStringList &popoverTextColours()
{
    static const QStringList colours = {
        QStringLiteral("#000000"), QStringLiteral("#374151"), QStringLiteral("#6b7280"), QStringLiteral("#dc2626"),
        QStringLiteral("#2563eb"), QStringLiteral("#059669"), QStringLiteral("#7c3aed"), QStringLiteral("#d97706"),
        QStringLiteral("#be185d"), QStringLiteral("#0891b2"), QStringLiteral("#78350f"), QStringLiteral("#ffffff"),
    };
    return colours;
}

// Built anew on each call, unlike the lists above, because the green comes from the current theme.
// The entry with an empty colour stands for no highlight, and addHighlights() turns it into
// nullopt.
QList<NamedColour> popoverHighlights()
{
    return {
        {QStringLiteral("None"), QString()},
        {QStringLiteral("Yellow"), QStringLiteral("#fef08a")},
        {QStringLiteral("Green"), theme::token(QStringLiteral("--success-border"), theme::currentMode())},
        {QStringLiteral("Blue"), QStringLiteral("#bae6fd")},
        {QStringLiteral("Orange"), QStringLiteral("#fed7aa")},
        {QStringLiteral("Pink"), QStringLiteral("#fecdd3")},
        {QStringLiteral("Purple"), QStringLiteral("#e9d5ff")},
    };
}

// Works in window coordinates and opens 4 pixels right of and below the pointer, moved left if it
// would cross the right edge. With under 240 pixels left below it goes above instead: in a window
// 700 high, a pointer at y 500 leaves 196, so the top is 256. In a window 300 high, a pointer at y
// 100 also leaves 196, but 100 - 244 is negative, so the top is held at 8.
QPoint formatPopoverPosition(QPoint pointer, QSize window)
{
    const int left = std::min(pointer.x() + 4, window.width() - (kFormatPopoverWidth + 8));
    const int below = pointer.y() + 4;
    const int top = window.height() - below < 240 ? std::max(pointer.y() - 244, 8) : below;
    return {left, top};
}

// ---- RichTextEditor ----

RichTextEditor::RichTextEditor(QWidget *parent)
    : QTextEdit(parent)
{
    // The document must be in place before the writer is made, since the writer is tied to this
    // one document. Giving the editor another document later would leave fragment() reading the
    // old one.
    auto *doc = new SafeTextDocument(this);
    doc->setDocumentMargin(6);
    setDocument(doc);
    setAcceptRichText(true);
    writer_ = new FragmentWriter(doc);
}

// The writer's markup is a fixed point of the sanitiser (escaped text, fixed tags and styles), so the
// area reports it after each key as it is; a field's save passes it through the sanitiser once more.
// Only the lines edited since the last call are written again.
QString RichTextEditor::fragment() const { return writer_->fragment(); }

void RichTextEditor::loadFragment(const QString &html)
{
    readFragment(*document(), html);
    // The writer keeps lines it has already written; they belong to the previous content and must
    // go, so that the next fragment() is written from what was just loaded.
    writer_->forgetAll();
    // The caret goes to the end, so typing continues after the loaded text.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    setTextCursor(end);
}

bool RichTextEditor::canInsertFromMimeData(const QMimeData *source) const
{
    // Content with neither text nor HTML, such as a bare image, is refused.
    return source->hasText() || source->hasHtml();
}

void RichTextEditor::insertFromMimeData(const QMimeData *source)
{
    if (isReadOnly())
        return;
    QTextCursor cursor = textCursor();
    // Plain paste wins even when the source offers HTML. RichTextField turns it on for its editor,
    // while RichTextArea leaves it as it is.
    if (plainPaste_ || !source->hasHtml()) {
        cursor.insertText(source->text());
    } else {
        // Foreign markup (word processors, web pages) keeps only the formatting a field can hold.
        insertFragment(cursor, source->html());
    }
    setTextCursor(cursor);
    ensureCursorVisible();
}

void RichTextEditor::focusOutEvent(QFocusEvent *event)
{
    // The base finishes its own focus handling first, because the callback may save and hide this
    // editor.
    QTextEdit::focusOutEvent(event);
    if (onFocusLeft)
        onFocusLeft(event->reason());
}

void RichTextEditor::contextMenuEvent(QContextMenuEvent *event)
{
    // A read-only editor falls through to Qt's standard menu, so its text can still be copied.
    if (onContextMenu && !isReadOnly()) {
        onContextMenu(event->globalPos(), event->pos());
        event->accept();
        return;
    }
    QTextEdit::contextMenuEvent(event);
}

// ---- RichTextField ----

RichTextField::RichTextField(QWidget *parent)
    : QWidget(parent), placeholder_(QStringLiteral("No content yet. Click Edit to add."))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto *head = new QHBoxLayout;
    head->addStretch(1);
    editButton_ = new QPushButton(QStringLiteral("Edit"), this);
    editButton_->setStyleSheet(widgets::buttonStyle(widgets::Base));
    editButton_->setCursor(Qt::PointingHandCursor);
    head->addWidget(editButton_);
    layout->addLayout(head);
    // Kept so that the lock chip can join this row when it is first needed.
    head_ = head;

    placeholderLabel_ = new WrapLabel(this);
    placeholderLabel_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-style: italic; }").arg(tokenColour("--text-muted").name()));
    layout->addWidget(placeholderLabel_);

    connect(editButton_, &QPushButton::clicked, this, &RichTextField::startEditing);
    refreshDisplay();
}

// The display, the lock chip, the read-only line and the editor are built the first time they are needed: most
// fields of a card are only ever read, and a card opens faster without them.
QLabel *RichTextField::ensureLockChip()
{
    if (lockChip_)
        return lockChip_;
    lockChip_ = new QLabel(this);
    lockChip_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                                            " padding: 2px 8px; }")
                                 .arg(tokenColour("--warn-bg").name(), tokenColour("--warn-text").name(),
                                      tokenColour("--warn-border").name()));
    head_->addWidget(lockChip_);
    return lockChip_;
}

QLabel *RichTextField::ensureReadOnlyNote()
{
    if (readOnlyNote_)
        return readOnlyNote_;
    readOnlyNote_ = new WrapLabel(
        QStringLiteral("This text could not be decrypted on this device, so it is shown read-only and cannot be edited here."),
        this);
    readOnlyNote_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(tokenColour("--warn-text").name()));
    // The place is found from the placeholder label, not from a fixed number, because the display
    // may or may not have been inserted above it by now.
    static_cast<QVBoxLayout *>(layout())->insertWidget(layout()->indexOf(placeholderLabel_) + 1, readOnlyNote_);
    return readOnlyNote_;
}

namespace {

// The field's content as shown: read-only, selectable, exactly as tall as its text at its width.
class FieldDisplay : public QTextEdit {
public:
    explicit FieldDisplay(QWidget *parent) : QTextEdit(parent)
    {
        // The layout must ask heightForWidth() and take the answer as it is. With scroll bars off,
        // a smaller height would cut off text that nobody could scroll to.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    int heightForWidth(int width) const override
    {
        ensurePolished();
        // What the frame, border and padding take around the text.
        const QMargins around = contentsMargins() + viewportMargins();
        // The floor of 20 keeps the text width positive when the widget is narrower than its
        // margins.
        const int textWidth = std::max(20, width - around.left() - around.right());
        QTextDocument *doc = document();
        // Setting the width lays the text out again, and the size change then asks for new
        // geometry, so it is set only when it differs.
        if (int(doc->textWidth()) != textWidth)
            doc->setTextWidth(textWidth);
        // Rounded up so the last line is not clipped: a text 41.2 high with no margins gives 42.
        return int(std::ceil(doc->size().height())) + around.top() + around.bottom();
    }
    QSize sizeHint() const override
    {
        // With no width yet, 400 stands in to give a first height.
        const int w = width() > 0 ? width() : 400;
        return {w, heightForWidth(w)};
    }
    QSize minimumSizeHint() const override { return {40, sizeHint().height()}; }
};

} // namespace

QTextEdit *RichTextField::ensureDisplay()
{
    if (display_)
        return display_;
    display_ = new FieldDisplay(this);
    // The document is replaced before the size signal is connected below; that connection belongs
    // to this document's layout.
    display_->setDocument(new SafeTextDocument(display_));
    // The text starts where the heading above it does.
    display_->document()->setDocumentMargin(0);
    display_->setReadOnly(true);
    display_->setFrameShape(QFrame::NoFrame);
    // Shown as part of the card, not as a box to type in.
    display_->setStyleSheet(QStringLiteral("QTextEdit { border: none; background: transparent; padding: 0px; }"));
    display_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    display_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    display_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    display_->viewport()->setAutoFillBackground(false);
    display_->setAccessibleName(QStringLiteral("Field content"));
    connect(display_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, display_,
            [this](const QSizeF &) { display_->updateGeometry(); });
    // Between the head and the placeholder.
    static_cast<QVBoxLayout *>(layout())->insertWidget(1, display_);
    return display_;
}

RichTextEditor *RichTextField::ensureEditor()
{
    if (editor_)
        return editor_;
    editorBox_ = new QWidget(this);
    auto *box = new QVBoxLayout(editorBox_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(6);
    editor_ = new RichTextEditor(editorBox_);
    editor_->setPlainPaste(true);
    // Tab types a tab character here instead of moving the focus, which would save and close the
    // editor.
    editor_->setTabChangesFocus(false);
    editor_->setMinimumHeight(90);
    editor_->setAccessibleName(QStringLiteral("Edit field"));
    editor_->onFocusLeft = [this](Qt::FocusReason reason) { editorLostFocus(reason); };
    // popup() returns at once. The editor loses focus to the menu with PopupFocusReason, which
    // editorLostFocus() ignores.
    editor_->onContextMenu = [this](QPoint globalPos, QPoint) { formatMenu()->popup(globalPos); };
    box->addWidget(editor_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), editorBox_);
    cancelButton_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    saveButton_ = new QPushButton(QStringLiteral("Save changes"), editorBox_);
    saveButton_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary));
    // The buttons never take the focus, so a click on them is not taken for leaving the region.
    for (QPushButton *b : {cancelButton_, saveButton_}) {
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b);
    }
    box->addLayout(buttons);
    editorBox_->hide();
    layout()->addWidget(editorBox_);
    connect(saveButton_, &QPushButton::clicked, this, &RichTextField::saveChanges);
    connect(cancelButton_, &QPushButton::clicked, this, &RichTextField::cancelEditing);
    return editor_;
}

RichTextField::~RichTextField()
{
    // A field torn down with its card saves nothing; an open claim is let go.
    tearingDown_ = true;
    // The editor is a child widget and is deleted only after this destructor has run, so its
    // callbacks into the field are cut first.
    if (editor_) {
        editor_->onFocusLeft = nullptr;
        editor_->onContextMenu = nullptr;
    }
    // An open editor means a claim is still held; a closed one has already released it in
    // closeEditor().
    if (editing_ && release_)
        release_();
}

// While the editor is open only value_ changes: the typed text stays, and the new value appears if
// the editor closes without a save.
void RichTextField::setValue(const QString &html)
{
    value_ = html;
    refreshDisplay();
}

QString RichTextField::value() const { return value_; }

void RichTextField::setOnSave(SaveFn onSave) { onSave_ = std::move(onSave); }

void RichTextField::setPlaceholder(const QString &text)
{
    placeholder_ = text;
    refreshDisplay();
}

void RichTextField::setLockTarget(const QString &entity, const QString &entityId, const QString &field)
{
    lockEntity_ = entity;
    lockEntityId_ = entityId;
    lockField_ = field;
}

// An empty name means unlocked. A lock hides the Edit button and stops startEditing(), but an
// editor that is already open stays open.
void RichTextField::setLockedBy(const QString &name)
{
    lockedBy_ = name;
    refreshDisplay();
}

// A claim that returns false keeps the editor from opening. Each successful claim is matched by
// one release, either when the editor closes or when the field is destroyed while editing. Without
// a claim hook editing is allowed.
void RichTextField::setLockHooks(std::function<bool()> claim, std::function<void()> release)
{
    claim_ = std::move(claim);
    release_ = std::move(release);
}

void RichTextField::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A theme switch redraws the content with the colours of the new theme.
    if (event->type() == QEvent::PaletteChange && !editing_)
        refreshDisplay();
}

bool RichTextField::isReadOnlyPlaceholder() const { return store::isSealedPlaceholder(value_); }

// The one place that decides which parts show. It is called after each change of value, lock,
// placeholder or editing state, and must cope with parts that have not been built yet.
void RichTextField::refreshDisplay()
{
    const bool placeholderValue = isReadOnlyPlaceholder();
    const bool locked = !lockedBy_.isEmpty();
    editButton_->setVisible(!editing_ && !locked && !placeholderValue);
    // The chip is built only for a lock, but once it exists it must also be hidden again when the
    // lock ends. The read-only note below follows the same pattern.
    if (locked || lockChip_)
        ensureLockChip()->setVisible(!editing_ && locked);
    if (locked) {
        lockChip_->setText(QStringLiteral("%1 is editing").arg(lockedBy_));
        lockChip_->setToolTip(QStringLiteral("%1 is editing this right now — it unlocks when they finish.").arg(lockedBy_));
        lockChip_->setAccessibleName(lockChip_->text());
    }
    if (placeholderValue || readOnlyNote_)
        ensureReadOnlyNote()->setVisible(!editing_ && placeholderValue);
    if (editorBox_)
        editorBox_->setVisible(editing_);

    const bool blank = isBlankFragment(value_);
    placeholderLabel_->setText(html(placeholder_));
    placeholderLabel_->setVisible(!editing_ && blank);
    if (display_)
        display_->setVisible(!editing_ && !blank);
    // Nothing to show means the display is neither built nor filled. While editing, its old
    // content stays hidden until closeEditor() refreshes it.
    if (editing_ || blank)
        return;
    ensureDisplay()->setVisible(true);
    // A sealed placeholder is escaped so it appears as literal text; other values are sanitised
    // before they reach the document.
    const QString safe = placeholderValue ? value_.toHtmlEscaped() : text::sanitizeHtml(value_);
    // The dark recolouring touches only this shown copy. value_ keeps its own colours, and the
    // editor loads from value_, so a save does not store colours meant for the dark theme.
    readFragment(*display_->document(),
                 theme::currentMode() == theme::Mode::Dark ? theme::recolourRichTextForDark(safe) : safe);
}

void RichTextField::startEditing()
{
    // Hiding the button is not enough, since saveChanges() also calls this. The claim comes after
    // these checks, so no lock is taken for an edit that cannot start.
    if (editing_ || isReadOnlyPlaceholder() || !lockedBy_.isEmpty())
        return;
    if (claim_ && !claim_())
        return;
    const bool reopening = failedHtml_.has_value();
    ensureEditor();
    editor_->loadFragment(reopening ? *failedHtml_ : value_);
    // The baseline is read back from the editor, not taken from value_, because loading and
    // rewriting may change the markup of the same text; otherwise opening and closing could look
    // like an edit. On reopening the earlier baseline stays: measured against the failed text
    // itself, a second save would look unchanged and be skipped.
    if (!reopening)
        openingHtml_ = text::sanitizeHtml(editor_->fragment());
    failedHtml_.reset();
    editing_ = true;
    refreshDisplay();
    editor_->setFocus(Qt::OtherFocusReason);
}

void RichTextField::closeEditor()
{
    if (!editing_)
        return;
    // Cleared before anything is hidden: hiding the editor moves the focus, and editorLostFocus()
    // must then find editing_ false, or it would start a save of its own.
    editing_ = false;
    if (menu_)
        menu_->close();
    if (release_)
        release_();
    refreshDisplay();
}

void RichTextField::saveChanges()
{
    if (!editing_ || tearingDown_)
        return;
    // Sanitised like openingHtml_, so the two can be compared as strings.
    const QString typed = text::sanitizeHtml(editor_->fragment());
    // Unchanged text closes the editor without calling onSave_.
    if (typed == openingHtml_ || isReadOnlyPlaceholder()) {
        closeEditor();
        return;
    }
    // typed is already taken, so the editor can close first; a focus change during the save or its
    // error message then does not start another save.
    closeEditor();
    bool saved = false;
    // The save may destroy this field, for example by closing its card; no member may be used
    // afterwards until alive has been checked.
    QPointer<RichTextField> alive(this);
    if (onSave_) {
        // An exception is shown to the user and leaves saved false, so it ends like a save that
        // returned false.
        try {
            saved = onSave_(typed);
        } catch (const std::exception &e) {
            store::messageDialog(QStringLiteral("Not saved: %1").arg(bc::errorText(e)));
        } catch (...) {
            store::messageDialog(QStringLiteral("Not saved: %1").arg(bc::errorText(std::current_exception())));
        }
    }
    if (!alive || alive->tearingDown_)
        return;
    if (saved) {
        value_ = typed;
        refreshDisplay();
        return;
    }
    // Nothing typed is lost: the editor comes back with it.
    failedHtml_ = typed;
    // closeEditor() let the lock go, so this claims it again. If the claim is refused or someone
    // else now holds the lock, the editor stays closed and failedHtml_ waits for the next
    // successful start.
    startEditing();
}

void RichTextField::cancelEditing()
{
    // Text kept from a failed save is dropped too, so the next edit starts from value_.
    failedHtml_.reset();
    closeEditor();
}

void RichTextField::editorLostFocus(Qt::FocusReason reason)
{
    if (!editing_ || tearingDown_ || reason == Qt::PopupFocusReason)
        return;
    // Decided at once, while the card is still the open one: the focus has already landed (a click on
    // another tab or card moves it before it changes anything). A move into the menu or back into
    // the region is not leaving.
    if (editor_->hasFocus() || (menu_ && menu_->isVisible()))
        return;
    // With no focus widget at all, as when the application loses the focus, the text is saved too.
    // Focus inside the field, for instance on its Edit button, is not leaving.
    QWidget *focus = QApplication::focusWidget();
    if (focus && isAncestorOf(focus) && focus != display_)
        return;
    saveChanges();
}

void RichTextField::runMenuCommand(const std::function<void(QTextCursor &)> &command)
{
    // textCursor() returns a copy. Formatting through it changes the document, but the editor
    // takes over the resulting caret and selection only through setTextCursor().
    QTextCursor cursor = editor_->textCursor();
    command(cursor);
    editor_->setTextCursor(cursor);
    editor_->setFocus(Qt::PopupFocusReason);
}

// Built at the first right-click and then reused; its actions read the editor's cursor when they
// run, not when the menu is made.
QMenu *RichTextField::formatMenu()
{
    if (menu_)
        return menu_;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("formatMenu"));
    menu->setTitle(QStringLiteral("Format text"));
    menu->setAccessibleName(QStringLiteral("Format text"));
    widgets::styleMenu(menu);
    const QFont base = font();
    menu->addAction(letterIcon(QStringLiteral("B"), base), QStringLiteral("Bold"), this,
                    [this] { runMenuCommand([](QTextCursor &c) { toggleBold(c); }); });
    menu->addAction(letterIcon(QStringLiteral("I"), base), QStringLiteral("Italic"), this,
                    [this] { runMenuCommand([](QTextCursor &c) { toggleItalic(c); }); });
    menu->addAction(letterIcon(QStringLiteral("U"), base), QStringLiteral("Underline"), this,
                    [this] { runMenuCommand([](QTextCursor &c) { toggleUnderline(c); }); });
    menu->addAction(swatchIcon(QColor(kFieldHighlight)), QStringLiteral("Highlight"), this,
                    [this] { runMenuCommand([](QTextCursor &c) { applyHighlight(c, QColor(kFieldHighlight)); }); });
    menu->addAction(QStringLiteral("✕ Remove highlight"), this,
                    [this] { runMenuCommand([](QTextCursor &c) { applyHighlight(c, std::nullopt); }); });
    menu->addSeparator();
    QMenu *sizes = menu->addMenu(QStringLiteral("Font Size ›"));
    sizes->setAccessibleName(QStringLiteral("Font Size"));
    // Sizes and colours from this menu are applied with MarkupForm::Font, whereas the popover of
    // RichTextArea uses MarkupForm::Span.
    for (int px : fieldFontSizes())
        sizes->addAction(QStringLiteral("%1px").arg(px), this,
                         [this, px] { runMenuCommand([px](QTextCursor &c) { applyFontSize(c, px, MarkupForm::Font); }); });
    QMenu *colours = menu->addMenu(QStringLiteral("Font Color ›"));
    colours->setAccessibleName(QStringLiteral("Font Color"));
    for (const NamedColour &nc : fieldFontColours()) {
        const QColor c(nc.colour);
        colours->addAction(swatchIcon(c), nc.label, this, [this, c] {
            runMenuCommand([c](QTextCursor &cur) { applyTextColour(cur, c, MarkupForm::Font); });
        });
    }
    menu_ = menu;
    return menu;
}

// ---- RichTextArea ----

RichTextArea::RichTextArea(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    editor_ = new RichTextEditor(this);
    // Unlike the field's editor, Tab leaves the area, so a form can be walked through by keyboard.
    editor_->setTabChangesFocus(true);
    layout->addWidget(editor_);
    setRows(4);
    connect(editor_, &QTextEdit::textChanged, this, &RichTextArea::contentChanged);
    editor_->onFocusLeft = [this](Qt::FocusReason reason) {
        // The format popover takes the focus while the user is still working on this text, so that
        // move is neither flushed nor reported as leaving.
        if (reason == Qt::PopupFocusReason && popover_ && popover_->isVisible())
            return;
        // Flushed first, so htmlChanged comes before focusLeft and both carry the current text.
        flushChange();
        emit focusLeft(html_);
    };
    editor_->onContextMenu = [this](QPoint globalPos, QPoint) {
        QWidget *win = window();
        openFormatPopover(win->mapFromGlobal(globalPos));
    };
}

RichTextArea::~RichTextArea()
{
    // A change still pending here is dropped, not reported; only the application-wide filter is
    // taken back.
    if (changePending_)
        qApp->removeEventFilter(this);
    editor_->onFocusLeft = nullptr;
    editor_->onContextMenu = nullptr;
    disconnect(editor_, nullptr, this, nullptr);
}

// While a report is pending html_ is out of date, so the text is read from the editor instead.
QString RichTextArea::html() const { return changePending_ ? editor_->fragment() : html_; }

void RichTextArea::setHtml(const QString &html)
{
    // Typing not yet reported goes out before it is replaced, and html_ is then current for the
    // comparison below.
    flushChange();
    // A parent that hands back the value it was just told changes nothing, so the caret and the
    // undo history survive.
    if (html == html_)
        return;
    // Loading fires textChanged; the flag keeps it from being reported as typing, so setHtml()
    // does not emit htmlChanged for the new value.
    loading_ = true;
    editor_->loadFragment(html);
    loading_ = false;
    // Holds the writer's form of the text, which may differ from the markup passed in.
    html_ = editor_->fragment();
}

void RichTextArea::setPlaceholderText(const QString &text) { editor_->setPlaceholderText(text); }

void RichTextArea::setReadOnly(bool readOnly) { editor_->setReadOnly(readOnly); }

// Counts 22 pixels a row, so the default of 4 rows gives a minimum height of 88. The area may
// still grow beyond it.
void RichTextArea::setRows(int rows) { setMinimumHeight(rows * 22); }

namespace {
// Posted below the window's update request, so it is delivered after the paint of the same pass.
const QEvent::Type kReportChange = QEvent::Type(QEvent::registerEventType());
} // namespace

// A keystroke only marks the region changed: the fragment is written and reported after the region
// has painted the key (the writing and whatever the parent does with the value wait for that).
void RichTextArea::contentChanged()
{
    // Several edits before a report count as one, since the fragment is read only when the report
    // is made.
    if (loading_ || changePending_)
        return;
    changePending_ = true;
    // Until then, the next press anywhere reports it first, so nothing acts on an older value.
    qApp->installEventFilter(this);
    // An early flush leaves its posted event in the queue. The flag stays set until that event
    // arrives, so fast typing does not pile up events; the one in the queue reports whatever is
    // pending by then, or nothing.
    if (!reportPosted_) {
        reportPosted_ = true;
        QCoreApplication::postEvent(this, new QEvent(kReportChange), Qt::LowEventPriority - 1);
    }
}

void RichTextArea::flushChange()
{
    if (!changePending_)
        return;
    // State is settled before the signal: a slot that calls html() or setHtml() finds nothing
    // pending and html_ up to date, so it cannot start a second report of the same change.
    changePending_ = false;
    qApp->removeEventFilter(this);
    html_ = editor_->fragment();
    emit htmlChanged(html_);
}

bool RichTextArea::event(QEvent *event)
{
    if (event->type() == kReportChange) {
        // Cleared before the flush, so that an edit made by a slot can post a new event.
        reportPosted_ = false;
        flushChange();
        return true;
    }
    return QWidget::event(event);
}

bool RichTextArea::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sits on the application, and only while a change is pending, so it sees input
    // before its target does. When "ab" is typed fast, the press of b reports the text with a
    // before b is inserted. Returning false lets the event go on to its target.
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::Close:
        flushChange(); // may free this area: nothing of it is touched after
        break;
    default:
        break;
    }
    Q_UNUSED(watched);
    return false;
}

void RichTextArea::hideEvent(QHideEvent *event)
{
    // Hiding the area, as when its tab is switched, reports pending text at once instead of
    // waiting for the posted event.
    flushChange();
    QWidget::hideEvent(event);
}

QFrame *RichTextArea::openFormatPopover(QPoint windowPointer)
{
    if (editor_->isReadOnly())
        return nullptr;
    const QTextCursor cursor = editor_->textCursor();
    // Anchor and position are kept apart so that a selection made backwards comes back the same
    // way round.
    savedAnchor_ = cursor.anchor();
    savedPosition_ = cursor.position();
    if (popover_)
        popover_->deleteLater();
    popover_ = buildPopover();
    QWidget *win = window();
    // The size must be settled before the popover is placed and shown.
    popover_->adjustSize();
    // The position is worked out inside the window, but a popup is a top-level window and moves in
    // screen coordinates, hence the mapping.
    popover_->move(win->mapToGlobal(formatPopoverPosition(windowPointer, win->size())));
    popover_->show();
    return popover_;
}

void RichTextArea::runPopoverCommand(const std::function<void(QTextCursor &)> &command, bool needsText)
{
    QTextCursor cursor(editor_->document());
    // The first call moves both ends of the cursor, the second only the caret. With anchor 5 and
    // position 2 this selects characters 2 to 5 with the caret at 2.
    cursor.setPosition(savedAnchor_);
    cursor.setPosition(savedPosition_, QTextCursor::KeepAnchor);
    // Closing only schedules the popover's deletion, so the button whose click is running this
    // survives until it returns.
    if (popover_)
        popover_->close();
    // Without a selected range a command only closes the popover.
    if (!cursor.hasSelection() || (needsText && cursor.selectedText().isEmpty())) {
        editor_->setFocus(Qt::PopupFocusReason);
        return;
    }
    // A command may change the document in several steps, each firing textChanged; loading_
    // silences them.
    loading_ = true; // one report for the whole command, after it
    command(cursor);
    loading_ = false;
    // Font and size commands pass needsText and leave the caret behind the changed text, while
    // colours and highlights keep the selection.
    if (needsText)
        cursor.setPosition(cursor.selectionEnd());
    editor_->setTextCursor(cursor);
    editor_->setFocus(Qt::PopupFocusReason);
    // contentChanged() is called by hand because its signal was silenced, and the flush reports at
    // once instead of after the next paint.
    contentChanged();
    flushChange();
}

namespace {

// A square of a colour the popover applies (empty: "✕", none).
QPushButton *colourSwatch(QWidget *pop, const QString &colour, const QString &name)
{
    auto *b = new QPushButton(pop);
    b->setFixedSize(20, 20);
    b->setAccessibleName(name);
    b->setToolTip(name);
    b->setCursor(Qt::PointingHandCursor);
    const QString fill = colour.isEmpty() ? QStringLiteral("transparent") : colour;
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 4px; }")
                         .arg(fill, tokenColour("--border").name()));
    if (colour.isEmpty())
        b->setText(QStringLiteral("✕"));
    return b;
}

} // namespace

QFrame *RichTextArea::buildPopover()
{
    auto *pop = new QFrame(this, Qt::Popup);
    // Each opening builds a fresh popover, so it takes the current theme and a closed one need not
    // be kept.
    pop->setAttribute(Qt::WA_DeleteOnClose);
    pop->setObjectName(QStringLiteral("formatTextPopover"));
    pop->setAccessibleName(QStringLiteral("Format Text"));
    pop->setFixedWidth(kFormatPopoverWidth);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), pop, pop, &QWidget::close);
    // Escape must work while the focus is on a control inside the popover, not just on the frame.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    pop->setFrameShape(QFrame::StyledPanel);
    // The object name in the selector keeps this border and background off the child widgets.
    pop->setStyleSheet(QStringLiteral("QFrame#formatTextPopover { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(tokenColour("--bg-white").name(), tokenColour("--border").name()));
    auto *layout = new QVBoxLayout(pop);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("Format Text"), pop);
    QFont tf = title->font();
    tf.setBold(true);
    title->setFont(tf);
    layout->addWidget(title);

    addFontChoice(pop, layout);
    addSizeChoices(pop, layout);
    addTextColours(pop, layout);
    addHighlights(pop, layout);
    return pop;
}

void RichTextArea::addFontChoice(QFrame *pop, QVBoxLayout *layout)
{
    auto *fonts = new QComboBox(pop);
    fonts->setAccessibleName(QStringLiteral("Font"));
    // A prompt, not a choice: it has no family, and the handler below ignores index 0.
    fonts->addItem(QStringLiteral("Select font…"));
    for (const FontChoice &f : popoverFonts()) {
        fonts->addItem(f.label, f.family);
        if (f.family != QLatin1String("inherit")) {
            QFont shown = fonts->font();
            shown.setFamilies(QStringList{f.label});
            // The item just added is the last one; it is drawn in its own font as a preview.
            fonts->setItemData(fonts->count() - 1, shown, Qt::FontRole);
        }
    }
    // activated fires only for a choice by the user, and also when the current entry is picked
    // again.
    connect(fonts, &QComboBox::activated, this, [this, fonts](int index) {
        if (index <= 0)
            return;
        const QString family = fonts->itemData(index).toString();
        runPopoverCommand([family](QTextCursor &c) { applyFontFamily(c, family); }, true);
    });
    layout->addWidget(fonts);
}

void RichTextArea::addSizeChoices(QFrame *pop, QVBoxLayout *layout)
{
    auto *sizes = new QHBoxLayout;
    sizes->setSpacing(4);
    for (const SizeChoice &s : popoverSizes()) {
        auto *b = new QPushButton(s.label, pop);
        b->setToolTip(QStringLiteral("%1px").arg(s.px));
        b->setStyleSheet(QStringLiteral("QPushButton { padding: 3px 0px; min-width: 0px; border: 1px solid %1;"
                                        " border-radius: 4px; background: %2; color: %3; }"
                                        " QPushButton:hover { background: %4; }")
                             .arg(tokenColour("--border").name(), tokenColour("--bg-white").name(),
                                  tokenColour("--text-primary").name(), tokenColour("--bg-hover").name()));
        // The buttons share the row's width, helped by the zero minimum width in their style.
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setCursor(Qt::PointingHandCursor);
        const int px = s.px;
        connect(b, &QPushButton::clicked, this,
                [this, px] { runPopoverCommand([px](QTextCursor &c) { applyFontSize(c, px, MarkupForm::Span); }, true); });
        sizes->addWidget(b);
    }
    layout->addLayout(sizes);
}

void RichTextArea::addTextColours(QFrame *pop, QVBoxLayout *layout)
{
    layout->addWidget(new QLabel(QStringLiteral("Text color"), pop));
    auto *colourGrid = new QGridLayout;
    colourGrid->setSpacing(4);
    int i = 0;
    for (const QString &colour : popoverTextColours()) {
        QPushButton *b = colourSwatch(pop, colour, colour);
        const QColor c(colour);
        connect(b, &QPushButton::clicked, this,
                [this, c] { runPopoverCommand([c](QTextCursor &cur) { applyTextColour(cur, c, MarkupForm::Span); }, false); });
        // Six swatches to a row: the twelve colours fill two rows, and index 7 goes to row 1,
        // column 1.
        colourGrid->addWidget(b, i / 6, i % 6);
        ++i;
    }
    layout->addLayout(colourGrid);
}

void RichTextArea::addHighlights(QFrame *pop, QVBoxLayout *layout)
{
    layout->addWidget(new QLabel(QStringLiteral("Highlight"), pop));
    auto *highlights = new QHBoxLayout;
    highlights->setSpacing(4);
    for (const NamedColour &h : popoverHighlights()) {
        QPushButton *b = colourSwatch(pop, h.colour, h.label);
        // nullopt tells applyHighlight() to clear the highlight, as the field's "Remove highlight"
        // entry does; a QColor made from an empty name would be invalid instead.
        const std::optional<QColor> c = h.colour.isEmpty() ? std::nullopt : std::optional<QColor>(QColor(h.colour));
        connect(b, &QPushButton::clicked, this,
                [this, c] { runPopoverCommand([c](QTextCursor &cur) { applyHighlight(cur, c); }, false); });
        highlights->addWidget(b);
    }
    // The stretch takes the spare width, so the fixed-size swatches stay together on the left.
    highlights->addStretch(1);
    layout->addLayout(highlights);
}

} // namespace bc::card
