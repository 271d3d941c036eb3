/*
 * Fills the card's overview tab: short digests of the steps, instruments, positioning, pearls and
 * post-op plan, and a browsable box of step pictures, set out as masonry cards. The constructor
 * makes the cards first and then binds selectors on the store, so a change in one slice of the
 * state refills the card that shows it. The step pictures take another path: they are read once at
 * construction into a list held by the private class, and one index into that list drives the
 * picture, the counter and the arrows. Clicks on pictures come back through the tab's event
 * filter, which opens the viewer. Re-linking a lost picture runs as a coroutine that can outlive
 * the tab, so it checks that the tab still exists after the wait.
 */
#include "card/ui/overviewTab.h"

#include "card/overviewContent.h"
#include "card/positionImages.h"
#include "card/postOpKeys.h"
#include "card/ui/masonryContainer.h"
#include "card/ui/pictureViewer.h"
#include "catalogue/ui/cptCodesPanel.h"
#include "core/assets.h"
#include "core/error.h"
#include "core/log.h"
#include "media/mediaIntake.h"
#include "media/mediaPaths.h"
#include "media/settingsMediaActions.h"
#include "media/ui/mediaImage.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"
#include "widgets/clearLayout.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

namespace bc::card {

namespace {

// Heights in logical pixels; the widths of media pictures follow at 4:3 in whole numbers, so 90
// gives 120 by 90 and 70 gives 93 by 70.
constexpr int kOvPositionHeight = 90;
constexpr int kOvDrapingHeight = 70;

// Sets plain text format so that stored text holding markup characters shows as typed. A caller
// that wants rich text has to switch the format afterwards, as the steps list does. Without a
// parent, the label gets its owner when its layout is placed in a widget.
CardText *ovText(const QString &text, const QString &style, QWidget *parent = nullptr)
{
    auto *l = new CardText(text, parent);
    l->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(l, style);
    return l;
}

CardText *ovEmpty(const QString &text)
{
    return ovText(text, QStringLiteral("QLabel { color: {--text-muted}; font-size: 13px; font-style: italic; }"));
}

const QString kOvBodyText = QStringLiteral("QLabel { color: {--text-secondary}; font-size: 13px; }");



// The size is fixed before the source is set, so the layout does not move when the picture
// arrives. The click itself is not handled here: the caller installs the tab's event filter.
media::MediaImage *ovMediaPicture(const db::MediaItem &row, QSize size, QWidget *parent)
{
    auto *image = new media::MediaImage(parent);
    image->setFixedSize(size);
    image->setCursor(Qt::PointingHandCursor);
    // The last argument is twice the longer side: a 120 by 90 picture passes 240.
    image->setSource(media::repairMediaPath(row.file_path), row.storage_path, std::max(size.width(), size.height()) * 2);
    return image;
}

} // namespace

// Keeps its one child at 4:3, as wide as the card.
class OverviewImageBox : public QWidget {
public:
    explicit OverviewImageBox(QWidget *parent = nullptr) : QWidget(parent)
    {
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // The child is in no layout, so its geometry is set by hand here and again on each resize. The
    // box becomes its parent and so deletes it. A child set earlier would stay parented to the
    // box, so this is meant to be called once per box.
    void setChild(QWidget *child)
    {
        child_ = child;
        child->setParent(this);
        child->setGeometry(rect());
    }
    bool hasHeightForWidth() const override { return true; }
    // Whole-number arithmetic: a width of 300 gives 225, the same shape as the size hint.
    int heightForWidth(int w) const override { return w * 3 / 4; }
    QSize sizeHint() const override { return {300, 225}; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        if (child_)
            child_->setGeometry(rect());
    }

private:
    QWidget *child_ = nullptr;
};

class OverviewTab::Private {
public:
    // Set first in the constructor's body; the fills and the image code use it for the event
    // filter, signal contexts and services.
    OverviewTab *q;
    MasonryContainer *masonry = nullptr;
    // Copied once from the selected procedure at construction, empty if none was selected. The
    // draping and step pictures are looked up by it, so a later change of selection does not reach
    // this tab object.
    QString procId;

