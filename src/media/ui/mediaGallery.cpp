/*
 * Shows the media of one place of the selected procedure as tiles that can be added, reordered,
 * resized, renamed and removed. Store changes lead to refresh, which filters and sorts the rows,
 * keeps a tile for each id and hands it a TileView; the tile does work only when that view differs
 * from its last one. Tiles report user actions through TileHost, and MediaGalleryPrivate turns
 * them into store writes or hook calls, whose results come back through the store. Widths being
 * dragged and the rename in progress live in the gallery, not in the tiles.
 */
#include "media/ui/mediaGallery.h"

#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "media/fileLimits.h"
#include "media/mediaExport.h"
#include "media/offThread.h"
#include "media/settingsMediaActions.h"
#include "media/ui/dropZone.h"
#include "media/ui/flowLayout.h"
#include "media/ui/mediaImage.h"
#include "shell/keyRouter.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QAbstractSpinBox>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace bc::media {

namespace galleryDetail {

constexpr int kPastedFlashMs = 2000;

// The event as a mouse press, move or release, else null: grips see other events too.
QMouseEvent *buttonEventOf(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        // The cast rests on the three event types listed above; a type added there must also be a
        // mouse event.
        return static_cast<QMouseEvent *>(event);
    default:
        return nullptr;
    }
}
// Window width in pixels, the limit included: 767 is narrow, 768 is not.
constexpr int kNarrowMaxWidth = 767;
// Building tiles stops for a turn of the event loop once a turn took this long.
constexpr qint64 kBuildBudgetMs = 4;

// The size a picture is decoded at for a tile: the tile's width in device pixels rounded up to 128,
// 256, 512 or 1024, so the paint scales a little and a resize decodes again only past a step.
int decodeSideFor(int width, qreal dpr)
{
    const int needed = int(width * dpr + 0.5);
    // A tile 200 wide at a pixel ratio of 1.5 needs 300, so the side doubles from 128 to 256 and
    // then to 512. A need above 1024 stays at 1024.
    int side = 128;
    while (side < needed && side < 1024)
        side *= 2;
    return side;
}

// The selectors match the object names and the dropTarget and active properties set on the widgets
// further down. Renaming one side only makes the rule stop applying, without an error.
QString styleTemplate()
{
    return QStringLiteral(
        "QLabel#galleryTitle { font-weight: 600; color: {--text-primary}; }"
        "QLabel#galleryPasted { color: {--success-text}; font-size: 12px; }"
        "QLabel#galleryPasteHint, QLabel#galleryHint { color: {--text-muted}; font-size: 11px; }"
        "QFrame#galleryTile { border: 1px solid {--border-light}; border-radius: 6px; background: {--bg-white}; }"
        "QFrame#galleryTile[dropTarget=\"true\"] { border: 2px dashed {--accent}; }"
        "QWidget#tilePreview { background: {--bg-page}; border-top-left-radius: 6px; border-top-right-radius: 6px; }"
        "QWidget#tilePreview:focus { border: 2px solid {--accent}; }"
        "QLabel#tileName { color: {--text-secondary}; font-size: 11px; }"
        "QLabel#tileIcon { color: {--accent}; font-weight: 700; border: 2px solid {--accent}; border-radius: 4px; }"
        "QLabel#tileLoading { color: {--text-muted}; font-size: 11px; }"
        "QLabel#tileWarn { font-size: 18px; }"
        "QLabel#tileUnavailable { color: {--danger-text}; font-size: 11px; }"
        "QLabel#tileBadge { font-size: 10px; font-weight: 700; color: {--text-inverse}; background: {--accent};"
        " padding: 1px 5px; border-radius: 4px; }"
        "QLabel#tileGrip, QLabel#tileResize { color: {--text-inverse}; background: {--media-control-bg};"
        " border-radius: 4px; padding: 0px 3px; }"
        "QToolButton { font-size: 11px; color: {--text-secondary}; border: 1px solid transparent; border-radius: 4px;"
        " padding: 1px 3px; margin: 0px; }"
        "QToolButton:hover { background: {--bg-hover}; border-color: {--border-light}; }"
        "QToolButton:disabled { color: {--text-muted}; }"
        "QToolButton[active=\"true\"] { color: {--accent-text}; background: {--accent-light}; border-color: {--accent-border}; }"
        "QToolButton#tileArrow { color: {--text-inverse}; background: {--media-control-bg}; }");
}

// Qt evaluates property selectors such as [dropTarget="true"] when a widget is polished, so a
// changed property shows only after the style is taken off and put on again.
void repolish(QWidget *w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
}

// The title also becomes the accessible name, because the text is often a single glyph that says
// little when read aloud.
QToolButton *smallButton(const QString &text, const QString &title, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(title);
    b->setAccessibleName(title);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoRaise(true);
    return b;
}

// Called only for tiles that are not pictures. The kind decides first; the file name is looked at
// only to tell presentations from the rest.
QString iconText(const QString &fileName, GalleryKind kind)
{
    if (kind == GalleryKind::Pdf)
        return QStringLiteral("PDF");
    if (kind == GalleryKind::Word)
        return QStringLiteral("DOC");
    if (fileIconFor(fileName) == FileIcon::Presentation)
        return QStringLiteral("PPT");
    return QStringLiteral("FILE");
}

// Whether a key press belongs to a text input that pastes by itself.
bool focusTakesPaste()
{
    // A read-only input does not count, so a paste while one has the focus can still go to the
    // gallery.
    QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return false;
    if (auto *line = qobject_cast<QLineEdit *>(focus))
        return !line->isReadOnly();
    if (auto *text = qobject_cast<QTextEdit *>(focus))
        return !text->isReadOnly();
    if (auto *plain = qobject_cast<QPlainTextEdit *>(focus))
        return !plain->isReadOnly();
    // Other widgets count as text inputs when they are spin boxes or accept input methods, which
    // covers custom editors that derive from none of the classes above.
    return qobject_cast<QAbstractSpinBox *>(focus) || focus->testAttribute(Qt::WA_InputMethodEnabled);
}

class GalleryTile;
// Declared ahead because the tile's constructor registers this function, while its body needs the
// complete GalleryTile.
QAccessibleInterface *tilePreviewAccessible(const QString &, QObject *object);

// What a tile shows; a tile rebuilds its controls only when this changes.
struct TileView {
    // Part of the comparison, so a changed row gives a different view and reaches the tile.
    db::MediaItem item;
    int width = DEFAULT_TILE_WIDTH;
    // Position among the rows and their number; the arrow buttons of a narrow window are enabled
    // from these two.
    int index = 0;
    int count = 0;
    bool narrow = false;
    // plan marks a picture that is itself a flattened plan, annotated one that has a plan. The
    // badge and the editor button treat them differently.
    bool plan = false;
    bool annotated = false;
    bool renaming = false;
    // The three can flags say that the gallery has the matching hook, not that this item can be
    // opened; the gallery checks the item when the preview is asked for.
    bool canMove = false;
    bool canPlan = false;
    bool canPreview = false;
    bool operator==(const TileView &) const = default;
};

// What a tile asks of its gallery.
class TileHost {
public:
    virtual ~TileHost() = default;
    virtual void openPreview(qint64 id) = 0;
    virtual void openPlanEditor(qint64 id) = 0;
    virtual void startRename(qint64 id) = 0;
    // No name means the rename was cancelled.
    virtual void finishRename(qint64 id, const std::optional<QString> &name) = 0;
    virtual void download(qint64 id) = 0;
    virtual void openMove(qint64 id) = 0;
    virtual void remove(qint64 id) = 0;
    virtual void step(qint64 id, int delta) = 0;
    virtual void dragStart(qint64 id) = 0;
    // Points are global because the grip that receives the mouse events belongs to the dragged
    // tile, while the gallery looks for the tile under the pointer.
    virtual void dragMove(qint64 id, const QPoint &global) = 0;
    virtual void dragEnd(qint64 id, const QPoint &global) = 0;
    // Sent for each mouse step and kept in the gallery; only resizeEnd writes the width to the
    // store.
    virtual void resizing(qint64 id, int width) = 0;
    virtual void resizeEnd(qint64 id, int width) = 0;
    virtual void pictureStatusChanged() = 0;
};

