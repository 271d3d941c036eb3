/*
 * Builds the card's patient positioning and draping sections and keeps them in step with the
 * store. The widgets are made once in the constructor; after that a change in the watched state or
 * in the pick-list options runs refresh(), which copies the stored values into them. User choices
 * go the other way: a handler writes one column through the save actions, and the marks, preview
 * and selection follow from the stored value. Uploaded position pictures are media rows, collected
 * into one list that the drop-down, thumbnails, preview and viewer share, so it has to be refilled
 * before those are refreshed. An upload copies the picked file off the GUI thread, then adds its
 * row, selects it and starts the media upload.
 */
#include "card/ui/positioningTab.h"

#include "card/positioning.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/fieldLock.h"
#include "card/ui/pickListDialog.h"
#include "card/ui/richTextArea.h"
#include "card/ui/sectionCard.h"
#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "media/fileLimits.h"
#include "media/mediaIntake.h"
#include "media/mediaRecords.h"
#include "media/offThread.h"
#include "media/settingsMediaActions.h"
#include "media/ui/flowLayout.h"
#include "media/ui/mediaGallery.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/saveActions.h"
#include "store/selectors.h"
#include "widgets/themedStyle.h"
#include "workspaces/workspacesState.h"

#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::card {

namespace {

// Media context of uploaded position pictures. addUploaded() stores rows under it and
// refreshCustoms() filters by it, so both must use the same value or a new upload would not be
// listed.
const QString kPosition = QStringLiteral("position");

// The marked/unmarked look of the joined choice buttons.
QString choiceStyle()
{
    // %4 fills both the background and the border of the checked rule, so a marked button is one
    // solid block.
    return QStringLiteral("QPushButton { padding: 6px 14px; font-size: 13px; border: 1px solid %1; background: %2; color: %3; }"
                          "QPushButton:checked { background: %4; color: %5; border-color: %4; font-weight: 600; }")
        .arg(tok("--border"), tok("--bg-white"), tok("--text-primary"), tok("--accent"), tok("--text-inverse"));
}

QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    widgets::setThemedStyle(label, QStringLiteral("font-size: 11px; font-weight: 700; letter-spacing: 0.5px; color: {--text-secondary};"));
    return label;
}


// A header line of the position drop-down ("Standard Positions"): shown, never chosen.
void addGroupHeader(QComboBox *box, const QString &text)
{
    // The header gets no item data, unlike the choices around it, whose data is the value that
    // would be stored.
    box->addItem(text);
    // A QComboBox uses a QStandardItemModel unless it is given another model; the cast is needed
    // because the plain model interface cannot change an item's flags.
    if (auto *model = qobject_cast<QStandardItemModel *>(box->model())) {
        QStandardItem *item = model->item(box->count() - 1);
        // Without the enabled and selectable flags neither the mouse nor the arrow keys can land
        // on the line.
        item->setFlags(Qt::NoItemFlags);
        QFont f = item->font();
        f.setBold(true);
        item->setFont(f);
    }
}

} // namespace

// A thumbnail: picture, caption and the small full-screen button; a click selects its position.
class PositionThumbnail : public QFrame {
public:
    // Run on a left click inside the thumbnail; may be left empty, since the release handler
    // checks it first.
    std::function<void()> onClick;
    PositionPicture *picture = nullptr;
    QToolButton *full = nullptr;

    PositionThumbnail(const QString &label, QWidget *parent) : QFrame(parent)
    {
        setObjectName(QStringLiteral("positionThumb"));
        // Assistive tools get the whole label, while the visible caption shows what
        // thumbnailCaption() makes of it.
        setAccessibleName(label);
        setFixedWidth(PositioningTab::kThumbWidth);
        setCursor(Qt::PointingHandCursor);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(4, 4, 4, 4);
        column->setSpacing(3);
        picture = new PositionPicture(this);
        picture->setFixedHeight(PositioningTab::kThumbPictureHeight);
        // PositionPicture handles mouse releases itself. Letting the mouse through sends a click
        // on the picture to the thumbnail, which then selects the position.
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *caption = new QLabel(thumbnailCaption(label), this);
        // The label can come from an uploaded file's name, so it is shown literally and not read
        // as markup.
        caption->setTextFormat(Qt::PlainText);
        caption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        caption->setWordWrap(true);
        widgets::setThemedStyle(caption, QStringLiteral("font-size: 10.5px; color: {--text-secondary};"));
        // Room for the longest built-in label over four lines, so every thumbnail has one height.
        QFont small = caption->font();
        // QFont takes whole pixels only, so the style sheet's 10.5 px is measured as 11.
        small.setPixelSize(11);
        caption->setFixedHeight(QFontMetrics(small).lineSpacing() * 4 + 14);
        column->addWidget(picture);
        column->addWidget(caption);
        // The sum follows the column above: 4 top margin, picture, 3 spacing, caption, then 8,
        // which covers the 4 bottom margin and leaves 4 over. Changing the margins or spacing
        // means changing this line too.
        setFixedHeight(4 + PositioningTab::kThumbPictureHeight + 3 + caption->height() + 8);
        full = smallButton(QStringLiteral("⤢"), QStringLiteral("View %1 full screen").arg(label), this);
        full->setCursor(Qt::PointingHandCursor);
        full->setFixedSize(20, 20);
        full->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0,0,0,0.55); color: white; border-radius: 4px;"
                                           " font-size: 11px; }"));
        // The button is not in the layout, so it is placed by hand: 20 px wide at width - 26, it
        // keeps 6 px to the right edge, the same as to the top.
        full->move(PositioningTab::kThumbWidth - 26, 6);
        full->raise();
    }
    // Shows whether this is the selected position. The rule names the object because the caption
    // is a QLabel, which is itself a QFrame and would take the border from a bare QFrame rule.
    void setMarked(bool marked)
    {
        setProperty("marked", marked);
        setStyleSheet(QStringLiteral("QFrame#positionThumb { border: %1px solid %2; border-radius: 8px; background: %3; }")
                          .arg(marked ? 2 : 1)
                          .arg(marked ? tok("--accent") : tok("--border-light"), tok("--bg-white")));
    }

