/*
 * Shows the uploaded files as a painted list that can be searched, filtered, previewed, renamed,
 * downloaded and deleted, and shrinks cloud pictures on request. The section reads rows through
 * MediaLibraryActions into the model, and the delegate paints the shown ones and turns clicks into
 * calls on the section. Painting, hit tests, tooltips, the rename box and the real buttons all
 * take their positions from rowGeometry, so they agree. Loads and shrinks are coroutines that can
 * outlast the section: they hold the actions by shared pointer and the section by QPointer, and a
 * generation number or stop flag tells them they are no longer wanted.
 */
#include "settings/ui/mediaLibrarySection.h"

#include "core/error.h"
#include "core/log.h"
#include "core/theme.h"
#include "settings/formatBytes.h"
#include "settings/mediaLibrary.h"
#include "settings/mediaLibraryActions.h"
#include "settings/pictureShrink.h"
#include "settings/ui/mediaLibraryPreview.h"
#include "settings/ui/settingsSections.h"
#include "shell/ui/screenRegistry.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "widgets/menuAccessible.h"
#include "widgets/themedStyle.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

// sizeHint and the list height in refreshBody both count on this height, and the fixed text
// offsets in rowGeometry (name at 9 to 28, detail at 30 to 47) are laid out for it.
constexpr int kRowHeight = 56;
constexpr int kListMaxHeight = 520;
constexpr int kButtonHeight = 28;

QColor tokenColor(const char *name) { return theme::color(QString::fromLatin1(name), theme::currentMode()); }

// Where the parts of a row are drawn.
struct RowGeometry {
    // In the coordinates of the rectangle given to rowGeometry, which for the list means its
    // viewport. The download rectangle stays null when the row has no such button, and users test
    // isNull() before they use it.
    QRect icon, name, detail, download, preview, remove;
};

// Works from both ends: the badge sits at the left, the buttons are taken from the right edge
// inwards, and the text gets what remains. fm must come from the row font at 12 pixels, as in
// every caller here; another size would move the button edges, and clicks would no longer match
// what is painted.
RowGeometry rowGeometry(const QRect &r, bool download, const QFontMetrics &fm)
{
    RowGeometry g;
    const int pad = 12;
    g.icon = QRect(r.left() + pad, r.top() + (r.height() - 32) / 2, 40, 32);
    int right = r.right() - pad;
    // Places a button whose last pixel is at right, then moves right past it and a gap of 6. The +
    // 1 is there because QRect::right() is the last pixel inside: in a 400 wide row at 0, right
    // starts at 399 - 12 = 387, so a 60 wide button covers 328 to 387 and the next one ends at
    // 321.
    auto button = [&](int width) {
        QRect b(right - width + 1, r.top() + (r.height() - kButtonHeight) / 2, width, kButtonHeight);
        right -= width + 6;
        return b;
    };
    // The order of calls is the order from the right edge: Delete, Preview, then Download. As
    // Download comes last, a row without it keeps the other two in place and only its text grows
    // wider.
    g.remove = button(fm.horizontalAdvance(QStringLiteral("Delete")) + 24);
    g.preview = button(fm.horizontalAdvance(QStringLiteral("Preview")) + 24);
    if (download)
        g.download = button(34);
    const int textLeft = g.icon.right() + 12;
    // Never below 40, so on a very narrow list the text runs under the buttons instead of getting
    // a zero or negative width. With right at 245 after two buttons and textLeft at 63, the text
    // is 245 - 6 - 63 = 176 wide.
    const int textWidth = std::max(40, right - 6 - textLeft);
    g.name = QRect(textLeft, r.top() + 9, textWidth, 20);
    g.detail = QRect(textLeft, r.top() + 30, textWidth, 18);
    return g;
}

} // namespace

namespace mediarows {

// One row: the kind badge, the name (accent for documents with a copy) over the detail line, and the
// buttons "⬇", "Preview" and "Delete". Clicks on the buttons act; a double click elsewhere renames
// (the inline box is the delegate's editor).
class RowDelegate : public QStyledItemDelegate {
public:
    explicit RowDelegate(MediaLibrarySection &section, QObject *parent) : QStyledItemDelegate(parent), section_(section) {}

    // The id of the file being deleted, or 0 for none. While it is set, that row draws "…" for
    // Delete, and clicks on any painted Delete button do nothing.
    qint64 deletingId = 0;
    // The row whose buttons are real widgets laid over it (the current row), whose painted ones are left out.
    std::function<bool(const QModelIndex &)> hasRealButtons;

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {400, kRowHeight}; }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The painter is shared with the rest of the view, so the pen, font and antialiasing set
        // here are undone by the restore at the end. A return in between would have to restore as
        // well.
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        const bool hovered = option.state & QStyle::State_MouseOver;
        const bool current = (option.state & QStyle::State_Selected) || (option.state & QStyle::State_HasFocus);
        if (hovered || current)
            p->fillRect(r, tokenColor("--bg-hover"));
        p->setPen(tokenColor("--border-light"));
        p->drawLine(r.bottomLeft(), r.bottomRight());