// The tile of one row. Its id and kind are fixed when it is built, since the constructor makes
// either a picture or an icon with a name; refresh replaces the tile when the kind changes. The
// host is held by reference and must outlive it.
class GalleryTile : public QFrame {
public:
    GalleryTile(TileHost &host, const db::MediaItem &item, QWidget *parent) : QFrame(parent), host_(host), id_(item.id)
    {
        setObjectName(QStringLiteral("galleryTile"));
        kind_ = galleryKind(item.file_name, item.media_type);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 4);
        column->setSpacing(4);
        preview_ = new QWidget(this);
        preview_->setObjectName(QStringLiteral("tilePreview"));
        preview_->setAttribute(Qt::WA_StyledBackground);
        preview_->installEventFilter(this);
        // The static is initialised once per process, so the first tile registers the factory and
        // later ones skip it.
        static const bool accessibleInstalled = [] {
            QAccessible::installFactory(tilePreviewAccessible);
            return true;
        }();
        Q_UNUSED(accessibleInstalled);
        column->addWidget(preview_);
        if (kind_ == GalleryKind::Image) {
            image_ = new MediaImage(preview_);
            // One fallback holds both the loading text and the failure box; showStatus makes the
            // fitting one visible.
            auto *fallback = new QWidget;
            auto *fb = new QVBoxLayout(fallback);
            fb->setAlignment(Qt::AlignCenter);
            loading_ = new QLabel(QStringLiteral("Loading…"), fallback);
            loading_->setObjectName(QStringLiteral("tileLoading"));
            loading_->setAlignment(Qt::AlignCenter);
            fb->addWidget(loading_);
            unavailable_ = new QWidget(fallback);
            auto *ub = new QVBoxLayout(unavailable_);
            ub->setContentsMargins(0, 0, 0, 0);
            ub->setSpacing(2);
            auto *warn = new QLabel(QStringLiteral("⚠️"), unavailable_);
            warn->setObjectName(QStringLiteral("tileWarn"));
            warn->setAlignment(Qt::AlignCenter);
            auto *text = new QLabel(QStringLiteral("Image unavailable"), unavailable_);
            text->setObjectName(QStringLiteral("tileUnavailable"));
            text->setAlignment(Qt::AlignCenter);
            text->setWordWrap(true);
            retry_ = smallButton(QStringLiteral("Retry"), QStringLiteral("Retry"), unavailable_);
            ub->addWidget(warn);
            ub->addWidget(text);
            ub->addWidget(retry_, 0, Qt::AlignCenter);
            fb->addWidget(unavailable_);
            image_->setFallback(fallback);
            QObject::connect(retry_, &QToolButton::clicked, this, [this] { image_->retry(); });
            QObject::connect(image_, &MediaImage::statusChanged, this, [this] {
                showStatus();
                host_.pictureStatusChanged();
            });
            // Runs after the connections, so a status change raised inside setSource is not
            // missed; the showStatus below sets the labels even if no signal came. view_ is still
            // empty here, which keeps showStatus from calling buildControls before actionsHost_
            // exists.
            image_->setSource(item.file_path, item.storage_path, decodeSideFor(DEFAULT_TILE_WIDTH, devicePixelRatioF()));
            showStatus();
        } else {
            auto *box = new QVBoxLayout(preview_);
            box->setAlignment(Qt::AlignCenter);
            icon_ = new QLabel(iconText(item.file_name, kind_), preview_);
            icon_->setObjectName(QStringLiteral("tileIcon"));
            icon_->setAlignment(Qt::AlignCenter);
            name_ = new QLabel(preview_);
            name_->setObjectName(QStringLiteral("tileName"));
            name_->setAlignment(Qt::AlignCenter);
            box->setSpacing(6);
            box->addWidget(icon_, 0, Qt::AlignCenter);
            box->addWidget(name_);
        }
        actionsHost_ = new QWidget(this);
        column->addWidget(actionsHost_);
    }

    qint64 id() const { return id_; }
    GalleryKind kind() const { return kind_; }
    // A picture with something to show (its display address resolved).
    bool pictureReady() const { return image_ && image_->ready(); }

    // Brings the tile to the given view. An equal view returns at once, so relayout can call this
    // for all tiles without rebuilding those that did not change.
    void present(const TileView &v)
    {
        if (view_ && *view_ == v)
            return;
        // Compares the two views with the width evened out. During a resize drag only the width
        // changes, and rebuilding the controls then would retire the very grip that is receiving
        // the mouse.
        const bool sizeOnly = view_ && [&] {
            TileView same = *view_;
            same.width = v.width;
            return same == v;
        }();
        // Stored before the rest, because setSource may raise a status change, and showStatus and
        // buildControls both read view_.
        view_ = v;
        setAccessibleName(displayName(v.item.file_name));
        preview_->setAccessibleName(QStringLiteral("Preview ") + displayName(v.item.file_name));
        preview_->setCursor(v.canPreview ? Qt::PointingHandCursor : Qt::ArrowCursor);
        preview_->setFocusPolicy(v.canPreview ? Qt::StrongFocus : Qt::NoFocus);
        setFixedWidth(v.width);
        preview_->setFixedSize(v.width, v.width);
        if (image_) {
            image_->setGeometry(preview_->rect());
            image_->setSource(v.item.file_path, v.item.storage_path, decodeSideFor(v.width, devicePixelRatioF()));
        }
        if (icon_) {
            // A width of 160 gives a side of 40: the icon is 48 by 40 with 13 pixel text. At 100
            // the quarter would be 25, so the side is held at 28 and the text at 9.
            const int side = std::max(28, int(v.width * 0.25));
            icon_->setFixedSize(side + 8, side);
            QFont f = icon_->font();
            f.setPixelSize(std::max(9, side / 3));
            icon_->setFont(f);
            const QString shown = displayName(v.item.file_name);
            // Shortening in the middle keeps the start of the name and its extension readable; the
            // tooltip carries the full name. Below a width of 100 the name is hidden altogether.
            name_->setText(name_->fontMetrics().elidedText(shown, Qt::ElideMiddle, v.width - 12));
            name_->setToolTip(shown);
            name_->setVisible(v.width >= 100);
        }
        if (!sizeOnly)
            buildControls();
        // Needed after a plain width change too: the right and bottom corners are computed from
        // the preview's size.
        placeCorners();
    }

    // The style rule for the dashed border reads this property. An unchanged value returns early,
    // which spares a repolish.
    void setDropTarget(bool on)
    {
        if (property("dropTarget").toBool() == on)
            return;
        setProperty("dropTarget", on);
        repolish(this);
    }
    void setDragged(bool on)
    {
        if (on) {
            // setGraphicsEffect takes ownership and deletes the effect it replaces, so passing
            // null below both ends the fade and frees it.
            auto *fade = new QGraphicsOpacityEffect(this);
            fade->setOpacity(0.45);
            setGraphicsEffect(fade);
        } else {
            setGraphicsEffect(nullptr);
        }
    }
    QLineEdit *renameBox() const { return renameBox_; }
    bool canPreview() const { return view_ && view_->canPreview; }
    // The way in for assistive technology, which must find the same condition as the Enter and
    // Space keys do.
    void openPreview() const
    {
        if (canPreview())
            host_.openPreview(id_);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Opens on release and only while the pointer is still over the preview, so pressing and
        // then sliding off cancels, as with a button. Without a hook the gallery's openPreview
        // does nothing, so canPreview is not asked here.
        if (watched == preview_ && event->type() == QEvent::MouseButtonRelease) {
            auto *e = static_cast<QMouseEvent *>(event);
            if (e->button() == Qt::LeftButton && preview_->rect().contains(e->position().toPoint()))
                host_.openPreview(id_);
            return false;
        }
        // The preview area takes the keyboard focus like a button: Enter or Space opens it.
        if (watched == preview_ && event->type() == QEvent::KeyPress) {
            auto *e = static_cast<QKeyEvent *>(event);
            // The Enter key of the number pad carries KeypadModifier, which is masked out; with
            // Ctrl, Shift or another modifier held the key is left to others.
            const bool plain = (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
            if (plain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) &&
                canPreview()) {
                // Holding the key down opens the preview once. The repeats are still consumed, so
                // they do not travel on to a parent.
                if (!e->isAutoRepeat())
                    host_.openPreview(id_);
                return true;
            }
            return false;
        }
        // Both grips consume their button events. Otherwise the release that ends a drag could
        // pass on to the preview, their parent, and open it.
        if (watched == grip_)
            return gripEvent(event);
        if (watched == resizeGrip_)
            return resizeGripEvent(event);
        if (watched == renameBox_ && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            // Consumed, so Escape cancels the rename and does not go on to a surrounding dialog.
            host_.finishRename(id_, std::nullopt);
            return true;
        }
        return QFrame::eventFilter(watched, event);
    }

