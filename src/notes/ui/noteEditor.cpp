/*
 * A rich text page editor: a toolbar over a QTextEdit whose document is converted from and to the
 * stored JSON form. The text area passes its input to Private through AreaHost and does itself
 * what Private's key and mouse handlers turn down. Marks, links and pictures are stored as the
 * editor's own properties on text formats, and applyMarkLook is run after such a property changes.
 * ImageHandler draws the pictures, which may load long after the page is shown. setDocument swaps
 * in a whole new QTextDocument, so text positions, cursors and handlers of the old one must not be
 * kept across it.
 */
#include "notes/ui/noteEditor.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "core/richTextResources.h"
#include "core/theme.h"
#include "media/fileLimits.h"
#include "media/mediaIntake.h"
#include "media/mediaSource.h"
#include "media/offThread.h"
#include "media/settingsMediaActions.h"
#include "media/ui/flowLayout.h"
#include "notes/noteDocument.h"
#include "notes/noteImages.h"
#include "notes/notePaste.h"
#include "notes/ui/noteSpelling.h"
#include "shell/keyRouter.h"
#include "store/dialogs.h"
#include "store/store.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QGuiApplication>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QColorDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTextList>
#include <QTextObjectInterface>
#include <QTextTable>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <qcoro/qcorotask.h>

namespace bc::notes {

namespace editorParts {

// The character that stands in the text for an inline object, here a picture; the picture's data
// is in the character's format.
const QChar kObject(QChar::ObjectReplacementCharacter);
// Unicode's line separator, which breaks the line without starting a new block.
const QChar kHardBreak(0x2028);
// The least width a drag can give a picture, and also the least page width the layout reckons
// with.
constexpr int kMinImageWidth = 60;
// Reach of the resize handle on both sides of a picture's right edge, so the zone that can be
// grabbed is 16 pixels wide.
constexpr int kHandlePx = 8;
const QString kDefaultTextColor = QStringLiteral("#111827");
const QString kDefaultHighlight = QStringLiteral("#fef08a");

// Checks the kind of format as well as the object type, so that other formats carrying an object
// type do not pass for pictures.
bool isImageFormat(const QTextFormat &f) { return f.isCharFormat() && f.objectType() == LOCAL_IMAGE_OBJECT; }

// What the text area asks of its editor.
class AreaHost {
public:
    // The three mouse methods return true when the event has been dealt with, and QTextEdit then
    // does not see it.
    virtual ~AreaHost() = default;
    virtual bool key(QKeyEvent *e) = 0;        // true: handled
    virtual void afterKey(QKeyEvent *e) = 0;   // after the text area's own handling
    virtual void paste(const QMimeData *m) = 0;
    virtual bool press(QMouseEvent *e) = 0;
    virtual bool move(QMouseEvent *e) = 0;
    virtual bool release(QMouseEvent *e) = 0;
    virtual void contextMenu(QContextMenuEvent *e) = 0;
    virtual void focusChanged(bool in) = 0;
};

// A QTextEdit that asks its host before acting on keys and mouse events. It holds the host by
// reference, so it must be destroyed before the host is.
class TextArea : public QTextEdit {
public:
    TextArea(AreaHost &host, QWidget *parent) : QTextEdit(parent), host_(host)
    {
        setAcceptRichText(true);
        setTabChangesFocus(false);
        setAccessibleName(QStringLiteral("Page content"));
        // Without tracking, move events arrive only while a button is down, and the handles and
        // cursor shapes shown on hovering would not work.
        viewport()->setMouseTracking(true);
        // The space around the text lies outside the viewport, so mouse positions are counted from
        // inside these margins.
        setViewportMargins(32, 24, 32, 24);
    }

protected:
    // Nothing a page names is fetched from outside our own stores: pictures draw through their own
    // object, and whatever else asks gets the shared loader's answer.
    QVariant loadResource(int type, const QUrl &name) override { return richTextResource(type, name); }
    // Lets content that holds a picture through to insertFromMimeData, where the host decides what
    // to make of it.
    bool canInsertFromMimeData(const QMimeData *m) const override
    {
        return m->hasImage() || m->hasHtml() || m->hasText() || QTextEdit::canInsertFromMimeData(m);
    }
    void insertFromMimeData(const QMimeData *m) override { host_.paste(m); }
    // The formatting keys belong to the text, even where a window-wide shortcut uses the same keys.
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::ShortcutOverride) {
            const auto *k = static_cast<QKeyEvent *>(e);
            // Exactly Ctrl is required, with the keypad flag ignored, so Ctrl+Shift+B is still
            // free for a shortcut of the window.
            if ((k->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier
                && (k->key() == Qt::Key_B || k->key() == Qt::Key_I || k->key() == Qt::Key_U)) {
                // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press
                // instead of firing the shortcut, and so it reaches the host's key().
                e->accept();
                return true;
            }
        }
        return QTextEdit::event(e);
    }
    void keyPressEvent(QKeyEvent *e) override
    {
        // afterKey runs only for keys that the host left to QTextEdit, since it looks at the text
        // as changed by that handling.
        if (host_.key(e))
            return;
        QTextEdit::keyPressEvent(e);
        host_.afterKey(e);
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        if (!host_.press(e))
            QTextEdit::mousePressEvent(e);
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        if (!host_.move(e))
            QTextEdit::mouseMoveEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (!host_.release(e))
            QTextEdit::mouseReleaseEvent(e);
    }
    void contextMenuEvent(QContextMenuEvent *e) override { host_.contextMenu(e); }
    void focusInEvent(QFocusEvent *e) override
    {
        host_.focusChanged(true);
        QTextEdit::focusInEvent(e);
    }
    void focusOutEvent(QFocusEvent *e) override
    {
        host_.focusChanged(false);
        QTextEdit::focusOutEvent(e);
    }
    // Returning false stops Qt from moving the focus, so Tab and Shift+Tab arrive as key presses.
    bool focusNextPrevChild(bool) override { return false; } // Tab is text here

private:
    AreaHost &host_;
};

// Draws the pictures of a page: the local copy under the media folders, else the cloud copy of its
// media row, else a note that it cannot be shown. Nothing named by an address is fetched.
class ImageHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    // The handler is a child of the document it draws for and is deleted with it. The quiet
    // callback brackets relayouts that the handler causes itself.
    ImageHandler(QTextDocument *doc, std::function<QStringList()> folders, std::function<void(bool)> quiet)
        : QObject(doc), doc_(doc), folders_(std::move(folders)), quiet_(std::move(quiet))
    {
    }

    // Text position of the picture under the mouse, or -1 for none; the editor's move() sets it
    // and drawObject draws the handle there.
    int hoveredPos = -1;

    // Gives the layout the size to reserve for a picture. With a text width of 600 and no margin,
    // 598 is available: a picture of 800 by 400 without a stored width becomes 598 wide and 299
    // high.
    QSizeF intrinsicSize(QTextDocument *doc, int pos, const QTextFormat &format) override
    {
        const QTextCharFormat f = format.toCharFormat();
        Entry &e = entry(f);
        // Remembered so that changed() knows which places to lay out again when the picture
        // arrives.
        e.positions.insert(pos);
        const qreal page = std::max<qreal>(kMinImageWidth, doc->textWidth() - 2 * doc->documentMargin() - 2);
        const QImage &img = e.image();
        // A stored width comes first, then the picture's own width, then 240 for the placeholder.
        // The stored value is not altered by the limit that follows, so the picture grows back
        // when the page gets wider.
        qreal w = f.hasProperty(prop::ImageWidth) ? f.intProperty(prop::ImageWidth) : (img.isNull() ? 240 : img.width());
        w = std::min(w, page);
        // Keeps the proportions, or reserves 48 for the placeholder. The lower bound of 1 rules
        // out a division by zero.
        const qreal h = img.isNull() ? 48 : w * img.height() / std::max(1, img.width());
        return {w, h};
    }

    void drawObject(QPainter *p, const QRectF &rect, QTextDocument *, int pos, const QTextFormat &format) override
    {
        Entry &e = entry(format.toCharFormat());
        const QImage &img = e.image();
        const QPalette pal = QGuiApplication::palette();
        if (!img.isNull()) {
            p->setRenderHint(QPainter::SmoothPixmapTransform);
            p->drawImage(rect, img);
        } else {
            p->setPen(pal.mid().color());
            p->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            p->setPen(pal.placeholderText().color());
            p->drawText(rect, Qt::AlignCenter, e.status() == Status::Loading ? QStringLiteral("Loading image…")
                                                                             : QStringLiteral("Image not available"));
        }
        // A bar 4 wide and 32 high just inside the right edge, centred on the picture's height.
        if (pos == hoveredPos) {
            const QRectF handle(rect.right() - 5, rect.center().y() - 16, 4, 32);
            p->setPen(Qt::NoPen);
            p->setBrush(pal.highlight());
            p->drawRoundedRect(handle, 2, 2);
        }
    }

    void clear() { entries_.clear(); }

private:
    // Loading and Failed choose the placeholder's text; a picture that is there is drawn whatever
    // the status.
    enum class Status { Loading, Ready, Failed };
    // One picture as loaded, from a MediaSource or decoded from a data address. Pictures on the
    // page with the same address and media id share one entry.
    struct Entry {
        std::unique_ptr<media::MediaSource> source;
        QImage fixed; // a data address's picture
        bool failed = false;
        // Text positions at which the layout asked for this picture's size. Later edits can shift
        // the text, so they are hints for a repaint and no reliable index.
        QSet<int> positions;
        const QImage &image() const { return source ? source->image() : fixed; }
        Status status() const
        {
            // A source that has finished without giving an image counts as failed, whatever its
            // own status says.
            if (source)
                return source->status() == media::MediaSource::Status::Loading ? Status::Loading
                       : source->image().isNull()                               ? Status::Failed
                                                                                : Status::Ready;
            return fixed.isNull() ? Status::Failed : Status::Ready;
        }
    };