protected:
    // Only a left release that is still over the thumbnail counts, so pressing and dragging off
    // cancels. The base call comes after onClick, so the thumbnail must outlive whatever the click
    // sets off; the rebuild therefore uses deleteLater().
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
            onClick();
        QFrame::mouseReleaseEvent(event);
    }
};

// ---- The tab's state -------------------------------------------------------------------------------

class PositioningTabPrivate {
public:
    PositioningTabPrivate(PositioningTab *tab, const CardGroups &services) : q(tab), services(services) {}

    // The tab that owns this object; used as the context of the connections below, so they end
    // with it.
    PositioningTab *q;
    CardGroups services;

    SectionCard *positioning = nullptr;
    SectionCard *draping = nullptr;
    QLabel *chipPhotoLabel = nullptr;
    QLabel *chipName = nullptr;
    QGridLayout *grid = nullptr;
    QList<QWidget *> cells; // the five drop-down cells, in order
    // Columns the grid is laid out in now; 0 means the cells are not placed yet, which makes the
    // first placeCells() run in full.
    int gridColumns = 0;
    QComboBox *position = nullptr;
    QPushButton *upload = nullptr;
    // The pick-list boxes by PickList::key, the same key refreshPickBox() uses to look them up.
    QHash<QString, QComboBox *> picks;
    QPushButton *tqOn = nullptr;
    QPushButton *tqOff = nullptr;
    QWidget *sterility = nullptr;
    QPushButton *sterile = nullptr;
    QPushButton *nonSterile = nullptr;
    QFrame *preview = nullptr;
    QLabel *previewTitle = nullptr;
    QLabel *previewNote = nullptr;
    QPushButton *remove = nullptr;
    PositionPicture *previewPicture = nullptr;
    QWidget *thumbHost = nullptr;
    media::FlowLayout *thumbLayout = nullptr;
    // Shipped pictures first, in positionImages() order, then one per entry of customs in that
    // order. viewerSequence() computes indexes from this order.
    QList<PositionThumbnail *> thumbs;
    RichTextField *setup = nullptr;
    RichTextField *drapingText = nullptr;

    // Copies of the position rows the active surgeon may use, refilled at the start of each
    // refresh.
    QList<db::MediaItem> customs;
    // What the position box was last filled from. It is optional because no selection and no
    // uploads give an empty key, which must still differ from "never filled".
    std::optional<QString> shownPositionKey;
    // Last filled state by list key. A real state holds at least one separator character, so the
    // empty string returned for a missing entry cannot match and the first fill goes through.
    QHash<QString, QString> shownPickKeys;
    // Last state of the uploads the thumbnails were built from; it is empty when there are none,
    // so it cannot by itself tell whether the thumbnails exist.
    QString shownThumbKey;
    QString shownChipKey;
    // True while a picked file is being copied; uploadPicture() refuses to start a second one
    // meanwhile.
    bool uploading = false;

    void build();
    void buildPanel(QVBoxLayout *into, QWidget *parent);
    QWidget *dropDownCell(const QString &heading, QComboBox *box, QWidget *button, QWidget *parent);
    void placeCells();
    void refresh();
    void refreshCustoms(const store::StoreState &s);
    void refreshPositionBox(const QString &selected);
    void refreshPickBox(const PickList &list, const PositioningOptions &options, const QString &stored);
    void refreshTourniquet(const db::ProcedureOverride &o);
    void refreshPreview(const QString &selected);
    void refreshPositionThumbnails(const QString &selected);
    void refreshChip(const store::StoreState &s);
    void refreshFields(const store::StoreState &s);
    void writeField(const QString &column, const QJsonValue &value);
    void setUploading(bool on);
    void addUploaded(const QString &stagedPath, const QString &fileName);
    std::optional<db::MediaItem> custom(qint64 id) const;
    PositionSlide customPicture(const db::MediaItem &m) const;
    bool hasAddress(const db::MediaItem &m, const PositionThumbnail *thumb) const;
    RichTextField *richField(QVBoxLayout *into, QWidget *parent, const QString &column, const QString &placeholder);
};

// Creates both sections once. It must run before the first refresh(), which uses these widgets
// without checking them for null.
void PositioningTabPrivate::build()
{
    auto *column = new QVBoxLayout(q);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    positioning = new SectionCard(QStringLiteral("Patient Positioning"), QStringLiteral("SURGEON PREFERENCE"),
                                  SectionCard::Badge::Override, true, q);
    auto *chip = new QWidget(positioning);
    chip->setObjectName(QStringLiteral("surgeonChip"));
    auto *chipRow = new QHBoxLayout(chip);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(6);
    chipPhotoLabel = new QLabel(chip);
    chipPhotoLabel->setFixedSize(26, 26);
    chipName = new QLabel(chip);
    chipName->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(chipName, QStringLiteral("font-size: 12px; font-weight: 600; color: {--text-secondary};"));
    chipRow->addWidget(chipPhotoLabel);
    chipRow->addWidget(chipName);
    positioning->setHeaderExtra(chip);
    buildPanel(positioning->bodyLayout(), positioning->body());
    setup = richField(positioning->bodyLayout(), positioning->body(), QStringLiteral("setup"),
                      QStringLiteral("Describe table setup, padding, arm boards, and patient positioning details..."));
    positioning->bodyLayout()->addWidget(new media::MediaGallery(
        {services.store, services.nav, services.media},
        {media::contexts::positioning, QStringLiteral("Additional Positioning Diagrams"), media::MediaAccept::Image},
        services.galleryHooks, positioning->body()));
    column->addWidget(positioning);

    draping = new SectionCard(QStringLiteral("Draping"), QStringLiteral("SURGEON PREFERENCE"), SectionCard::Badge::Override, true, q);
    drapingText = richField(draping->bodyLayout(), draping->body(), QStringLiteral("draping"),
                            QStringLiteral("Describe draping sequence, drapes used, and sterile field setup..."));
    draping->bodyLayout()->addWidget(new media::MediaGallery(
        {services.store, services.nav, services.media},
        {media::contexts::draping, QStringLiteral("Draping Diagrams"), media::MediaAccept::Image}, services.galleryHooks,
        draping->body()));
    column->addWidget(draping);
    // Takes up spare height, so the sections stay at the top instead of being stretched apart.
    column->addStretch(1);
}

