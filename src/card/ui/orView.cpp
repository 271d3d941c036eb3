#include "card/ui/orView.h"

#include "card/orSummary.h"
#include "card/ui/txaTracker.h"
#include "core/theme.h"
#include "media/mediaPlaces.h"
#include "media/mediaRecords.h"
#include "media/ui/mediaGallery.h"
#include "media/ui/mediaImage.h"
#include "store/selectors.h"
#include "store/services.h"
#include "text/hasContent.h"
#include "text/htmlText.h"
#include "text/sanitizeHtml.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace bc::card {

namespace {

QColor colour(const char *token)
{
    return theme::color(QString::fromLatin1(token), theme::currentMode());
}

QFont withPixelSize(QFont f, int px, bool bold = false)
{
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

constexpr int kPad = 12;
constexpr int kTick = 24;
constexpr int kGap = 10;
constexpr int kTextPx = 16;
constexpr int kNotePx = 14;

// Lays text out in lines of at most width px; answers the lines' rectangles (from y 0).
QList<QRectF> layOut(QTextLayout &layout, qreal width)
{
    QList<QRectF> lines;
    const QFontMetricsF fm(layout.font());
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y));
        lines << QRectF(0, y, line.naturalTextWidth(), line.height());
        y += line.height();
    }
    layout.endLayout();
    if (lines.isEmpty())
        lines << QRectF(0, 0, 0, fm.height());
    return lines;
}

QTextOption wrapping()
{
    QTextOption o;
    o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return o;
}

QString criticalTag() { return QStringLiteral("CRITICAL"); }

// A block of the column takes the height its content needs at its width, never more: the column's
// spare height goes below the last block.
void fitHeight(QWidget *w)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    w->setSizePolicy(policy);
}

QSize tagSize(const QFont &base)
{
    const QFontMetrics fm(withPixelSize(base, 11, true));
    return {fm.horizontalAdvance(criticalTag()) + 12, fm.height() + 4};
}

} // namespace

// ---- One step row ---------------------------------------------------------------------------------

OrStepRow::OrStepRow(int index, store::Rec<db::ProcedureStep> step, Look look, QWidget *parent)
    : QAbstractButton(parent), index_(index), step_(std::move(step)), look_(look)
{
    setObjectName(QStringLiteral("orStepRow"));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(QStringLiteral("Step %1: %2").arg(index + 1).arg(step_->step_text));
    QStringList description;
    if (step_->is_critical)
        description << QStringLiteral("critical");
    if (step_->is_highlighted)
        description << QStringLiteral("highlighted");
    if (!step_->comment.trimmed().isEmpty())
        description << QStringLiteral("Note: ") + step_->comment.trimmed();
    setAccessibleDescription(description.join(QStringLiteral(". ")));
}

void OrStepRow::setStrip(QWidget *strip)
{
    delete strip_;
    strip_ = strip;
    if (strip_) {
        strip_->setParent(this);
        strip_->show();
    }
    cachedWidth_ = -1;
    updateGeometry();
}

void OrStepRow::setTicked(bool ticked)
{
    if (ticked_ == ticked)
        return;
    ticked_ = ticked;
    setChecked(ticked);
    if (strip_) {
        // The pictures fade with the row.
        if (ticked) {
            auto *effect = new QGraphicsOpacityEffect(strip_);
            effect->setOpacity(0.45);
            strip_->setGraphicsEffect(effect);
        } else {
            strip_->setGraphicsEffect(nullptr);
        }
    }
    update();
}

OrStepRow::Geometry OrStepRow::geometryAt(int width) const
{
    if (cachedWidth_ != width) {
        cached_ = computeGeometry(width);
        cachedWidth_ = width;
    }
    return cached_;
}