        const bool download = index.data(MediaLibraryModel::DownloadRole).toBool();
        QFont font = option.font;
        font.setPixelSize(12);
        const RowGeometry g = rowGeometry(r, download, QFontMetrics(font));

        // Kind badge.
        const auto kind = MediaKind(index.data(MediaLibraryModel::KindRole).toInt());
        QPainterPath badge;
        badge.addRoundedRect(g.icon, 6, 6);
        p->fillPath(badge, tokenColor("--neutral-chip-bg"));
        QFont badgeFont = font;
        badgeFont.setPixelSize(10);
        badgeFont.setBold(true);
        p->setFont(badgeFont);
        p->setPen(tokenColor("--text-secondary"));
        p->drawText(g.icon, Qt::AlignCenter, mediaKindBadge(kind));

        // Name and detail.
        QFont nameFont = font;
        nameFont.setPixelSize(14);
        nameFont.setWeight(QFont::DemiBold);
        p->setFont(nameFont);
        p->setPen(index.data(MediaLibraryModel::AccentRole).toBool() ? tokenColor("--accent-text") : tokenColor("--text-primary"));
        const QString name = index.data(MediaLibraryModel::NameRole).toString();
        // Cut in the middle, so a long name keeps its start and its ending with the file
        // extension. The detail line below is cut at its end.
        p->drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(nameFont).elidedText(name, Qt::ElideMiddle, g.name.width()));
        p->setFont(font);
        p->setPen(tokenColor("--text-muted"));
        const QString detail = index.data(MediaLibraryModel::DetailRole).toString();
        p->drawText(g.detail, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(font).elidedText(detail, Qt::ElideRight, g.detail.width()));

        // Buttons.
        const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
        // Hover is known per row only, so the pointer is asked for its place to find which button
        // it is over. Without a view the point lies outside, and no button is lit.
        const QPoint mouse = view ? view->viewport()->mapFromGlobal(QCursor::pos()) : QPoint(-1, -1);
        const bool deleting = deletingId != 0 && index.data(MediaLibraryModel::IdRole).toLongLong() == deletingId;
        auto drawButton = [&](const QRect &b, const QString &text, bool danger, bool enabled) {
            // A null rectangle means that the row has no such button.
            if (b.isNull())
                return;
            QPainterPath path;
            path.addRoundedRect(QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            const bool over = enabled && hovered && b.contains(mouse);
            p->fillPath(path, over ? tokenColor("--bg-hover") : tokenColor("--bg-white"));
            p->setPen(danger ? tokenColor("--danger-border") : tokenColor("--border"));
            p->drawPath(path);
            p->setPen(!enabled ? tokenColor("--text-muted") : danger ? tokenColor("--danger-text") : tokenColor("--text-primary"));
            p->setFont(font);
            p->drawText(b, Qt::AlignCenter, text);
        };
        // The current row's buttons are left out while the real ones lie over them, or both would
        // show. An unset hasRealButtons means that the delegate paints them for each row.
        if (!hasRealButtons || !hasRealButtons(index)) {
            if (download)
                drawButton(g.download, QStringLiteral("⬇"), false, true);
            drawButton(g.preview, QStringLiteral("Preview"), false, true);
            drawButton(g.remove, deleting ? QStringLiteral("…") : QStringLiteral("Delete"), true, !deleting);
        }
        p->restore();
    }

    // Handles the left mouse button on the painted buttons. Returning false leaves the event to
    // the view, which then selects the row or, on a double click, opens the rename box. The
    // geometry is worked out again from option.rect, so nothing has to be remembered from the last
    // paint.
    bool editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option, const QModelIndex &index) override
    {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
            return false;
        auto *me = static_cast<QMouseEvent *>(event);
        if (me->button() != Qt::LeftButton)
            return false;
        QFont font = option.font;
        font.setPixelSize(12);
        const RowGeometry g = rowGeometry(option.rect, index.data(MediaLibraryModel::DownloadRole).toBool(), QFontMetrics(font));
        const QPoint at = me->position().toPoint();
        const bool onButton = (!g.download.isNull() && g.download.contains(at)) || g.preview.contains(at) || g.remove.contains(at);
        if (!onButton)
            return false;
        // Only the release acts; the press and the double click are just swallowed. If the double
        // click were let through, two quick clicks on Preview would also start a rename.
        if (type == QEvent::MouseButtonRelease) {
            const int row = index.row();
            if (!g.download.isNull() && g.download.contains(at))
                section_.downloadRow(row);
            else if (g.preview.contains(at))
                section_.openPreview(row);
            else if (deletingId == 0)
                section_.deleteRow(row);
        }
        return true; // a press or double click on a button is the button's alone
    }

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option, const QModelIndex &index) override
    {
        if (event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        QFont font = option.font;
        font.setPixelSize(12);
        const RowGeometry g = rowGeometry(option.rect, index.data(MediaLibraryModel::DownloadRole).toBool(), QFontMetrics(font));
        QString tip;
        if (!g.download.isNull() && g.download.contains(event->pos()))
            tip = QStringLiteral("Download");
        else if (g.name.contains(event->pos()))
            tip = QStringLiteral("Double-click to rename");
        // Hiding matters when the pointer moves from a spot with a tip to one without: the old
        // text would otherwise stay up for a while.
        if (tip.isEmpty()) {
            QToolTip::hideText();
            return true;
        }
        QToolTip::showText(event->globalPos(), tip, view);
        return true;
    }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        auto *box = new QLineEdit(parent);
        box->setObjectName(QStringLiteral("mediaRenameBox"));
        box->setAccessibleName(QStringLiteral("File name"));
        box->setFrame(true);
        return box;
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *box = static_cast<QLineEdit *>(editor);
        box->setText(index.data(MediaLibraryModel::NameRole).toString());
        box->selectAll();
    }

    // Passes the typed name to the section instead of writing it to the model, because the rename
    // goes through the actions and may fail. The id is captured, not the index, since rows can
    // move before the queued call runs.
    void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &index) const override
    {
        const qint64 id = index.data(MediaLibraryModel::IdRole).toLongLong();
        const QString text = static_cast<QLineEdit *>(editor)->text().trimmed();
        const QString shown = index.data(MediaLibraryModel::NameRole).toString();
        // An empty box, one with only blanks, or an unchanged name counts as no rename: " a.pdf "
        // for a file shown as "a.pdf" is trimmed first and so changes nothing.
        if (text.isEmpty() || text == shown)
            return;
        // Finished after the editor is gone: the rename may reset the list.
        QPointer<MediaLibrarySection> section(&section_);
        QMetaObject::invokeMethod(
            &section_,
            [section, id, text] {
                if (section)
                    section->renameFile(id, text);
            },
            Qt::QueuedConnection);
    }

    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QFont font = option.font;
        font.setPixelSize(12);
        const RowGeometry g = rowGeometry(option.rect, index.data(MediaLibraryModel::DownloadRole).toBool(), QFontMetrics(font));
        // Grows the box by 4 pixels to the left, above and below, from 20 to 28 high, to make room
        // for its frame around the text. The right edge stays, so the box does not reach further
        // towards the buttons.
        editor->setGeometry(g.name.adjusted(-4, -4, 0, 4));
    }