RichTextField *PositioningTabPrivate::richField(QVBoxLayout *into, QWidget *parent, const QString &column,
                                                const QString &placeholder)
{
    auto *field = new RichTextField(parent);
    field->setAccessibleName(column == QLatin1String("setup") ? QStringLiteral("Setup notes") : QStringLiteral("Draping notes"));
    field->setPlaceholder(placeholder);
    // The card body lives under one procedure and surgeon: the lock names them once.
    const auto held = services.snapshot();
    // The lock's last part joins surgeon and column, as in "<surgeon>:setup", so the setup and
    // draping notes of one card are locked separately.
    attachFieldLock(field, services, QStringLiteral("procedure"), held->selectedProcId.value_or(QString()),
                    held->activeSurgeonId.value_or(QString()) + u':' + column);
    // The field may save while the tab goes (focus leaving it): it asks the tab itself.
    field->setOnSave([tab = q, &save = services.save, column](const QString &html) {
        if (!tab->live())
            return false;
        // The field is told the save worked only if the action went through and its value is also
        // true.
        const store::ActionResult r = save.trySaveOverrideField(column, html);
        return r.ok() && r.value;
    });
    into->addWidget(field);
    return field;
}

// Stacks a heading over a row holding the box and, when there is one, its button. Box and button
// arrive without a parent and the cell takes them over; button may be null.
QWidget *PositioningTabPrivate::dropDownCell(const QString &heading, QComboBox *box, QWidget *button, QWidget *parent)
{
    auto *cell = new QWidget(parent);
    auto *col = new QVBoxLayout(cell);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(fieldLabel(heading, cell));
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    box->setParent(cell);
    // The upper-case heading becomes a normal phrase for assistive tools: "PATIENT POSITION" is
    // read as "Patient position".
    box->setAccessibleName(heading.left(1) + heading.mid(1).toLower());
    // Sizes the box by the fixed minimum of 12 characters and not by its longest entry, so a long
    // file name or list entry cannot widen the column.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(12);
    row->addWidget(box, 1);
    if (button) {
        button->setParent(cell);
        row->addWidget(button);
    }
    col->addLayout(row);
    return cell;
}