OrStepRow::Geometry OrStepRow::computeGeometry(int width) const
{
    Geometry g;
    const int top = 12;
    const int left = kPad + 3; // room for the highlight border
    g.tick = QRect(left, top, kTick, kTick);
    g.number = QRect(g.tick.right() + 1 + kGap, top, look_.numberWidth, kTick);
    const int textLeft = g.number.right() + 1 + kGap;
    const int textWidth = std::max(40, width - textLeft - kPad);

    QTextLayout text(step_->step_text, withPixelSize(font(), kTextPx));
    text.setTextOption(wrapping());
    const QList<QRectF> lines = layOut(text, textWidth);
    // The text's first line sits level with the tick box.
    const int textTop = top + std::max(0, int(kTick - lines.first().height()) / 2);
    int bottom = textTop;
    for (const QRectF &l : lines) {
        g.textLines << l.translated(textLeft, textTop).toAlignedRect();
        bottom = textTop + int(std::ceil(l.bottom()));
    }
    // The tags follow the text's last line, or take a line of their own when they do not fit.
    const QSize tag = tagSize(font());
    const QFontMetrics starFm(withPixelSize(font(), kTextPx));
    const int tagsWidth = (step_->is_critical ? tag.width() : 0) + (step_->is_highlighted ? starFm.horizontalAdvance(u'★') + 4 : 0)
        + (step_->is_critical && step_->is_highlighted ? 6 : 0);
    if (tagsWidth > 0) {
        const QRect last = g.textLines.last();
        const int h = std::max(tag.height(), last.height());
        if (last.right() + 8 + tagsWidth <= textLeft + textWidth)
            g.tags = QRect(last.right() + 8, last.top() + (last.height() - h) / 2, tagsWidth, h);
        else
            g.tags = QRect(textLeft, bottom + 2, tagsWidth, h);
        bottom = std::max(bottom, g.tags.bottom() + 1);
    }
    QRect textRect;
    for (const QRect &l : g.textLines)
        textRect |= QRect(textLeft, l.top(), textWidth, l.height());
    g.text = textRect | g.tags;
    bottom = std::max(bottom, g.tick.bottom() + 1);

    const QString comment = step_->comment.trimmed();
    if (!comment.isEmpty()) {
        const QFont noteFont = withPixelSize(font(), kNotePx);
        const QFontMetrics labelFm(withPixelSize(font(), 11, true));
        const int labelWidth = labelFm.horizontalAdvance(QStringLiteral("NOTE")) + 10;
        QTextLayout note(comment, noteFont);
        note.setTextOption(wrapping());
        const QList<QRectF> noteLines = layOut(note, textWidth - 20 - labelWidth);
        const int noteHeight = int(std::ceil(noteLines.last().bottom())) + 16;
        g.note = QRect(textLeft, bottom + 8, textWidth, noteHeight);
        bottom = g.note.bottom() + 1;
    }
    g.stripTop = bottom + 8;
    if (strip_)
        bottom = g.stripTop + strip_->sizeHint().height();
    g.height = bottom + 12;
    return g;
}

QSize OrStepRow::sizeHint() const
{
    const int w = std::max(width(), 400);
    return {w, heightForWidth(w)};
}

QSize OrStepRow::minimumSizeHint() const
{
    return {200, heightForWidth(200)};
}

int OrStepRow::heightForWidth(int width) const
{
    return geometryAt(width).height;
}

void OrStepRow::resizeEvent(QResizeEvent *)
{
    if (strip_) {
        const Geometry g = geometryAt(width());
        const int left = g.text.left();
        strip_->setGeometry(left, g.stripTop, std::max(0, width() - left - kPad), strip_->sizeHint().height());
    }
}

bool OrStepRow::hitButton(const QPoint &pos) const
{
    const Geometry g = geometryAt(width());
    return g.tick.adjusted(-4, -4, 4, 4).contains(pos) || g.text.contains(pos);
}