private:
    MediaLibrarySection &section_;
};

} // namespace mediarows

// The section's widgets and state, with the steps that bring them into line after a change. The
// widgets belong to their Qt parents, so the plain pointers here own nothing.
struct MediaLibrarySection::Private {
    MediaLibrarySection *q = nullptr;
    // Shared with the work a load, a preview or a shrink leaves running: it may outlive the section.
    std::shared_ptr<MediaLibraryActions> actions;
    MediaLibraryModel *model = nullptr;
    mediarows::RowDelegate *delegate = nullptr;
    QLabel *count = nullptr;
    QPushButton *refresh = nullptr;
    QLineEdit *search = nullptr;
    QComboBox *type = nullptr;
    QStackedWidget *body = nullptr;
    QListView *list = nullptr;
    QLabel *empty = nullptr;
    QPushButton *shrink = nullptr;
    QLabel *status = nullptr;
    // The current row's buttons as real controls (keyboard and assistive tools reach them), laid
    // exactly over where the row draws its buttons.
    QPushButton *rowDownload = nullptr;
    QPushButton *rowPreview = nullptr;
    QPushButton *rowDelete = nullptr;
    // A QPointer, because the preview deletes itself when closed; it then reads as null here.
    QPointer<MediaLibraryPreview> preview;
    bool loading = false;
    // True once a read has ended, also with an error, so that showing the section again does not
    // repeat it. Leaving the page clears it.
    bool loadedOnce = false;
    // Raised by each reload and by leaving the page. A load remembers the number it started with
    // and drops its result if this one has moved on.
    int loadGeneration = 0;
    bool shrinking = false;
    // The stop flag of the latest shrink, null before the first one. It is shared with the running
    // coroutine, so setting it still works while the section is being destroyed.
    std::shared_ptr<bool> stopShrink;

    // A running shrink keeps its button enabled during a load, because the button is then "Stop".
    // The body is refreshed last, since it reads the loading flag set here.
    void setLoading(bool on)
    {
        loading = on;
        refresh->setText(on ? QStringLiteral("…") : QStringLiteral("↻ Refresh"));
        refresh->setEnabled(!on);
        // The candidates are the rows shown: none are known while they are read.
        shrink->setEnabled(!on || shrinking);
        refreshBody();
    }

    void refreshHeader()
    {
        // Counts rows(), which holds every file read, and not rowCount(), which is what the filter
        // leaves. The number therefore stays the same while the user types in the search box.
        const qint64 n = model->rows().size();
        QString text = QStringLiteral("%1 files").arg(n);
        const qint64 total = model->totalBytes();
        if (total > 0)
            text += QStringLiteral(" · ") + formatBytes(total);
        count->setText(text);
    }