private:
    void showStatus()
    {
        if (!image_)
            return;
        const MediaSource::Status s = image_->status();
        loading_->setVisible(s == MediaSource::Status::Loading);
        // A picture without a source is shown like one that failed, with the Retry button.
        unavailable_->setVisible(s == MediaSource::Status::Failed || s == MediaSource::Status::None);
        // Only the planning editor's button depends on the picture being there.
        if (view_ && view_->canPlan) {
            // The rebuilt corner controls have no layout, so placeCorners must follow to put them
            // in place.
            buildControls();
            placeCorners();
        }
    }

    // After a press Qt sends the moves and the release to the grip even when the pointer has left
    // it. That lets one tile report a drag that crosses the others.
    bool gripEvent(QEvent *event)
    {
        auto *e = buttonEventOf(event);
        if (!e)
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            if (e->button() == Qt::LeftButton)
                host_.dragStart(id_);
            return true;
        case QEvent::MouseMove:
            if (e->buttons() & Qt::LeftButton)
                host_.dragMove(id_, e->globalPosition().toPoint());
            return true;
        case QEvent::MouseButtonRelease:
            if (e->button() == Qt::LeftButton)
                host_.dragEnd(id_, e->globalPosition().toPoint());
            return true;
        default:
            return false;
        }
    }

    bool resizeGripEvent(QEvent *event)
    {
        auto *e = buttonEventOf(event);
        if (!e)
            return false;
        const auto widthAt = [&](const QPoint &global) {
            // A drag that starts at width 160 with the pointer at x 500 and reaches 560 gives 220,
            // before the clamp to the allowed range.
            return std::clamp(resizeStartWidth_ + (global.x() - resizeStartX_), MIN_TILE_WIDTH, MAX_TILE_WIDTH);
        };
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            // The start values come from the view, so a press before the first present starts
            // nothing.
            if (e->button() == Qt::LeftButton && view_) {
                resizing_ = true;
                resizeStartWidth_ = view_->width;
                // Global, because the grip moves with the tile's edge as it grows; a local x would
                // shift along with it.
                resizeStartX_ = e->globalPosition().toPoint().x();
            }
            return true;
        case QEvent::MouseMove:
            if (resizing_)
                host_.resizing(id_, widthAt(e->globalPosition().toPoint()));
            return true;
        case QEvent::MouseButtonRelease:
            // A release ends the resize only if a left press on this grip began it, so a stray
            // release writes no width.
            if (resizing_ && e->button() == Qt::LeftButton) {
                resizing_ = false;
                host_.resizeEnd(id_, widthAt(e->globalPosition().toPoint()));
            }
            return true;
        default:
            return false;
        }
    }

    // The corner controls and the row under the preview, for the current view.
    void buildControls()
    {
        // A view must be set: present assigns it before calling, and showStatus checks for it.
        const TileView &v = *view_;
        // The old controls go later: one of them may be the button whose click rebuilt them.
        const auto retire = [this](QWidget *w) {
            // Hidden at once, since the widget lives on until the event loop deletes it and would
            // otherwise show beside its replacement.
            w->hide();
            // A retired widget can still receive events; without the filter they no longer reach
            // this tile.
            w->removeEventFilter(this);
            w->deleteLater();
        };
        for (QWidget *w : std::as_const(corners_))
            retire(w);
        corners_.clear();
        // eventFilter compares against these pointers, so they must not keep naming retired
        // widgets.
        grip_ = nullptr;
        resizeGrip_ = nullptr;
        // Qt does not accept a second layout on a widget, so the old one goes before the new
        // FlowLayout is made. Its items do not own their widgets, which are retired by the loop
        // below. On the first call there is no layout and this does nothing.
        delete actionsHost_->layout();
        for (QWidget *w : actionsHost_->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            retire(w);
        renameBox_ = nullptr;

        // Top left: the drag handle, or on a narrow window the two arrows.
        if (!v.narrow) {
            grip_ = new QLabel(QStringLiteral("⠿"), preview_);
            grip_->setObjectName(QStringLiteral("tileGrip"));
            grip_->setToolTip(QStringLiteral("Drag to reorder"));
            grip_->setAccessibleName(QStringLiteral("Drag to reorder"));
            grip_->setCursor(Qt::OpenHandCursor);
            grip_->installEventFilter(this);
            corners_ << grip_;
        } else if (v.count >= 2) {
            // A single tile has nowhere to go and gets no arrows.
            auto *arrows = new QWidget(preview_);
            auto *row = new QHBoxLayout(arrows);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(2);
            auto *earlier = smallButton(QStringLiteral("‹"), QStringLiteral("Move earlier"), arrows);
            auto *later = smallButton(QStringLiteral("›"), QStringLiteral("Move later"), arrows);
            earlier->setObjectName(QStringLiteral("tileArrow"));
            later->setObjectName(QStringLiteral("tileArrow"));
            // With three tiles the one at index 0 can only move later and the one at index 2 only
            // earlier.
            earlier->setEnabled(v.index > 0);
            later->setEnabled(v.index < v.count - 1);
            QObject::connect(earlier, &QToolButton::clicked, this, [this] { host_.step(id_, -1); });
            QObject::connect(later, &QToolButton::clicked, this, [this] { host_.step(id_, 1); });
            row->addWidget(earlier);
            row->addWidget(later);
            corners_ << arrows;
        }
        // Top right: the plan badges of pictures.
        if (kind_ == GalleryKind::Image && (v.plan || v.annotated)) {
            // A flattened plan wins over having a plan, so a picture in both lists is marked Plan.
            auto *badge = new QLabel(v.plan ? QStringLiteral("Plan") : QStringLiteral("Planned"), preview_);
            badge->setObjectName(QStringLiteral("tileBadge"));
            const QString title = v.plan ? QStringLiteral("Flattened pre-op plan — edit the original to update")
                                         : QStringLiteral("Has a pre-op plan");
            badge->setToolTip(title);
            badge->setAccessibleName(title);
            // Read by placeCorners. The resize handle is recognised by its pointer, and controls
            // with neither mark go to the top left.
            badge->setProperty("corner", QStringLiteral("right"));
            corners_ << badge;
        }
        // Bottom right: the resize handle.
        resizeGrip_ = new QLabel(QStringLiteral("⇲"), preview_);
        resizeGrip_->setObjectName(QStringLiteral("tileResize"));
        resizeGrip_->setToolTip(QStringLiteral("Drag to resize"));
        resizeGrip_->setAccessibleName(QStringLiteral("Resize image"));
        resizeGrip_->setCursor(Qt::SizeFDiagCursor);
        resizeGrip_->installEventFilter(this);
        corners_ << resizeGrip_;
        // Widgets added to a parent that is already visible stay hidden until they are shown.
        for (QWidget *w : std::as_const(corners_))
            w->show();

        // Flows rather than using a plain row, so the buttons of a small tile wrap onto further
        // lines instead of widening it.
        auto *flow = new FlowLayout(actionsHost_, 0);
        flow->setContentsMargins(2, 0, 2, 0);
        if (v.renaming) {
            renameBox_ = new QLineEdit(displayName(v.item.file_name), actionsHost_);
            renameBox_->setAccessibleName(QStringLiteral("File name"));
            renameBox_->setFixedWidth(std::max(40, v.width - 8));
            renameBox_->installEventFilter(this);
            auto *save = smallButton(QStringLiteral("✓"), QStringLiteral("Save name"), actionsHost_);
            auto *cancel = smallButton(QStringLiteral("✕"), QStringLiteral("Cancel rename"), actionsHost_);
            // Enter and the save button take the same path; blank text is sorted out in
            // finishRename.
            QObject::connect(renameBox_, &QLineEdit::returnPressed, this, [this] { host_.finishRename(id_, renameBox_->text()); });
            QObject::connect(save, &QToolButton::clicked, this, [this] { host_.finishRename(id_, renameBox_->text()); });
            QObject::connect(cancel, &QToolButton::clicked, this, [this] { host_.finishRename(id_, std::nullopt); });
            flow->addWidget(renameBox_);
            flow->addWidget(save);
            flow->addWidget(cancel);
            // The focus is set a turn later, when the click that opened the rename is done and the
            // box has been shown. The box is the timer's context, so deleting it first drops the
            // call.
            QTimer::singleShot(0, renameBox_, [box = QPointer<QLineEdit>(renameBox_)] {
                if (box) {
                    box->setFocus();
                    box->selectAll();
                }
            });
        } else {
            // The editor needs its hook and a loaded picture, and is not offered on a flattened
            // plan. Documents have no image_, so pictureReady is false for them.
            if (v.canPlan && pictureReady() && !v.plan) {
                auto *editor = smallButton(QStringLiteral("X-ray Editor"), QStringLiteral("Open X-ray / pre-op planning editor"), actionsHost_);
                // Gives the button its highlighted style when the picture already has a plan.
                editor->setProperty("active", v.annotated);
                QObject::connect(editor, &QToolButton::clicked, this, [this] { host_.openPlanEditor(id_); });
                flow->addWidget(editor);
            }
            auto *rename = smallButton(QStringLiteral("Rename"), QStringLiteral("Rename"), actionsHost_);
            auto *download = smallButton(QStringLiteral("↓"), QStringLiteral("Download"), actionsHost_);
            QObject::connect(rename, &QToolButton::clicked, this, [this] { host_.startRename(id_); });
            QObject::connect(download, &QToolButton::clicked, this, [this] { host_.download(id_); });
            flow->addWidget(rename);
            flow->addWidget(download);
            if (v.canMove) {
                auto *move = smallButton(QStringLiteral("Move"), QStringLiteral("Move to another place"), actionsHost_);
                QObject::connect(move, &QToolButton::clicked, this, [this] { host_.openMove(id_); });
                flow->addWidget(move);
            }
            auto *remove = smallButton(QStringLiteral("✕"), QStringLiteral("Remove"), actionsHost_);
            QObject::connect(remove, &QToolButton::clicked, this, [this] { host_.remove(id_); });
            flow->addWidget(remove);
        }
    }

    // Puts the corner controls at their places, 4 pixels from the edges. A badge 40 wide on a
    // preview 160 wide lands at x 116.
    void placeCorners()
    {
        const int w = preview_->width();
        for (QWidget *c : std::as_const(corners_)) {
            // Sized before the position is worked out, because the right and bottom corners
            // subtract the control's own size.
            c->adjustSize();
            QPoint at(4, 4);
            if (c == resizeGrip_)
                at = QPoint(w - c->width() - 4, preview_->height() - c->height() - 4);
            else if (c->property("corner").toString() == QLatin1String("right"))
                at = QPoint(w - c->width() - 4, 4);
            c->move(at);
            // Keeps the controls above the picture, which fills the whole preview.
            c->raise();
        }
    }

    TileHost &host_;
    qint64 id_;
    GalleryKind kind_ = GalleryKind::Other;
    // Empty until the first present; code that can run earlier checks it.
    std::optional<TileView> view_;
    QWidget *preview_ = nullptr;
    // Set only for pictures, together with the loading and failure widgets; icon_ and name_ are
    // set only for the other kinds.
    MediaImage *image_ = nullptr;
    QLabel *loading_ = nullptr;
    QWidget *unavailable_ = nullptr;
    QToolButton *retry_ = nullptr;
    QLabel *icon_ = nullptr;
    QLabel *name_ = nullptr;
    QWidget *actionsHost_ = nullptr;
    // The controls laid over the preview outside any layout, in the order they were made.
    // buildControls replaces them all.
    QList<QWidget *> corners_;
    QLabel *grip_ = nullptr;
    QLabel *resizeGrip_ = nullptr;
    // Null unless this tile is being renamed.
    QLineEdit *renameBox_ = nullptr;
    bool resizing_ = false;
    // The tile's width and the pointer's global x at the press; each step of a resize is measured
    // from these, not from the step before.
    int resizeStartWidth_ = 0;
    int resizeStartX_ = 0;
};