void OrStepRow::paintEvent(QPaintEvent *)
{
    const Geometry g = geometryAt(width());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (ticked_)
        p.setOpacity(0.45);

    const bool marked = step_->is_highlighted || step_->is_critical;
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 8, 8);
    p.fillPath(shape, colour(marked ? "--warn-bg" : "--bg-white"));
    p.setPen(QPen(colour(step_->is_critical && !step_->is_highlighted ? "--warn-border" : "--border"), 1));
    p.drawPath(shape);
    if (step_->is_highlighted) {
        p.save();
        p.setClipPath(shape);
        p.fillRect(QRect(0, 0, 3, height()), colour("--highlight-mark"));
        p.restore();
    }

    // The tick box.
    QPainterPath box;
    box.addRoundedRect(QRectF(g.tick).adjusted(1, 1, -1, -1), 6, 6);
    if (ticked_) {
        p.fillPath(box, colour("--success-strong"));
        p.setPen(Qt::white);
        p.setFont(withPixelSize(font(), 15, true));
        p.drawText(g.tick, Qt::AlignCenter, QStringLiteral("✓"));
    } else {
        p.fillPath(box, colour("--bg-white"));
        p.setPen(QPen(colour(hasFocus() ? "--accent" : "--text-secondary"), 2));
        p.drawPath(box);
    }

    // The number.
    QPainterPath badge;
    badge.addRoundedRect(QRectF(g.number), 6, 6);
    p.fillPath(badge, colour(step_->is_highlighted ? "--warn-bg-strong" : "--bg-hover"));
    p.setPen(colour(step_->is_highlighted ? "--warn-text" : "--text-secondary"));
    p.setFont(withPixelSize(font(), 14, true));
    p.drawText(g.number, Qt::AlignCenter, QString::number(index_ + 1));

    // The text, struck through once ticked.
    QFont textFont = withPixelSize(font(), kTextPx);
    textFont.setStrikeOut(ticked_);
    QTextLayout text(step_->step_text, textFont);
    text.setTextOption(wrapping());
    layOut(text, g.text.width());
    p.setPen(colour("--text-primary"));
    if (!g.textLines.isEmpty())
        text.draw(&p, QPointF(g.text.left(), g.textLines.first().top()));

    int x = g.tags.left();
    if (step_->is_critical) {
        const QSize tag = tagSize(font());
        const QRect r(x, g.tags.top() + (g.tags.height() - tag.height()) / 2, tag.width(), tag.height());
        QPainterPath chip;
        chip.addRoundedRect(QRectF(r), 4, 4);
        p.fillPath(chip, colour("--danger-bg-strong"));
        p.setPen(colour("--danger-text"));
        p.setFont(withPixelSize(font(), 11, true));
        p.drawText(r, Qt::AlignCenter, criticalTag());
        x = r.right() + 7;
    }
    if (step_->is_highlighted) {
        p.setPen(colour("--highlight-mark"));
        p.setFont(withPixelSize(font(), kTextPx));
        p.drawText(QRect(x, g.tags.top(), g.tags.right() - x + 1, g.tags.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("★"));
    }

    // The note.
    if (!g.note.isEmpty()) {
        QPainterPath noteBox;
        noteBox.addRoundedRect(QRectF(g.note), 6, 6);
        p.fillPath(noteBox, colour("--bg-hover"));
        p.setPen(QPen(colour("--border"), 1));
        p.drawPath(noteBox);
        const QFont labelFont = withPixelSize(font(), 11, true);
        const int labelWidth = QFontMetrics(labelFont).horizontalAdvance(QStringLiteral("NOTE")) + 10;
        p.setFont(labelFont);
        p.setPen(colour("--warn-text"));
        p.drawText(QRect(g.note.left() + 10, g.note.top() + 8, labelWidth, QFontMetrics(withPixelSize(font(), kNotePx)).height()),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("NOTE"));
        QTextLayout note(step_->comment.trimmed(), withPixelSize(font(), kNotePx));
        note.setTextOption(wrapping());
        layOut(note, g.note.width() - 20 - labelWidth);
        p.setPen(colour("--text-primary"));
        note.draw(&p, QPointF(g.note.left() + 10 + labelWidth, g.note.top() + 8));
    }
}

// ---- Step pictures --------------------------------------------------------------------------------

namespace {

// One picture of a step: drawn at the strip's height; a click opens the preview.
class OrPicture : public media::MediaImage {
public:
    OrPicture(const db::MediaItem &item, std::function<void()> open, QWidget *parent)
        : media::MediaImage(parent), open_(std::move(open))
    {
        setFixedSize(int(OrView::kPictureHeight * 4 / 3), OrView::kPictureHeight);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Click to enlarge"));
        setAccessibleName(media::displayName(item.file_name));
        auto *fallback = new QLabel(QStringLiteral("Loading…"));
        fallback->setAlignment(Qt::AlignCenter);
        widgets::setThemedStyle(fallback, QStringLiteral("color: {--text-muted}; background: {--bg-hover}; font-size: 12px;"));
        setFallback(fallback);
        connect(this, &media::MediaImage::statusChanged, this, [this, fallback] {
            if (status() == media::MediaSource::Status::Failed) {
                fallback->setText(QStringLiteral("Unavailable"));
                widgets::setThemedStyle(fallback,
                                        QStringLiteral("color: {--danger-text}; background: {--bg-hover}; font-size: 12px;"));
            }
        });
        setSource(item.file_path, item.storage_path, OrView::kPictureHeight * 2);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && open_)
            open_();
    }

private:
    std::function<void()> open_;
};

} // namespace

// ---- The view -------------------------------------------------------------------------------------

class OrViewPrivate {
public:
    OrViewPrivate(OrView *q, const CardGroups &groups) : q(q), g(groups) {}