    // Refills the type box from the loaded rows and keeps the user's choice by its data, not by
    // its position, as the groups can differ after a reload. A type that is gone falls back to
    // "All types".
    void refreshTypes()
    {
        const QString keep = type->currentData().toString();
        // clear() and addItem() change the current index, and each change would run applyFilter on
        // a half-filled box. With the signals held back, the filter is applied once, by the call
        // at the end.
        const QSignalBlocker block(type);
        type->clear();
        type->addItem(QStringLiteral("All types"), QString());
        for (const auto &[group, label] : model->typeOptions())
            type->addItem(label, group);
        const int at = type->findData(keep);
        type->setCurrentIndex(at < 0 ? 0 : at);
        applyFilter();
    }

    void applyFilter()
    {
        model->setFilter({search->text(), type->currentData().toString()});
        refreshBody();
    }

    // Picks the list or one of three messages; the order of the tests matters. Loading comes first
    // because the model may still hold old or no rows, and an empty library is told apart from a
    // filter that matches nothing by asking rows() before rowCount().
    void refreshBody()
    {
        if (loading) {
            empty->setText(QStringLiteral("Loading…"));
            body->setCurrentWidget(empty);
        } else if (model->rows().isEmpty()) {
            empty->setText(QStringLiteral("No media files uploaded yet."));
            body->setCurrentWidget(empty);
        } else if (model->rowCount() == 0) {
            empty->setText(QStringLiteral("No files match the current filter."));
            body->setCurrentWidget(empty);
        } else {
            body->setCurrentWidget(list);
            // The list is as high as its rows up to the limit, then scrolls. With a frame of 1
            // pixel, 9 rows give 9 * 56 + 2 = 506, while 10 rows would need 562 and are held at
            // 520.
            list->setFixedHeight(std::min(kListMaxHeight, model->rowCount() * kRowHeight + 2 * list->frameWidth()));
        }
    }

    // Puts the real buttons over the current row, or hides them when it is not in view.
    void placeRowButtons()
    {
        const QModelIndex at = list->currentIndex();
        const QRect row = at.isValid() ? list->visualRect(at) : QRect();
        // The row must be in view except for up to 4 pixels at its top or bottom. The real buttons
        // are children of the section, not of the viewport, so they are not clipped by the list
        // and would stick out over its edge on a row scrolled further away.
        const bool shown = body->currentWidget() == list && list->isVisible() && row.isValid() &&
                           list->viewport()->rect().contains(row.adjusted(0, 4, 0, -4));
        const MediaLibraryRow *r = shown ? model->shownRow(at.row()) : nullptr;
        if (!r) {
            for (QPushButton *b : {rowDownload, rowPreview, rowDelete})
                b->hide();
            // Repaints so that the delegate, which asks whether the real buttons are visible,
            // draws its own again.
            list->viewport()->update();
            return;
        }
        QFont font = list->font();
        font.setPixelSize(12);
        const RowGeometry g = rowGeometry(row, at.data(MediaLibraryModel::DownloadRole).toBool(), QFontMetrics(font));
        auto place = [&](QPushButton *b, const QRect &rect) {
            if (rect.isNull()) {
                b->hide();
                return;
            }
            // The rectangle is in viewport coordinates and the button's parent is the section,
            // hence the mapping. raise() keeps the button above the list, which is its neighbour
            // in the stacking order.
            b->setGeometry(QRect(list->viewport()->mapTo(q, rect.topLeft()), rect.size()));
            b->show();
            b->raise();
        };
        const QString name = cleanMediaName(r->item.file_name);
        rowDownload->setAccessibleName(QStringLiteral("Download ") + name);
        rowPreview->setAccessibleName(QStringLiteral("Preview ") + name);
        rowDelete->setAccessibleName(QStringLiteral("Delete ") + name);
        place(rowDownload, g.download);
        place(rowPreview, g.preview);
        place(rowDelete, g.remove);
        // The former current row needs its painted buttons back, and the new one must lose them.
        list->viewport()->update();
    }

    // Turns the one button between starting and stopping. When a shrink ends during a load, the
    // button stays disabled until setLoading(false) enables it.
    void setShrinking(bool on)
    {
        shrinking = on;
        shrink->setEnabled(on || !loading);
        shrink->setText(on ? QStringLiteral("Stop") : QStringLiteral("Shrink pictures"));
        shrink->setAccessibleName(shrink->text());
    }
};