// Assistive technology sees a tile's preview area as a button whose press opens the preview, as a
// click or Enter does.
class TilePreviewAccessible : public QAccessibleWidget {
public:
    TilePreviewAccessible(QWidget *preview, GalleryTile *tile) : QAccessibleWidget(preview, QAccessible::Button), tile_(tile) {}

    QStringList actionNames() const override
    {
        // The press action is listed only while the preview can be opened, so a tile without a
        // hook does not announce an action that does nothing.
        QStringList names = QAccessibleWidget::actionNames();
        if (tile_ && widget()->isEnabled() && tile_->canPreview())
            names << pressAction();
        return names;
    }
    void doAction(const QString &name) override
    {
        if (name == pressAction()) {
            // Checked again, since the request can come later than the list of actions.
            if (tile_ && widget()->isEnabled())
                tile_->openPreview();
            return;
        }
        // Names other than press are left to the base class.
        QAccessibleWidget::doAction(name);
    }

private:
    // A request that arrives after the tile has been deleted finds null here.
    QPointer<GalleryTile> tile_;
};

// Qt offers objects of many classes to each factory. Null for anything but a tile's preview lets
// it go on to the other factories.
QAccessibleInterface *tilePreviewAccessible(const QString &, QObject *object)
{
    auto *preview = qobject_cast<QWidget *>(object);
    if (!preview || preview->objectName() != QLatin1String("tilePreview"))
        return nullptr;
    // GalleryTile declares no Q_OBJECT, so qobject_cast could not tell it from a plain QFrame.
    if (auto *tile = dynamic_cast<GalleryTile *>(preview->parentWidget()))
        return new TilePreviewAccessible(preview, tile);
    return nullptr;
}

// The gallery's rows of the open card: its place of the selected procedure, by sort_order (then
// insertion time).
QList<db::MediaItem> galleryRows(const store::StoreState &s, const QString &context)
{
    QList<db::MediaItem> out;
    // With no procedure selected this is empty and nothing is listed, not even media without a
    // procedure, whose id reads as empty too.
    const QString proc = s.selectedProcId.value_or(QString());
    for (const auto &m : *s.media)
        if (m->context == context && m->procedure_id.value_or(QString()) == proc && !proc.isEmpty())
            out << *m;
    // Stable, so rows with the same order and time keep the sequence the store has them in.
    std::stable_sort(out.begin(), out.end(), [](const db::MediaItem &a, const db::MediaItem &b) {
        return a.sort_order != b.sort_order ? a.sort_order < b.sort_order : a.created_at < b.created_at;
    });
    return out;
}