void PositioningTabPrivate::buildPanel(QVBoxLayout *into, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("positioningPanel"));
    auto *col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);

    grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);
    position = new QComboBox;
    upload = new QPushButton(QStringLiteral("+ Upload"));
    upload->setAccessibleName(QStringLiteral("Upload a position picture"));
    upload->setToolTip(QStringLiteral("Upload a position picture"));
    upload->setCursor(Qt::PointingHandCursor);
    upload->setStyleSheet(widgets::buttonStyle(widgets::Ghost) + QStringLiteral("QPushButton { padding: 5px 10px; }"));
    // The order of appending is the order in the grid: the position cell first, then the pick
    // lists as pickLists() gives them.
    cells << dropDownCell(QStringLiteral("PATIENT POSITION"), position, upload, panel);
    // activated comes only from the user's own choice, not from setCurrentIndex(). It also comes
    // when the current entry is chosen again; writeField() drops that case.
    QObject::connect(position, &QComboBox::activated, q, [this](int index) {
        const QString value = position->itemData(index).toString();
        q->choosePosition(value);
    });
    QObject::connect(upload, &QPushButton::clicked, q, [this] { q->uploadPicture(); });
    for (const PickList &list : pickLists()) {
        auto *box = new QComboBox;
        auto *pencil = smallButton(QStringLiteral("✎"), list.editTitle, nullptr);
        pencil->setCursor(Qt::PointingHandCursor);
        picks.insert(list.key, box);
        cells << dropDownCell(list.heading, box, pencil, panel);
        // Copied so that the handlers below own their strings and do not refer to the loop's list
        // entry.
        const QString key = list.key;
        const QString columnName = list.column;
        QObject::connect(box, &QComboBox::activated, q, [this, box, columnName](int index) {
            // The first entry, the list's "empty" option, carries an empty string, so choosing it
            // clears the column.
            writeField(columnName, box->itemData(index).toString());
        });
        QObject::connect(pencil, &QToolButton::clicked, q, [this, key] { q->openPickList(key); });
    }
    col->addLayout(grid);
    placeCells();

    // Tourniquet and its sterility.
    auto *tqRow = new QHBoxLayout;
    tqRow->setSpacing(20);
    auto *tqCell = new QVBoxLayout;
    tqCell->setSpacing(4);
    tqCell->addWidget(fieldLabel(QStringLiteral("TOURNIQUET"), panel));
    auto *joined = new QHBoxLayout;
    joined->setSpacing(0);
    tqOn = new QPushButton(QStringLiteral("Tourniquet"), panel);
    tqOn->setText(QStringLiteral("⊘ Tourniquet"));
    tqOn->setAccessibleName(QStringLiteral("Tourniquet"));
    tqOff = new QPushButton(QStringLiteral("No Tourniquet"), panel);
    tqOff->setAccessibleName(QStringLiteral("No Tourniquet"));
    // The two buttons are not in an exclusive group: each can be toggled alone, and
    // refreshTourniquet() puts the pair right from the stored value.
    for (QPushButton *b : {tqOn, tqOff}) {
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(choiceStyle());
        joined->addWidget(b);
    }
    tqCell->addLayout(joined);
    tqRow->addLayout(tqCell);
    sterility = new QWidget(panel);
    auto *stCell = new QVBoxLayout(sterility);
    stCell->setContentsMargins(0, 0, 0, 0);
    stCell->setSpacing(4);
    stCell->addWidget(fieldLabel(QStringLiteral("STERILITY"), sterility));
    auto *stJoined = new QHBoxLayout;
    stJoined->setSpacing(0);
    sterile = new QPushButton(QStringLiteral("Sterile"), sterility);
    nonSterile = new QPushButton(QStringLiteral("Non-sterile"), sterility);
    for (QPushButton *b : {sterile, nonSterile}) {
        b->setCheckable(true);
        b->setAccessibleName(b->text());
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(choiceStyle());
        stJoined->addWidget(b);
    }
    stCell->addLayout(stJoined);
    tqRow->addWidget(sterility);
    tqRow->addStretch(1);
    col->addLayout(tqRow);
    // A click writes; the marks always follow the stored value (a click on the marked button, or a
    // refused write, leaves them as they were).
    // Followed through toggled, so a click and an assistive tool's toggle both reach it; the marks are
    // set with signals blocked, so only the user's own change writes.
    const auto choice = [this](QPushButton *button, const QString &column, const QJsonValue &value) {
        // Example: a tourniquet is stored and the user clicks the marked "Tourniquet". It toggles
        // off, nothing is written, and refreshTourniquet() checks it again. Clicking "No
        // Tourniquet" toggles it on, writes false, and the marks are then set from whatever the
        // state holds.
        QObject::connect(button, &QPushButton::toggled, q, [this, column, value](bool on) {
            if (on)
                writeField(column, value);
            // Read again after the write, so a refused write shows the old value. With no override
            // the defaults of an empty record apply.
            const auto &o = services.state().override;
            refreshTourniquet(o ? *o : db::ProcedureOverride{});
        });
    };
    choice(tqOn, QStringLiteral("tourniquet"), true);
    choice(tqOff, QStringLiteral("tourniquet"), false);
    choice(sterile, QStringLiteral("tourniquet_sterile"), QStringLiteral("sterile"));
    choice(nonSterile, QStringLiteral("tourniquet_sterile"), QStringLiteral("non-sterile"));

    // The preview of the selected position.
    preview = new QFrame(panel);
    preview->setObjectName(QStringLiteral("positionPreview"));
    widgets::setThemedStyle(preview, QStringLiteral("QFrame#positionPreview { border: 1px solid {--border-light}; border-radius: 8px;"
                                                    " background: {--bg-page}; }"));
    auto *pv = new QVBoxLayout(preview);
    pv->setContentsMargins(12, 10, 12, 12);
    pv->setSpacing(6);
    auto *pvHead = new QHBoxLayout;
    previewTitle = new QLabel(preview);
    previewTitle->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(previewTitle, QStringLiteral("font-weight: 700; font-size: 14px; color: {--text-primary};"));
    previewNote = new QLabel(QStringLiteral("Standard Position"), preview);
    widgets::setThemedStyle(previewNote, QStringLiteral("font-size: 11px; color: {--text-muted};"));
    remove = new QPushButton(QStringLiteral("✕ Remove"), preview);
    remove->setAccessibleName(QStringLiteral("Remove"));
    remove->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(remove, QStringLiteral("QPushButton { color: {--danger-text-strong}; background: transparent;"
                                                   " border: 1px solid {--danger-border}; border-radius: 6px; padding: 3px 8px;"
                                                   " font-size: 12px; }"));
    pvHead->addWidget(previewTitle);
    pvHead->addWidget(previewNote);
    pvHead->addStretch(1);
    pvHead->addWidget(remove);
    pv->addLayout(pvHead);
    previewPicture = new PositionPicture(preview);
    previewPicture->setFixedHeight(PositioningTab::kPreviewMaxHeight);
    previewPicture->setAccessibleName(QStringLiteral("Position picture"));
    pv->addWidget(previewPicture);
    col->addWidget(preview);
    // Stays hidden until refreshPreview() finds a picture for the stored selection.
    preview->hide();
    QObject::connect(previewPicture, &PositionPicture::clicked, q, [this] {
        // The selection is read at the click and not captured, because this handler is connected
        // once and the selection changes later.
        const QString selected = services.state().override ? services.state().override->selected_position : QString();
        // positionNames() and positionImages() are used as parallel lists: an index found in one
        // is the place of the picture in the other.
        const int at = int(positionNames().indexOf(selected));
        if (at >= 0) {
            q->openViewer({selected, positionImages().at(at).second, {}, {}});
        } else if (const auto id = customPositionId(selected); id && custom(*id)) {
            // Reached only if the value is an upload's and its row is still listed; for any other
            // value a click does nothing.
            q->openViewer(customPicture(*custom(*id)));
        }
    });
    QObject::connect(remove, &QPushButton::clicked, q, [this] {
        const QString selected = services.state().override ? services.state().override->selected_position : QString();
        // Shipped positions have no upload id, so only an uploaded picture can be removed here.
        if (const auto id = customPositionId(selected))
            q->removeCustom(*id);
    });

    thumbHost = new QWidget(panel);
    thumbHost->setObjectName(QStringLiteral("positionThumbs"));
    thumbLayout = new media::FlowLayout(thumbHost, 8);
    col->addWidget(thumbHost);
    into->addWidget(panel);
}