// Builds the widgets, then connects them, and loads nothing: the first read comes with showEvent.
// The actions arrive as the section's own and become shared here, so running coroutines can keep
// them alive.
MediaLibrarySection::MediaLibrarySection(store::Store &store, std::unique_ptr<MediaLibraryActions> actions, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>())
{
    d->q = this;
    d->actions = std::move(actions);
    setObjectName(QStringLiteral("settings-media"));
    setAccessibleName(QStringLiteral("Media Library"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4); // room for the keyboard focus ring of the edge buttons
    column->setSpacing(10);

    auto *titleRow = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Media Library"), this);
    title->setObjectName(QStringLiteral("settingsSectionTitle"));
    d->refresh = new QPushButton(QStringLiteral("↻ Refresh"), this);
    d->refresh->setAccessibleName(QStringLiteral("Refresh"));
    d->refresh->setStyleSheet(widgets::buttonStyle(widgets::Base));
    titleRow->addWidget(title, 1);
    titleRow->addWidget(d->refresh);
    column->addLayout(titleRow);

    auto *text = new QLabel(QStringLiteral("All files uploaded into the app. Files are stored in your account's cloud storage."), this);
    text->setObjectName(QStringLiteral("settingsSectionText"));
    text->setWordWrap(true);
    column->addWidget(text);

    d->count = new QLabel(this);
    d->count->setObjectName(QStringLiteral("mediaLibraryCount"));
    widgets::setThemedStyle(d->count, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 13px; font-weight: 600; }"));
    column->addWidget(d->count);

    auto *filters = new QHBoxLayout;
    filters->setSpacing(8);
    d->search = new QLineEdit(this);
    d->search->setPlaceholderText(QStringLiteral("Search files or procedures…"));
    d->search->setAccessibleName(QStringLiteral("Search files or procedures"));
    d->search->setClearButtonEnabled(true);
    widgets::setThemedStyle(d->search, QStringLiteral("QLineEdit { color: {--text-primary}; min-height: 22px; }"));
    d->type = new QComboBox(this);
    d->type->setAccessibleName(QStringLiteral("File type"));
    d->type->addItem(QStringLiteral("All types"), QString());
    d->type->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    d->type->setMinimumWidth(150);
    widgets::setThemedStyle(d->type, QStringLiteral("QComboBox { color: {--text-primary}; min-height: 22px; }"));
    filters->addWidget(d->search, 1);
    filters->addWidget(d->type);
    column->addLayout(filters);

    d->body = new QStackedWidget(this);
    d->model = new MediaLibraryModel(this);
    d->list = new QListView(d->body);
    d->list->setObjectName(QStringLiteral("mediaLibraryList"));
    d->list->setAccessibleName(QStringLiteral("Media files"));
    d->list->setAccessibleDescription(
        QStringLiteral("Enter opens the preview, F2 renames, Delete deletes, the menu key shows every choice for the file."));
    d->list->setModel(d->model);
    d->delegate = new mediarows::RowDelegate(*this, d->list);
    d->list->setItemDelegate(d->delegate);
    d->list->setUniformItemSizes(true);
    d->list->setMouseTracking(true);
    d->list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Double click and the platform's edit key open the delegate's rename box. Enter is left for
    // activated, which opens the preview.
    d->list->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    d->list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    d->list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    d->list->setContextMenuPolicy(Qt::CustomContextMenu);
    d->list->viewport()->setAttribute(Qt::WA_Hover);
    // Lets eventFilter see Delete, Backspace and the menu key before the list does.
    d->list->installEventFilter(this);
    widgets::setThemedStyle(d->list, QStringLiteral("QListView { background: {--bg-white}; border: 1px solid {--border};"
                                                    " border-radius: 8px; outline: none; }"));
    d->empty = new QLabel(d->body);
    d->empty->setObjectName(QStringLiteral("mediaLibraryEmpty"));
    d->empty->setAlignment(Qt::AlignCenter);
    d->empty->setMinimumHeight(72);
    widgets::setThemedStyle(d->empty, QStringLiteral("QLabel { color: {--text-muted}; font-size: 13px; }"));
    d->body->addWidget(d->list);
    d->body->addWidget(d->empty);
    {
        d->rowDownload = new QPushButton(QStringLiteral("⬇"), this);
        d->rowDownload->setToolTip(QStringLiteral("Download"));
        d->rowPreview = new QPushButton(QStringLiteral("Preview"), this);
        d->rowDelete = new QPushButton(QStringLiteral("Delete"), this);
        // Drawn as the rows draw their buttons.
        const QString look = QStringLiteral("QPushButton { color: {%1}; border: 1px solid {%2}; background: {--bg-white};"
                                            " font-size: 12px; font-weight: 400; padding: 0 6px; border-radius: 6px; }"
                                            " QPushButton:hover { background: {--bg-hover}; }");
        for (QPushButton *b : {d->rowDownload, d->rowPreview, d->rowDelete}) {
            const bool danger = b == d->rowDelete;
            widgets::setThemedStyle(b, look.arg(danger ? QStringLiteral("--danger-text") : QStringLiteral("--text-primary"),
                                                danger ? QStringLiteral("--danger-border") : QStringLiteral("--border")));
            b->hide();
        }
        // The row's menu (Preview, Rename, Delete) is offered on its Preview button too.
        d->rowPreview->setContextMenuPolicy(Qt::CustomContextMenu);
        widgets::offerMenuAsAccessibleAction(d->rowPreview);
        // Read at the moment of the click, since one set of buttons serves whichever row is
        // current.
        auto current = [this] { return d->list->currentIndex().row(); };
        connect(d->rowDownload, &QPushButton::clicked, this, [this, current] { downloadRow(current()); });
        connect(d->rowPreview, &QPushButton::clicked, this, [this, current] { openPreview(current()); });
        connect(d->rowDelete, &QPushButton::clicked, this, [this, current] { deleteRow(current()); });
        connect(d->rowPreview, &QPushButton::customContextMenuRequested, this, [this, current](const QPoint &pos) {
            showRowMenu(current(), d->rowPreview->mapToGlobal(pos));
        });
        // Asks the Preview button on behalf of all three: it is shown whenever they are placed,
        // while Download may be hidden for a row without a local copy.
        d->delegate->hasRealButtons = [this](const QModelIndex &index) {
            return index == d->list->currentIndex() && d->rowPreview->isVisible();
        };
    }
    d->body->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    column->addWidget(d->body);

    auto *shrinkRow = new QHBoxLayout;
    shrinkRow->setSpacing(10);
    d->shrink = new QPushButton(this);
    d->shrink->setStyleSheet(widgets::buttonStyle(widgets::Base));
    d->status = new QLabel(this);
    d->status->setObjectName(QStringLiteral("mediaShrinkStatus"));
    d->status->setWordWrap(true);
    widgets::setThemedStyle(d->status, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 13px; }"));
    shrinkRow->addWidget(d->shrink);
    shrinkRow->addWidget(d->status, 1);
    column->addLayout(shrinkRow);
    // Gives the button its first text and accessible name; it was created without either.
    d->setShrinking(false);

    connect(d->refresh, &QPushButton::clicked, this, &MediaLibrarySection::reload);
    connect(d->search, &QLineEdit::textChanged, this, [this] { d->applyFilter(); });
    connect(d->type, &QComboBox::currentIndexChanged, this, [this] { d->applyFilter(); });
    // Stopping only sets the flag. The button keeps saying "Stop" until the coroutine has ended
    // and calls setShrinking(false).
    connect(d->shrink, &QPushButton::clicked, this, [this] {
        if (d->shrinking) {
            *d->stopShrink = true;
            return;
        }
        startShrink();
    });
    connect(d->list, &QListView::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex at = d->list->indexAt(pos);
        if (at.isValid())
            showRowMenu(at.row(), d->list->viewport()->mapToGlobal(pos));
    });
    connect(d->list, &QListView::activated, this, [this](const QModelIndex &index) { openPreview(index.row()); });
    // Queued, so that the view has dealt with the same change before its visualRect is asked for.
    // Placed at once, the buttons could land where the row was before a scroll or a reset.
    auto placeLater = [this] { QMetaObject::invokeMethod(this, [this] { d->placeRowButtons(); }, Qt::QueuedConnection); };
    connect(d->list->selectionModel(), &QItemSelectionModel::currentChanged, this, placeLater);
    connect(d->list->verticalScrollBar(), &QScrollBar::valueChanged, this, placeLater);
    connect(d->model, &QAbstractItemModel::modelReset, this, placeLater);
    connect(d->model, &QAbstractItemModel::rowsRemoved, this, placeLater);
    connect(d->model, &QAbstractItemModel::dataChanged, this, placeLater);
    d->list->viewport()->installEventFilter(this);

    // Another vault opened: its files replace these.
    store::bindSelector(
        this, store, [](const store::StoreState &s) { return store::keys::vaultTag(s); },
        [this](const QString &) {
            // A hidden section needs no read now: hideEvent has dropped its list, and showEvent
            // will read the vault open by then.
            if (isVisible())
                reload();
        },
        false);
    d->refreshHeader();
    d->refreshBody();
}