    void build();
    QFrame *card(const QString &title, QVBoxLayout **body);
    void refreshSummary();
    void refreshPositioning(const store::StoreState &s);
    void refreshDraping(const store::StoreState &s);
    void refreshPostOp(const store::StoreState &s);
    void rebuildSteps();
    void refreshTicks();
    void applyNarrow();
    static void clear(QLayout *layout);
    QLabel *richText(const QString &html, QWidget *parent);

    OrView *q;
    CardGroups g;
    QWidget *column = nullptr;
    QVBoxLayout *columnLayout = nullptr;
    // The banner.
    QLabel *procName = nullptr;
    QWidget *indications = nullptr;
    QLabel *indicationsText = nullptr;
    // Positioning and draping.
    QGridLayout *cards = nullptr;
    QFrame *positioningCard = nullptr;
    QFrame *drapingCard = nullptr;
    QVBoxLayout *positioningBody = nullptr;
    QVBoxLayout *drapingBody = nullptr;
    // The steps.
    QLabel *progressText = nullptr;
    QLabel *percentText = nullptr;
    QFrame *barTrack = nullptr;
    QFrame *barFill = nullptr;
    QLabel *noSteps = nullptr;
    QWidget *rowsHost = nullptr;
    QVBoxLayout *rowsLayout = nullptr;
    QList<OrStepRow *> rows;
    QSet<int> shownTicks;
    int percent = 0;
    // The post-op plan.
    QVBoxLayout *postOpBody = nullptr;
    QGridLayout *tiles = nullptr;
    QList<QWidget *> tileWidgets;
    bool narrow = false;
    QPointer<QWidget> watchedWindow;
};