// A missing list counts as an empty one.
bool contains(const store::Rec<std::vector<qint64>> &ids, qint64 id)
{
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

} // namespace galleryDetail

using namespace galleryDetail;

// The gallery's state and the host of its tiles. Actions do not edit rows directly: they write to
// the store, and the bound selector brings the change back through refresh.
class MediaGalleryPrivate : public TileHost {
public:
    MediaGalleryPrivate(MediaGallery *q, GalleryGroups groups, MediaGalleryProps props, GalleryHooks hooks)
        : q(q), groups(groups), props(std::move(props)), hooks(std::move(hooks))
    {
    }

    void build();
    void refresh();
    void relayout();
    TileView viewFor(int index) const;
    UploadSession uploadSession() const;
    QString procId() const { return groups.store.get().selectedProcId.value_or(QString()); }
    void setAdding(bool on);
    void updateDisabled();
    void addFromPicker();
    void addStaged(const StagedFile &staged);
    void takeDropped(const QList<DroppedFile> &files);
    void flashPasted();
    int indexOf(qint64 id) const;
    std::optional<db::MediaItem> itemOf(qint64 id) const;
    void writeOrder(const QList<db::MediaItem> &ordered);
    void placeAfter(qint64 sourceId, qint64 newId, const QString &context, const QString &proc);
    GalleryTile *tileAt(const QPoint &global) const;
    void endDragVisuals();

    // TileHost.
    void openPreview(qint64 id) override;
    void openPlanEditor(qint64 id) override;
    void startRename(qint64 id) override;
    void finishRename(qint64 id, const std::optional<QString> &name) override;
    void download(qint64 id) override;
    void openMove(qint64 id) override;
    void remove(qint64 id) override;
    void step(qint64 id, int delta) override;
    void dragStart(qint64 id) override;
    void dragMove(qint64 id, const QPoint &global) override;
    void dragEnd(qint64 id, const QPoint &global) override;
    void resizing(qint64 id, int width) override;
    void resizeEnd(qint64 id, int width) override;
    // Nothing to do: the tile updates its own controls, and openPreview asks each tile whether its
    // picture is ready when it is called.
    void pictureStatusChanged() override {}

    MediaGallery *q;
    GalleryGroups groups;
    MediaGalleryProps props;
    GalleryHooks hooks;

    // Copies in gallery order, replaced as a whole by refresh.
    QList<db::MediaItem> rows;
    store::Rec<std::vector<qint64>> annotated;
    store::Rec<std::vector<qint64>> plans;
    // Keyed by media id. Rows still waiting to be built have no entry, so a lookup must allow for
    // null.
    QHash<qint64, GalleryTile *> tiles;
    QHash<qint64, int> dragWidths; // widths being dragged
    // At most one row is renamed at a time, and one dragged.
    std::optional<qint64> renaming;
    std::optional<qint64> dragged;
    // A refresh during a drag may delete the marked tile; the pointer then turns null by itself.
    QPointer<GalleryTile> dropTarget;
    bool adding = false;
    // Keeps a second continuation from being queued while one is waiting.
    bool buildScheduled = false;
    bool isNarrow = false;
    int pastedGeneration = 0;
    // The window whose resizing is followed. It can change when the gallery is moved to another
    // parent, and can be destroyed first.
    QPointer<QWidget> watchedWindow;

    QLabel *title = nullptr;
    QLabel *pasted = nullptr;
    QLabel *pasteHint = nullptr;
    QPushButton *addButton = nullptr;
    QLabel *hint = nullptr;
    QWidget *tilesHost = nullptr;
    FlowLayout *flow = nullptr;
    DropZone *dropZone = nullptr;
    DropOverlay *overlay = nullptr;
};

// ---- Building and following the store ------------------------------------------------------------

void MediaGalleryPrivate::build()
{
    q->setObjectName(QStringLiteral("mediaGallery"));
    q->setAccessibleName(props.label);
    widgets::setThemedStyle(q, styleTemplate());
    auto *column = new QVBoxLayout(q);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(6);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    title = new QLabel(props.label, q);
    title->setObjectName(QStringLiteral("galleryTitle"));
    pasted = new QLabel(QStringLiteral("✓ Pasted"), q);
    pasted->setObjectName(QStringLiteral("galleryPasted"));
    pasted->hide();
    pasteHint = new QLabel(shell::formatShortcut({QStringLiteral("Mod"), QStringLiteral("V")}, shell::isMacPlatform()) +
                               QStringLiteral(" to paste"),
                           q);
    pasteHint->setObjectName(QStringLiteral("galleryPasteHint"));
    const bool pictures = props.accept == MediaAccept::Image;
    addButton = new QPushButton(pictures ? QStringLiteral("+ Add Image") : QStringLiteral("+ Add File"), q);
    addButton->setAccessibleName((pictures ? QStringLiteral("Add image to %1") : QStringLiteral("Add file to %1")).arg(props.label));
    addButton->setCursor(Qt::PointingHandCursor);
    QObject::connect(addButton, &QPushButton::clicked, q, [this] { addFromPicker(); });
    header->addWidget(title);
    header->addWidget(pasted);
    header->addStretch();
    header->addWidget(pasteHint);
    header->addWidget(addButton);
    column->addLayout(header);

    hint = new QLabel(q);
    hint->setObjectName(QStringLiteral("galleryHint"));
    hint->setWordWrap(true);
    column->addWidget(hint);

    tilesHost = new QWidget(q);
    flow = new FlowLayout(tilesHost, 12);
    column->addWidget(tilesHost);

    const QStringList accept = pictures ? IMAGE_EXTENSIONS : DOCUMENT_EXTENSIONS;
    overlay = new DropOverlay(q, pictures ? QStringLiteral("Drop pictures here") : QStringLiteral("Drop files here"));
    DropZoneOptions options;
    options.accept = accept;
    options.multiple = true;
    // The callbacks use this object, which goes with the gallery; the guard makes a late call do
    // nothing.
    QPointer<MediaGallery> guard(q);
    options.onFiles = [this, guard](QList<DroppedFile> files) {
        if (guard)
            takeDropped(files);
    };
    options.onReject = [this, guard, accept](QString text) {
        if (guard)
            groups.nav.setUploadNotice(rejectionNotice(text, accept));
    };
    options.onOverChanged = [this](bool over) { overlay->setShown(over); };
    dropZone = new DropZone(q, std::move(options));

    // Installed on the application because a paste key goes to the focused widget, which need not
    // lie inside the gallery. Qt drops the filter when the gallery is destroyed.
    qApp->installEventFilter(q);
    // The tuple holds the store values that refresh reads. When refresh comes to use another one,
    // it must be added here, or its changes go unnoticed.
    store::bindSelector(
        q, groups.store,
        [](const store::StoreState &s) { return std::tuple(s.media, s.selectedProcId, s.annotatedImageIds, s.planImageIds); },
        [this](const auto &) { refresh(); });
}