    // Finds or creates the entry for a picture. The map holds pointers to entries, so a returned
    // reference stays valid when further entries are added.
    Entry &entry(const QTextCharFormat &f)
    {
        const QString src = f.stringProperty(prop::ImageSrc);
        const QString mediaId = f.property(prop::ImageMediaId).toString();
        // The media id is part of the key because the same path with another id can lead to a
        // different cloud copy.
        const QString key = src + u'|' + mediaId;
        auto it = entries_.find(key);
        if (it != entries_.end())
            return *it->second;
        auto e = std::make_unique<Entry>();
        if (src.startsWith(QStringLiteral("data:image/"), Qt::CaseInsensitive)) {
            const qsizetype comma = src.indexOf(u',');
            // Only base64 data is decoded. Anything else leaves the image null, which shows as
            // "Image not available".
            if (comma > 0 && src.left(comma).endsWith(QStringLiteral(";base64"), Qt::CaseInsensitive))
                e->fixed = media::decodePicture(QByteArray::fromBase64(src.mid(comma + 1).toLatin1()), 0);
        } else {
            // The path comes from the page's content, so it is used only if it passes the check
            // against the media folders.
            const bool local = isReadableNoteImagePath(src, folders_());
            std::optional<QString> storage;
            bool ok = false;
            // A missing or unreadable id fails the conversion, and zero counts as no id, so
            // neither leads to a lookup of a cloud path.
            const qint64 id = mediaId.toLongLong(&ok);
            if (ok && id)
                storage = noteImageStoragePath(id);
            if (local || storage) {
                // The entry lives on the heap, so this address stays right when the owning pointer
                // is moved into the map below.
                Entry *raw = e.get();
                // The source may report after the handler has gone with its document; the callback
                // then does nothing.
                QPointer<ImageHandler> self(this);
                e->source = std::make_unique<media::MediaSource>([self, raw] {
                    if (self)
                        self->changed(*raw);
                });
                // An address that is not a readable local path is replaced by an empty one, so the
                // source gets nothing but the storage path.
                e->source->setSource(local ? src : QString(), storage, 0);
            }
        }
        // Taken before the move, which leaves e empty.
        Entry &ref = *e;
        entries_[key] = std::move(e);
        return ref;
    }

    void changed(Entry &e)
    {
        // Laying the picture out again makes the document report a change, and the quiet count
        // keeps contentsChanged from taking it for an edit.
        quiet_(true);
        // Positions past the end are left over from text that has since been deleted and are
        // skipped.
        for (int pos : std::as_const(e.positions))
            if (pos < doc_->characterCount())
                doc_->markContentsDirty(pos, 1);
        quiet_(false);
    }

    // Not owned: the document is the handler's parent.
    QTextDocument *doc_;
    std::function<QStringList()> folders_;
    std::function<void(bool)> quiet_;
    std::map<QString, std::unique_ptr<Entry>> entries_;
};

struct ListChoice {
    ListKindValue kind;
    QTextListFormat::Style style;
};

} // namespace editorParts

using namespace editorParts;

// ---- The editor --------------------------------------------------------------------------------

class NoteEditor::Private : public AreaHost {
public:
    Private(NoteEditor *q, store::Store &store, media::SettingsMediaActions &media) : q(q), store(store), media(media) {}

    // The editor that owns this object, and the context of the signal connections made here.
    NoteEditor *q;
    store::Store &store;
    media::SettingsMediaActions &media;
    TextArea *area = nullptr;
    // The document now in the text area. attach() replaces it, so code that runs later must read
    // this field again and not keep the pointer.
    QTextDocument *doc = nullptr;
    // Belongs to the current document and is replaced together with it.
    ImageHandler *images = nullptr;
    SpellHighlighter *spell = nullptr;
    QWidget *toolbar = nullptr;
    QWidget *tableGroup = nullptr;
    // Keyed by the button's title. updateToolbar and build look buttons up by these texts, so a
    // title has to be changed in all those places together.
    QHash<QString, QToolButton *> buttons;
    QToolButton *textColorButton = nullptr;
    // True while setDocument fills in a page, so that loading does not count as editing.
    bool loading = false;
    // A count and not a flag, so that overlapping quiet stretches end only with the last of them.
    int quiet = 0;
    // Set at the first real change and cleared by setDocument; undoing everything does not clear
    // it.
    bool edited = false;
    bool readOnly = false;
    // Held while the text has the focus, which claims the undo keys for the editor.
    std::unique_ptr<shell::KeyOwnershipToken> undoToken;
    // A picture being resized; pos is -1 when there is none. Widths are worked out from the start
    // values and not from the last move, so rounding does not add up.
    struct Drag {
        int pos = -1;
        qreal startWidth = 0;
        qreal startX = 0;
        // False until the drag has made its first change. Later changes then join that one, and a
        // single undo takes back the whole drag.
        bool joined = false;
    } drag;
    // A table column being resized. The table pointer clears itself if the table is deleted during
    // the drag, while column still tells that a drag was under way.
    struct ColumnDrag {
        QPointer<QTextTable> table;
        int column = -1;
        qreal startWidth = 0;
        qreal startX = 0;
        bool joined = false;
    } columnDrag;
    // Where the last mouse press was, for telling a click from a drag on release.
    QPoint pressAt;
    // The popup deletes itself on closing and this pointer then becomes null.
    QPointer<QFrame> linkPopup;

    void build();
    // Puts a document built off screen into the text area: far quicker for a long page than
    // building it under the view, which follows every insertion.
    void attach(QTextDocument *fresh);
    QToolButton *button(QHBoxLayout *row, const QString &label, const QString &title, std::function<void()> act,
                        bool checkable = false);
    void updateToolbar();
    void contentsChanged(int from, int removed, int added);

    // Formatting.
    void changeMarks(const std::function<void(QTextCharFormat &)> &change);
    void toggleMark(int property);
    void toggleHeading(int level);
    void setAlignment(Qt::Alignment a);
    void toggleList(ListKindValue kind);
    void pickColor(bool highlight);
    void clearColors();
    void insertRule();
    void insertTable();
    void tableAction(const QString &what);
    void applyLink(const QString &typed, int from, int to);
    std::pair<int, int> linkRange(int pos) const;

    // Pictures.
    void pickImage();
    void insertStaged(const QString &filePath, const QString &fileName, const std::optional<QByteArray> &bytes, int at);
    void insertImageNode(QTextCursor c, const QString &src, const QString &alt, std::optional<qint64> mediaId);
    media::UploadSession uploadSession() const;
    std::optional<std::pair<int, QRectF>> imageAt(const QPoint &viewportPt) const;
    void setImageWidth(int pos, int width);
    // The column whose right border lies under a point of the text area, with its drawn width.
    struct Border {
        // Valid only until the document changes next; press() puts it into a guarded pointer for
        // the drag.
        QTextTable *table = nullptr;
        int column = -1;
        qreal width = 0;
    };
    std::optional<Border> columnBorderAt(const QPoint &viewportPt) const;
    void setColumnWidth(QTextTable *table, int column, int width);

    // AreaHost.
    bool key(QKeyEvent *e) override;
    void afterKey(QKeyEvent *e) override;
    void paste(const QMimeData *m) override;
    bool press(QMouseEvent *e) override;
    bool move(QMouseEvent *e) override;
    bool release(QMouseEvent *e) override;
    void contextMenu(QContextMenuEvent *e) override;
    void focusChanged(bool in) override
    {
        if (in)
            undoToken = std::make_unique<shell::KeyOwnershipToken>(shell::KeyScope::Undo);
        else
            undoToken.reset();
    }
    void insertDocument(QJsonObject json);
    bool linkifyBeforeCursor();
};

// Creates a button, adds it to the row and files it under its title.
QToolButton *NoteEditor::Private::button(QHBoxLayout *row, const QString &label, const QString &title, std::function<void()> act,
                                         bool checkable)
{
    // The parent is whatever toolbar points to at the time of the call, which build() uses for the
    // table group.
    auto *b = new QToolButton(toolbar);
    b->setText(label);
    b->setToolTip(title);
    b->setAccessibleName(title);
    // Keeps the button from taking the focus, so the text area keeps its caret and goes on
    // receiving keys.
    b->setFocusPolicy(Qt::NoFocus);
    b->setCheckable(checkable);
    b->setAutoRaise(true);
    // Buttons act on mouse-down so that the text keeps its selection; a checkable button's state
    // follows the text, never the click.
    QObject::connect(b, &QToolButton::pressed, q, [act] { act(); });
    // The release of the mouse flips a checkable button by itself. This sets it back to what the
    // text says, for example when the action changed nothing.
    if (checkable)
        QObject::connect(b, &QToolButton::clicked, q, [this] { updateToolbar(); });
    row->addWidget(b);
    buttons.insert(title, b);
    return b;
}