// Running coroutines are not waited for. They see the null QPointer when they resume, and a shrink
// also sees its stop flag.
MediaLibrarySection::~MediaLibrarySection()
{
    if (d->stopShrink)
        *d->stopShrink = true;
    if (d->preview)
        d->preview->close();
}

void MediaLibrarySection::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!d->loadedOnce && !d->loading)
        reload();
}

void MediaLibrarySection::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, such as when the window is minimised. The
    // page is still the open one then, so its list and a running shrink are kept.
    if (event->spontaneous())
        return;
    // The page was left: its list is dropped (read again next time) and a shrink stops before its
    // next picture.
    if (d->stopShrink)
        *d->stopShrink = true;
    // Makes a load still under way drop its result; otherwise it would fill the list of a page
    // already left. The search text and the chosen type are not touched and apply again after the
    // next read.
    ++d->loadGeneration;
    d->loadedOnce = false;
    d->model->clear();
    d->setLoading(false);
    d->refreshHeader();
}

// Starts a new read and makes any earlier one stale. The earlier one still runs to its end, but
// its result is ignored, so the last call wins whatever order they finish in.
void MediaLibrarySection::reload()
{
    const int generation = ++d->loadGeneration;
    d->setLoading(true);
    // Captures nothing and takes all it needs as parameters. Those are copied into the coroutine
    // and last across co_await, while captures would live in this lambda object, which is gone
    // once reload returns.
    auto run = [](QPointer<MediaLibrarySection> self, std::shared_ptr<MediaLibraryActions> actions, int generation) -> QCoro::Task<> {
        std::optional<PreparedMediaRows> rows;
        QString error;
        try {
            QCoro::Task<std::optional<PreparedMediaRows>> loading = actions->loadAll();
            rows = co_await loading;
        } catch (...) {
            error = errorText(std::current_exception());
        }
        // The section may be gone or a newer load begun during the wait. self is tested first, as
        // d can only be reached through a living section. Nothing is reset here, because the
        // loading state now belongs to whoever raised the number.
        if (!self || self->d->loadGeneration != generation)
            co_return;
        Private &d = *self->d;
        if (!error.isEmpty()) {
            log::warn("Bramblecrest", QStringLiteral("The media library could not be read: ") + error);
            d.status->setText(QStringLiteral("Couldn't load the media library: ") + error);
        }
        if (!rows && error.isEmpty()) { // the vault changed meanwhile: read the new one
            self->reload();
            co_return;
        }
        // An error gets here too: the list is emptied, the reason stays in the status line, and
        // the next try comes with Refresh, another vault or a return to the page.
        d.loadedOnce = true;
        // The rows go in before loading is switched off, as refreshBody then chooses between list
        // and message by them. The types come last, because they are built from the new rows and
        // apply the filter.
        d.model->setRows(rows ? std::move(*rows) : PreparedMediaRows{});
        d.setLoading(false);
        d.refreshHeader();
        d.refreshTypes();
        emit self->loaded();
    };
    run(QPointer<MediaLibrarySection>(this), d->actions, generation);
}