void MediaGalleryPrivate::refresh()
{
    // Rows, annotated ids and plan ids are taken from one snapshot, so they describe the same
    // state.
    const auto held = groups.store.snapshot();
    rows = galleryRows(*held, props.context);
    annotated = held->annotatedImageIds;
    plans = held->planImageIds;
    // A row that left the gallery takes its rename with it.
    if (renaming && !itemOf(*renaming))
        renaming.reset();
    // Tiles of rows that left go; new rows get a tile; every tile takes its place in order.
    QSet<qint64> present;
    for (const db::MediaItem &m : std::as_const(rows))
        present.insert(m.id);
    for (auto it = tiles.begin(); it != tiles.end();) {
        if (!present.contains(it.key())) {
            // Taken out of the flow first, because the tile stays alive until the event loop
            // deletes it and would still count as a position. It is deleted later since one of its
            // own buttons may have led here.
            flow->removeWidget(*it);
            (*it)->deleteLater();
            it = tiles.erase(it);
        } else {
            ++it;
        }
    }
    // New tiles are built within a time budget per turn of the event loop; the rest follow.
    QElapsedTimer spent;
    spent.start();
    bool more = false;
    for (int i = 0; i < rows.size(); ++i) {
        const db::MediaItem &m = rows[i];
        GalleryTile *tile = tiles.value(m.id);
        // The kind depends on the file name, so a rename can change it, and the tile's preview is
        // built for one kind only.
        if (tile && tile->kind() != galleryKind(m.file_name, m.media_type)) {
            flow->removeWidget(tile);
            tile->deleteLater();
            tiles.remove(m.id);
            tile = nullptr;
        }
        // Stops at the first missing tile once the budget is spent. Later rows that already have a
        // tile are still presented by relayout; their places are settled in a following turn.
        if (!tile && spent.elapsed() >= kBuildBudgetMs) {
            more = true;
            break;
        }
        if (!tile) {
            tile = new GalleryTile(*this, m, tilesHost);
            tiles.insert(m.id, tile);
            tile->present(viewFor(i));
        }
        // Places before i are already right, so one pass puts everything in order. For rows C A B
        // and a flow of A B C, taking C out and inserting it at 0 leaves A and B in place. A new
        // tile has index -1 and is simply inserted.
        if (flow->indexOf(tile) != i) {
            flow->removeWidget(tile);
            flow->insertWidget(i, tile);
        }
    }
    relayout();
    updateDisabled();
    if (more && !buildScheduled) {
        buildScheduled = true;
        QTimer::singleShot(0, q, [this] {
            // Cleared before refresh, so that refresh can queue the next turn if tiles are still
            // missing.
            buildScheduled = false;
            refresh();
        });
    }
}

// The index must lie within rows.
TileView MediaGalleryPrivate::viewFor(int i) const
{
    const db::MediaItem &m = rows[i];
    TileView v;
    v.item = m;
    // A width being dragged wins over the stored one, so a store change in the middle of a resize
    // does not make the tile jump back.
    v.width = dragWidths.value(m.id, displaySizePx(m.display_size));
    v.index = i;
    v.count = int(rows.size());
    v.narrow = isNarrow;
    v.plan = contains(plans, m.id);
    v.annotated = contains(annotated, m.id);
    // An empty renaming equals no id, so without a rename this is false for all rows.
    v.renaming = renaming == m.id;
    v.canMove = bool(hooks.openMove);
    v.canPlan = bool(hooks.openPlanEditor);
    v.canPreview = bool(hooks.openPreview);
    return v;
}

// Presents the rows again from the state already held, without reading the store. Used when only
// the window width, a rename or a dragged width changed.
void MediaGalleryPrivate::relayout()
{
    for (int i = 0; i < rows.size(); ++i) {
        if (GalleryTile *tile = tiles.value(rows[i].id)) {
            tile->present(viewFor(i));
            tile->setVisible(true);
        }
    }
    pasteHint->setVisible(!isNarrow);
    hint->setVisible(!rows.isEmpty());
    hint->setText(isNarrow ? QStringLiteral("Tap an image to open it · ‹ › reorder · drag the corner handle to resize")
                           : QStringLiteral("Drag to reorder · Click image to preview · Drag corner handle to resize"));
    tilesHost->setVisible(!rows.isEmpty());
    // Presenting may have changed the tiles' fixed sizes; the flow has to measure again and the
    // column has to ask for its new height.
    flow->invalidate();
    tilesHost->updateGeometry();
}

// A file needs a procedure to belong to and only one pick runs at a time. The button and the drop
// zone close under the same conditions.
void MediaGalleryPrivate::updateDisabled()
{
    const bool noProcedure = procId().isEmpty();
    addButton->setEnabled(!adding && !noProcedure);
    addButton->setText(adding ? QStringLiteral("…")
                              : props.accept == MediaAccept::Image ? QStringLiteral("+ Add Image") : QStringLiteral("+ Add File"));
    dropZone->setDisabled(adding || noProcedure);
}

void MediaGalleryPrivate::setAdding(bool on)
{
    adding = on;
    updateDisabled();
}

// The callbacks hold the two action groups and not the gallery, so they do not go through the
// widget. The groups must stay valid for as long as an upload uses them.
UploadSession MediaGalleryPrivate::uploadSession() const
{
    const store::StoreState &s = groups.store.get();
    UploadSession session;
    // Empty unless a user is signed in.
    session.userId = s.isAuthenticated && s.authUser ? s.authUser->id : QString();
    SettingsMediaActions *media = &groups.media;
    store::NavigationActions *nav = &groups.nav;
    session.updateMediaMeta = [media](qint64 id, QJsonObject fields) { media->tryUpdateMediaMeta(id, fields); };
    session.notify = [nav](QString text) { nav->setUploadNotice(text); };
    return session;
}

// Gives -1 for an id that is not among the rows; callers have to expect this, since a row may
// leave at any store change.
int MediaGalleryPrivate::indexOf(qint64 id) const
{
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].id == id)
            return i;
    return -1;
}

// Returns a copy, which stays valid when refresh replaces the rows.
std::optional<db::MediaItem> MediaGalleryPrivate::itemOf(qint64 id) const
{
    const int i = indexOf(id);
    return i < 0 ? std::nullopt : std::optional<db::MediaItem>(rows[i]);
}

// ---- Adding --------------------------------------------------------------------------------------

void MediaGalleryPrivate::addStaged(const StagedFile &staged)
{
    qint64 id = 0;
    const QString proc = procId();
    // The row is added first and the upload then works on its id. id stays 0 unless the store
    // filled it in, so both the result and the id are checked before an upload starts.
    const store::ActionResult added = groups.media.tryAddMedia({staged.filePath, staged.fileName, props.context}, &id);
    if (added.ok() && id)
        startMediaUpload(id, staged, proc, props.context, uploadSession());
}