// Builds the widgets once. The text area must exist before it becomes the toolbar's focus proxy
// and before attach() runs, and the buttons before updateToolbar() looks them up.
void NoteEditor::Private::build()
{
    auto *outer = new QVBoxLayout(q);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    toolbar = new QWidget(q);
    toolbar->setObjectName(QStringLiteral("noteToolbar"));
    toolbar->setAccessibleName(QStringLiteral("Formatting"));
    widgets::setThemedStyle(toolbar, QStringLiteral(
        "#noteToolbar { background: {--bg-white}; border-bottom: 1px solid {--border}; }"
        "QToolButton { padding: 3px 7px; border-radius: 6px; color: {--text-primary}; font-size: 13px; }"
        "QToolButton:hover { background: {--bg-hover}; }"
        "QToolButton:checked { background: {--accent-light}; color: {--accent-text}; }"
        "QToolButton:disabled { color: {--text-muted}; }"
        "QFrame#group { border: none; border-right: 1px solid {--border}; }"));
    // The groups wrap onto a second row when the page is narrow.
    auto *flow = new media::FlowLayout(toolbar, 4);
    flow->setContentsMargins(8, 4, 8, 4);
    // group() points this at the newest group's layout, so the buttons that follow land in that
    // group.
    QHBoxLayout *row = nullptr;
    const auto group = [&] {
        auto *box = new QFrame(toolbar);
        box->setObjectName(QStringLiteral("group"));
        row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 6, 0);
        row->setSpacing(2);
        flow->addWidget(box);
    };
    area = new TextArea(*this, q);
    doc = area->document();
    // A click on the toolbar keeps the keyboard in the text: without this the click's focus would
    // go up to the first ancestor that takes focus (the page's scroll area), and typing after "B"
    // would go nowhere.
    toolbar->setFocusPolicy(Qt::ClickFocus);
    // Passes the focus from a click on the toolbar on to the text area.
    toolbar->setFocusProxy(area);

    group();
    button(row, QStringLiteral("↺"), QStringLiteral("Undo"), [this] { area->undo(); });
    button(row, QStringLiteral("↻"), QStringLiteral("Redo"), [this] { area->redo(); });
    group();
    button(row, QStringLiteral("B"), QStringLiteral("Bold"), [this] { toggleMark(prop::Bold); }, true);
    button(row, QStringLiteral("I"), QStringLiteral("Italic"), [this] { toggleMark(prop::Italic); }, true);
    button(row, QStringLiteral("U"), QStringLiteral("Underline"), [this] { toggleMark(prop::Underline); }, true);
    button(row, QStringLiteral("S"), QStringLiteral("Strikethrough"), [this] { toggleMark(prop::Strike); }, true);
    group();
    for (int level = 1; level <= 3; ++level)
        button(row, QStringLiteral("H%1").arg(level), QStringLiteral("Heading %1").arg(level), [this, level] { toggleHeading(level); }, true);
    group();
    // AlignAbsolute keeps left meaning left in text that runs from right to left, where Qt would
    // otherwise mirror it. The same goes for right below.
    button(row, QStringLiteral("L"), QStringLiteral("Align left"), [this] { setAlignment(Qt::AlignLeft | Qt::AlignAbsolute); }, true);
    button(row, QStringLiteral("C"), QStringLiteral("Align center"), [this] { setAlignment(Qt::AlignHCenter); }, true);
    button(row, QStringLiteral("R"), QStringLiteral("Align right"), [this] { setAlignment(Qt::AlignRight | Qt::AlignAbsolute); }, true);
    button(row, QStringLiteral("J"), QStringLiteral("Justify"), [this] { setAlignment(Qt::AlignJustify); }, true);
    group();
    button(row, QStringLiteral("• List"), QStringLiteral("Bullet list"), [this] { toggleList(ListKindValue::Bullet); }, true);
    button(row, QStringLiteral("1. List"), QStringLiteral("Numbered list"), [this] { toggleList(ListKindValue::Ordered); }, true);
    button(row, QStringLiteral("☑ To-do"), QStringLiteral("To-do checklist"), [this] { toggleList(ListKindValue::Task); }, true);
    group();
    // Kept in a field because updateToolbar colours its underline to match the text at the caret.
    textColorButton = button(row, QStringLiteral("A"), QStringLiteral("Text color"), [this] { pickColor(false); });
    auto *hl = button(row, QStringLiteral("▮"), QStringLiteral("Highlight"), [this] { pickColor(true); });
    hl->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(kDefaultHighlight));
    button(row, QStringLiteral("✕"), QStringLiteral("Clear text/highlight color"), [this] { clearColors(); });
    group();
    button(row, QStringLiteral("🔗"), QStringLiteral("Insert or edit link"), [this] { q->openLinkDialog(); });
    button(row, QStringLiteral("― Rule"), QStringLiteral("Horizontal rule"), [this] { insertRule(); });
    button(row, QStringLiteral("▦ Table"), QStringLiteral("Insert table"), [this] { insertTable(); });
    // Made without group() because updateToolbar shows and hides this group as the caret enters
    // and leaves a table.
    auto *tableFrame = new QFrame(toolbar);
    tableFrame->setObjectName(QStringLiteral("group"));
    tableGroup = tableFrame;
    auto *tg = new QHBoxLayout(tableGroup);
    tg->setContentsMargins(0, 0, 6, 0);
    tg->setSpacing(2);
    {
        // button() uses toolbar as the parent, so it is swapped for a moment to make the table
        // buttons children of their own group.
        QWidget *keep = toolbar;
        toolbar = tableGroup;
        button(tg, QStringLiteral("+Row"), QStringLiteral("Add row after"), [this] { tableAction(QStringLiteral("+row")); });
        button(tg, QStringLiteral("+Col"), QStringLiteral("Add column after"), [this] { tableAction(QStringLiteral("+col")); });
        button(tg, QStringLiteral("-Row"), QStringLiteral("Delete row"), [this] { tableAction(QStringLiteral("-row")); });
        button(tg, QStringLiteral("-Col"), QStringLiteral("Delete column"), [this] { tableAction(QStringLiteral("-col")); });
        button(tg, QStringLiteral("✕ Table"), QStringLiteral("Delete table"), [this] { tableAction(QStringLiteral("delete")); });
        toolbar = keep;
    }
    flow->addWidget(tableGroup);
    group();
    button(row, QStringLiteral("Image"), QStringLiteral("Insert image"), [this] { pickImage(); });
    outer->addWidget(toolbar);
    outer->addWidget(area, 1);

    QFont font = area->font();
    font.setPixelSize(BODY_PIXEL_SIZE);
    // The font must be set before the first attach(), which copies it to the document as its
    // default font.
    area->setFont(font);
    area->setFrameShape(QFrame::NoFrame);
    widgets::setThemedStyle(area, QStringLiteral("QTextEdit { background: {--bg-white}; color: {--text-primary}; }"));
    // Starts without a document; attach() moves it on to each new one.
    spell = new SpellHighlighter(nullptr);
    spell->setParent(q);
    auto *first = new QTextDocument(area);
    // An empty page goes in first, so that doc, images and spell are all set before the first
    // signal handler can run.
    noteDocToTextDocument(emptyNoteDocument(), first);
    attach(first);
    QObject::connect(area, &QTextEdit::cursorPositionChanged, q, [this] { updateToolbar(); });
    QObject::connect(area, &QTextEdit::currentCharFormatChanged, q, [this] { updateToolbar(); });
    QObject::connect(area, &QTextEdit::undoAvailable, buttons.value(QStringLiteral("Undo")), &QWidget::setEnabled);
    QObject::connect(area, &QTextEdit::redoAvailable, buttons.value(QStringLiteral("Redo")), &QWidget::setEnabled);
    // The two signals above fire only when the state changes, so the starting state has to be set
    // by hand.
    buttons.value(QStringLiteral("Undo"))->setEnabled(false);
    buttons.value(QStringLiteral("Redo"))->setEnabled(false);
    updateToolbar();
}

// Makes a finished document the one being edited. Everything that affects its layout is set before
// the text area shows it, and the old document goes last, once nothing refers to it any more.
void NoteEditor::Private::attach(QTextDocument *fresh)
{
    // The text area's own first document is deleted by the area itself when replaced.
    QPointer<QTextDocument> old = doc && doc->parent() == area ? doc : nullptr;
    fresh->setDefaultFont(area->font());
    // The text area's viewport margins already give the space around the text.
    fresh->setDocumentMargin(0);
    fresh->setUndoRedoEnabled(true);
    // Filling the page must not be something the user can undo, so the history starts empty here.
    // contentsChanged also relies on a fresh history and a cleared modified flag.
    fresh->clearUndoRedoStacks();
    fresh->setModified(false);
    // Pictures are drawn by their handler from the first layout on.
    images = new ImageHandler(
        fresh, [this] { return media.mediaRoots ? media.mediaRoots() : media::mediaFolders(fileHost().appDataDir()); },
        [this](bool on) { quiet += on ? 1 : -1; });
    // Must come before the document is shown, or the first layout would have no size for the
    // pictures.
    fresh->documentLayout()->registerHandler(LOCAL_IMAGE_OBJECT, images);
    area->setDocument(fresh);
    doc = fresh;
    // The highlighter leaves the old document here, before that one is deleted below.
    spell->setDocument(doc);
    // Connected to this document alone; the connection to the old one ends when that document is
    // deleted.
    QObject::connect(doc, &QTextDocument::contentsChange, q, [this](int f, int r, int a) { contentsChanged(f, r, a); });
    // The pointer is set only for a document that the text area is parent to, and it is guarded in
    // case setDocument has already deleted it.
    if (old)
        delete old.data();
}

// Decides whether a reported change is an edit by the user. Inserting a letter can report 0
// removed and 1 added, which counts at once; equal lengths, such as 1 and 1 from a repaint, need a
// closer look.
void NoteEditor::Private::contentsChanged(int, int removed, int added)
{
    // The highlighter's slicing state is checked as well, so that changes reported while it works
    // are not taken for edits.
    if (loading || quiet > 0 || spell->slicing())
        return;
    // A relayout (spelling marks, a picture that loaded) reports the same length removed and added
    // without changing the text; only the undo history tells a real change.
    if (removed == added && !doc->isUndoAvailable())
        return;
    // With older steps in the undo history, the modified flag is what still tells a mere relayout
    // of an unchanged document.
    if (removed == added && !doc->isModified())
        return;
    edited = true;
    emit q->documentEdited();
}

// Brings the buttons in line with the text at the caret. It only reads the document, so it can be
// called after any change and on every caret move.
void NoteEditor::Private::updateToolbar()
{
    const QTextCursor c = area->textCursor();
    // Includes a format chosen for the next typed letter, so pressing "B" without a selection
    // lights the button at once.
    const QTextCharFormat f = area->currentCharFormat();
    const auto set = [this](const QString &title, bool on) {
        if (QToolButton *b = buttons.value(title))
            b->setChecked(on);
    };
    set(QStringLiteral("Bold"), f.boolProperty(prop::Bold));
    set(QStringLiteral("Italic"), f.boolProperty(prop::Italic));
    set(QStringLiteral("Underline"), f.boolProperty(prop::Underline));
    set(QStringLiteral("Strikethrough"), f.boolProperty(prop::Strike));
    const QTextBlockFormat bf = c.blockFormat();
    for (int level = 1; level <= 3; ++level)
        set(QStringLiteral("Heading %1").arg(level), bf.headingLevel() == level);
    const Qt::Alignment a = bf.alignment();
    // Blocks with no alignment of their own light none of the four buttons, even though they are
    // drawn aligned to one side.
    const bool explicitAlign = bf.hasProperty(QTextFormat::BlockAlignment);
    set(QStringLiteral("Align left"), explicitAlign && (a & Qt::AlignLeft) && !(a & Qt::AlignJustify));
    set(QStringLiteral("Align center"), explicitAlign && (a & Qt::AlignHCenter));
    set(QStringLiteral("Align right"), explicitAlign && (a & Qt::AlignRight));
    set(QStringLiteral("Justify"), explicitAlign && (a & Qt::AlignJustify) == Qt::AlignJustify);
    // -1 means the caret is in no list, so none of the three list buttons is lit.
    int kind = -1;
    // Lists without a stored kind are judged by their style: decimal counts as numbered, anything
    // else as bullets. toggleList follows the same rule and the two must agree.
    if (QTextList *l = c.currentList())
        kind = l->format().hasProperty(prop::ListKind) ? l->format().intProperty(prop::ListKind)
               : l->format().style() == QTextListFormat::ListDecimal ? int(ListKindValue::Ordered)
                                                                     : int(ListKindValue::Bullet);
    set(QStringLiteral("Bullet list"), kind == int(ListKindValue::Bullet));
    set(QStringLiteral("Numbered list"), kind == int(ListKindValue::Ordered));
    set(QStringLiteral("To-do checklist"), kind == int(ListKindValue::Task));
    // Text without a colour of its own is drawn in the theme's text colour, so that is what shows.
    const QString colour = f.hasProperty(prop::TextColor) ? f.stringProperty(prop::TextColor)
                           : theme::currentMode() == theme::Mode::Dark ? widgets::themeToken("--text-primary")
                                                                       : kDefaultTextColor;
    // The underline of the "A" shows the colour that the text at the caret has.
    textColorButton->setStyleSheet(QStringLiteral("QToolButton { font-weight: 700; border-bottom: 3px solid %1; }").arg(colour));
    tableGroup->setVisible(c.currentTable() != nullptr && !readOnly);
}