void MediaLibrarySection::openPreview(int row)
{
    if (!d->model->shownRow(row))
        return;
    if (d->preview)
        d->preview->close();
    // Gets the rows as filtered now, with row as the position among them, so the arrows step
    // through what the user saw in the list.
    d->preview = new MediaLibraryPreview(this, d->actions, d->model->shownRows(), row);
}

// Opens the inline box on a shown row and returns at once. The new name comes later, through the
// delegate's setModelData and renameFile.
void MediaLibrarySection::startRename(int row)
{
    const QModelIndex at = d->model->index(row);
    if (!at.isValid())
        return;
    d->list->setCurrentIndex(at);
    d->list->edit(at);
}

// The model takes the new name only if the action succeeded; after a failure the row keeps the old
// one. The body is refreshed in case the number of shown rows has changed.
void MediaLibrarySection::renameFile(qint64 id, const QString &name)
{
    const store::ActionResult done = d->actions->rename(id, name);
    if (done.ok())
        d->model->renameRow(id, name);
    d->refreshBody();
}

void MediaLibrarySection::deleteRow(int row)
{
    const MediaLibraryRow *r = d->model->shownRow(row);
    if (!r)
        return;
    // The id and name are copied before the question is asked, because r points into the model,
    // whose rows may change before the answer comes. From here on only the id is used.
    const qint64 id = r->item.id;
    const QString name = cleanMediaName(r->item.file_name);
    if (!store::confirmDialog(QStringLiteral("Delete \"%1\"?\n\nThis removes the file permanently from the app.").arg(name),
                              QStringLiteral("Delete File")))
        return;
    d->delegate->deletingId = id;
    d->list->viewport()->update();
    const store::ActionResult done = d->actions->remove(id);
    // Cleared on success and failure alike, or Delete would stay dead on every painted row.
    d->delegate->deletingId = 0;
    if (done.ok()) {
        d->model->removeRow(id);
        d->refreshHeader();
    }
    d->refreshBody();
    d->list->viewport()->update();
}

void MediaLibrarySection::downloadRow(int row)
{
    const MediaLibraryRow *r = d->model->shownRow(row);
    if (!r)
        return;
    // The coroutine owns its share of the actions and its own copy of the item, so a download goes
    // on when the section is closed or the list is reloaded.
    auto run = [](std::shared_ptr<MediaLibraryActions> actions, db::MediaItem item) -> QCoro::Task<> {
        QCoro::Task<bool> saving = actions->download(std::move(item));
        co_await saving;
    };
    run(d->actions, r->item);
}

// Shared by the list's context menu, the menu key and the Preview button. popup() returns at once,
// so the choices run later and must not rely on the row number passed in.
void MediaLibrarySection::showRowMenu(int row, const QPoint &globalPos)
{
    if (!d->model->shownRow(row))
        return;
    const qint64 id = d->model->shownRow(row)->item.id;
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    widgets::styleMenu(menu);
    QPointer<MediaLibrarySection> self(this);
    // The row is found again by id: the list may change while the menu is open.
    auto act = [self, id](void (MediaLibrarySection::*fn)(int)) {
        return [self, id, fn] {
            if (!self)
                return;
            // The position in the list as it is now. If the file was deleted or filtered out in
            // the meantime, the choice does nothing.
            const int at = self->d->model->shownIndexOf(id);
            if (at >= 0)
                (self.data()->*fn)(at);
        };
    };
    connect(menu->addAction(QStringLiteral("Preview")), &QAction::triggered, this, act(&MediaLibrarySection::openPreview));
    connect(menu->addAction(QStringLiteral("Rename")), &QAction::triggered, this, act(&MediaLibrarySection::startRename));
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Delete")), &QAction::triggered, this, act(&MediaLibrarySection::deleteRow));
    menu->popup(globalPos);
}