QLabel *OrViewPrivate::richText(const QString &html, QWidget *parent)
{
    const QString safe = text::sanitizeHtml(html);
    auto *label = new QLabel(theme::currentMode() == theme::Mode::Dark ? theme::recolourRichTextForDark(safe) : safe, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    widgets::setThemedStyle(label, QStringLiteral("font-size: 15px; color: {--text-primary};"));
    return label;
}

QFrame *OrViewPrivate::card(const QString &title, QVBoxLayout **body)
{
    auto *frame = new QFrame(column);
    frame->setObjectName(QStringLiteral("orCard"));
    widgets::setThemedStyle(frame, QStringLiteral("QFrame#orCard { background: {--bg-white}; border: 1px solid {--border};"
                                                  " border-radius: 10px; }"));
    fitHeight(frame);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(18, 16, 18, 18);
    layout->setSpacing(10);
    auto *heading = new QLabel(title, frame);
    heading->setAccessibleName(title);
    widgets::setThemedStyle(heading, QStringLiteral("font-size: 18px; font-weight: 700; color: {--text-primary};"));
    layout->addWidget(heading);
    *body = new QVBoxLayout;
    (*body)->setSpacing(8);
    layout->addLayout(*body);
    layout->addStretch();
    return frame;
}

void OrViewPrivate::build()
{
    auto *outer = new QHBoxLayout(q);
    outer->setContentsMargins(16, 20, 16, 28);
    column = new QWidget(q);
    column->setMaximumWidth(OrView::kMaxWidth);
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(18);

    // 1. The banner.
    auto *banner = new QFrame(column);
    banner->setObjectName(QStringLiteral("orBanner"));
    widgets::setThemedStyle(banner, QStringLiteral("QFrame#orBanner { background: {--danger-bg}; border: 2px solid "
                                                   "{--danger-border-strong}; border-radius: 12px; }"
                                                   "QLabel#orBannerCaption { color: {--danger-text}; font-size: 12px;"
                                                   " font-weight: 700; letter-spacing: 1px; }"
                                                   "QLabel#orBannerName { color: {--danger-text-strong}; font-size: 26px;"
                                                   " font-weight: 800; }"
                                                   "QLabel#orBannerText { color: {--danger-text-strong}; font-size: 15px; }"));
    fitHeight(banner);
    auto *bannerRow = new QHBoxLayout(banner);
    bannerRow->setContentsMargins(20, 16, 20, 16);
    bannerRow->setSpacing(24);
    auto *procColumn = new QVBoxLayout;
    procColumn->setSpacing(4);
    auto *procCaption = new QLabel(QStringLiteral("PROCEDURE"), banner);
    procCaption->setObjectName(QStringLiteral("orBannerCaption"));
    procName = new QLabel(banner);
    procName->setObjectName(QStringLiteral("orBannerName"));
    procName->setTextFormat(Qt::PlainText);
    procName->setWordWrap(true);
    procColumn->addWidget(procCaption);
    procColumn->addWidget(procName);
    procColumn->addStretch();
    bannerRow->addLayout(procColumn, 2);
    indications = new QWidget(banner);
    auto *indColumn = new QVBoxLayout(indications);
    indColumn->setContentsMargins(0, 0, 0, 0);
    indColumn->setSpacing(4);
    auto *indCaption = new QLabel(QStringLiteral("INDICATIONS"), indications);
    indCaption->setObjectName(QStringLiteral("orBannerCaption"));
    indicationsText = new QLabel(indications);
    indicationsText->setObjectName(QStringLiteral("orBannerText"));
    indicationsText->setTextFormat(Qt::PlainText);
    indicationsText->setWordWrap(true);
    indicationsText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    indColumn->addWidget(indCaption);
    indColumn->addWidget(indicationsText);
    indColumn->addStretch();
    bannerRow->addWidget(indications, 3);
    columnLayout->addWidget(banner);

    // 2. Positioning and draping, side by side.
    auto *cardsRow = new QWidget(column);
    fitHeight(cardsRow);
    cards = new QGridLayout(cardsRow);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(16);
    positioningCard = card(QStringLiteral("Patient Positioning"), &positioningBody);
    drapingCard = card(QStringLiteral("Draping"), &drapingBody);
    // Side by side, the two fill their row.
    for (QFrame *f : {positioningCard, drapingCard}) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        f->setSizePolicy(policy);
    }
    columnLayout->addWidget(cardsRow);

    // 3. The steps.
    QVBoxLayout *stepsBody = nullptr;
    QFrame *stepsCard = card(QStringLiteral("Surgical Steps"), &stepsBody);
    auto *progress = new QFrame(stepsCard);
    progress->setObjectName(QStringLiteral("orProgress"));
    widgets::setThemedStyle(progress, QStringLiteral("QFrame#orProgress { background: {--bg-hover}; border: 1px solid {--border};"
                                                     " border-radius: 8px; }"
                                                     "QFrame#orBarTrack { background: {--border}; border-radius: 4px; }"
                                                     "QFrame#orBarFill { background: {--success-strong}; border-radius: 4px; }"));
    auto *progressColumn = new QVBoxLayout(progress);
    progressColumn->setContentsMargins(14, 10, 14, 12);
    progressColumn->setSpacing(8);
    auto *progressRow = new QHBoxLayout;
    progressText = new QLabel(progress);
    widgets::setThemedStyle(progressText, QStringLiteral("font-size: 15px; font-weight: 600; color: {--text-primary};"));
    percentText = new QLabel(progress);
    percentText->setProperty("done", false);
    widgets::setThemedStyle(percentText, QStringLiteral("QLabel { font-size: 20px; font-weight: 800; color: {--text-primary}; }"
                                                        "QLabel[done=\"true\"] { color: {--success-text}; }"));
    progressRow->addWidget(progressText, 1);
    progressRow->addWidget(percentText);
    progressColumn->addLayout(progressRow);
    barTrack = new QFrame(progress);
    barTrack->setObjectName(QStringLiteral("orBarTrack"));
    barTrack->setFixedHeight(8);
    barFill = new QFrame(barTrack);
    barFill->setObjectName(QStringLiteral("orBarFill"));
    barTrack->installEventFilter(q);
    progressColumn->addWidget(barTrack);
    stepsBody->addWidget(progress);
    stepsBody->addWidget(new TxaTracker(g.store, g.orSession, true, stepsCard));
    noSteps = new QLabel(QStringLiteral("No steps added yet."), stepsCard);
    widgets::setThemedStyle(noSteps, QStringLiteral("color: {--text-muted}; font-size: 15px;"));
    stepsBody->addWidget(noSteps);
    rowsHost = new QWidget(stepsCard);
    rowsLayout = new QVBoxLayout(rowsHost);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(8);
    stepsBody->addWidget(rowsHost);
    auto *divider = new QFrame(stepsCard);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    widgets::setThemedStyle(divider, QStringLiteral("color: {--border};"));
    stepsBody->addWidget(divider);
    stepsBody->addWidget(new media::MediaGallery(
        {g.store, g.nav, g.media},
        {media::contexts::stepsReference, media::galleryLabel(media::contexts::stepsReference), media::MediaAccept::Image},
        g.galleryHooks, stepsCard));
    columnLayout->addWidget(stepsCard);

    // 4. The post-op plan and the operative note.
    QFrame *postOpCard = card(QStringLiteral("Post-Op Plan"), &postOpBody);
    columnLayout->addWidget(postOpCard);
    columnLayout->addStretch();
}