    MasonryCard *procedure = nullptr;
    MasonryCard *caseCart = nullptr;
    MasonryCard *positioning = nullptr;
    MasonryCard *images = nullptr;
    MasonryCard *pearls = nullptr;
    MasonryCard *postOp = nullptr;
    // Stays null when the selected procedure is not in the store's list.
    MasonryCard *cpt = nullptr;

    // Positioning.
    QLabel *tourniquet = nullptr;
    // Guarded pointers, because the positioning card is refilled on changes and its pictures are
    // replaced; a destroyed picture reads as null here. The procedural image is built once, so its
    // pointers are plain.
    QPointer<QWidget> positionPicture;
    QPointer<QWidget> drapingPicture;
    // What the viewer opens for a click on the matching picture. Refilled together with the
    // picture, so the two describe the same state.
    QList<ViewerPicture> positionViewer;
    QList<ViewerPicture> drapingViewer;

    // Procedural Images.
    QList<db::MediaItem> stepPictures;
    // Position in the step pictures, counted from 0; clamped in refreshImage before it is used to
    // read the list.
    int index = 0;
    QLabel *imagesEmpty = nullptr;
    OverviewImageBox *imageBox = nullptr;
    media::MediaImage *image = nullptr;
    QLabel *imageLoading = nullptr;
    QWidget *notFound = nullptr;
    OverviewImageBox *notFoundBox = nullptr;
    QPushButton *relink = nullptr;
    QWidget *imageNav = nullptr;
    QPushButton *previous = nullptr;
    QPushButton *next = nullptr;
    QLabel *counter = nullptr;
    // True from the start of a re-link until it ends. It bars a second one and keeps the button
    // disabled across image state changes.
    bool relinking = false;