// ---- Formatting --------------------------------------------------------------------------------

void NoteEditor::Private::changeMarks(const std::function<void(QTextCharFormat &)> &change)
{
    QTextCursor c = area->textCursor();
    // Without a selection the change goes into the format for what is typed next. With one, it
    // goes into every stretch of text selected, pictures left out.
    if (!c.hasSelection()) {
        QTextCharFormat f = area->currentCharFormat();
        change(f);
        // Works the appearance out again from the changed properties, the heading level and
        // whether the block is code.
        applyMarkLook(f, c.blockFormat().headingLevel(), c.blockFormat().intProperty(prop::BlockKind) == int(BlockKindValue::CodeBlock));
        area->setCurrentCharFormat(f);
        updateToolbar();
        return;
    }
    const int from = c.selectionStart();
    const int to = c.selectionEnd();
    // The new formats are collected first and applied afterwards, because setting a format can
    // split or join fragments while the loop is still walking over them.
    QList<std::pair<std::pair<int, int>, QTextCharFormat>> runs;
    // The comparison is strict, so a selection that ends at the very start of a block leaves that
    // block alone.
    for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() < to; b = b.next()) {
        const int level = b.blockFormat().headingLevel();
        const bool code = b.blockFormat().intProperty(prop::BlockKind) == int(BlockKindValue::CodeBlock);
        for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            // Limits the fragment to the selection: for a selection from 5 to 12 and a fragment
            // from 8 to 18, the run is 8 to 12.
            const int s = std::max(from, frag.position());
            const int e = std::min(to, frag.position() + frag.length());
            if (s >= e || isImageFormat(frag.charFormat()))
                continue;
            // Starts from the fragment's own format, so bold text stays bold when a colour is
            // added.
            QTextCharFormat f = frag.charFormat();
            change(f);
            applyMarkLook(f, level, code);
            runs.append({{s, e}, f});
        }
    }
    QTextCursor w(doc);
    // One edit block makes the whole change a single undo step, however many runs there are.
    w.beginEditBlock();
    for (const auto &[range, f] : runs) {
        w.setPosition(range.first);
        w.setPosition(range.second, QTextCursor::KeepAnchor);
        w.setCharFormat(f);
    }
    w.endEditBlock();
    updateToolbar();
}

// Whether to switch on or off is decided once, from the format at the caret, and then applied to
// the whole selection. A mixed selection therefore comes out uniform.
void NoteEditor::Private::toggleMark(int property)
{
    const bool on = !area->currentCharFormat().boolProperty(property);
    changeMarks([property, on](QTextCharFormat &f) {
        // Switching off removes the property instead of storing false, so the text is the same as
        // if the mark had never been set.
        if (on)
            f.setProperty(property, true);
        else
            f.clearProperty(property);
    });
}

void NoteEditor::Private::toggleHeading(int level)
{
    QTextCursor c = area->textCursor();
    // Choosing the level that the caret's block already has turns it back into a paragraph, level
    // 0: "H2" on a level 2 heading gives 0, on a level 1 heading it gives 2.
    const int target = c.blockFormat().headingLevel() == level ? 0 : level;
    const int from = c.selectionStart(), to = c.selectionEnd();
    QTextCursor w(doc);
    w.beginEditBlock();
    // The comparison includes the end, since without a selection both ends are equal and the
    // caret's own block must still be reached.
    for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() <= to; b = b.next()) {
        w.setPosition(b.position());
        setHeadingLevel(w, target);
    }
    w.endEditBlock();
    // Typing goes on in the block's new look (with a selection this would restyle the selection).
    if (!c.hasSelection()) {
        QTextCursor here = area->textCursor();
        // Read after the change, so it holds what setHeadingLevel made of the text at the caret.
        QTextCharFormat f = here.charFormat();
        applyMarkLook(f, target, false);
        area->setCurrentCharFormat(f);
    }
    updateToolbar();
}

void NoteEditor::Private::setAlignment(Qt::Alignment a)
{
    QTextBlockFormat bf;
    bf.setAlignment(a);
    // Merging changes the alignment alone; heading level, list and spacing of the blocks stay.
    area->textCursor().mergeBlockFormat(bf);
    updateToolbar();
}

// Three cases: blocks in a list of the same kind leave it, a list of another kind is converted as
// a whole, and blocks outside a list become a new one. The kind is stored as a property, because
// bullets and to-dos share the same Qt list style.
void NoteEditor::Private::toggleList(ListKindValue kind)
{
    QTextCursor c = area->textCursor();
    c.beginEditBlock();
    QTextList *current = c.currentList();
    const auto kindOf = [](QTextList *l) {
        const QTextListFormat lf = l->format();
        return lf.hasProperty(prop::ListKind) ? ListKindValue(lf.intProperty(prop::ListKind))
               : lf.style() == QTextListFormat::ListDecimal ? ListKindValue::Ordered
                                                            : ListKindValue::Bullet;
    };
    // Gives the items check boxes or takes them away. Items that already have a box keep their
    // tick when the list becomes a to-do list.
    const auto markers = [&](QTextList *l, bool task) {
        for (int i = 0; i < l->count(); ++i) {
            QTextCursor bc(l->item(i));
            QTextBlockFormat bf = l->item(i).blockFormat();
            if (task && bf.marker() == QTextBlockFormat::MarkerType::NoMarker)
                bf.setMarker(QTextBlockFormat::MarkerType::Unchecked);
            if (!task)
                bf.setMarker(QTextBlockFormat::MarkerType::NoMarker);
            bc.setBlockFormat(bf);
        }
    };
    // Only the selected blocks leave the list, and the rest of its items stay in it.
    if (current && kindOf(current) == kind) {
        const int from = c.selectionStart(), to = c.selectionEnd();
        for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() <= to; b = b.next()) {
            if (QTextList *l = b.textList()) {
                l->remove(b);
                QTextCursor bc(b);
                QTextBlockFormat bf = b.blockFormat();
                // Taking a block out of a list leaves the list's indent on the block, so it is put
                // back to the margin here.
                bf.setIndent(0);
                bf.setMarker(QTextBlockFormat::MarkerType::NoMarker);
                // Cuts the block's remaining tie to the list object.
                bf.setObjectIndex(-1);
                bc.setBlockFormat(bf);
            }
        }
    } else if (current) {
        // The format belongs to the list and not to the blocks, so items outside the selection
        // change too.
        QTextListFormat lf = current->format();
        lf.setStyle(kind == ListKindValue::Ordered ? QTextListFormat::ListDecimal : QTextListFormat::ListDisc);
        lf.setProperty(prop::ListKind, int(kind));
        current->setFormat(lf);
        markers(current, kind == ListKindValue::Task);
    } else {
        QTextListFormat lf;
        lf.setStyle(kind == ListKindValue::Ordered ? QTextListFormat::ListDecimal : QTextListFormat::ListDisc);
        lf.setProperty(prop::ListKind, int(kind));
        lf.setIndent(1);
        // createList gathers the selected blocks, or the caret's block, into the new list.
        QTextList *l = c.createList(lf);
        markers(l, kind == ListKindValue::Task);
    }
    c.endEditBlock();
    updateToolbar();
}

void NoteEditor::Private::pickColor(bool highlight)
{
    const QTextCharFormat f = area->currentCharFormat();
    const int id = highlight ? prop::HighlightColor : prop::TextColor;
    // The dialog opens on the colour in use at the caret, or on the default when the text has
    // none.
    const QString now = f.hasProperty(id) && !f.stringProperty(id).isEmpty() ? f.stringProperty(id)
                                                                             : (highlight ? kDefaultHighlight : kDefaultTextColor);
    const QColor chosen = QColorDialog::getColor(QColor(now), q, highlight ? QStringLiteral("Highlight") : QStringLiteral("Text color"));
    // An invalid colour means that the dialog was cancelled.
    if (!chosen.isValid())
        return;
    const QString name = chosen.name();
    // Stored as text in the form #rrggbb, the same form as the defaults.
    changeMarks([id, name](QTextCharFormat &cf) { cf.setProperty(id, name); });
}

void NoteEditor::Private::clearColors()
{
    changeMarks([](QTextCharFormat &f) {
        f.clearProperty(prop::TextColor);
        f.clearProperty(prop::HighlightColor);
    });
}

// The rule is an empty block of its own kind, followed by a paragraph in which the user can go on
// writing.
void NoteEditor::Private::insertRule()
{
    QTextCursor c = area->textCursor();
    c.beginEditBlock();
    // Going to the end keeps the block's text in one piece, and as the selection is dropped,
    // selected text is not replaced.
    c.movePosition(QTextCursor::EndOfBlock);
    QTextBlockFormat rule;
    // This property marks the block as a rule for the rest of the code; the ruler width below is
    // what gets drawn.
    rule.setProperty(prop::BlockKind, int(BlockKindValue::Rule));
    rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
    c.insertBlock(rule, QTextCharFormat());
    QTextBlockFormat plain;
    // 170 per cent, that is 1.7 times the normal line height, as in the other plain paragraphs
    // made in this editor.
    plain.setLineHeight(170, QTextBlockFormat::ProportionalHeight);
    c.insertBlock(plain, QTextCharFormat());
    c.endEditBlock();
    area->setTextCursor(c);
}