void OrViewPrivate::clear(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            delete w;
        else if (QLayout *l = item->layout()) {
            clear(l);
            delete l;
        }
        delete item;
    }
}

void OrViewPrivate::refreshSummary()
{
    const auto held = g.snapshot();
    const store::StoreState &s = *held;
    const auto proc = store::selectCurrentProcedure(s);
    procName->setText(proc ? proc->name : QStringLiteral("—"));
    const QString ind = s.sharedContent ? text::htmlToPlainText(s.sharedContent->indications) : QString();
    indicationsText->setText(ind);
    indications->setVisible(!ind.isEmpty());
    refreshPositioning(s);
    refreshDraping(s);
    refreshPostOp(s);
}

void OrViewPrivate::refreshPositioning(const store::StoreState &s)
{
    clear(positioningBody);
    QWidget *parent = positioningCard;
    const db::ProcedureOverride o = s.override ? *s.override : db::ProcedureOverride{};
    const QString position = orPositionLabel(o.selected_position.trimmed());
    const bool hasSetup = text::hasContent(QVariant(o.setup));
    const bool anything = !position.isEmpty() || !o.table_type.trimmed().isEmpty() || hasSetup
        || !o.bump_type.trimmed().isEmpty() || !o.positioning_extras.trimmed().isEmpty() || o.tourniquet != 0;
    if (!anything) {
        auto *none = new QLabel(QStringLiteral("No positioning details added."), parent);
        widgets::setThemedStyle(none, QStringLiteral("color: {--text-muted}; font-size: 15px;"));
        positioningBody->addWidget(none);
        return;
    }
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    int row = 0;
    const auto addRow = [&](const QString &label, const QString &value, bool danger = false) {
        auto *l = new QLabel(label, parent);
        widgets::setThemedStyle(l, QStringLiteral("color: {--text-secondary}; font-size: 14px; font-weight: 600;"));
        auto *v = new QLabel(value, parent);
        v->setTextFormat(Qt::PlainText);
        v->setWordWrap(true);
        v->setAccessibleName(label + QStringLiteral(": ") + value);
        widgets::setThemedStyle(v, danger ? QStringLiteral("color: {--danger-text}; font-size: 15px; font-weight: 700;")
                                          : QStringLiteral("color: {--text-primary}; font-size: 15px;"));
        grid->addWidget(l, row, 0, Qt::AlignTop);
        grid->addWidget(v, row, 1);
        ++row;
    };
    if (!position.isEmpty())
        addRow(QStringLiteral("Position"), position);
    if (!o.table_type.trimmed().isEmpty())
        addRow(QStringLiteral("Table"), o.table_type.trimmed());
    if (!o.bump_type.trimmed().isEmpty())
        addRow(QStringLiteral("Bumps"), o.bump_type.trimmed());
    if (!o.positioning_extras.trimmed().isEmpty())
        addRow(QStringLiteral("Extras"), o.positioning_extras.trimmed());
    const QString tourniquet = orTourniquetText(o.tourniquet != 0, o.tourniquet_sterile);
    addRow(QStringLiteral("Tourniquet"), tourniquet, o.tourniquet != 0 && !o.tourniquet_sterile.trimmed().isEmpty());
    positioningBody->addLayout(grid);
    if (hasSetup) {
        auto *rule = new QFrame(parent);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Plain);
        widgets::setThemedStyle(rule, QStringLiteral("color: {--border};"));
        positioningBody->addWidget(rule);
        QLabel *setup = richText(o.setup, parent);
        setup->setAccessibleName(QStringLiteral("Setup notes"));
        positioningBody->addWidget(setup);
    }
}

void OrViewPrivate::refreshDraping(const store::StoreState &s)
{
    clear(drapingBody);
    const QString draping = s.override ? s.override->draping : QString();
    if (text::hasContent(QVariant(draping))) {
        QLabel *notes = richText(draping, drapingCard);
        notes->setAccessibleName(QStringLiteral("Draping notes"));
        drapingBody->addWidget(notes);
    } else {
        auto *none = new QLabel(QStringLiteral("No draping notes added."), drapingCard);
        widgets::setThemedStyle(none, QStringLiteral("color: {--text-muted}; font-size: 15px;"));
        drapingBody->addWidget(none);
    }
}