// Arranges the drop-down cells in one column in a narrow window and in two otherwise. It runs on
// each resize of the tab, so it returns early while the column count stays the same.
void PositioningTabPrivate::placeCells()
{
    // The whole window's width decides, not the tab's. At 767 px there is one column, at 768 there
    // are two; a width of 0 counts as wide.
    const int width = q->window() ? q->window()->width() : q->width();
    const int columns = width > 0 && width <= 767 ? 1 : 2;
    if (columns == gridColumns)
        return;
    gridColumns = columns;
    // Cells are first taken out of their old grid places; removeWidget() leaves the widgets
    // themselves alive under their parent.
    for (QWidget *cell : std::as_const(cells))
        grid->removeWidget(cell);
    // Row and column come from the running index: with two columns, cell 3 goes to row 1, column
    // 1, and cell 4 starts row 2.
    for (int i = 0; i < cells.size(); ++i)
        grid->addWidget(cells[i], i / columns, i % columns);
}

// The way a choice in the panel reaches the store. It writes one column and leaves the widgets
// alone; they follow from the stored value.
void PositioningTabPrivate::writeField(const QString &column, const QJsonValue &value)
{
    if (!q->live())
        return;
    // Choosing what is already chosen writes nothing.
    if (const auto &o = services.state().override) {
        // The record is turned into JSON so that a column can be compared by name with the new
        // value, whatever its type.
        const QJsonValue stored = db::toJson(*o).value(column);
        // The tourniquet is stored as a number but chosen as a boolean, and JSON 1 does not equal
        // JSON true. So it is compared by truth: stored 1 and chosen true are the same, and
        // nothing is written.
        if (stored == value || (column == QLatin1String("tourniquet") && (stored.toInteger() != 0) == value.toBool()))
            return;
    }
    services.save.trySaveOverrideField(column, value);
}

// ---- Following the store ---------------------------------------------------------------------------

std::optional<db::MediaItem> PositioningTabPrivate::custom(qint64 id) const
{
    // Searches the rows of the last refresh and returns a copy, so the result stays valid when
    // customs is refilled.
    for (const db::MediaItem &m : customs)
        if (m.id == id)
            return m;
    return std::nullopt;
}

PositionSlide PositioningTabPrivate::customPicture(const db::MediaItem &m) const
{
    // The asset path stays empty, which marks the slide as a media row's. Slides are compared
    // field by field in openViewer(), so every caller builds them here.
    return {customPositionName(m.file_name), {}, m.file_path, m.storage_path};
}

bool PositioningTabPrivate::hasAddress(const db::MediaItem &m, const PositionThumbnail *thumb) const
{
    // A row with a local path can be opened at once. One without it has to wait until its
    // thumbnail has loaded the picture; with no thumbnail it does not count.
    return !m.file_path.isEmpty() || (thumb && thumb->picture->ready());
}

void PositioningTabPrivate::refresh()
{
    if (q->tornDown())
        return;
    // Held until the end of the function, because s is a reference into this snapshot.
    const auto held = services.snapshot();
    const store::StoreState &s = *held;
    // A card without an override is shown with the defaults of an empty record.
    const db::ProcedureOverride o = s.override ? *s.override : db::ProcedureOverride{};
    const PositioningOptions options = PositioningOptionsSource::instance().current();
    // Must come first: the position box, the preview and the thumbnails all read the list it
    // fills.
    refreshCustoms(s);
    refreshPositionBox(o.selected_position);
    refreshPickBox(pickList(QStringLiteral("table_type")), options, o.table_type);
    refreshPickBox(pickList(QStringLiteral("bumps")), options, o.bump_type);
    refreshPickBox(pickList(QStringLiteral("extras")), options, o.positioning_extras);
    refreshPickBox(pickList(QStringLiteral("fluoroscopy")), options, o.fluoroscopy);
    refreshTourniquet(o);
    refreshPreview(o.selected_position);
    refreshPositionThumbnails(o.selected_position);
    refreshChip(s);
    refreshFields(s);
}

void PositioningTabPrivate::refreshCustoms(const store::StoreState &s)
{
    const QString surgeon = s.activeSurgeonId.value_or(QString());
    customs.clear();
    for (const auto &m : *s.media) {
        const QString owner = m->surgeon_id.value_or(QString());
        // Rows without an owner are offered to every surgeon, the others only to their own. With
        // no active surgeon, only the ownerless rows pass.
        if (m->context == kPosition && (owner.isEmpty() || owner == surgeon))
            customs << *m;
    }
}

void PositioningTabPrivate::refreshPositionBox(const QString &selected)
{
    // The key holds all the box depends on: the selection and each upload's id and file name,
    // since the entry's text comes from the name. If it is unchanged the box is left alone, so an
    // unrelated store change does not rebuild it.
    QStringList keyParts{selected};
    for (const db::MediaItem &m : std::as_const(customs))
        keyParts << QString::number(m.id) + u':' + m.file_name;
    const QString key = keyParts.join(u'|');
    if (key == shownPositionKey)
        return;
    shownPositionKey = key;
    // Rebuilt without signals: only the user's own choice writes.
    const QSignalBlocker block(position);
    position->clear();
    // Its data is an empty string: an empty selection finds this entry, and choosing it clears the
    // stored position.
    position->addItem(QStringLiteral("— Select position —"), QString());
    addGroupHeader(position, QStringLiteral("Standard Positions"));
    for (const QString &name : positionNames())
        position->addItem(name, name);
    if (!customs.isEmpty()) {
        addGroupHeader(position, QStringLiteral("Custom Uploads"));
        for (const db::MediaItem &m : std::as_const(customs))
            position->addItem(customPositionName(m.file_name), customPositionValue(m.id));
    }
    // Looked up by stored value, not by visible text; for uploads the two differ.
    int at = position->findData(selected);
    if (at < 0 && !selected.isEmpty()) {
        // A value the list does not offer (a picture removed elsewhere, an older name) stays shown.
        const auto id = customPositionId(selected);
        // Only the text is replaced for a removed picture; the data keeps the stored value, so
        // showing the entry changes nothing on the card.
        position->addItem(id ? QStringLiteral("(removed picture)") : selected, selected);
        at = position->count() - 1;
    }
    // findData() gives -1 when nothing matches; the box then falls back to its first entry.
    position->setCurrentIndex(std::max(at, 0));
}