// Inserts a table of three rows and three columns whose first row is the header, and puts the
// caret in its first cell.
void NoteEditor::Private::insertTable()
{
    QTextCursor c = area->textCursor();
    c.beginEditBlock();
    c.movePosition(QTextCursor::EndOfBlock);
    QTextBlockFormat plain;
    plain.setLineHeight(170, QTextBlockFormat::ProportionalHeight);
    // A block's length counts its closing separator, so an empty block has length 1. The table
    // uses an empty block's place, and text gets a new block after it.
    if (c.block().length() > 1)
        c.insertBlock(plain, QTextCharFormat());
    QTextTableFormat tf;
    tf.setBorder(1);
    tf.setBorderCollapse(true);
    tf.setCellPadding(6);
    tf.setCellSpacing(0);
    tf.setBorderBrush(QGuiApplication::palette().mid());
    tf.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    QTextTable *t = c.insertTable(3, 3, tf);
    for (int col = 0; col < 3; ++col) {
        QTextTableCell cell = t->cellAt(0, col);
        QTextTableCellFormat cf = cell.format().toTableCellFormat();
        // The property is what makes the cell a header, and tableAction reads it again later; the
        // background is only its look.
        cf.setProperty(prop::CellHeader, true);
        cf.setBackground(QGuiApplication::palette().alternateBase());
        cell.setFormat(cf);
    }
    c.endEditBlock();
    area->setTextCursor(t->cellAt(0, 0).firstCursorPosition());
}

// Does one of the table buttons' actions at the caret's cell. Outside a table nothing happens.
void NoteEditor::Private::tableAction(const QString &what)
{
    QTextCursor c = area->textCursor();
    QTextTable *t = c.currentTable();
    if (!t)
        return;
    const QTextTableCell cell = t->cellAt(c);
    c.beginEditBlock();
    if (what == u"+row") {
        // The new row goes below the whole cell: from a cell in row 1 that spans 2 rows, it
        // becomes row 3.
        const int row = cell.row() + cell.rowSpan();
        t->insertRows(row, 1);
        for (int col = 0; col < t->columns(); ++col) {
            QTextTableCell n = t->cellAt(row, col);
            // Here a merged cell from above reaches across the new row. It is not new, so its
            // format is kept.
            if (n.row() != row)
                continue;
            // An empty format, so a row added below the header row does not become a header
            // itself.
            QTextTableCellFormat cf;
            n.setFormat(cf);
        }
    } else if (what == u"+col") {
        const int col = cell.column() + cell.columnSpan();
        t->insertColumns(col, 1);
        for (int row = 0; row < t->rows(); ++row) {
            QTextTableCell n = t->cellAt(row, col);
            if (n.column() != col)
                continue;
            // Follows the cell to the left, so a column added to a table with a header row gets a
            // header cell at its top.
            const bool header = col > 0 && t->cellAt(row, col - 1).format().boolProperty(prop::CellHeader);
            QTextTableCellFormat cf;
            if (header) {
                cf.setProperty(prop::CellHeader, true);
                cf.setBackground(QGuiApplication::palette().alternateBase());
            }
            n.setFormat(cf);
        }
    } else if (what == u"-row" && t->rows() > 1) {
        t->removeRows(cell.row(), 1);
    } else if (what == u"-col" && t->columns() > 1) {
        t->removeColumns(cell.column(), 1);
    } else {
        // Deletes the whole table. Removing the last row or the last column also ends here, since
        // a table cannot be left without either.
        QTextCursor all(doc);
        // The selection reaches one position beyond the cells at both ends and so takes in the
        // table's own boundaries. Without that only the cells' text would be deleted.
        all.setPosition(t->firstPosition() - 1);
        all.setPosition(t->lastPosition() + 1, QTextCursor::KeepAnchor);
        all.removeSelectedText();
    }
    c.endEditBlock();
    updateToolbar();
}

// Finds the full extent of the link at a position, as start and end, or -1 for both when there is
// none. It looks within one block.
std::pair<int, int> NoteEditor::Private::linkRange(int pos) const
{
    const QTextBlock b = doc->findBlock(pos);
    QString href;
    int start = -1, end = -1;
    // The fragments of the block with the same address that touch pos form the link.
    QList<QTextFragment> frags;
    for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it)
        frags << it.fragment();
    // Both ends count as touching: a link from 10 to 14 is found at 10 and also at 14, with the
    // caret right behind it.
    for (int i = 0; i < frags.size(); ++i) {
        const QTextFragment &f = frags[i];
        if (pos < f.position() || pos > f.position() + f.length() || !f.charFormat().hasProperty(prop::LinkHref))
            continue;
        href = f.charFormat().stringProperty(prop::LinkHref);
        // A link with a bold word in it consists of several fragments. With pieces at 10 to 15, 15
        // to 19 and 19 to 24 that share one address, the result is 10 to 24 from whichever piece
        // the search starts.
        int a = i, z = i;
        while (a > 0 && frags[a - 1].charFormat().stringProperty(prop::LinkHref) == href && frags[a - 1].charFormat().hasProperty(prop::LinkHref))
            --a;
        while (z + 1 < frags.size() && frags[z + 1].charFormat().stringProperty(prop::LinkHref) == href &&
               frags[z + 1].charFormat().hasProperty(prop::LinkHref))
            ++z;
        start = frags[a].position();
        end = frags[z].position() + frags[z].length();
        break;
    }
    return {start, end};
}

// Sets the address of a range, removes the link there if the address is empty, or inserts the
// address itself as linked text if there is no range.
void NoteEditor::Private::applyLink(const QString &typed, int from, int to)
{
    const QString href = typed.trimmed();
    QTextCursor c = area->textCursor();
    if (from < 0 || to <= from) {
        if (href.isEmpty())
            return;
        // No selection and no link here: the address goes in as linked text.
        QTextCharFormat f = area->currentCharFormat();
        f.setProperty(prop::LinkHref, href);
        applyMarkLook(f, c.blockFormat().headingLevel(), false);
        c.insertText(href, f);
        // The format for what is typed next, so that the link does not grow as the user writes on.
        QTextCharFormat after = f;
        after.clearProperty(prop::LinkHref);
        applyMarkLook(after, c.blockFormat().headingLevel(), false);
        // The caret moves first, because moving it makes the text area take its current format
        // from the text there.
        area->setTextCursor(c);
        area->setCurrentCharFormat(after);
        return;
    }
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    // changeMarks works on the text area's selection, so the range has to become that selection.
    // It stays selected afterwards.
    area->setTextCursor(c);
    changeMarks([href](QTextCharFormat &f) {
        if (href.isEmpty()) {
            // The other link properties go with the address, so nothing of the old link is left in
            // the text.
            for (int id : {int(prop::LinkHref), int(prop::LinkTarget), int(prop::LinkRel), int(prop::LinkClass), int(prop::LinkTitle)})
                f.clearProperty(id);
        } else {
            f.setProperty(prop::LinkHref, href);
        }
    });
}

// ---- Pictures ----------------------------------------------------------------------------------

media::UploadSession NoteEditor::Private::uploadSession() const
{
    const store::StoreState &s = store.get();
    media::UploadSession session;
    // Empty unless a user is signed in.
    session.userId = s.isAuthenticated && s.authUser ? s.authUser->id : QString();
    // The callback holds the media actions alone and not the editor, because an upload can go on
    // after the editor has been closed.
    media::SettingsMediaActions *m = &media;
    session.updateMediaMeta = [m](qint64 id, QJsonObject fields) { m->tryUpdateMediaMeta(id, fields); };
    return session;
}

// Inserts the picture's character in a block of its own and leaves the caret in a new paragraph
// below. The cursor is a copy, so the caller's own does not follow.
void NoteEditor::Private::insertImageNode(QTextCursor c, const QString &src, const QString &alt, std::optional<qint64> mediaId)
{
    QTextCharFormat f;
    f.setObjectType(LOCAL_IMAGE_OBJECT);
    f.setProperty(prop::ImageSrc, src);
    f.setProperty(prop::ImageAlt, alt);
    if (mediaId)
        f.setProperty(prop::ImageMediaId, *mediaId);
    c.beginEditBlock();
    // A picture stands alone in its block.
    QTextBlockFormat plain;
    plain.setLineHeight(170, QTextBlockFormat::ProportionalHeight);
    // An empty block is used as it is; otherwise the picture goes after the block, so a paragraph
    // is not split at the caret.
    if (c.block().length() > 1) {
        c.movePosition(QTextCursor::EndOfBlock);
        c.insertBlock(plain, QTextCharFormat());
    }
    // The object type in the format is what makes the layout call ImageHandler for this character.
    c.insertText(QString(kObject), f);
    c.insertBlock(plain, QTextCharFormat());
    c.endEditBlock();
    area->setTextCursor(c);
}

// Records a staged file as media, starts its upload and puts the picture into the page. If the
// record cannot be made, the picture still goes in by its local path, without an id and without an
// upload.
void NoteEditor::Private::insertStaged(const QString &filePath, const QString &fileName, const std::optional<QByteArray> &bytes, int at)
{
    qint64 id = 0;
    const store::ActionResult added = media.tryAddMedia({filePath, fileName, QStringLiteral("notes")}, &id);
    if (added.ok() && id)
        media::startMediaUpload(id, media::StagedFile{filePath, fileName, bytes}, store.get().selectedProcId.value_or(QString()),
                                QStringLiteral("notes"), uploadSession());
    QTextCursor c(doc);
    // The text may have become shorter while the file was being staged. The count includes the
    // final separator, so a position of 50 in a document that counts 21 characters becomes 20, the
    // last valid one.
    c.setPosition(std::clamp(at, 0, doc->characterCount() - 1));
    insertImageNode(c, filePath, fileName, added.ok() && id ? std::optional<qint64>(id) : std::nullopt);
}

