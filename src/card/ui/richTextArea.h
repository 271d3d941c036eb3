// Rich-text field widgets: the display-then-edit field and the always-editable area with its
// "Format Text" popover. Both hold the stored HTML fragment (card/richTextFragment.h reads and
// writes it); what they show is sanitised first, and recoloured for the dark theme on display only.
#pragma once

#include <QPointer>
#include <QTextEdit>
#include <QWidget>
#include <functional>
#include <optional>

class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace bc::card {

// ---- Constants of the field's right-click menu ----
struct NamedColour {
    QString label;
    QString colour; // empty: none
};
// "Font Size ›": 12, 13, 14, 16, 18, 20 px.
const QList<int> &fieldFontSizes();
// "Font Color ›": Black, Red, Blue, Green, Gray.
const QList<NamedColour> &fieldFontColours();
inline const QString kFieldHighlight = QStringLiteral("#fef08a");

// ---- Constants of the "Format Text" popover ----
struct FontChoice {
    QString label;
    QString family; // the font-family value written
};
struct SizeChoice {
    QString label;
    int px;
};
const QList<FontChoice> &popoverFonts();
const QList<SizeChoice> &popoverSizes();
const QStringList &popoverTextColours();
// None (removes the highlight), Yellow, Green (the theme's success border colour), Blue, Orange, Pink, Purple.
QList<NamedColour> popoverHighlights();

inline constexpr int kFormatPopoverWidth = 270;
// Top-left of the popover in window coordinates for a right-click at pointer, kept inside the
// window: left = min(x + 4, width − 278); top = y + 4, or max(y − 244, 8) when less than 240 px
// would be left below.
QPoint formatPopoverPosition(QPoint pointer, QSize window);

// The editable region both widgets use: a text edit on a document that never fetches resources,
// whose paste is either the clipboard's plain text or its HTML through the sanitiser and our reader.
class RichTextEditor : public QTextEdit {
    Q_OBJECT
public:
    explicit RichTextEditor(QWidget *parent = nullptr);
    void setPlainPaste(bool plain) { plainPaste_ = plain; }
    // The stored fragment of what the region holds.
    QString fragment() const;
    // Replaces the content with a stored fragment (sanitised); the caret goes to the end.
    void loadFragment(const QString &html);

    std::function<void(Qt::FocusReason)> onFocusLeft;
    std::function<void(QPoint globalPos, QPoint localPos)> onContextMenu;

protected:
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    void focusOutEvent(QFocusEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    bool plainPaste_ = false;
    class FragmentWriter *writer_ = nullptr;
};

// Display state with "Edit"; editing state with "Save changes" / "Cancel".
class RichTextField : public QWidget {
    Q_OBJECT
public:
    // Answers whether the value was saved; false keeps the editor open with the typed text.
    using SaveFn = std::function<bool(const QString &html)>;

    explicit RichTextField(QWidget *parent = nullptr);
    ~RichTextField() override;
    void setValue(const QString &html);
    QString value() const;
    void setOnSave(SaveFn onSave);
    void setPlaceholder(const QString &text);
    // Names the field for the edit lock.
    void setLockTarget(const QString &entity, const QString &entityId, const QString &field);

    // The edit lock: the name of the member holding this field (empty: free), and the claim and
    // release the field runs when its editor opens and closes (claim answers false when refused).
    void setLockedBy(const QString &name);
    void setLockHooks(std::function<bool()> claim, std::function<void()> release);
    QString lockEntity() const { return lockEntity_; }
    QString lockEntityId() const { return lockEntityId_; }
    QString lockField() const { return lockField_; }

    bool isEditing() const { return editing_; }
    // A value that is a decrypt placeholder is shown read-only and never saved back.
    bool isReadOnlyPlaceholder() const;
    // "Edit", "Save changes" and "Cancel" as the buttons run them.
    void startEditing();
    void saveChanges();
    void cancelEditing();
    // The editable region; null until the field is first opened for editing.
    RichTextEditor *editor() const { return editor_; }
    // The right-click menu (built on demand; shown at the pointer by a right-click).
    QMenu *formatMenu();

protected:
    void changeEvent(QEvent *event) override;

private:
    void refreshDisplay();
    QTextEdit *ensureDisplay();
    QLabel *ensureLockChip();
    QLabel *ensureReadOnlyNote();
    RichTextEditor *ensureEditor();
    void closeEditor();
    void editorLostFocus(Qt::FocusReason reason);
    void runMenuCommand(const std::function<void(QTextCursor &)> &command);

    QString value_;
    SaveFn onSave_;
    QString placeholder_;
    QString lockEntity_ = QStringLiteral("procedure");
    QString lockEntityId_;
    QString lockField_;
    QString lockedBy_;
    std::function<bool()> claim_;
    std::function<void()> release_;

    bool editing_ = false;
    bool tearingDown_ = false;
    QString openingHtml_;
    std::optional<QString> failedHtml_;

    QPushButton *editButton_ = nullptr;
    QHBoxLayout *head_ = nullptr;
    QLabel *lockChip_ = nullptr;
    QTextEdit *display_ = nullptr;
    QLabel *placeholderLabel_ = nullptr;
    QLabel *readOnlyNote_ = nullptr;
    QWidget *editorBox_ = nullptr;
    RichTextEditor *editor_ = nullptr;
    QPushButton *saveButton_ = nullptr;
    QPushButton *cancelButton_ = nullptr;
    QPointer<QMenu> menu_;
};

class RichTextArea : public QWidget {
    Q_OBJECT
public:
    explicit RichTextArea(QWidget *parent = nullptr);
    ~RichTextArea() override;
    // The stored HTML fragment (what the region holds now, reported or not).
    QString html() const;
    // Reloads the region only when the value differs from what it holds (typing keeps the caret).
    // An input not reported yet is reported first.
    void setHtml(const QString &html);
    // Reports an input the region holds that was not reported yet (see htmlChanged).
    void flushChange();
    void setPlaceholderText(const QString &text);
    void setReadOnly(bool readOnly);
    // Minimum height is rows × 22 px.
    void setRows(int rows);

    RichTextEditor *editor() const { return editor_; }
    // Opens the "Format Text" popover for a right-click at pointer (window coordinates); the
    // selection is kept for its commands. Returns the popover (closed by Escape or a press outside).
    QFrame *openFormatPopover(QPoint windowPointer);
    QFrame *formatPopover() const { return popover_; }

signals:
    // After every input and every popover command (onChange). A keystroke is reported once the
    // region has painted it, and always before the next key or click reaches any widget, before
    // focusLeft, and before the area is hidden or given a new value.
    void htmlChanged(const QString &html);
    // When the area loses focus (onBlur).
    void focusLeft(const QString &html);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void contentChanged();
    void runPopoverCommand(const std::function<void(QTextCursor &)> &command, bool needsText);
    QFrame *buildPopover();
    void addFontChoice(QFrame *pop, QVBoxLayout *layout);
    void addSizeChoices(QFrame *pop, QVBoxLayout *layout);
    void addTextColours(QFrame *pop, QVBoxLayout *layout);
    void addHighlights(QFrame *pop, QVBoxLayout *layout);

    RichTextEditor *editor_ = nullptr;
    QString html_;
    bool loading_ = false;
    bool changePending_ = false;
    bool reportPosted_ = false;
    QPointer<QFrame> popover_;
    int savedAnchor_ = 0;
    int savedPosition_ = 0;
};

} // namespace bc::card