void MediaLibrarySection::startShrink()
{
    if (d->shrinking)
        return;
    // Taken from all rows read, not just the shown ones, so a filter does not narrow what is
    // shrunk. The question that follows gives the full number.
    QList<db::MediaItem> candidates;
    for (const MediaLibraryRow &r : d->model->rows())
        if (isCloudPicture(r.item))
            candidates.append(r.item);
    if (candidates.isEmpty()) {
        d->status->setText(QStringLiteral("No pictures to shrink."));
        return;
    }
    if (!store::confirmDialog(shrinkQuestion(int(candidates.size())), QStringLiteral("Shrink Pictures")))
        return;
    // A new flag for each run, since the last one may have been left at true and would stop this
    // run at once.
    d->stopShrink = std::make_shared<bool>(false);
    // Set before the coroutine starts: it runs at once up to its first real wait, and if it ended
    // without one, setting this afterwards would leave the button on "Stop".
    d->setShrinking(true);
    // The callbacks are handed to the shrink and run while the section may be gone, so they
    // capture shared or guarded pointers and never the section itself. In the setStoragePath
    // wrapper, set takes a copy of the original callback before the assignment replaces it, so the
    // wrapper calls that one and not itself.
    ShrinkOps ops = d->actions->shrinkOps();
    // The vault write of a picture under way still lands if the section goes meanwhile.
    ops.setStoragePath = [keep = d->actions, set = ops.setStoragePath](qint64 id, QString path) { set(id, std::move(path)); };
    ops.shouldStop = [stop = d->stopShrink] { return *stop; };
    QPointer<QLabel> status(d->status);
    ops.onProgress = [status](const ShrinkTotals &t) {
        if (status)
            status->setText(shrinkProgressText(t));
    };
    // Shows a count of zero done at once, before the first picture reports progress.
    d->status->setText(shrinkProgressText(ShrinkTotals{0, 0, 0, 0, 0, 0, false, int(candidates.size()), {}}));
    auto run = [](QPointer<MediaLibrarySection> self, QList<db::MediaItem> rows, ShrinkOps ops) -> QCoro::Task<> {
        QCoro::Task<ShrinkTotals> shrinking = shrinkCloudPictures(std::move(rows), std::move(ops));
        const ShrinkTotals totals = co_await shrinking;
        if (!self)
            co_return;
        self->d->setShrinking(false);
        self->d->status->setText(shrinkSummaryText(totals));
        // Reads the list again, as the files may have changed. If the page was left, its list is
        // already dropped and the next visit reads it.
        if (self->isVisible())
            self->reload();
        emit self->shrinkFinished();
    };
    run(QPointer<MediaLibrarySection>(this), candidates, std::move(ops));
}

bool MediaLibrarySection::eventFilter(QObject *watched, QEvent *event)
{
    // The real buttons do not move with the list, so a new size or place of either widget means
    // placing them again, queued until the layout has settled.
    if ((watched == d->list->viewport() || watched == d->list) && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        QMetaObject::invokeMethod(this, [this] { d->placeRowButtons(); }, Qt::QueuedConnection);
    if (watched == d->list && event->type() == QEvent::KeyPress) { // the inline box takes its own keys
        auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex at = d->list->currentIndex();
        // Returning true keeps the key from the list. With no current row, the key goes on to it
        // as usual.
        if (at.isValid() && (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace)) {
            deleteRow(at.row());
            return true;
        }
        if (at.isValid() && key->key() == Qt::Key_Menu) {
            showRowMenu(at.row(), d->list->viewport()->mapToGlobal(d->list->visualRect(at).center()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Gives a button's place in viewport coordinates, from the same geometry as the painting. The
// result is empty for a row that does not exist and for Download on a row without one.
QRect MediaLibrarySection::buttonRect(int row, RowButton button) const
{
    const QModelIndex at = d->model->index(row);
    if (!at.isValid())
        return {};
    QFont font = d->list->font();
    font.setPixelSize(12);
    const RowGeometry g = rowGeometry(d->list->visualRect(at), at.data(MediaLibraryModel::DownloadRole).toBool(), QFontMetrics(font));
    switch (button) {
    case RowButton::Download:
        return g.download;
    case RowButton::Preview:
        return g.preview;
    case RowButton::Delete:
        break;
    }
    return g.remove;
}

MediaLibraryModel *MediaLibrarySection::model() const { return d->model; }
QListView *MediaLibrarySection::list() const { return d->list; }
QLineEdit *MediaLibrarySection::searchBox() const { return d->search; }
QComboBox *MediaLibrarySection::typeBox() const { return d->type; }
QPushButton *MediaLibrarySection::refreshButton() const { return d->refresh; }
QPushButton *MediaLibrarySection::shrinkButton() const { return d->shrink; }
QLabel *MediaLibrarySection::countLabel() const { return d->count; }
QLabel *MediaLibrarySection::statusLabel() const { return d->status; }
QLabel *MediaLibrarySection::emptyLabel() const { return d->empty; }
MediaLibraryPreview *MediaLibrarySection::preview() const { return d->preview; }
bool MediaLibrarySection::isLoading() const { return d->loading; }

// Builds the section with actions of its own over the context's services. No parent is given here,
// so the caller has to place the widget in one or delete it.
QWidget *createMediaLibrarySection(const shell::ScreenContext &context)
{
    return new MediaLibrarySection(context.services.store, std::make_unique<MediaLibraryActions>(context.services));
}

} // namespace bc::settings