void NoteEditor::Private::pickImage()
{
    if (readOnly)
        return;
    // A cancelled dialog gives an empty list, which value(0) turns into an empty path.
    const QString path = fileHost()
                             .openFiles(QStringLiteral("Open"),
                                        {FileFilter{QStringLiteral("Images"), {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                                                               QStringLiteral("gif"), QStringLiteral("webp")}}},
                                        false)
                             .value(0);
    if (path.isEmpty())
        return;
    const QString name = fileNameOf(path);
    // A true result means the file was refused.
    if (media::guardFileSize(media::getLocalFileSize(path), name))
        return;
    // Taken before the copying starts, so the picture goes where the caret was when it was chosen.
    const int at = area->textCursor().position();
    // The raw pointer d is usable only while the editor lives, so it must not be touched before
    // self has been checked. As there are no captures, nothing is lost when the lambda object
    // goes.
    auto run = [](QPointer<NoteEditor> self, Private *d, QString path, QString name, int at) -> QCoro::Task<> {
        // The file is copied on a worker thread, since a large one would otherwise hold up the
        // window.
        auto copying = media::offThread([path, name] { return stageFile(path, name); });
        const media::WorkerResult<QString> staged = co_await copying;
        if (!self)
            co_return;
        // No value means that staging failed; the page is left as it was.
        if (!staged.value) {
            log::warn("notes", QStringLiteral("Image insert failed: %1").arg(staged.error));
            store::messageDialog(QStringLiteral("The picture could not be added: %1").arg(staged.error));
            co_return;
        }
        d->insertStaged(*staged.value, name, std::nullopt, at);
    };
    run(QPointer<NoteEditor>(q), this, path, name, at);
}

// Finds the picture near a point of the viewport and returns its text position and its drawn
// rectangle, also in viewport coordinates. The point may lie slightly outside the rectangle, so
// callers compare it with the edges themselves.
std::optional<std::pair<int, QRectF>> NoteEditor::Private::imageAt(const QPoint &pt) const
{
    const QTextCursor hit = area->cursorForPosition(pt);
    const QPointF offset(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
    // The hit position is a gap between two characters, and the picture can lie on either side of
    // it.
    for (int pos : {hit.position(), hit.position() - 1}) {
        if (pos < 0 || pos >= doc->characterCount() - 1 || doc->characterAt(pos) != kObject)
            continue;
        const QTextBlock b = doc->findBlock(pos);
        QTextCursor at(doc);
        // A cursor reports the format of the character before it, so it has to stand behind the
        // picture.
        at.setPosition(pos + 1);
        const QTextCharFormat f = at.charFormat();
        if (!isImageFormat(f))
            continue;
        const QTextLine line = b.layout()->lineForTextPosition(pos - b.position());
        if (!line.isValid())
            continue;
        const QRectF br = doc->documentLayout()->blockBoundingRect(b);
        // The same calculation as in the layout, so the rectangle matches what is on screen.
        const QSizeF size = images->intrinsicSize(doc, pos, f);
        // A picture stands on the line's baseline, so its top is the baseline less its height:
        // with the line at 100, an ascent of 299 and a height of 299, the top is 100.
        const QRectF r(br.x() + line.cursorToX(pos - b.position()), br.y() + line.y() + line.ascent() - size.height(), size.width(),
                       size.height());
        // Takes the scroll position off to get from document to viewport coordinates.
        return std::make_pair(pos, r.translated(-offset));
    }
    return std::nullopt;
}

// Stores a picture's width; the layout derives the height from it. Called for each mouse move of a
// drag.
void NoteEditor::Private::setImageWidth(int pos, int width)
{
    QTextCursor c(doc);
    c.setPosition(pos);
    c.setPosition(pos + 1, QTextCursor::KeepAnchor);
    QTextCharFormat f = c.charFormat();
    f.setProperty(prop::ImageWidth, width);
    // The first change of a drag opens an undo step and the later ones join it.
    if (drag.joined)
        c.joinPreviousEditBlock();
    else
        c.beginEditBlock();
    drag.joined = true;
    c.setCharFormat(f);
    c.endEditBlock();
}

// Looks for a column border near the point, measured along the row that was hit. The columns'
// places are worked out from where the text of their cells begins.
std::optional<NoteEditor::Private::Border> NoteEditor::Private::columnBorderAt(const QPoint &pt) const
{
    QTextTable *table = area->cursorForPosition(pt).currentTable();
    if (!table)
        return std::nullopt;
    const QPointF offset(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
    const qreal x = pt.x() + offset.x();
    // The text starts this far inside its cell: with a padding of 6 and a border of 1, text at 107
    // means that the column begins at 100.
    const qreal pad = table->format().cellPadding() + table->format().border();
    const QTextTableCell hit = table->cellAt(area->cursorForPosition(pt));
    const int row = hit.isValid() ? hit.row() : 0;
    const auto leftOf = [&](int col) {
        return doc->documentLayout()->blockBoundingRect(table->cellAt(row, col).firstCursorPosition().block()).left() - pad;
    };
    // The last column has no right neighbour to measure from, so the table's own edge is used.
    const qreal tableRight = doc->documentLayout()->frameBoundingRect(table).right();
    for (int col = 0; col < table->columns(); ++col) {
        const QTextTableCell cell = table->cellAt(row, col);
        // The place is covered by a merged cell that began in an earlier column.
        if (cell.column() != col)
            continue;
        const int next = col + cell.columnSpan();
        const qreal right = next < table->columns() ? leftOf(next) : tableRight;
        // Counts as a hit within 4 pixels on both sides. The border of a cell across several
        // columns does not count, because there would be no single column to resize.
        if (std::abs(x - right) <= 4 && cell.columnSpan() == 1)
            return Border{table, col, right - leftOf(col)};
    }
    return std::nullopt;
}

// Sets a column's width twice over: in the table's constraints, which the layout follows, and as a
// property on the cells.
void NoteEditor::Private::setColumnWidth(QTextTable *table, int column, int width)
{
    QTextCursor c(doc);
    if (columnDrag.joined)
        c.joinPreviousEditBlock();
    else
        c.beginEditBlock();
    columnDrag.joined = true;
    QTextTableFormat tf = table->format();
    QList<QTextLength> widths = tf.columnWidthConstraints();
    // A table without widths has a shorter list or an empty one. It is filled up with variable
    // widths so that the index is valid and the other columns stay free.
    while (widths.size() < table->columns())
        widths.append(QTextLength(QTextLength::VariableLength, 0));
    widths[column] = QTextLength(QTextLength::FixedLength, width);
    tf.setColumnWidthConstraints(widths);
    table->setFormat(tf);
    // The stored width goes on the column's own cells.
    for (int row = 0; row < table->rows(); ++row) {
        QTextTableCell cell = table->cellAt(row, column);
        // Leaves out merged cells that start elsewhere or span several columns, since the width
        // would not be theirs alone.
        if (cell.row() != row || cell.column() != column || cell.columnSpan() != 1)
            continue;
        QTextTableCellFormat cf = cell.format().toTableCellFormat();
        // A width of 120 is stored as the text {"w":[120]}.
        cf.setProperty(prop::CellColwidth, QStringLiteral("{\"w\":[%1]}").arg(width));
        cell.setFormat(cf);
    }
    c.endEditBlock();
}

// ---- Keys, paste and the mouse -----------------------------------------------------------------

bool NoteEditor::Private::linkifyBeforeCursor()
{
    // Accepts an address with a scheme, one beginning with www, or a bare domain with an optional
    // path. The last part of a domain needs two letters or more, so "example.com/a" matches and
    // "e.g" does not.
    static const QRegularExpression url(QStringLiteral(
        "^(?:[A-Za-z][A-Za-z0-9+.-]*://\\S+|www\\.\\S+\\.\\S+|[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}(?:[/?#]\\S*)?)$"));
    QTextCursor c = area->textCursor();
    if (c.hasSelection())
        return false;
    const QTextBlock b = c.block();
    // Only what stands before the caret counts, so a word is judged by the part already passed.
    const QString text = b.text().left(c.positionInBlock());
    qsizetype start = text.size();
    // Goes back to the start of the word, which ends at white space, a line separator or a
    // picture.
    while (start > 0 && !text[start - 1].isSpace() && text[start - 1] != kHardBreak && text[start - 1] != kObject)
        --start;
    QString word = text.mid(start);
    // Punctuation at the end belongs to the sentence and not to the address: "example.com)." is
    // read as "example.com".
    while (!word.isEmpty() && QStringLiteral(".,;:!?)").contains(word.back()))
        word.chop(1);
    if (word.isEmpty() || !url.match(word).hasMatch())
        return false;
    const int from = b.position() + int(start);
    QTextCursor probe(doc);
    // One behind the word's start, so that the format read is that of its first character.
    probe.setPosition(from + 1);
    // A word that is already linked keeps its address, and code is left as typed.
    if (probe.charFormat().hasProperty(prop::LinkHref) || b.blockFormat().intProperty(prop::BlockKind) == int(BlockKindValue::CodeBlock))
        return false;
    const QString href = linkHrefFor(word);
    QTextCursor w(doc);
    w.setPosition(from);
    w.setPosition(from + int(word.size()), QTextCursor::KeepAnchor);
    // The word can consist of several fragments, and each keeps its own marks when the link is
    // added.
    QList<std::pair<std::pair<int, int>, QTextCharFormat>> runs;
    for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment frag = it.fragment();
        const int s = std::max(from, frag.position());
        const int e = std::min(from + int(word.size()), frag.position() + frag.length());
        if (s >= e)
            continue;
        QTextCharFormat f = frag.charFormat();
        f.setProperty(prop::LinkHref, href);
        applyMarkLook(f, b.blockFormat().headingLevel(), false);
        runs.append({{s, e}, f});
    }
    // An undo step of its own, so undoing can take back the link and leave the typed word.
    w.beginEditBlock();
    for (const auto &[range, f] : runs) {
        w.setPosition(range.first);
        w.setPosition(range.second, QTextCursor::KeepAnchor);
        w.setCharFormat(f);
    }
    w.endEditBlock();
    // What is typed next is not part of the link.
    QTextCharFormat next = area->currentCharFormat();
    for (int id : {int(prop::LinkHref), int(prop::LinkTarget), int(prop::LinkRel), int(prop::LinkClass), int(prop::LinkTitle)})
        next.clearProperty(id);
    applyMarkLook(next, b.blockFormat().headingLevel(), false);
    area->setCurrentCharFormat(next);
    return true;
}

// Handles the keys that work differently here than in QTextEdit. False passes the key on, which
// also happens after a link has been made.
bool NoteEditor::Private::key(QKeyEvent *e)
{
    // The text area is set to read-only as well, so it can be left to deal with the key.
    if (readOnly)
        return false;
    QTextCursor c = area->textCursor();
    const int k = e->key();
    // Tab puts in a tab character, also in lists and tables. Combinations with Ctrl or Alt are not
    // touched.
    if (k == Qt::Key_Tab && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        c.insertText(QStringLiteral("\t"));
        area->setTextCursor(c);
        return true;
    }
    // These are the keys that the text area claims in its event(); the two lists must match.
    if ((e->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        const int mark = k == Qt::Key_B ? int(prop::Bold) : k == Qt::Key_I ? int(prop::Italic) : k == Qt::Key_U ? int(prop::Underline) : -1;
        if (mark >= 0) {
            toggleMark(mark);
            updateToolbar();
            return true;
        }
    }
    if (k == Qt::Key_Backtab) {
        const QTextBlock b = c.block();
        // Shift+Tab takes away one tab at the start of the block, provided the caret is behind it.
        // The key is used up in either case and does not move the focus.
        if (b.text().left(c.positionInBlock()).startsWith(u'\t')) {
            QTextCursor w(b);
            w.deleteChar();
        }
        return true;
    }
    if (k == Qt::Key_Backspace && !c.hasSelection() && c.positionInBlock() > 0 && doc->characterAt(c.position() - 1) == u'\t') {
        c.deletePreviousChar();
        return true;
    }
    // In a code block Enter adds a line inside the block, so the code stays in one piece. With
    // Shift the key is left to QTextEdit.
    if ((k == Qt::Key_Return || k == Qt::Key_Enter) && !(e->modifiers() & Qt::ShiftModifier) &&
        c.blockFormat().intProperty(prop::BlockKind) == int(BlockKindValue::CodeBlock)) {
        c.insertText(QString(kHardBreak));
        area->setTextCursor(c);
        return true;
    }
    // Runs before the space or line break goes in, while the word still ends at the caret.
    if (k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter)
        linkifyBeforeCursor();
    return false;
}

void NoteEditor::Private::afterKey(QKeyEvent *e)
{
    if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter)
        return;
    // A new to-do item starts unchecked; a new block after a rule is a plain paragraph.
    QTextCursor c = area->textCursor();
    QTextBlockFormat bf = c.blockFormat();
    // The new block takes over the format of the block it was split from, so an item added after a
    // ticked one would otherwise be ticked too.
    if (bf.marker() == QTextBlockFormat::MarkerType::Checked) {
        bf.setMarker(QTextBlockFormat::MarkerType::Unchecked);
        c.setBlockFormat(bf);
    }
}

// Puts converted content in at the caret, replacing the selection if there is one.
void NoteEditor::Private::insertDocument(QJsonObject json)
{
    QJsonArray content = json.value(u"content").toArray();
    // The trailing paragraph every stored document ends with is not part of what was pasted.
    if (content.size() > 1 && content.last().toObject().value(u"type").toString() == u"paragraph" && !content.last().toObject().contains(u"content"))
        content.removeLast();
    json[QStringLiteral("content")] = content;
    // Exists only for this call, since the fragment made from it holds its own copy of the
    // content.
    RichTextDocument piece;
    noteDocToTextDocument(json, &piece);
    QTextCursor c = area->textCursor();
    c.insertFragment(QTextDocumentFragment(&piece));
    area->setTextCursor(c);
}

// Tries the richest form first: picture bytes, then a decoded picture, an address for the selected
// text, HTML and finally plain text. The first that yields something is used.
void NoteEditor::Private::paste(const QMimeData *m)
{
    if (readOnly)
        return;
    for (const QString &format : m->formats()) {
        if (!format.startsWith(QStringLiteral("image/")))
            continue;
        const QByteArray bytes = m->data(format);
        // A format can be announced without any data behind it, so the next one is tried.
        if (bytes.isEmpty())
            continue;
        // Makes a file ending of the type: "image/svg+xml" is cut to "svg+xml" and then to "svg".
        const QString ext = format.mid(6).section(u'+', 0, 0).section(u';', 0, 0);
        q->insertImageFile(QStringLiteral("pasted-image.%1").arg(ext), format, bytes);
        return;
    }
    // Some sources offer a picture only in decoded form. It is saved as PNG, and if that fails the
    // other forms still get their turn.
    if (m->hasImage()) {
        const QImage image = qvariant_cast<QImage>(m->imageData());
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.isNull() && image.save(&buffer, "PNG")) {
            q->insertImageFile(QStringLiteral("pasted-image.png"), QStringLiteral("image/png"), bytes);
            return;
        }
    }
    QTextCursor c = area->textCursor();
    const QString text = m->text().trimmed();
    static const QRegularExpression single(QStringLiteral("^(?:[A-Za-z][A-Za-z0-9+.-]*://\\S+|www\\.\\S+|[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}(?:[/?#]\\S*)?)$"));
    // Pasting a single address over selected text links that text instead of replacing it.
    if (c.hasSelection() && m->hasText() && single.match(text).hasMatch()) {
        applyLink(linkHrefFor(text), c.selectionStart(), c.selectionEnd());
        return;
    }
    if (m->hasHtml()) {
        const QJsonObject json = noteDocumentFromHtml(m->html());
        // HTML from which no content could be read falls through to the plain text.
        if (!json.value(u"content").toArray().isEmpty()) {
            insertDocument(json);
            return;
        }
    }
    if (m->hasText()) {
        // Windows line ends become plain ones, so a line break is not counted twice. The text
        // takes on the format at the caret.
        c.insertText(m->text().replace(QStringLiteral("\r\n"), QStringLiteral("\n")), area->currentCharFormat());
        area->setTextCursor(c);
    }
}