void OrViewPrivate::refreshPostOp(const store::StoreState &s)
{
    clear(postOpBody);
    tiles = nullptr;
    tileWidgets.clear();
    QWidget *parent = postOpBody->parentWidget();
    const QJsonObject postop = s.override ? s.override->postop : QJsonObject{};
    const QList<PostOpTile> entries = postOpTiles(postop);
    if (entries.isEmpty()) {
        auto *none = new QLabel(QStringLiteral("No post-op plan entered."), parent);
        widgets::setThemedStyle(none, QStringLiteral("color: {--text-muted}; font-size: 15px;"));
        postOpBody->addWidget(none);
    } else {
        tiles = new QGridLayout;
        tiles->setSpacing(10);
        for (const PostOpTile &t : entries) {
            auto *tile = new QFrame(parent);
            tile->setObjectName(QStringLiteral("orTile"));
            tile->setAccessibleName(t.label);
            widgets::setThemedStyle(tile, QStringLiteral("QFrame#orTile { background: {--bg-hover}; border: 1px solid {--border};"
                                                         " border-radius: 8px; }"));
            auto *tileColumn = new QVBoxLayout(tile);
            tileColumn->setContentsMargins(12, 10, 12, 10);
            tileColumn->setSpacing(4);
            auto *label = new QLabel(t.label, tile);
            label->setTextFormat(Qt::PlainText);
            widgets::setThemedStyle(label, QStringLiteral("color: {--text-secondary}; font-size: 12px; font-weight: 700;"));
            auto *value = new QLabel(t.value, tile);
            value->setTextFormat(Qt::PlainText);
            value->setWordWrap(true);
            value->setAccessibleName(t.label + QStringLiteral(": ") + t.value);
            widgets::setThemedStyle(value, QStringLiteral("color: {--text-primary}; font-size: 15px;"));
            tileColumn->addWidget(label);
            tileColumn->addWidget(value);
            tileColumn->addStretch();
            tileWidgets << tile;
        }
        postOpBody->addLayout(tiles);
        applyNarrow();
    }
    const QString note = s.override ? s.override->operative_note.trimmed() : QString();
    if (!note.isEmpty()) {
        auto *heading = new QLabel(QStringLiteral("Operative Note"), parent);
        widgets::setThemedStyle(heading, QStringLiteral("font-size: 16px; font-weight: 700; color: {--text-primary};"
                                                        " padding-top: 8px;"));
        auto *body = new QLabel(note, parent);
        body->setTextFormat(Qt::PlainText);
        body->setWordWrap(true);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        body->setAccessibleName(QStringLiteral("Operative Note"));
        widgets::setThemedStyle(body, QStringLiteral("font-size: 15px; color: {--text-primary};"));
        postOpBody->addWidget(heading);
        postOpBody->addWidget(body);
    }
}

void OrViewPrivate::applyNarrow()
{
    // Positioning and draping side by side, or stacked on a narrow window.
    cards->removeWidget(positioningCard);
    cards->removeWidget(drapingCard);
    cards->addWidget(positioningCard, 0, 0);
    cards->addWidget(drapingCard, narrow ? 1 : 0, narrow ? 0 : 1);
    cards->setColumnStretch(0, 1);
    cards->setColumnStretch(1, narrow ? 0 : 1);
    if (!tiles)
        return;
    const int columns = narrow ? 1 : 2;
    for (QWidget *w : std::as_const(tileWidgets))
        tiles->removeWidget(w);
    for (int i = 0; i < tileWidgets.size(); ++i)
        tiles->addWidget(tileWidgets[i], i / columns, i % columns);
    tiles->setColumnStretch(0, 1);
    tiles->setColumnStretch(1, narrow ? 0 : 1);
}