    void fillProcedure(const store::List<db::ProcedureStep> &steps);
    void fillCaseCart(const store::List<db::CardInstrument> &instruments);
    void fillPositioning(const store::Rec<db::ProcedureOverride> &override, const store::List<db::MediaItem> &media);
    void fillPearls(const store::Rec<db::ProcedureOverride> &override);
    void fillPostOp(const store::Rec<db::ProcedureOverride> &override);
    void buildImages();
    void refreshImage();
    void refreshImageState();
};

// Rebuilds the card from an emptied layout on each change of the steps. A null list and an empty
// one both show the note.
void OverviewTab::Private::fillProcedure(const store::List<db::ProcedureStep> &steps)
{
    QVBoxLayout *box = procedure->contentLayout();
    widgets::clearLayout(box);
    if (!steps || steps->empty()) {
        box->addWidget(ovEmpty(QStringLiteral("No steps added yet.")));
    } else {
        // One block of text for the whole list, so a long procedure costs one label to lay out. Every
        // step's text is plain text by now and escaped, so nothing in it is read as markup.
        const QString primary = widgets::themeToken("--text-primary");
        QString html;
        int n = 0;
        for (const auto &step : *steps) {
            // The number is put in first and the text last, so a "%1" typed in a step is not taken
            // for a place marker. Numbers come from the order of the list: a second step "Keep <5
            // mm" becomes "2. Keep &lt;5 mm".
            const QString line = QStringLiteral("%1. %2").arg(++n).arg(plainLine(step->step_text).toHtmlEscaped());
            // The two-argument form of arg fills both markers in one pass, so percent signs in the
            // step's text stay as they are; chained calls could replace them.
            html += step->is_critical
                        ? QStringLiteral("<div style=\"margin-bottom: 5px; font-weight: 700; color: %1;\">%2</div>").arg(primary, line)
                        : QStringLiteral("<div style=\"margin-bottom: 5px;\">%1</div>").arg(line);
        }
        // Made empty and switched to rich text before the HTML goes in, since ovText sets plain
        // text.
        CardText *list = ovText(QString(), kOvBodyText);
        list->setObjectName(QStringLiteral("overviewSteps"));
        list->setTextFormat(Qt::RichText);
        list->setText(html);
        box->addWidget(list);
    }
    // Takes up spare height so that the content stays at the top of the card.
    box->addStretch(1);
}

void OverviewTab::Private::fillCaseCart(const store::List<db::CardInstrument> &instruments)
{
    QVBoxLayout *box = caseCart->contentLayout();
    widgets::clearLayout(box);
    if (!instruments || instruments->empty()) {
        box->addWidget(ovEmpty(QStringLiteral("No instruments added.")));
    } else {
        // Shows at most the first six, in list order: nine instruments give six lines, two give
        // two. The card's link leads to the Instruments tab for the whole list.
        const int shown = std::min<int>(6, int(instruments->size()));
        for (int i = 0; i < shown; ++i)
            box->addWidget(ovText(QStringLiteral("• ") + instruments->at(i)->name, kOvBodyText));
    }
    box->addStretch(1);
}

// Runs when either the override or the media list changes, since the pictures come from the media
// and the rest from the override. The order below is the order on the card: chip, position, setup
// lines, draping.
void OverviewTab::Private::fillPositioning(const store::Rec<db::ProcedureOverride> &override, const store::List<db::MediaItem> &media)
{
    QVBoxLayout *box = positioning->contentLayout();
    widgets::clearLayout(box);
    // A card without an override is read as a default-built record, so the code below needs no
    // null checks.
    const db::ProcedureOverride o = override ? *override : db::ProcedureOverride{};

    auto *chipRow = new QHBoxLayout;
    chipRow->setContentsMargins(0, 0, 0, 0);
    auto *chip = new QFrame;
    chip->setObjectName(QStringLiteral("tourniquetChip"));
    auto *chipLayout = new QHBoxLayout(chip);
    chipLayout->setContentsMargins(8, 3, 10, 3);
    chipLayout->setSpacing(5);
    // Created before the icon but added to the layout after it, so the icon stands on the left.
    // The pointer moves to the new label on each refill.
    tourniquet = new QLabel(o.tourniquet ? QStringLiteral("Tourniquet") : QStringLiteral("No Tourniquet"), chip);
    tourniquet->setTextFormat(Qt::PlainText);
    if (o.tourniquet) {
        // Selected by object name so that the background and border go to the chip alone and not
        // to the labels inside it.
        widgets::setThemedStyle(chip, QStringLiteral("#tourniquetChip { background: {--danger-bg}; border: 1px solid {--danger-border};"
                                                     " border-radius: 11px; }"));
        auto *icon = new QLabel(QStringLiteral("⏱"), chip);
        widgets::setThemedStyle(icon, QStringLiteral("QLabel { color: {--danger-text}; font-size: 12px; }"));
        icon->setAccessibleName(QStringLiteral("Tourniquet"));
        chipLayout->addWidget(icon);
        widgets::setThemedStyle(tourniquet, QStringLiteral("QLabel { color: {--danger-text}; font-size: 12px; font-weight: 600; }"));
    } else {
        widgets::setThemedStyle(chip, QStringLiteral("#tourniquetChip { background: {--neutral-chip-bg}; border-radius: 11px; }"));
        widgets::setThemedStyle(tourniquet, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; font-weight: 600; }"));
    }
    chipLayout->addWidget(tourniquet);
    chipRow->addWidget(chip);
    chipRow->addStretch(1);
    box->addLayout(chipRow);

    // The position: a built-in picture with its label, or the picture of a custom position's row.
    positionPicture = nullptr;
    // The old viewer list is dropped along with the picture pointer; if no picture is built below,
    // a click finds nothing to open.
    positionViewer.clear();
    // The trimmed text is compared exactly, case included, with the built-in labels. Only when no
    // built-in path is found is it tried as a custom position's id.
    const QString selected = o.selected_position.trimmed();
    QString builtInPath;
    for (const auto &[label, path] : positionImages())
        if (label == selected)
            builtInPath = path;
    if (!builtInPath.isEmpty()) {
        const std::optional<QByteArray> bytes = assets::read(builtInPath);
        QPixmap pixmap;
        if (bytes && pixmap.loadFromData(*bytes)) {
            // Scaled in device pixels and then marked with the ratio, so it stays sharp on dense
            // screens: at a ratio of 2 the pixmap is 180 pixels high and still takes 90 logical
            // ones.
            const qreal ratio = q->devicePixelRatioF();
            pixmap = pixmap.scaledToHeight(int(kOvPositionHeight * ratio), Qt::SmoothTransformation);
            pixmap.setDevicePixelRatio(ratio);
            auto *picture = new QLabel;
            picture->setPixmap(pixmap);
            picture->setFixedSize(pixmap.deviceIndependentSize().toSize());
            picture->setCursor(Qt::PointingHandCursor);
            picture->setAccessibleName(selected);
            // A QLabel has no clicked signal, so the tab watches the mouse release in its event
            // filter.
            picture->installEventFilter(q);
            positionPicture = picture;
            positionViewer = {ViewerPicture{builtInPath, std::nullopt}};
            box->addWidget(picture);
        }
        // Stands outside the picture's condition: the position's name shows even when its picture
        // cannot be read or decoded.
        box->addWidget(ovText(selected, QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; font-weight: 600; }")));
    } else if (const std::optional<qint64> id = customPositionId(selected)) {
        // Stays empty if the lookup throws. The error is logged and the rest of the card, setup
        // and draping included, is still filled.
        std::optional<db::MediaItem> row;
        try {
            row = customPositionRow(media, *id);
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not read the custom position's picture"));
        }
        if (row && hasMediaCopy(*row)) {
            media::MediaImage *picture = ovMediaPicture(*row, QSize(kOvPositionHeight * 4 / 3, kOvPositionHeight), nullptr);
            picture->setAccessibleName(QStringLiteral("Position picture"));
            // The callback may run after a delay, so it holds a guarded pointer and does nothing
            // once the picture is gone. A picture that cannot be loaded is hidden rather than left
            // as an empty frame.
            QPointer<media::MediaImage> guard(picture);
            picture->onErrorFallback = [guard] {
                if (guard)
                    guard->hide();
            };
            picture->installEventFilter(q);
            positionPicture = picture;
            positionViewer = {ViewerPicture{{}, *row}};
            box->addWidget(picture);
        }
    }
    for (const QString &line : plainLines(o.setup))
        box->addWidget(ovText(line, kOvBodyText));

    box->addSpacing(6);
    box->addWidget(ovText(QStringLiteral("Draping"), QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; font-weight: 600; }")));
    drapingPicture = nullptr;
    drapingViewer.clear();
    // Each draping picture goes to the viewer, but only the first is shown on the card: with
    // three, the card shows one and a click opens the viewer at the first of three.
    const QList<db::MediaItem> draping = drapingPictures(media, procId);
    for (const db::MediaItem &row : draping)
        drapingViewer << ViewerPicture{{}, row};
    if (!draping.isEmpty()) {
        media::MediaImage *picture = ovMediaPicture(draping.first(), QSize(kOvDrapingHeight * 4 / 3, kOvDrapingHeight), nullptr);
        picture->setAccessibleName(QStringLiteral("Draping picture"));
        QPointer<media::MediaImage> guard(picture);
        picture->onErrorFallback = [guard] {
            if (guard)
                guard->hide();
        };
        picture->installEventFilter(q);
        drapingPicture = picture;
        box->addWidget(picture);
    }
    const QStringList drapingLines = plainLines(o.draping);
    for (const QString &line : drapingLines)
        box->addWidget(ovText(line, kOvBodyText));
    // The note appears only when there is neither a picture nor a line of text.
    if (draping.isEmpty() && drapingLines.isEmpty())
        box->addWidget(ovEmpty(QStringLiteral("No draping details added.")));
    box->addStretch(1);
}

// Takes the whole override rather than the pearls alone, so a missing override and an empty list
// of pearls end in the same note.
void OverviewTab::Private::fillPearls(const store::Rec<db::ProcedureOverride> &override)
{
    QVBoxLayout *box = pearls->contentLayout();
    widgets::clearLayout(box);
    const QList<PearlLine> lines = override ? overviewPearls(override->pearls) : QList<PearlLine>();
    if (lines.isEmpty())
        box->addWidget(ovEmpty(QStringLiteral("No pearls added yet.")));
    for (const PearlLine &line : lines) {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto *icon = new QLabel(line.pitfall ? QStringLiteral("⚠️") : QStringLiteral("💡"));
        // The emoji is the only sign of a pitfall or a pearl, so the difference is also given in
        // words for screen readers.
        icon->setAccessibleName(line.pitfall ? QStringLiteral("Pitfall") : QStringLiteral("Pearl"));
        icon->setTextFormat(Qt::PlainText);
        icon->setAlignment(Qt::AlignTop);
        row->addWidget(icon, 0, Qt::AlignTop);
        // The stretch gives the text all the width the icon leaves, so that it wraps beside the
        // icon.
        row->addWidget(ovText(line.text, kOvBodyText), 1);
        box->addLayout(row);
    }
    box->addStretch(1);
}

void OverviewTab::Private::fillPostOp(const store::Rec<db::ProcedureOverride> &override)
{
    QVBoxLayout *box = postOp->contentLayout();
    widgets::clearLayout(box);
    const QList<PostOpRow> rows = override ? postOpRows(override->postop) : QList<PostOpRow>();
    if (rows.isEmpty()) {
        box->addWidget(ovEmpty(QStringLiteral("No post-op plan added.")));
    } else {
        auto *grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(6);
        for (int i = 0; i < rows.size(); ++i) {
            QLabel *label = ovText(rows[i].label, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; font-weight: 600; }"));
            // Without wrapping, the label column is as wide as its longest label; the stretch on
            // column 1 below gives the rest to the values.
            label->setWordWrap(false);
            grid->addWidget(label, i, 0, Qt::AlignTop);
            QLabel *value = ovText(rows[i].value, QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; }"));
            value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            grid->addWidget(value, i, 1);
        }
        grid->setColumnStretch(1, 1);
        box->addLayout(grid);
    }
    box->addStretch(1);
}

// Called once, from the constructor. It builds both faces of the card, the picture and the "not
// found" panel, and the refresh methods then only show, hide and update them.
void OverviewTab::Private::buildImages()
{
    QVBoxLayout *box = images->contentLayout();
    imagesEmpty = ovEmpty(QStringLiteral("No procedural images uploaded yet."));
    box->addWidget(imagesEmpty);

    imageBox = new OverviewImageBox;
    image = new media::MediaImage;
    image->setCursor(Qt::PointingHandCursor);
    image->setAccessibleName(QStringLiteral("Procedural image"));
    imageLoading = new QLabel(QStringLiteral("Loading…"));
    imageLoading->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(imageLoading, QStringLiteral("QLabel { color: {--text-muted}; background: {--bg-page}; font-size: 13px; }"));
    image->setFallback(imageLoading);
    image->installEventFilter(q);
    imageBox->setChild(image);
    box->addWidget(imageBox);
    // Loading may finish or fail later, so each status change decides again which of the two boxes
    // is visible.
    QObject::connect(image, &media::MediaImage::statusChanged, q, [this] { refreshImageState(); });

    notFound = new QWidget;
    notFound->setObjectName(QStringLiteral("imageNotFound"));
    widgets::setThemedStyle(notFound, QStringLiteral("#imageNotFound { background: {--bg-page}; border: 1px dashed {--border};"
                                                     " border-radius: 8px; }"));
    // Asks Qt to paint the style sheet's background and border on this bare QWidget.
    notFound->setAttribute(Qt::WA_StyledBackground);
    auto *nf = new QVBoxLayout(notFound);
    nf->setContentsMargins(12, 16, 12, 16);
    nf->setSpacing(6);
    auto *warning = new QLabel(QStringLiteral("⚠️"));
    warning->setAlignment(Qt::AlignCenter);
    warning->setStyleSheet(QStringLiteral("font-size: 22px;"));
    QLabel *missing = ovText(QStringLiteral("Image file not found"),
                                QStringLiteral("QLabel { color: {--text-secondary}; font-size: 13px; font-weight: 600; }"));
    missing->setAlignment(Qt::AlignCenter);
    relink = new QPushButton(QStringLiteral("Re-link file…"));
    relink->setAccessibleName(QStringLiteral("Re-link file…"));
    relink->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(relink, QStringLiteral("QPushButton { background: {--accent}; color: {--text-inverse}; border: none;"
                                                   " border-radius: 6px; padding: 5px 12px; font-size: 12px; font-weight: 600; }"
                                                   " QPushButton:hover { background: {--accent-hover}; }"
                                                   " QPushButton:disabled { background: {--border}; }"));
    // The returned task is not kept; the coroutine runs on by itself and handles its own errors.
    QObject::connect(relink, &QPushButton::clicked, q, [this] { q->relink(); });
    auto *relinkRow = new QHBoxLayout;
    relinkRow->addStretch(1);
    relinkRow->addWidget(relink);
    relinkRow->addStretch(1);
    nf->addStretch(1);
    nf->addWidget(warning);
    nf->addWidget(missing);
    nf->addLayout(relinkRow);
    nf->addStretch(1);
    // As tall as the picture it stands for, so the card keeps its size.
    notFoundBox = new OverviewImageBox;
    notFoundBox->setChild(notFound);
    box->addWidget(notFoundBox);

    imageNav = new QWidget;
    auto *nav = new QHBoxLayout(imageNav);
    nav->setContentsMargins(0, 0, 0, 0);
    const QString arrowStyle = QStringLiteral("QPushButton { border: 1px solid {--border}; background: {--bg-white}; color: {--text-primary};"
                                              " border-radius: 6px; font-size: 16px; min-width: 28px; padding: 0 4px; }"
                                              " QPushButton:hover { background: {--bg-hover}; }"
                                              " QPushButton:disabled { color: {--icon-off}; }");
    previous = new QPushButton(QStringLiteral("‹"));
    previous->setAccessibleName(QStringLiteral("Previous image"));
    next = new QPushButton(QStringLiteral("›"));
    next->setAccessibleName(QStringLiteral("Next image"));
    for (QPushButton *b : {previous, next})
        widgets::setThemedStyle(b, arrowStyle);
    counter = new QLabel;
    counter->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(counter, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; }"));
    nav->addWidget(previous);
    nav->addWidget(counter, 1);
    nav->addWidget(next);
    // The arrows ask for a neighbour without checking the range; showImage ignores an index
    // outside the list.
    QObject::connect(previous, &QPushButton::clicked, q, [this] { q->showImage(index - 1); });
    QObject::connect(next, &QPushButton::clicked, q, [this] { q->showImage(index + 1); });
    box->addWidget(imageNav);
    box->addStretch(1);

    // A failed read leaves the list empty, so the card shows its empty note while the notice tells
    // the user why. The tab is still built.
    try {
        stepPictures = readStepReferencePictures(procId);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read the step reference pictures"));
        q->services_.nav.setUploadNotice(QStringLiteral("The procedural images could not be read: ") +
                                         bc::errorText(std::current_exception()));
    }
    // Has to come after all the widgets above exist, since it touches the image, both boxes, the
    // arrows and the counter.
    refreshImage();
}

// Brings the whole card in line with the list and the index. Call it after changing either one.
void OverviewTab::Private::refreshImage()
{
    const int n = int(stepPictures.size());
    imagesEmpty->setVisible(n == 0);
    // The arrows and counter are of use only from two pictures up.
    imageNav->setVisible(n > 1);
    if (n == 0) {
        imageBox->hide();
        notFoundBox->hide();
        return;
    }
    // Needs at least one picture, which the return above ensures: with n at 0 the upper bound
    // would be -1, below the lower one.
    index = std::clamp(index, 0, n - 1);
    const db::MediaItem &row = stepPictures[index];
    image->setSource(media::repairMediaPath(row.file_path), row.storage_path, 640);
    // With three pictures and index 0, previous is off, next is on and the counter reads "1 / 3".
    previous->setEnabled(index > 0);
    next->setEnabled(index < n - 1);
    counter->setText(QStringLiteral("%1 / %2").arg(index + 1).arg(n));
    // Called directly as well as through the status signal, so the boxes are right even if the new
    // source brings no change of status.
    refreshImageState();
}

// Shows exactly one of the two boxes while there are pictures. Only a failed status brings up the
// "not found" panel; while loading, the image box stays up with its fallback label.
void OverviewTab::Private::refreshImageState()
{
    // With no pictures refreshImage has hidden both boxes, and this return keeps them hidden.
    if (stepPictures.isEmpty())
        return;
    const bool failed = image->status() == media::MediaSource::Status::Failed;
    imageBox->setVisible(!failed);
    notFoundBox->setVisible(failed);
    relink->setEnabled(!relinking);
}

// The order matters: the private pointer, then the masonry, then the cards, and only then the
// selectors, whose callbacks write into those cards.
OverviewTab::OverviewTab(const CardGroups &services, QWidget *parent) : CardBody(services, parent), d(std::make_unique<Private>())
{
    d->q = this;
    // Holding the snapshot keeps this one state alive and unchanged while the constructor reads
    // from it.
    const std::shared_ptr<const store::StoreState> s = services_.snapshot();
    d->procId = s->selectedProcId.value_or(QString());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    d->masonry = new MasonryContainer(this);
    column->addWidget(d->masonry);
    column->addStretch(1);

    // Adds a card and, when a tab is named, a link that switches to that tab. Cards are added in
    // the order of the calls below.
    auto addCard = [this](const QString &title, const QString &tab) {
        auto *card = new MasonryCard(title);
        if (!tab.isEmpty())
            card->setViewMore([this, tab] { services_.nav.setTab(tab); });
        d->masonry->addCard(card);
        return card;
    };
    d->procedure = addCard(QStringLiteral("Procedure"), QStringLiteral("Steps"));
    d->caseCart = addCard(QStringLiteral("Case Cart"), QStringLiteral("Instruments"));
    d->positioning = addCard(QStringLiteral("Positioning"), QStringLiteral("Setup"));
    d->images = addCard(QStringLiteral("Procedural Images"), QStringLiteral("Steps"));
    d->pearls = addCard(QStringLiteral("Pearls & Pitfalls"), QStringLiteral("Pearls"));
    d->postOp = addCard(QStringLiteral("Post-Op Plan"), QStringLiteral("Post-Op"));

    // Copied out of the store's list. If the id matches nothing, the CPT card is left out, since
    // its panel needs a procedure.
    std::optional<db::Procedure> proc;
    for (const auto &p : *s->procedures)
        if (p->id == d->procId)
            proc = *p;
    if (proc) {
        d->cpt = new MasonryCard(QStringLiteral("CPT Codes"), false);
        d->cpt->contentLayout()->addWidget(new catalogue::CptCodesPanel(services_.store, services_.nav, services_.save, *proc));
        d->masonry->addCard(d->cpt);
    }

    d->buildImages();

    store::Store &st = services_.store;
    store::bindSelector(this, st, [](const store::StoreState &x) { return x.steps; },
                        [this](const store::List<db::ProcedureStep> &steps) { d->fillProcedure(steps); });
    store::bindSelector(this, st, [](const store::StoreState &x) { return x.instruments; },
                        [this](const store::List<db::CardInstrument> &list) { d->fillCaseCart(list); });
    // Both parts go into one tuple so that a change in either refills the card through a single
    // binding.
    store::bindSelector(this, st, [](const store::StoreState &x) { return std::make_tuple(x.override, x.media); },
                        [this](const std::tuple<store::Rec<db::ProcedureOverride>, store::List<db::MediaItem>> &v) {
                            d->fillPositioning(std::get<0>(v), std::get<1>(v));
                        });
    // Selects only the pearls, so a change elsewhere in the override, such as the tourniquet,
    // leaves this card alone. The callback then reads the current override from the state, because
    // fillPearls expects the whole record. The post-op binding below works the same way.
    store::bindSelector(this, st, [](const store::StoreState &x) { return x.override ? x.override->pearls : QJsonArray(); },
                        [this](const QJsonArray &) { d->fillPearls(services_.state().override); });
    store::bindSelector(this, st, [](const store::StoreState &x) { return x.override ? x.override->postop : QJsonObject(); },
                        [this](const QJsonObject &) { d->fillPostOp(services_.state().override); });
}

// Defined here, where Private is complete, because destroying the pointer to it needs the full
// type.
OverviewTab::~OverviewTab() = default;

MasonryContainer *OverviewTab::masonry() const { return d->masonry; }

// Matches the title exactly and returns null when there is no such card, as for "CPT Codes" when
// the procedure was not found.
MasonryCard *OverviewTab::card(const QString &title) const
{
    for (MasonryCard *c : d->masonry->cards())
        if (c->title() == title)
            return c;
    return nullptr;
}

// Returns the text label inside the chip, not the chip's frame.
QLabel *OverviewTab::tourniquetChip() const { return d->tourniquet; }
// Null when the current position has no picture.
QWidget *OverviewTab::positionPicture() const { return d->positionPicture; }
QWidget *OverviewTab::drapingPicture() const { return d->drapingPicture; }
const QList<db::MediaItem> &OverviewTab::stepPictures() const { return d->stepPictures; }
int OverviewTab::imageIndex() const { return d->index; }
QLabel *OverviewTab::imageCounter() const { return d->counter; }
QPushButton *OverviewTab::previousImageButton() const { return d->previous; }
QPushButton *OverviewTab::nextImageButton() const { return d->next; }
QWidget *OverviewTab::notFoundPanel() const { return d->notFound; }
QPushButton *OverviewTab::relinkButton() const { return d->relink; }

// Ignores an index outside the list, and the current one too, so that the picture's source is not
// set again for nothing.
void OverviewTab::showImage(int index)
{
    if (index < 0 || index >= d->stepPictures.size() || index == d->index)
        return;
    d->index = index;
    d->refreshImage();
}

// Lets the user pick a new file for the shown picture, stores its path and name on the media row,
// and shows it. Each way out that leaves the tab alive passes the reset of the flag at the end, so
// the button comes back after success, a cancelled pick or an error.
QCoro::Task<void> OverviewTab::relink()
{
    if (d->relinking || d->stepPictures.isEmpty())
        co_return;
    // The tab can be destroyed while the picker is open; this pointer then reads null, and no
    // member may be touched.
    QPointer<OverviewTab> self(this);
    // A copy, because the user can move to another picture during the pick. The update goes by
    // this row's id, not by the index of the moment.
    const db::MediaItem row = d->stepPictures[d->index];
    // Set before the first wait, so a second click finds it already true and returns.
    d->relinking = true;
    d->refreshImageState();
    try {
        // The pick is copied into the card's media folder; the row then points at that copy, never
        // at the user's own file.
        QCoro::Task<std::optional<media::StagedFile>> picking =
            media::pickMediaFile(media::MediaAccept::Image, row.context, row.procedure_id.value_or(QString()));
        const std::optional<media::StagedFile> staged = co_await picking;
        // The first thing after the wait, before live() or any other member is used.
        if (!self)
            co_return;
        if (staged && live()) {
            services_.media.updateMediaMeta(row.id, QJsonObject{{QStringLiteral("file_path"), staged->filePath},
                                                                {QStringLiteral("file_name"), staged->fileName}});
            // Reads the row back so that the list holds what is now stored. If no row comes back,
            // the old entry stays as it was.
            const std::optional<db::MediaItem> fresh = readMediaRow(row.id);
            for (db::MediaItem &m : d->stepPictures)
                if (m.id == row.id)
                    m = fresh.value_or(m);
            // Redraws whichever picture is current now, which need not be the one that was
            // re-linked.
            d->refreshImage();
        }
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        // Logging needs nothing from the tab, so it is done even when the tab is gone; the notice
        // goes through the tab's services and needs the check.
        log::warn("Bramblecrest", QStringLiteral("Re-link failed: ") + reason);
        if (self)
            services_.nav.setUploadNotice(QStringLiteral("Re-link failed: ") + reason);
    }
    // Checked again because the catch block can also be reached after the tab was destroyed.
    if (!self)
        co_return;
    d->relinking = false;
    d->refreshImageState();
}

// Turns a left-button release on one of the watched pictures into opening the viewer, and returns
// true so that the event goes no further. Everything else goes to the base class.
bool OverviewTab::eventFilter(QObject *watched, QEvent *event)
{
    // The type is tested first, since the cast to QMouseEvent holds only for mouse events.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        if (watched == d->positionPicture.data() && !d->positionViewer.isEmpty()) {
            showPictureViewer(this, d->positionViewer, 0);
            return true;
        }
        if (watched == d->drapingPicture.data() && !d->drapingViewer.isEmpty()) {
            showPictureViewer(this, d->drapingViewer, 0);
            return true;
        }
        // Hands the viewer the full list and the current index, so it opens on the picture that
        // was clicked and the others can be reached from there.
        if (watched == d->image && !d->stepPictures.isEmpty()) {
            QList<ViewerPicture> all;
            for (const db::MediaItem &m : d->stepPictures)
                all << ViewerPicture{{}, m};
            showPictureViewer(this, all, d->index);
            return true;
        }
    }
    return CardBody::eventFilter(watched, event);
}

} // namespace bc::card