void PositioningTabPrivate::refreshPickBox(const PickList &list, const PositioningOptions &options, const QString &stored)
{
    const QStringList &entries = options.list(list.key);
    // Control characters separate the parts, so ordinary punctuation cannot make two lists look
    // alike: the entries "a" and "b" give another key than the single entry "a|b".
    const QString key = stored + QChar(0x1f) + entries.join(QChar(0x1e));
    if (shownPickKeys.value(list.key) == key)
        return;
    shownPickKeys.insert(list.key, key);
    QComboBox *box = picks.value(list.key);
    // Clearing and refilling moves the current index, which would otherwise be announced as a
    // change.
    const QSignalBlocker block(box);
    box->clear();
    box->addItem(list.emptyOption, QString());
    for (const QString &e : entries)
        box->addItem(e, e);
    int at = box->findData(stored);
    if (at < 0 && !stored.isEmpty()) {
        // Removing an entry never changes a card: its stored value stays the current choice.
        box->addItem(stored, stored);
        at = box->count() - 1;
    }
    box->setCurrentIndex(std::max(at, 0));
}

void PositioningTabPrivate::refreshTourniquet(const db::ProcedureOverride &o)
{
    const bool on = o.tourniquet != 0;
    // setChecked() emits toggled, whose handler writes the column and calls this function again.
    // Blocking all four buttons breaks that loop; the blockers lift by themselves at the end.
    const QSignalBlocker b1(tqOn), b2(tqOff), b3(sterile), b4(nonSterile);
    tqOn->setChecked(on);
    tqOff->setChecked(!on);
    // Sterility has a meaning only with a tourniquet. Hiding the row does not touch the stored
    // sterility, which shows again when the tourniquet is turned back on.
    sterility->setVisible(on);
    const bool isSterile = sterileMarked(o.tourniquet_sterile);
    sterile->setChecked(isSterile);
    // Set as the opposite of the other button, so exactly one is marked, whatever text is stored.
    nonSterile->setChecked(!isSterile);
}

void PositioningTabPrivate::refreshPreview(const QString &selected)
{
    // Three cases follow: a shipped position shows its asset with the "Standard Position" note, an
    // upload shows its media picture with the remove button, and anything else hides the preview.
    const int builtin = int(positionNames().indexOf(selected));
    if (builtin >= 0) {
        previewTitle->setText(selected);
        previewNote->show();
        remove->hide();
        previewPicture->showAsset(positionImages().at(builtin).second);
        preview->show();
        return;
    }
    const auto id = customPositionId(selected);
    const std::optional<db::MediaItem> m = id ? custom(*id) : std::nullopt;
    if (!m) {
        // Nothing chosen, or a picture whose row is gone: no preview.
        preview->hide();
        return;
    }
    previewTitle->setText(customPositionName(m->file_name));
    previewNote->hide();
    remove->show();
    remove->setAccessibleName(QStringLiteral("Remove %1").arg(customPositionName(m->file_name)));
    // Asks for a short side of 512, twice that of the thumbnails, because the preview is the
    // larger view.
    previewPicture->showMedia(m->file_path, m->storage_path, 512);
    preview->show();
}

void PositioningTabPrivate::refreshPositionThumbnails(const QString &selected)
{
    QStringList keyParts;
    // Paths are part of the key as well as names: a row that gains its local or cloud copy later
    // must have its thumbnail built anew with that address.
    for (const db::MediaItem &m : std::as_const(customs))
        keyParts << QStringLiteral("%1:%2:%3:%4").arg(m.id).arg(m.file_name, m.file_path, m.storage_path.value_or(QString()));
    const QString key = keyParts.join(u'|');
    // Without uploads the key is empty, just like the initial shownThumbKey. The second test makes
    // sure the shipped pictures are still built the first time.
    if (key != shownThumbKey || thumbs.isEmpty()) {
        shownThumbKey = key;
        for (PositionThumbnail *t : std::as_const(thumbs)) {
            // Taken out of the layout at once, because deleteLater() removes the widget only when
            // control is back in the event loop; it may still be inside its own click handler.
            thumbLayout->removeWidget(t);
            t->deleteLater();
        }
        thumbs.clear();
        for (const auto &[label, path] : positionImages()) {
            auto *t = new PositionThumbnail(label, thumbHost);
            t->picture->showAsset(path);
            // The value that choosing this thumbnail stores; the marking loop at the end compares
            // it with the selection.
            t->setProperty("value", label);
            const QString value = label;
            const PositionSlide picture{label, path, {}, {}};
            t->onClick = [this, value] { q->choosePosition(value); };
            QObject::connect(t->full, &QToolButton::clicked, q, [this, picture] { q->openViewer(picture); });
            thumbLayout->addWidget(t);
            thumbs << t;
        }
        for (const db::MediaItem &m : std::as_const(customs)) {
            auto *t = new PositionThumbnail(customPositionName(m.file_name), thumbHost);
            t->picture->showMedia(m.file_path, m.storage_path, 256);
            const QString value = customPositionValue(m.id);
            t->setProperty("value", value);
            // Captured as it is now. When name or paths change, the key changes too and the
            // thumbnail is rebuilt with a new slide.
            const PositionSlide picture = customPicture(m);
            t->onClick = [this, value] { q->choosePosition(value); };
            QObject::connect(t->full, &QToolButton::clicked, q, [this, picture] { q->openViewer(picture); });
            // The full-screen button waits for the picture's address.
            t->full->setVisible(hasAddress(m, t));
            // The row is captured by value, since customs is refilled on each refresh and a
            // reference would dangle. With the thumbnail as context, the connection ends when it
            // is deleted.
            QObject::connect(t->picture, &PositionPicture::statusChanged, t,
                             [this, t, m] { t->full->setVisible(hasAddress(m, t)); });
            thumbLayout->addWidget(t);
            thumbs << t;
        }
    }
    // Runs on each refresh, also when nothing was rebuilt, because the selection is not part of
    // the key. An empty selection marks none.
    for (PositionThumbnail *t : std::as_const(thumbs))
        t->setMarked(!selected.isEmpty() && t->property("value").toString() == selected);
}