void OrViewPrivate::rebuildSteps()
{
    const auto held = g.snapshot();
    const store::StoreState &s = *held;
    for (OrStepRow *row : std::as_const(rows))
        delete row;
    rows.clear();
    shownTicks.clear();
    const auto &steps = *s.steps;
    noSteps->setVisible(steps.empty());
    rowsHost->setVisible(!steps.empty());

    // The open card's step pictures by step, and all of them in step order for the preview.
    const QStringList contexts = media::stepPictureContexts(steps);
    QHash<QString, QList<db::MediaItem>> byContext;
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    for (const auto &m : *s.media)
        if (m->procedure_id.value_or(QString()) == procId && m->surgeon_id.value_or(QString()) == surgeonId
            && media::isStepPictureContext(m->context))
            byContext[m->context] << *m;
    QList<db::MediaItem> all;
    QSet<QString> seen;
    for (const QString &c : contexts)
        if (!seen.contains(c)) {
            seen.insert(c);
            all << byContext.value(c);
        }

    OrStepRow::Look look;
    look.narrow = narrow;
    {
        const QFontMetrics fm(withPixelSize(q->font(), 14, true));
        look.numberWidth = fm.horizontalAdvance(QString(QString::number(steps.size()).size(), u'0')) + 12;
    }
    int first = 0;
    for (int i = 0; i < int(steps.size()); ++i) {
        auto *row = new OrStepRow(i, steps[size_t(i)], look, rowsHost);
        const QList<db::MediaItem> pictures = i < contexts.size() ? byContext.value(contexts[i]) : QList<db::MediaItem>();
        if (!pictures.isEmpty()) {
            auto *strip = new QWidget;
            auto *stripRow = new QHBoxLayout(strip);
            stripRow->setContentsMargins(0, 0, 0, 0);
            stripRow->setSpacing(8);
            for (int k = 0; k < pictures.size(); ++k) {
                const int at = first + k;
                stripRow->addWidget(new OrPicture(pictures[k], [this, all, at] {
                    if (g.galleryHooks.openPreview)
                        g.galleryHooks.openPreview(q, all, at);
                }, strip));
            }
            stripRow->addStretch();
            row->setStrip(strip);
            first += int(pictures.size());
        }
        QObject::connect(row, &QAbstractButton::clicked, q, [this, i] { g.orSession.toggleStep(i); });
        rowsLayout->addWidget(row);
        rows << row;
    }
    refreshTicks();
}

void OrViewPrivate::refreshTicks()
{
    const auto held = g.snapshot();
    const QSet<int> &checked = *held->checkedSteps;
    // Only the rows whose tick changed are touched.
    for (const int i : shownTicks)
        if (!checked.contains(i) && i >= 0 && i < rows.size())
            rows[i]->setTicked(false);
    for (const int i : checked)
        if (i >= 0 && i < rows.size())
            rows[i]->setTicked(true);
    shownTicks = checked;
    const OrProgress p = orProgress(checked, int(rows.size()));
    progressText->setText(QStringLiteral("%1 / %2 steps complete").arg(p.ticked).arg(p.total));
    percentText->setText(QStringLiteral("%1%").arg(p.percent));
    const bool done = p.percent >= 100;
    if (percentText->property("done").toBool() != done) {
        percentText->setProperty("done", done);
        widgets::restyleThemed(percentText);
    }
    percent = p.percent;
    barFill->setGeometry(0, 0, barTrack->width() * percent / 100, barTrack->height());
}

OrView::OrView(const CardGroups &groups, QWidget *parent) : QWidget(parent), d(std::make_unique<OrViewPrivate>(this, groups))
{
    setObjectName(QStringLiteral("orView"));
    setAccessibleName(QStringLiteral("OR Mode"));
    d->build();
    d->applyNarrow();
    store::bindSelector(
        this, groups.store,
        [](const store::StoreState &s) {
            return std::tuple(s.override, s.sharedContent, s.procedures, s.selectedProcId);
        },
        [this](const auto &) { d->refreshSummary(); });
    store::bindSelector(
        this, groups.store,
        [](const store::StoreState &s) { return std::tuple(s.steps, s.media, s.selectedProcId, s.activeSurgeonId); },
        [this](const auto &) { d->rebuildSteps(); });
    store::bindSelector(this, groups.store, [](const store::StoreState &s) { return s.checkedSteps; },
                        [this](const auto &) { d->refreshTicks(); }, false);
}

OrView::~OrView() = default;

QLabel *OrView::progressText() const { return d->progressText; }
QLabel *OrView::percentText() const { return d->percentText; }
QList<OrStepRow *> OrView::stepRows() const { return d->rows; }

void OrView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (d->watchedWindow != window()) {
        if (d->watchedWindow)
            d->watchedWindow->removeEventFilter(this);
        d->watchedWindow = window();
        d->watchedWindow->installEventFilter(this);
    }
    const bool narrowNow = window()->width() <= kNarrowMaxWidth;
    if (narrowNow != d->narrow) {
        d->narrow = narrowNow;
        d->applyNarrow();
    }
}

bool OrView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == d->barTrack)
            d->barFill->setGeometry(0, 0, d->barTrack->width() * d->percent / 100, d->barTrack->height());
        else if (watched == d->watchedWindow) {
            const bool narrowNow = d->watchedWindow->width() <= kNarrowMaxWidth;
            if (narrowNow != d->narrow) {
                d->narrow = narrowNow;
                d->applyNarrow();
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::card