// Checks what lies under the mouse in order: a picture's edge, a column border, a to-do box. True
// keeps the press from QTextEdit, so the caret stays where it is.
bool NoteEditor::Private::press(QMouseEvent *e)
{
    // Stored before any return, because release() compares with it whatever this press turns out
    // to be.
    pressAt = e->pos();
    if (e->button() != Qt::LeftButton)
        return false;
    if (!readOnly) {
        if (const auto img = imageAt(e->pos()); img && std::abs(e->position().x() - img->second.right()) <= kHandlePx) {
            // Starts from the drawn width and not the stored one. With 800 stored but 598 shown,
            // the drag begins at 598 and the edge follows the mouse at once.
            drag = Drag{img->first, img->second.width(), e->position().x(), false};
            return true;
        }
        if (const auto border = columnBorderAt(e->pos())) {
            columnDrag = ColumnDrag{border->table, border->column, border->width, e->position().x(), false};
            return true;
        }
        // A click on a to-do item's box ticks it.
        const QTextCursor hit = area->cursorForPosition(e->pos());
        const QTextBlock b = hit.block();
        // Items of ordinary lists have no marker and are left to QTextEdit.
        if (b.textList() && b.blockFormat().marker() != QTextBlockFormat::MarkerType::NoMarker) {
            const QPointF offset(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
            const QRectF br = doc->documentLayout()->blockBoundingRect(b).translated(-offset);
            const QTextLine first = b.layout()->lineAt(0);
            // Where the text of the first line begins; the box is drawn to the left of it.
            const qreal textX = br.x() + (first.isValid() ? first.cursorToX(0) : 0);
            // The box's zone is the 40 pixels before the text, at the height of the first line:
            // for text that begins at 60, a click between 20 and 60 ticks the item.
            if (e->position().x() < textX && e->position().x() > textX - 40 && e->position().y() >= br.top() &&
                e->position().y() <= br.top() + (first.isValid() ? first.height() : 20)) {
                // A cursor of its own changes the block, so the user's caret and selection are not
                // disturbed.
                QTextCursor w(b);
                QTextBlockFormat bf = b.blockFormat();
                bf.setMarker(bf.marker() == QTextBlockFormat::MarkerType::Checked ? QTextBlockFormat::MarkerType::Unchecked
                                                                                  : QTextBlockFormat::MarkerType::Checked);
                w.setBlockFormat(bf);
                return true;
            }
        }
    }
    return false;
}

// Carries on a drag if there is one, and otherwise shows what could be dragged under the mouse.
bool NoteEditor::Private::move(QMouseEvent *e)
{
    // If the table was deleted during the drag this pointer is null, and the move changes nothing
    // in it.
    if (columnDrag.table) {
        // Start width plus the distance moved, at least 30: a column of 120 grabbed at 300 is 80
        // wide with the mouse at 260, and stops at 30 when the mouse reaches 200.
        const int width = std::max(30, int(std::lround(columnDrag.startWidth + (e->position().x() - columnDrag.startX))));
        setColumnWidth(columnDrag.table, columnDrag.column, width);
        return true;
    }
    if (drag.pos >= 0) {
        // The same sum for a picture, with its own lower limit. A width beyond the page is stored,
        // though the layout draws it no wider than the page.
        const int width = std::max(kMinImageWidth, int(std::lround(drag.startWidth + (e->position().x() - drag.startX))));
        setImageWidth(drag.pos, width);
        return true;
    }
    if (e->buttons() == Qt::NoButton) {
        const auto img = imageAt(e->pos());
        const int hovered = img ? img->first : -1;
        // Repaints only when the mouse enters or leaves a picture and not on each move.
        if (hovered != images->hoveredPos) {
            images->hoveredPos = hovered;
            area->viewport()->update();
        }
        const bool onHandle = !readOnly && img && std::abs(e->position().x() - img->second.right()) <= kHandlePx;
        // A picture's edge goes before a column border, as in press(), so the cursor shape
        // announces what a press would do.
        const bool onBorder = !readOnly && !onHandle && columnBorderAt(e->pos());
        area->viewport()->setCursor(onHandle ? Qt::SizeHorCursor : onBorder ? Qt::SplitHCursor : Qt::IBeamCursor);
        if (onHandle)
            QToolTip::showText(e->globalPosition().toPoint(), QStringLiteral("Drag to resize"), area);
    }
    return false;
}

bool NoteEditor::Private::release(QMouseEvent *e)
{
    // The column is checked too, since the table pointer may have cleared itself. The release has
    // to be used up all the same, as QTextEdit never saw the press.
    if (columnDrag.table || columnDrag.column >= 0) {
        columnDrag = ColumnDrag{};
        return true;
    }
    if (drag.pos >= 0) {
        drag = Drag{};
        return true;
    }
    // Counts as a click if the mouse moved less than 4 pixels across and down together: 2 and 1 is
    // a click, 3 and 1 is not. With text selected, no link is opened.
    if (e->button() == Qt::LeftButton && (e->pos() - pressAt).manhattanLength() < 4 && !area->textCursor().hasSelection()) {
        const QString href = area->anchorAt(e->pos());
        if (!href.isEmpty()) {
            QTextEdit *a = area;
            // Opened from the event loop, once the release has been fully handled. With the text
            // area as context, nothing happens if it is deleted before that.
            QTimer::singleShot(0, a, [href] { store::openExternalLink(href); });
        }
    }
    return false;
}

// Takes the standard menu and, for a misspelled word under the mouse, puts the suggestions on top
// of it.
void NoteEditor::Private::contextMenu(QContextMenuEvent *e)
{
    QMenu *menu = area->createStandardContextMenu(e->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QTextCursor word = area->cursorForPosition(e->pos());
    word.select(QTextCursor::WordUnderCursor);
    const QString w = word.selectedText();
    if (!readOnly && !w.isEmpty() && spell->isMisspelled(w)) {
        const QStringList options = spell->suggestions(w);
        // The standard menu's first entry; the suggestions and the separator are inserted before
        // it and so keep their order.
        QAction *before = menu->actions().value(0);
        if (options.isEmpty()) {
            QAction *none = new QAction(QStringLiteral("No spelling suggestions"), menu);
            none->setEnabled(false);
            menu->insertAction(before, none);
        }
        for (const QString &o : options) {
            QAction *a = new QAction(o, menu);
            QTextEdit *areaPtr = area;
            const int from = word.selectionStart(), to = word.selectionEnd();
            // The menu outlives this method, so the handler holds the word's positions and the
            // text area rather than references to anything local.
            QObject::connect(a, &QAction::triggered, areaPtr, [areaPtr, from, to, o] {
                QTextCursor c(areaPtr->document());
                c.setPosition(from);
                c.setPosition(to, QTextCursor::KeepAnchor);
                // Replaces the selected word in one step that can be undone.
                c.insertText(o);
            });
            menu->insertAction(before, a);
        }
        menu->insertSeparator(before);
    }
    widgets::styleMenu(menu);
    // Returns at once while the menu is still open, which is why the menu is on the heap and
    // deletes itself on closing.
    menu->popup(e->globalPos());
}

// ---- The public face ---------------------------------------------------------------------------

NoteEditor::NoteEditor(store::Store &store, media::SettingsMediaActions &media, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>(this, store, media))
{
    setAccessibleName(QStringLiteral("Page editor"));
    // The widgets must exist before setDocument, which uses the text area, the highlighter and the
    // toolbar.
    d->build();
    setDocument(emptyNoteDocument());
}

NoteEditor::~NoteEditor()
{
    // The popup's handlers use the private part. Left to be deleted as an ordinary child widget,
    // it would go only after that part was gone.
    if (d->linkPopup)
        delete d->linkPopup;
    // The document goes before the handler's pictures stop reporting.
    QObject::disconnect(d->doc, nullptr, this, nullptr);
    // The highlighter is a child of the editor and is deleted after the text area, so it has to
    // let go of the document first.
    d->spell->setDocument(nullptr);
    // The text area and the toolbar call into the private part: they go before it does.
    delete d->toolbar;
    // Takes the document and its picture handler with it while the private part they call back
    // into still exists.
    delete d->area;
}

// Replaces the whole page. The new one starts with no undo history, the caret at the top and
// isEdited() false.
void NoteEditor::setDocument(const QJsonObject &doc)
{
    d->loading = true;
    // A running drag refers to places in the old document and would change the wrong thing in the
    // new one.
    d->drag = {};
    d->columnDrag = {};
    // The link popup remembers text positions of the old page, so it may not stay open.
    if (d->linkPopup)
        d->linkPopup->close();
    // With the text area as parent, attach() recognises the document as one of its own and deletes
    // it when the next one comes.
    auto *fresh = new QTextDocument(d->area);
    noteDocToTextDocument(doc, fresh);
    d->attach(fresh);
    d->area->moveCursor(QTextCursor::Start);
    d->loading = false;
    // Cleared after loading, together with the flag above; from here on changes count as edits.
    d->edited = false;
    d->spell->restart();
    d->updateToolbar();
}

// Converted anew at each call, so callers should keep the result if they need it more than once.
QJsonObject NoteEditor::document() const { return textDocumentToNoteDoc(d->doc); }

// The flag stops the editor's own handlers, such as paste, picture resizing and to-do boxes. The
// text area's setting stops typing, and the toolbar is disabled.
void NoteEditor::setReadOnly(bool readOnly)
{
    d->readOnly = readOnly;
    d->area->setReadOnly(readOnly);
    d->toolbar->setEnabled(!readOnly);
    // Hides or shows the table buttons, whose visibility depends on the flag.
    d->updateToolbar();
}

QTextEdit *NoteEditor::textArea() const { return d->area; }

bool NoteEditor::isEdited() const { return d->edited; }

// True means that the picture was accepted or refused with a message, not that it is in the page
// yet: it goes in later, once the file has been written. False means that the data is no picture
// or is empty.
bool NoteEditor::insertImageFile(const QString &fileName, const QString &mimeType, const QByteArray &bytes)
{
    if (!mimeType.startsWith(QStringLiteral("image/")) || bytes.isEmpty())
        return false;
    if (media::guardFileSize(bytes.size(), fileName))
        return true; // refused, and the user was told why
    const int at = d->area->textCursor().position();
    // As in pickImage, d may be used only after self has been checked.
    auto run = [](QPointer<NoteEditor> self, Private *d, QString name, QString mime, QByteArray bytes, int at) -> QCoro::Task<> {
        auto writing = media::offThread([name, bytes] { return media::stageBytesInMediaFolder(name, bytes); });
        const media::WorkerResult<std::optional<media::StagedFile>> staged = co_await writing;
        if (!self)
            co_return;
        // Two levels: the outer value is missing if the worker failed, the inner one if it ran but
        // staged no file.
        if (staged.value && *staged.value) {
            d->insertStaged((*staged.value)->filePath, name, bytes, at);
            co_return;
        }
        if (staged.error.isEmpty())
            co_return; // nothing to keep
        log::warn("notes", QStringLiteral("Image insert failed: %1").arg(staged.error));
        // Kept inside the page instead of as a file.
        QTextCursor c(d->doc);
        // The text may have changed during the wait, so the position is brought back into range.
        c.setPosition(std::clamp(at, 0, d->doc->characterCount() - 1));
        // The picture's bytes go into the page as a data address, which ImageHandler decodes
        // directly. There is no media id, as no media row was made.
        d->insertImageNode(c, pictureDataUrl(bytes, mime), name, std::nullopt);
    };
    run(QPointer<NoteEditor>(this), d.get(), fileName, mimeType, bytes, at);
    return true;
}

// Opens a small popup for the link at the caret or at the start of the selection. What it does to
// the text goes through applyLink.
void NoteEditor::openLinkDialog()
{
    if (d->readOnly || (d->linkPopup && d->linkPopup->isVisible()))
        return;
    const QTextCursor c = d->area->textCursor();
    const auto [ls, le] = d->linkRange(c.hasSelection() ? c.selectionStart() : c.position());
    const bool inLink = ls >= 0;
    QString current;
    if (inLink) {
        QTextCursor probe(d->doc);
        // One behind the start, where the cursor reports the format of the link's first character.
        probe.setPosition(ls + 1);
        current = probe.charFormat().stringProperty(prop::LinkHref);
    }
    // A selection goes before the link's own extent. With 12 to 15 selected in a link from 10 to
    // 24, a typed address is set on 12 to 15 alone; without a selection it is set on 10 to 24.
    // With neither, both are -1 and applyLink inserts the address as text.
    const int from = c.hasSelection() ? c.selectionStart() : ls;
    const int to = c.hasSelection() ? c.selectionEnd() : le;

    // As a Qt popup it closes by itself on a click elsewhere, and nothing is applied then.
    auto *popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setObjectName(QStringLiteral("linkPopup"));
    popup->setAccessibleName(QStringLiteral("Link URL"));
    widgets::setThemedStyle(popup, QStringLiteral("#linkPopup { background: {--bg-white}; border: 1px solid {--border}; border-radius: 8px; }"
                                                  "QLabel { color: {--text-primary}; font-weight: 600; }"));
    d->linkPopup = popup;
    auto *col = new QVBoxLayout(popup);
    col->setContentsMargins(12, 10, 12, 10);
    auto *label = new QLabel(QStringLiteral("Link URL"), popup);
    auto *field = new QLineEdit(current, popup);
    field->setAccessibleName(QStringLiteral("Link URL"));
    field->setPlaceholderText(QStringLiteral("https://example.com"));
    field->setMinimumWidth(300);
    label->setBuddy(field);
    col->addWidget(label);
    col->addWidget(field);
    auto *row = new QHBoxLayout;
    auto *apply = new QPushButton(QStringLiteral("Apply"), popup);
    apply->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    row->addWidget(apply);
    if (inLink) {
        auto *remove = new QPushButton(QStringLiteral("Remove link"), popup);
        remove->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
        connect(remove, &QPushButton::clicked, popup, [this, popup, ls, le] {
            d->applyLink(QString(), ls, le);
            popup->close();
        });
        row->addWidget(remove);
    }
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), popup);
    cancel->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
    row->addStretch();
    row->addWidget(cancel);
    col->addLayout(row);
    // The ranges are captured by value when the popup opens, so they do not depend on where the
    // caret is by the time of the click.
    const auto take = [this, popup, field, from, to, ls, le, inLink] {
        const QString typed = field->text().trimmed();
        if (typed.isEmpty()) {
            // An empty address removes the whole link, not only the selected part of it.
            if (inLink)
                d->applyLink(QString(), ls, le);
        } else {
            d->applyLink(typed, from, to);
        }
        popup->close();
    };
    // The button and the Enter key do the same thing.
    connect(apply, &QPushButton::clicked, popup, take);
    connect(field, &QLineEdit::returnPressed, popup, take);
    connect(cancel, &QPushButton::clicked, popup, &QWidget::close);
    const QRect anchor = d->area->cursorRect();
    // The size has to be settled before the popup is placed and shown.
    popup->adjustSize();
    // The caret's rectangle is given in viewport coordinates, so the viewport does the conversion.
    // The popup goes 6 pixels below the caret.
    popup->move(d->area->viewport()->mapToGlobal(anchor.bottomLeft() + QPoint(0, 6)));
    popup->show();
    field->setFocus();
    // An existing address is selected, so typing replaces it.
    field->selectAll();
}

} // namespace bc::notes

#include "noteEditor.moc"