void MediaGalleryPrivate::addFromPicker()
{
    if (adding || procId().isEmpty())
        return;
    // Stays set while the picker is open, which turns away a second click as well as drops.
    setAdding(true);
    // The lambda captures nothing on purpose. A coroutine keeps copies of its parameters, but
    // captures live in the lambda object, which is gone when the function returns and the
    // coroutine is still waiting.
    auto run = [](QPointer<MediaGallery> self, MediaGalleryPrivate *d, MediaAccept accept, QString context,
                  QString proc) -> QCoro::Task<> {
        std::optional<StagedFile> staged;
        // The message is kept and shown further down, after the check that the gallery still
        // exists.
        QString failure;
        try {
            QCoro::Task<std::optional<StagedFile>> picking = pickMediaFile(accept, context, proc);
            staged = co_await picking;
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        // The gallery may have been closed during the wait, and d goes with it, so nothing of d is
        // touched before this check.
        if (!self)
            co_return;
        // Reached after a pick, an empty result and a failure alike, so the button does not stay
        // disabled.
        d->setAdding(false);
        if (!failure.isEmpty())
            d->groups.nav.setUploadNotice(QStringLiteral("That file could not be added: %1").arg(failure));
        else if (staged)
            d->addStaged(*staged);
    };
    run(QPointer<MediaGallery>(q), this, props.accept, props.context, procId());
}

void MediaGalleryPrivate::takeDropped(const QList<DroppedFile> &files)
{
    for (const DroppedFile &f : files) {
        // The try sits inside the loop, so one file that cannot be staged is reported and the next
        // ones are still added.
        try {
            if (const std::optional<StagedFile> staged = stageBytesInMediaFolder(f.fileName, f.bytes))
                addStaged(*staged);
        } catch (const std::exception &e) {
            groups.nav.setUploadNotice(QStringLiteral("That file could not be added: %1").arg(errorText(e)));
        }
    }
}

void MediaGalleryPrivate::flashPasted()
{
    // Each paste restarts the two seconds. With pastes at 0 and 1500 ms, the first timer fires at
    // 2000, sees an older generation and does nothing; the second hides the label at 3500.
    const int generation = ++pastedGeneration;
    pasted->show();
    QTimer::singleShot(kPastedFlashMs, pasted, [this, generation] {
        if (generation == pastedGeneration)
            pasted->hide();
    });
}

// ---- Tiles ---------------------------------------------------------------------------------------

void MediaGalleryPrivate::openPreview(qint64 id)
{
    if (!hooks.openPreview)
        return;
    // The index counts within this list, not within rows. With rows A, B and C, B still loading
    // and C clicked, the hook gets A and C with index 1.
    QList<db::MediaItem> openable;
    int index = -1;
    for (const db::MediaItem &m : std::as_const(rows)) {
        const GalleryTile *tile = tiles.value(m.id);
        // A picture must have loaded; any other file needs only a local or a stored path.
        const bool canOpen = tile && (tile->kind() == GalleryKind::Image
                                          ? tile->pictureReady()
                                          : !m.file_path.isEmpty() || !m.storage_path.value_or(QString()).isEmpty());
        if (!canOpen)
            continue;
        if (m.id == id)
            index = int(openable.size());
        openable << m;
    }
    // An item that cannot be opened itself leaves index at -1, and nothing opens.
    if (index >= 0)
        hooks.openPreview(q, openable, index);
}

void MediaGalleryPrivate::openPlanEditor(qint64 id)
{
    if (const auto item = itemOf(id); item && hooks.openPlanEditor)
        hooks.openPlanEditor(q, *item);
}

void MediaGalleryPrivate::startRename(qint64 id)
{
    // Starting a rename ends one on another tile without saving, as only one id is held.
    renaming = id;
    relayout();
}

void MediaGalleryPrivate::finishRename(qint64 id, const std::optional<QString> &name)
{
    // Closed first: saving redraws the gallery.
    renaming.reset();
    // Redrawn a turn later, when the signal or key event of the rename box that led here is over.
    // It also closes the box after a cancel or a blank name, when nothing is written.
    QTimer::singleShot(0, q, [this] { relayout(); });
    if (!name)
        return;
    // Spaces around the name are dropped, and a name of spaces alone leaves the old one in place.
    const QString trimmed = name->trimmed();
    if (!trimmed.isEmpty())
        groups.media.tryUpdateMediaMeta(id, QJsonObject{{QStringLiteral("file_name"), trimmed}});
}

void MediaGalleryPrivate::download(qint64 id)
{
    const auto item = itemOf(id);
    if (!item)
        return;
    // Takes its own copy of the item and uses nothing of the gallery, so saving can go on after
    // the gallery is closed.
    auto run = [](db::MediaItem item) -> QCoro::Task<> {
        QCoro::Task<SaveToDiskResult> saving = saveMediaToDisk(std::move(item));
        const SaveToDiskResult result = co_await saving;
        // Without a message for the result no dialog appears.
        if (const auto message = saveToDiskMessage(result))
            store::messageDialog(*message);
    };
    run(*item);
}

void MediaGalleryPrivate::openMove(qint64 id)
{
    if (const auto item = itemOf(id); item && hooks.openMove)
        hooks.openMove(q, *item, rows);
}

void MediaGalleryPrivate::remove(qint64 id)
{
    // A copy taken before the question, so its name does not depend on rows staying the same while
    // the dialog is open.
    const auto item = itemOf(id);
    if (item && store::confirmDialog(QStringLiteral("Remove \"%1\"?").arg(displayName(item->file_name))))
        groups.media.tryDeleteMedia(id);
}

void MediaGalleryPrivate::step(qint64 id, int delta)
{
    const int from = indexOf(id);
    const int to = from + delta;
    // from is tested as well because an unknown id gives -1, and one step later would make to a
    // valid 0.
    if (from >= 0 && to >= 0 && to < rows.size())
        q->reorder(from, to);
}

// Writes each position as sort_order and stops at the first write the store refuses. The list must
// not be rows itself, since a write can lead to refresh, which replaces rows.
void MediaGalleryPrivate::writeOrder(const QList<db::MediaItem> &ordered)
{
    for (int i = 0; i < ordered.size(); ++i)
        if (!groups.media.tryUpdateMediaMeta(ordered[i].id, QJsonObject{{QStringLiteral("sort_order"), i}}).ok())
            return;
}

// Null when the point is in a gap or outside. The dragged tile can be the answer too, so callers
// compare ids.
GalleryTile *MediaGalleryPrivate::tileAt(const QPoint &global) const
{
    for (GalleryTile *tile : tiles)
        if (tile->isVisible() && tile->rect().contains(tile->mapFromGlobal(global)))
            return tile;
    return nullptr;
}

void MediaGalleryPrivate::dragStart(qint64 id)
{
    dragged = id;
    if (GalleryTile *tile = tiles.value(id))
        tile->setDragged(true);
}

void MediaGalleryPrivate::dragMove(qint64 id, const QPoint &global)
{
    if (dragged != id)
        return;
    GalleryTile *target = tileAt(global);
    // While the pointer stays over the same tile nothing is restyled.
    if (target == dropTarget)
        return;
    if (dropTarget)
        dropTarget->setDropTarget(false);
    // The dragged tile does not become its own target; over it, or over a gap, the mark is
    // cleared.
    dropTarget = target && target->id() != id ? target : nullptr;
    if (dropTarget)
        dropTarget->setDropTarget(true);
}

// Safe to call when either tile has gone in the meantime. dragged is reset last, since it is
// needed to find the faded tile.
void MediaGalleryPrivate::endDragVisuals()
{
    if (dropTarget)
        dropTarget->setDropTarget(false);
    dropTarget = nullptr;
    if (dragged)
        if (GalleryTile *tile = tiles.value(*dragged))
            tile->setDragged(false);
    dragged.reset();
}

void MediaGalleryPrivate::dragEnd(qint64 id, const QPoint &global)
{
    if (dragged != id)
        return;
    // Looked up at the release point, so a release without a move just before it still finds the
    // right tile.
    GalleryTile *target = tileAt(global);
    endDragVisuals();
    if (!target || target->id() == id)
        return;
    // The indexes are taken only now, because the rows may have changed during the drag. reorder
    // turns away the -1 of a row that left.
    q->reorder(indexOf(id), indexOf(target->id()));
}

// Changes only the local width, so the tile follows the pointer without a store write at each
// step.
void MediaGalleryPrivate::resizing(qint64 id, int width)
{
    dragWidths.insert(id, width);
    relayout();
}

void MediaGalleryPrivate::resizeEnd(qint64 id, int width)
{
    // Removed before the write, so a redraw caused by it uses the stored size. If the write is
    // refused, the relayout below returns the tile to its old width.
    dragWidths.remove(id);
    groups.media.tryUpdateMediaMeta(id, QJsonObject{{QStringLiteral("display_size"), QString::number(width)}});
    relayout();
}

// Moves a newly added row directly behind its source. It reads the store instead of rows, because
// the place and procedure are passed in and need not be those this gallery shows.
void MediaGalleryPrivate::placeAfter(qint64 sourceId, qint64 newId, const QString &context, const QString &proc)
{
    QList<db::MediaItem> inPlace;
    for (const auto &m : *groups.store.get().media)
        if (m->context == context && m->procedure_id.value_or(QString()) == proc)
            inPlace << *m;
    std::stable_sort(inPlace.begin(), inPlace.end(), [](const db::MediaItem &a, const db::MediaItem &b) {
        return a.sort_order != b.sort_order ? a.sort_order < b.sort_order : a.created_at < b.created_at;
    });
    std::optional<db::MediaItem> added;
    // The new row is taken out first, so the source's index is found in the list without it.
    for (int i = 0; i < inPlace.size(); ++i)
        if (inPlace[i].id == newId) {
            added = inPlace.takeAt(i);
            break;
        }
    if (!added)
        return;
    // Without the source in this place the new row goes to the end.
    int at = int(inPlace.size());
    for (int i = 0; i < inPlace.size(); ++i)
        if (inPlace[i].id == sourceId) {
            at = i + 1;
            break;
        }
    inPlace.insert(at, *added);
    // Only changed positions are written. With A 0, B 1, C 2 and the new N 3 behind A, the list is
    // A N B C: N gets 1, B gets 2, C gets 3, and A is left alone.
    for (int i = 0; i < inPlace.size(); ++i)
        if (inPlace[i].sort_order != i &&
            !groups.media.tryUpdateMediaMeta(inPlace[i].id, QJsonObject{{QStringLiteral("sort_order"), i}}).ok())
            return;
}

// ---- The widget ----------------------------------------------------------------------------------

MediaGallery::MediaGallery(GalleryGroups groups, MediaGalleryProps props, GalleryHooks hooks, QWidget *parent)
    : QWidget(parent), d(std::make_unique<MediaGalleryPrivate>(this, groups, std::move(props), std::move(hooks)))
{
    // Called once d is set: build installs an event filter on the application, and eventFilter
    // reads d.
    d->build();
}

MediaGallery::~MediaGallery()
{
    // The tiles call into the gallery's state: they go first.
    d->tiles.clear();
    qDeleteAll(d->tilesHost->findChildren<GalleryTile *>(Qt::FindDirectChildrenOnly));
}

QList<db::MediaItem> MediaGallery::items() const { return d->rows; }

bool MediaGallery::narrow() const { return d->isNarrow; }

void MediaGallery::reorder(int from, int to)
{
    // Works on a copy; rows take the new order only when the store reports it.
    QList<db::MediaItem> ordered = d->rows;
    if (from < 0 || to < 0 || from >= ordered.size() || to >= ordered.size() || from == to)
        return;
    // Moving 0 to 2 in A B C gives B C A: dragged forward the row lands behind its target, dragged
    // back in front of it.
    ordered.move(from, to);
    d->writeOrder(ordered);
}

void MediaGallery::pasteImage(const QImage &image)
{
    if (image.isNull() || d->procId().isEmpty())
        return;
    // Everything comes in as parameters and not as captures, for the same reason as in
    // addFromPicker.
    auto run = [](QPointer<MediaGallery> self, MediaGalleryPrivate *d, QImage image) -> QCoro::Task<> {
        const QString name = QStringLiteral("paste_%1.png").arg(nextIdStamp());
        try {
            // Encoding a large picture takes a while, so it runs off the interface thread.
            QCoro::Task<QByteArray> encoding = awaitOffThread<QByteArray>([image] {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                if (!image.save(&buffer, "PNG"))
                    throw Error(QStringLiteral("the picture could not be encoded"));
                return png;
            });
            const QByteArray png = co_await encoding;
            // self is tested first, since the gallery may have gone during the encoding; a picture
            // that the size check turns away ends the paste here.
            if (!self || guardFileSize(png.size(), name))
                co_return;
            const StagedFile staged = saveFileToAppData(png, name, d->props.context, d->procId());
            d->addStaged(staged);
            d->flashPasted();
        } catch (const std::exception &e) {
            if (self)
                d->groups.nav.setUploadNotice(QStringLiteral("That pasted image could not be added: %1").arg(errorText(e)));
        }
    };
    run(QPointer<MediaGallery>(this), d.get(), image);
}

// Adds the picture as a new row of this gallery at each call, unlike savePlanPicture, which
// replaces the plan it is given.
void MediaGallery::exportPlanCopy(const QByteArray &png, const QString &fileName)
{
    try {
        d->addStaged(saveFileToAppData(png, fileName, d->props.context, d->procId()));
    } catch (const std::exception &e) {
        d->groups.nav.setUploadNotice(QStringLiteral("That file could not be added: %1").arg(errorText(e)));
    }
}

// Returns the id of the plan the picture has afterwards. No png deletes the plan, a plan still in
// the store gets the new file and keeps its id, and otherwise a new row is added behind the
// picture.
std::optional<qint64> MediaGallery::savePlanPicture(const db::MediaItem &item, const std::optional<QByteArray> &png,
                                                    std::optional<qint64> planId)
{
    const auto &media = *d->groups.store.get().media;
    // The plan may have been deleted since its id was noted; it then counts as absent and a new
    // row is made.
    const bool exists = planId && std::any_of(media.begin(), media.end(), [&](const auto &m) { return m->id == *planId; });
    if (!png) {
        if (exists)
            d->groups.media.tryDeleteMedia(*planId);
        return std::nullopt;
    }
    const QString proc = item.procedure_id.value_or(QString());
    QString base = displayName(item.file_name);
    // A display name of knee.v2.png becomes knee.v2 and the file knee.v2_plan.png. A dot in first
    // place is kept, so the base does not end up empty.
    if (const qsizetype dot = base.lastIndexOf(u'.'); dot > 0)
        base.truncate(dot);
    StagedFile staged;
    try {
        staged = saveFileToAppData(*png, base + QStringLiteral("_plan.png"), item.context, proc);
    } catch (...) {
        logCaught(QStringLiteral("Could not write a plan picture"));
        // Nothing in the store has changed yet, so the old plan, if there is one, stays the
        // picture's plan.
        return exists ? planId : std::nullopt;
    }
    if (exists) {
        // Updated in place, so the row keeps its position and its id; the new file is then
        // uploaded under the same id.
        d->groups.media.tryUpdateMediaMeta(*planId, QJsonObject{{QStringLiteral("file_path"), staged.filePath},
                                                                {QStringLiteral("file_name"), staged.fileName}});
        startMediaUpload(*planId, staged, proc, item.context, d->uploadSession());
        return planId;
    }
    qint64 id = 0;
    if (!d->groups.media.tryAddMedia({staged.filePath, staged.fileName, item.context}, &id).ok() || !id)
        return std::nullopt;
    startMediaUpload(id, staged, proc, item.context, d->uploadSession());
    d->placeAfter(item.id, id, item.context, proc);
    return id;
}

void MediaGallery::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window is looked up on each show, because a gallery may be built before it has its final
    // parent. The filter moves along, so a former window is no longer followed.
    if (window() != d->watchedWindow) {
        if (d->watchedWindow)
            d->watchedWindow->removeEventFilter(this);
        d->watchedWindow = window();
        d->watchedWindow->installEventFilter(this);
    }
    const bool narrowNow = window()->width() <= kNarrowMaxWidth;
    if (narrowNow != d->isNarrow) {
        d->isNarrow = narrowNow;
        d->relayout();
    }
}

bool MediaGallery::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == d->watchedWindow && event->type() == QEvent::Resize) {
        const bool narrowNow = window()->width() <= kNarrowMaxWidth;
        // The layout is redone only when the limit is crossed: from 800 to 760 it is, from 760 to
        // 700 it is not. There is no return here, so the window still gets its resize event.
        if (narrowNow != d->isNarrow) {
            d->isNarrow = narrowNow;
            d->relayout();
        }
    }
    // A paste anywhere in the window goes to the gallery under the pointer, unless a text input has
    // the focus.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Paste) &&
        isVisible() && watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == window() &&
        rect().contains(mapFromGlobal(QCursor::pos())) && !focusTakesPaste()) {
        const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
        // Without a picture on the clipboard the key press goes on to its usual receiver.
        if (mime && mime->hasImage()) {
            pasteImage(qvariant_cast<QImage>(mime->imageData()));
            // Ends the key press here, so the focused widget does not act on it as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::media