void PositioningTabPrivate::refreshChip(const store::StoreState &s)
{
    const QString id = s.activeSurgeonId.value_or(QString());
    QString name;
    QString photo;
    for (const auto &sg : *s.surgeons)
        if (sg->id == id) {
            name = sg->name;
            photo = sg->photo_path;
        }
    // The two separators are there even when all parts are empty, so the key differs from the
    // initial empty one and the first refresh sets the chip up.
    const QString key = id + u'|' + name + u'|' + photo;
    if (key == shownChipKey)
        return;
    shownChipKey = key;
    chipName->setText(name);
    chipName->parentWidget()->setAccessibleName(name.isEmpty() ? QString() : QStringLiteral("Surgeon: %1").arg(name));
    // The parent is the chip itself, so photo and name disappear together when no surgeon is
    // found.
    chipName->parentWidget()->setVisible(!name.isEmpty());
    chipPhotoLabel->setPixmap(surgeonPhoto(photo, 26));
}

void PositioningTabPrivate::refreshFields(const store::StoreState &s)
{
    const db::ProcedureOverride o = s.override ? *s.override : db::ProcedureOverride{};
    const auto follow = [](RichTextField *field, const QString &value) {
        // Text being edited is not replaced by a store change, which would throw away what the
        // user is typing. An equal value is not set again.
        if (!field->isEditing() && field->value() != value)
            field->setValue(value);
    };
    follow(setup, o.setup);
    follow(drapingText, o.draping);
}

// ---- Uploading a position picture ------------------------------------------------------------------

void PositioningTabPrivate::setUploading(bool on)
{
    // Changes the flag together with the button, so the disabled button and the check in
    // uploadPicture() agree.
    uploading = on;
    upload->setText(on ? QStringLiteral("…") : QStringLiteral("+ Upload"));
    upload->setEnabled(!on);
}

void PositioningTabPrivate::addUploaded(const QString &stagedPath, const QString &fileName)
{
    // The copy took time, and the tab may have stopped being live meanwhile; then no row is added.
    if (!q->live())
        return;
    const QString procId = services.state().selectedProcId.value_or(QString());
    // Filled in by tryAddMedia(); still 0 afterwards means there is no row to select or upload.
    qint64 id = 0;
    const store::ActionResult added =
        services.media.tryAddMedia({stagedPath, uploadedPositionLabel(fileName), kPosition}, &id);
    if (!added.ok() || !id)
        return;
    // The picture is selected as soon as its row exists, before the upload starts, so the choice
    // does not depend on the upload's outcome.
    services.save.trySaveOverrideField(QStringLiteral("selected_position"), customPositionValue(id));
    const store::StoreState &s = services.state();
    media::UploadSession session;
    // Left empty unless someone is signed in.
    session.userId = s.isAuthenticated && s.authUser ? s.authUser->id : QString();
    // The callbacks below capture these pointers and not this object, because an upload can go on
    // after the tab is gone.
    media::SettingsMediaActions *mediaActions = &services.media;
    store::NavigationActions *nav = &services.nav;
    session.updateMediaMeta = [mediaActions](qint64 row, QJsonObject fields) { mediaActions->tryUpdateMediaMeta(row, fields); };
    session.notify = [nav](QString text) { nav->setUploadNotice(text); };
    // Uploaded under the picture's own name, so its kind is known from the extension.
    media::startMediaUpload(id, media::StagedFile{stagedPath, fileName, std::nullopt}, procId, kPosition, session);
}

// ---- PositioningTab --------------------------------------------------------------------------------

PositioningTab::PositioningTab(const CardGroups &services, QWidget *parent)
    : CardBody(services, parent), d(std::make_unique<PositioningTabPrivate>(this, services))
{
    // Has to come before the two connections, since both lead to refresh(), which needs the
    // finished widgets.
    d->build();
    store::bindSelector(
        this, services_.store,
        [](const store::StoreState &s) {
            // These are the parts of the state that make the tab refresh. Something new that
            // refresh() reads from the store must be added here, or its changes will not show.
            return std::make_tuple(s.override, s.media, s.activeSurgeonId, s.selectedProcId, s.surgeons,
                                   workspaces::presenceOf(s));
        },
        [this](const auto &) { d->refresh(); });
    // The pick-list options live outside the store, so the selector above does not report them.
    connect(&PositioningOptionsSource::instance(), &PositioningOptionsSource::changed, this, [this] { d->refresh(); });
}

PositioningTab::~PositioningTab() = default;

QComboBox *PositioningTab::positionBox() const { return d->position; }
// Null for a key that is not one of the pick lists.
QComboBox *PositioningTab::pickBox(const QString &key) const { return d->picks.value(key); }
QPushButton *PositioningTab::uploadButton() const { return d->upload; }
QAbstractButton *PositioningTab::tourniquetButton(bool on) const { return on ? d->tqOn : d->tqOff; }
QAbstractButton *PositioningTab::sterilityButton(bool sterile) const { return sterile ? d->sterile : d->nonSterile; }
QWidget *PositioningTab::sterilityRow() const { return d->sterility; }
QWidget *PositioningTab::preview() const { return d->preview; }
QLabel *PositioningTab::previewTitle() const { return d->previewTitle; }
QPushButton *PositioningTab::removeButton() const { return d->remove; }
RichTextField *PositioningTab::setupField() const { return d->setup; }
RichTextField *PositioningTab::drapingField() const { return d->drapingText; }
// A copy of the rows as of the last refresh.
QList<db::MediaItem> PositioningTab::customPictures() const { return d->customs; }
bool PositioningTab::uploading() const { return d->uploading; }

QList<QWidget *> PositioningTab::thumbnails() const
{
    QList<QWidget *> out;
    for (PositionThumbnail *t : d->thumbs)
        out << t;
    return out;
}

QList<PositionSlide> PositioningTab::viewerSequence() const
{
    QList<PositionSlide> out;
    // Same label and path, with the media fields empty, as in the thumbnails' and the preview's
    // slides; otherwise openViewer() could not find them here.
    for (const auto &[label, path] : positionImages())
        out << PositionSlide{label, path, {}, {}};
    for (int i = 0; i < d->customs.size(); ++i) {
        const db::MediaItem &m = d->customs[i];
        // Upload thumbnails follow the shipped ones: with 10 shipped pictures, upload 2 has
        // thumbnail 12.
        const int thumbAt = int(positionImages().size()) + i;
        const PositionThumbnail *thumb = thumbAt < d->thumbs.size() ? d->thumbs[thumbAt] : nullptr;
        // Uploads that cannot be shown yet are left out, so the arrows do not lead to them.
        if (d->hasAddress(m, thumb))
            out << d->customPicture(m);
    }
    return out;
}

// Shared by the drop-down and the thumbnails; value is a shipped position's name, an upload's
// value, or empty to clear the choice.
void PositioningTab::choosePosition(const QString &value) { d->writeField(QStringLiteral("selected_position"), value); }

void PositioningTab::uploadPicture()
{
    // Nothing starts while another copy runs, when the tab is not live, or without a selected
    // procedure to attach the picture to.
    if (d->uploading || !live() || services_.state().selectedProcId.value_or(QString()).isEmpty())
        return;
    Host *host = Host::instance();
    if (!host)
        return;
    // The picker returns a list; value(0) gives the single file, or an empty string when the user
    // cancelled.
    const QString path = host->openFiles(QStringLiteral("Open"),
                                         {{QStringLiteral("Images"),
                                           {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                            QStringLiteral("webp"), QStringLiteral("gif"), QStringLiteral("svg")}}},
                                         false)
                             .value(0);
    if (path.isEmpty())
        return;
    const QString name = fileNameOf(path);
    if (media::guardFileSize(media::getLocalFileSize(path), name))
        return;
    // Set before the copy starts, so that the button is already disabled when control returns to
    // the event loop.
    d->setUploading(true);
    // The coroutine gets everything as by-value parameters and captures nothing. Parameters are
    // kept in the coroutine's frame, while captures would live in the lambda object, which is gone
    // once uploadPicture() returns.
    auto run = [](QPointer<PositioningTab> self, PositioningTabPrivate *d, QString path, QString name) -> QCoro::Task<> {
        QString staged;
        QString failure;
        try {
            // Copied off the GUI thread into the program's media folder; the row points at the copy.
            QCoro::Task<QString> copying = media::awaitOffThread<QString>([path, name] { return bc::stageFile(path, name); });
            staged = co_await copying;
        } catch (const std::exception &e) {
            // Only kept as text here; it is reported below, once it is known that the tab still
            // exists.
            failure = errorText(e);
        }
        // The tab owns d, so this check must come before any use of d after the await.
        if (!self)
            co_return;
        d->setUploading(false);
        if (!failure.isEmpty())
            d->services.nav.setUploadNotice(QStringLiteral("That picture could not be added: %1").arg(failure));
        else
            d->addUploaded(staged, name);
        // Sent after a failed copy as well as after a successful one.
        emit self->uploadFinished();
    };
    // The task is not kept: a QCoro coroutine runs on when its task object is dropped.
    run(QPointer<PositioningTab>(this), d.get(), path, name);
}

void PositioningTab::removeCustom(qint64 mediaId)
{
    // A copy of the row, so its name stays usable while the question is open.
    const std::optional<db::MediaItem> m = d->custom(mediaId);
    if (!m || !live())
        return;
    if (!store::confirmDialog(QStringLiteral("Delete \"%1\"?").arg(customPositionName(m->file_name))))
        return;
    // Asked again because the store can change while the dialog waits for an answer.
    if (!live())
        return;
    // Noted before the row is deleted, so the answer does not depend on what the deletion does to
    // the state.
    const bool wasSelected = services_.state().override
                             && services_.state().override->selected_position == customPositionValue(mediaId);
    // If the deletion fails, the selection stays as it is.
    if (!services_.media.tryDeleteMedia(mediaId).ok())
        return;
    // Clears the choice, so the card does not go on pointing at the deleted row; a different
    // selected position is left alone.
    if (wasSelected)
        services_.save.trySaveOverrideField(QStringLiteral("selected_position"), QString());
}

PickListDialog *PositioningTab::openPickList(const QString &key) { return new PickListDialog(window(), key); }

PositionViewer *PositioningTab::openViewer(const PositionSlide &picture)
{
    const QList<PositionSlide> sequence = viewerSequence();
    // indexOf() compares slides field by field. A picture that is not in the sequence gives -1,
    // and the viewer then shows it alone, without arrows. The viewer deletes itself when closed,
    // so the caller must not.
    return new PositionViewer(window(), sequence, int(sequence.indexOf(picture)), picture);
}

void PositioningTab::resizeEvent(QResizeEvent *event)
{
    CardBody::resizeEvent(event);
    // Rearranges the drop-downs when the new width crosses the one-column limit.
    d->placeCells();
}

} // namespace bc::card
