/*
 * Shows a card as one page: a banner, positioning and draping, the steps with their pictures, and
 * the post-op plan. Store selectors drive it: changed card data refills the text cards, changed
 * steps or pictures rebuild the rows, and changed ticks touch just the rows concerned. A row is
 * painted by hand from one computed Geometry, which its height and hit test use too. A click on a
 * row goes through the session to the store, and the row then shows what the store holds. Long
 * lists are built in batches after painting, and a generation number drops batches queued for an
 * earlier list.
 */
#include "card/ui/orView.h"

#include "card/orSummary.h"
#include "card/ui/cardBody.h"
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
#include "widgets/richLabel.h"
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
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace bc::card {

namespace {

// The token is looked up in the current theme at each call, so painted parts take on a new theme
// at their next repaint.
QColor colour(const char *token)
{
    return theme::color(QString::fromLatin1(token), theme::currentMode());
}

// The font at a size, every property fixed: a painter draws exactly the font the rows measured,
// whatever the widget's own font says.
QFont withPixelSize(QFont f, int px, bool bold = false)
{
    f.setPixelSize(px);
    f.setBold(bold);
    f.setResolveMask(QFont::AllPropertiesResolved);
    return f;
}

constexpr int kPad = 12;
constexpr int kTick = 24;
constexpr int kGap = 10;
constexpr int kTextPx = 16;
constexpr int kNotePx = 14;

// Lines break between words where possible, and inside a word when it is too wide for a line.
// linesAt() and draw() share this option, because the painted lines have to fall where the
// measured ones did.
QTextOption wrapping()
{
    QTextOption o;
    o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return o;
}

// OrRowLook measures this word and paintEvent() draws it, so both take it from here.
QString criticalTag() { return QStringLiteral("CRITICAL"); }

// A block of the column takes the height its content needs at its width, never more: the column's
// spare height goes below the last block.
void fitHeight(QWidget *w)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    w->setSizePolicy(policy);
}


} // namespace

// Fonts and sizes the rows share through one pointer, so they are measured once for the list and
// not again for each row.
struct OrRowLook {
    explicit OrRowLook(const QFont &base)
        : text(withPixelSize(base, kTextPx)), struck(text), note(withPixelSize(base, kNotePx)),
          small(withPixelSize(base, 11, true)), number(withPixelSize(base, 14, true)), tick(withPixelSize(base, 15, true))
    {
        struck.setStrikeOut(true);
        const QFontMetrics smallFm(small);
        // The word is centred in its chip with 6 pixels at either side and 2 above and below: a
        // word of 50 by 13 gives a chip of 62 by 17.
        tag = QSize(smallFm.horizontalAdvance(criticalTag()) + 12, smallFm.height() + 4);
        starWidth = QFontMetrics(text).horizontalAdvance(QStringLiteral("★"));
        // The 10 extra pixels are the gap between the label and the note's text.
        noteLabelWidth = smallFm.horizontalAdvance(QStringLiteral("NOTE")) + 10;
        noteLineHeight = QFontMetrics(note).height();
    }
    QFont text, struck, note, small, number, tick;
    QSize tag;
    int starWidth = 0;
    int noteLabelWidth = 0;
    int noteLineHeight = 0;
};

// ---- Wrapped text ---------------------------------------------------------------------------------

void WrappedText::set(const QString &text, const QFont &font)
{
    // Line breaks typed into a note stay line breaks.
    text_ = QString(text).replace(u'\n', QChar::LineSeparator);
    font_ = font;
    // The old measurements are dropped and made again on demand: a negative natural_ means not
    // measured, and empty lines_ make linesAt() break the text afresh.
    natural_ = -1;
    width_ = -1;
    lines_.clear();
}

// Tells whether the text fits the width unwrapped, which spares linesAt() and draw() a text
// layout. Text with a typed line break does not qualify at any width. The natural width is
// measured at the first need and kept until set().
bool WrappedText::oneLine(qreal width) const
{
    if (text_.contains(QChar::LineSeparator))
        return false;
    if (natural_ < 0)
        natural_ = QFontMetricsF(font_).horizontalAdvance(text_);
    return natural_ <= width;
}

// Gives one rectangle per line, relative to the text's top left corner. The result refers to the
// cached list, so a call with another width, or set(), changes it under the caller.
const QList<QRectF> &WrappedText::linesAt(qreal width) const
{
    if (width == width_ && !lines_.isEmpty())
        return lines_;
    width_ = width;
    lines_.clear();
    if (oneLine(width)) {
        // natural_ is valid here, because oneLine() measures it before it can return true.
        lines_ << QRectF(0, 0, natural_, QFontMetricsF(font_).height());
        return lines_;
    }
    QTextLayout layout(text_, font_);
    layout.setTextOption(wrapping());
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // In a very narrow row the width left for a note can fall to zero or below, so the layout
        // gets at least 1.
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y));
        lines_ << QRectF(0, y, line.naturalTextWidth(), line.height());
        y += line.height();
    }
    layout.endLayout();
    // Callers take first() and last() without checking, so the list is given one line even when
    // the layout made none.
    if (lines_.isEmpty())
        lines_ << QRectF(0, 0, 0, QFontMetricsF(font_).height());
    return lines_;
}

// Draws with origin as the top left corner. It has to break the text as linesAt() does at the same
// width, since the row's height and tags were placed from those lines. The strike-out goes on a
// copy, so font_ stays as it was measured.
void WrappedText::draw(QPainter &p, QPointF origin, qreal width, bool struck) const
{
    QFont font = font_;
    font.setStrikeOut(struck);
    if (oneLine(width)) {
        p.setFont(font);
        // drawText() takes the baseline, not the top, so the ascent is added to the origin.
        p.drawText(origin + QPointF(0, QFontMetricsF(font).ascent()), text_);
        return;
    }
    QTextLayout layout(text_, font);
    layout.setTextOption(wrapping());
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    layout.draw(&p, origin);
}

// ---- One step row ---------------------------------------------------------------------------------

OrStepRow::OrStepRow(int index, store::Rec<db::ProcedureStep> step, Look look, QWidget *parent)
    : QAbstractButton(parent), index_(index), step_(std::move(step)), look_(look)
{
    setObjectName(QStringLiteral("orStepRow"));
    // A click or the space key flips the button's checked state, while the painting follows
    // ticked_. setTicked() sets both.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // The row has no layout of its own, so it is this flag that makes the parent layout ask
    // heightForWidth() when the width changes.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    text_.set(step_->step_text, look_.shared->text);
    // A comment of blanks alone trims to nothing, and the row then gets no note box.
    note_.set(step_->comment.trimmed(), look_.shared->note);
    setAccessibleName(QStringLiteral("Step %1: %2").arg(index + 1).arg(step_->step_text));
    QStringList description;
    if (step_->is_critical)
        description << QStringLiteral("critical");
    if (step_->is_highlighted)
        description << QStringLiteral("highlighted");
    if (!step_->comment.trimmed().isEmpty())
        description << QStringLiteral("Note: ") + step_->comment.trimmed();
    // The tags and the note are painted, not child widgets, so they are also given here in words:
    // a critical step with the comment "Check" reads "critical. Note: Check".
    setAccessibleDescription(description.join(QStringLiteral(". ")));
}

// Takes ownership of the strip and deletes the one before; null just removes it.
void OrStepRow::setStrip(QWidget *strip)
{
    delete strip_;
    strip_ = strip;
    if (strip_) {
        strip_->setParent(this);
        // setParent() hides a widget, so it has to be shown again.
        strip_->show();
    }
    // The strip adds to the row's height, so the cached geometry is dropped and the parent layout
    // told to ask again.
    cachedWidth_ = -1;
    updateGeometry();
}

// Takes over the state the store holds. ticked_ is set before setChecked(), because setChecked()
// emits toggled and the handler connected in buildRows() compares the two; finding them equal, it
// does not toggle the store a second time.
void OrStepRow::setTicked(bool ticked)
{
    if (ticked_ == ticked)
        return;
    ticked_ = ticked;
    setChecked(ticked);
    if (strip_) {
        // The pictures fade with the row.
        if (ticked) {
            // The row's painter does not reach a child widget, so the strip gets an effect with
            // the same 0.45 that paintEvent() uses. The strip owns the effect, and setting null
            // below deletes it.
            auto *effect = new QGraphicsOpacityEffect(strip_);
            effect->setOpacity(0.45);
            strip_->setGraphicsEffect(effect);
        } else {
            strip_->setGraphicsEffect(nullptr);
        }
    }
    update();
}

// Keeps the geometry of the last width asked for. The texts are set once in the constructor and
// setStrip() resets the cache, so the width is all that needs comparing.
OrStepRow::Geometry OrStepRow::geometryAt(int width) const
{
    if (cachedWidth_ != width) {
        cached_ = computeGeometry(width);
        cachedWidth_ = width;
    }
    return cached_;
}

// Lays the row out from top to bottom: tick box, number and text side by side, then tags, note and
// pictures, with bottom carrying the lowest edge so far. Height, painting, hit test and strip
// position all read the result, so a change here moves them together.
OrStepRow::Geometry OrStepRow::computeGeometry(int width) const
{
    const OrRowLook &k = *look_.shared;
    Geometry g;
    const int top = 12;
    const int left = kPad + 3; // room for the highlight border
    g.tick = QRect(left, top, kTick, kTick);
    // QRect::right() is the last pixel inside, one less than left plus width, hence the + 1. The
    // tick box starts at 15 and is 24 wide, so right() is 38 and the number starts at 38 + 1 + 10
    // = 49.
    g.number = QRect(g.tick.right() + 1 + kGap, top, look_.numberWidth, kTick);
    const int textLeft = g.number.right() + 1 + kGap;
    // With a number column 21 wide the text starts at 49 + 21 + 10 = 80, and a row 600 wide leaves
    // it 600 - 80 - 12 = 508. The floor of 40 keeps the text width positive in a tiny row.
    const int textWidth = std::max(40, width - textLeft - kPad);

    const QList<QRectF> &lines = text_.linesAt(textWidth);
    // The text's first line sits level with the tick box.
    const int textTop = top + std::max(0, int(kTick - lines.first().height()) / 2);
    int bottom = textTop;
    for (const QRectF &l : lines) {
        g.textLines << l.translated(textLeft, textTop).toAlignedRect();
        bottom = textTop + int(std::ceil(l.bottom()));
    }
    // The tags follow the text's last line, or take a line of their own when they do not fit.
    const int tagsWidth = (step_->is_critical ? k.tag.width() : 0) + (step_->is_highlighted ? k.starWidth + 4 : 0)
        + (step_->is_critical && step_->is_highlighted ? 6 : 0);
    // A chip of 62 and a star of 16 need 62 + (16 + 4) + 6 = 88 pixels.
    if (tagsWidth > 0) {
        const QRect last = g.textLines.last();
        const int h = std::max(k.tag.height(), last.height());
        // With the text area ending at 80 + 508 = 588, a last line whose right edge is 400 leaves
        // room: 400 + 8 + 88 = 496. One reaching 500 does not, since 596 is past the edge, and the
        // tags move below.
        if (last.right() + 8 + tagsWidth <= textLeft + textWidth)
            g.tags = QRect(last.right() + 8, last.top() + (last.height() - h) / 2, tagsWidth, h);
        else
            g.tags = QRect(textLeft, bottom + 2, tagsWidth, h);
        // A chip taller than its line reaches below the text, so the lower of the two edges
        // counts.
        bottom = std::max(bottom, g.tags.bottom() + 1);
    }
    // Each line counts at the full text width, so a click to the right of a short line still hits
    // the text. Uniting with a null rectangle changes nothing, which covers a row without tags.
    QRect textRect;
    for (const QRect &l : g.textLines)
        textRect |= QRect(textLeft, l.top(), textWidth, l.height());
    g.text = textRect | g.tags;
    // A single line can end above the bottom of the tick box, and then the box sets the height.
    bottom = std::max(bottom, g.tick.bottom() + 1);

    if (!note_.isEmpty()) {
        // The width loses 10 pixels of padding at each side and the label. paintEvent() draws the
        // note with the same sum; if the two differed, the note would wrap differently from the
        // box measured here.
        const QList<QRectF> &noteLines = note_.linesAt(textWidth - 20 - k.noteLabelWidth);
        // 8 pixels above and 8 below the text: two lines of 17 give 34 + 16 = 50.
        const int noteHeight = int(std::ceil(noteLines.last().bottom())) + 16;
        g.note = QRect(textLeft, bottom + 8, textWidth, noteHeight);
        bottom = g.note.bottom() + 1;
    }
    g.stripTop = bottom + 8;
    if (strip_)
        bottom = g.stripTop + strip_->sizeHint().height();
    // A row with one line of 20 and nothing below it ends at the tick box, 12 + 24 = 36, and so
    // becomes 48 high, the same as minimumSizeHint().
    g.height = bottom + 12;
    return g;
}

QSize OrStepRow::sizeHint() const
{
    // The height at the width last asked for (a wide row's, before any was).
    const int w = cachedWidth_ > 0 ? cachedWidth_ : OrView::kMaxWidth - 40;
    return {400, heightForWidth(w)};
}

QSize OrStepRow::minimumSizeHint() const
{
    // Only a bound: the height follows the width.
    return {200, kTick + 24};
}

int OrStepRow::heightForWidth(int width) const
{
    return geometryAt(width).height;
}

void OrStepRow::resizeEvent(QResizeEvent *)
{
    // No layout manages the strip, so it is placed by hand in the space computeGeometry() kept for
    // it, level with the text's left edge.
    if (strip_) {
        const Geometry g = geometryAt(width());
        const int left = g.text.left();
        strip_->setGeometry(left, g.stripTop, std::max(0, width() - left - kPad), strip_->sizeHint().height());
    }
}

// QAbstractButton asks this before it accepts a press, so clicks on the number, the note or the
// margins do not tick the step. The box answers 4 pixels beyond its edges, from x = 11 to 42 for a
// box drawn from 15 to 38.
bool OrStepRow::hitButton(const QPoint &pos) const
{
    const Geometry g = geometryAt(width());
    return g.tick.adjusted(-4, -4, 4, 4).contains(pos) || g.text.contains(pos);
}

void OrStepRow::paintEvent(QPaintEvent *)
{
    const OrRowLook &k = *look_.shared;
    const Geometry g = geometryAt(width());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before the first stroke, so that the frame, texts, tags and note fade together.
    if (ticked_)
        p.setOpacity(0.45);

    const bool marked = step_->is_highlighted || step_->is_critical;
    // The half pixel puts the centre of the 1-pixel border on pixel centres, which keeps it sharp
    // with antialiasing and inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 8, 8);
    p.fillPath(shape, colour(marked ? "--warn-bg" : "--bg-white"));
    // A highlighted step keeps the plain border even when it is critical, because it already has
    // the bar at its left edge.
    p.setPen(QPen(colour(step_->is_critical && !step_->is_highlighted ? "--warn-border" : "--border"), 1));
    p.drawPath(shape);
    if (step_->is_highlighted) {
        p.save();
        // The clip makes the bar follow the rounded corners, and restore() lifts it before the
        // rest is drawn. The bar's 3 pixels are the ones computeGeometry() adds to the left
        // padding.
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
        p.setFont(k.tick);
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
    p.setFont(k.number);
    p.drawText(g.number, Qt::AlignCenter, QString::number(index_ + 1));

    // The text, struck through once ticked, and its tags.
    p.setPen(colour("--text-primary"));
    if (!g.textLines.isEmpty())
        text_.draw(p, QPointF(g.text.left(), g.textLines.first().top()), g.text.width(), ticked_);
    int x = g.tags.left();
    if (step_->is_critical) {
        const QRect r(x, g.tags.top() + (g.tags.height() - k.tag.height()) / 2, k.tag.width(), k.tag.height());
        QPainterPath chip;
        chip.addRoundedRect(QRectF(r), 4, 4);
        p.fillPath(chip, colour("--danger-bg-strong"));
        p.setPen(colour("--danger-text"));
        p.setFont(k.small);
        p.drawText(r, Qt::AlignCenter, criticalTag());
        // This leaves 6 free pixels after the chip, the same 6 that tagsWidth counts. A chip of 62
        // at x = 408 ends at 469, so the star starts at 476 and has the 20 pixels up to 495.
        x = r.right() + 7;
    }
    if (step_->is_highlighted) {
        p.setPen(colour("--highlight-mark"));
        p.setFont(k.text);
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
        p.setFont(k.small);
        p.setPen(colour("--warn-text"));
        // The label's box is as high as one line of the note, which centres the smaller word on
        // the note's first line.
        p.drawText(QRect(g.note.left() + 10, g.note.top() + 8, k.noteLabelWidth, k.noteLineHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("NOTE"));
        p.setPen(colour("--text-primary"));
        // The offsets of 10 and 8 are half of the 20 and 16 that computeGeometry() allows. The
        // note of a ticked row fades but is not struck through.
        note_.draw(p, QPointF(g.note.left() + 10 + k.noteLabelWidth, g.note.top() + 8),
                   g.note.width() - 20 - k.noteLabelWidth, false);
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
        // The size is fixed before the image has loaded, so a row's height does not jump when its
        // pictures arrive.
        setFixedSize(int(OrView::kPictureHeight * 4 / 3), OrView::kPictureHeight);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Click to enlarge"));
        setAccessibleName(media::displayName(item.file_name));
        auto *fallback = new QLabel(QStringLiteral("Loading…"));
        fallback->setAlignment(Qt::AlignCenter);
        fallback->setObjectName(QStringLiteral("orPictureFallback"));
        setFallback(fallback);
        connect(this, &media::MediaImage::statusChanged, this, [this, fallback] {
            if (status() == media::MediaSource::Status::Failed) {
                fallback->setText(QStringLiteral("Unavailable"));
                // The view's style sheet has a rule for failed="true", but a property set after
                // styling takes effect when the label is polished again.
                fallback->setProperty("failed", true);
                fallback->style()->unpolish(fallback);
                fallback->style()->polish(fallback);
            }
        });
        // The source is set after the signal is connected, so a failure reported straight away
        // still changes the fallback text.
        setSource(item.file_path, item.storage_path, OrView::kPictureHeight * 2);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // The release has to fall inside the picture, so dragging off it before letting go opens
        // nothing.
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
    void buildRows(int count);
    // Batch sizes for buildRows(): 95 steps give 10 rows at once, then batches of 40, 40 and 5.
    static constexpr int kFirstRows = 10;
    static constexpr int kLaterRows = 40;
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
    OrProgressBox *progress = nullptr;
    QLabel *noSteps = nullptr;
    QWidget *rowsHost = nullptr;
    QVBoxLayout *rowsLayout = nullptr;
    QList<OrStepRow *> rows;
    // The ticks as of the last refreshTicks(), which compares them with the store's set to find
    // the rows to clear.
    QSet<int> shownTicks;
    // The list the rows show, and what the rows still to be built need.
    store::List<db::ProcedureStep> rowSteps;
    QStringList rowContexts;
    QHash<QString, QList<db::MediaItem>> picturesByContext;
    QList<db::MediaItem> allPictures;
    // For each row, the index in allPictures where its own pictures start, so that a click opens
    // the preview at the right one.
    QList<int> firstPictureOf;
    OrStepRow::Look look;
    // Raised by each rebuild. A queued batch remembers the value it was queued under and does
    // nothing once that has changed.
    int generation = 0;
    // The post-op plan.
    QVBoxLayout *postOpBody = nullptr;
    // Null while the plan has no entries, and applyNarrow() then leaves the tiles alone.
    QGridLayout *tiles = nullptr;
    QList<QWidget *> tileWidgets;
    bool narrow = false;
    QPointer<QWidget> watchedWindow;
    // The theme the rich texts were recoloured for.
    theme::Mode summaryMode = theme::Mode::Light;
    // False while the constructor runs, so changeEvent() ignores style changes that arrive before
    // the view is complete.
    bool built = false;
    // Set while a theme check is queued, so several style changes in a row lead to one check.
    bool themeCheckPending = false;
};

QLabel *OrViewPrivate::richText(const QString &html, QWidget *parent)
{
    // The text goes through labelHtml() first, and the dark recolouring works on that result. The
    // colours become part of the label's text, so after a theme change the labels have to be made
    // again; changeEvent() sees to that.
    const QString safe = widgets::labelHtml(html);
    auto *label = new QLabel(theme::currentMode() == theme::Mode::Dark ? theme::recolourRichTextForDark(safe) : safe, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setObjectName(QStringLiteral("orRich"));
    return label;
}

// Makes a titled frame and hands back, through body, the layout to fill. The frame's layout owns
// that body. The stretch below it keeps the content at the top when the frame is taller than it
// needs to be, as when the neighbouring card is longer.
QFrame *OrViewPrivate::card(const QString &title, QVBoxLayout **body)
{
    auto *frame = new QFrame(column);
    frame->setObjectName(QStringLiteral("orCard"));
    fitHeight(frame);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(18, 16, 18, 18);
    layout->setSpacing(10);
    auto *heading = new QLabel(title, frame);
    heading->setAccessibleName(title);
    heading->setObjectName(QStringLiteral("orCardTitle"));
    layout->addWidget(heading);
    *body = new QVBoxLayout;
    (*body)->setSpacing(8);
    layout->addLayout(*body);
    layout->addStretch();
    return frame;
}

namespace {
// One sheet for the whole view: a sheet per widget would be parsed and applied once per widget.
QString orViewStyleSheet()
{
    // The rules match on object names, so a widget of this view gets its look through its
    // setObjectName() call and loses it if the name changes on one side alone.
    return QStringLiteral(
        "QFrame#orCard { background: {--bg-white}; border: 1px solid {--border}; border-radius: 10px; }"
        "QLabel#orCardTitle { font-size: 18px; font-weight: 700; color: {--text-primary}; }"
        "QFrame#orBanner { background: {--danger-bg}; border: 2px solid {--danger-border-strong}; border-radius: 12px; }"
        "QLabel#orBannerCaption { color: {--danger-text}; font-size: 12px; font-weight: 700; letter-spacing: 1px; }"
        "QLabel#orBannerName { color: {--danger-text-strong}; font-size: 26px; font-weight: 800; }"
        "QLabel#orBannerText { color: {--danger-text-strong}; font-size: 15px; }"
        "QLabel#orMuted { color: {--text-muted}; font-size: 15px; }"
        "QLabel#orRowLabel { color: {--text-secondary}; font-size: 14px; font-weight: 600; }"
        "QLabel#orRowValue, QLabel#orRich, QLabel#orTileValue { color: {--text-primary}; font-size: 15px; }"
        "QLabel#orRowDanger { color: {--danger-text}; font-size: 15px; font-weight: 700; }"
        "QFrame#orRule { color: {--border}; }"
        "QFrame#orTile { background: {--bg-hover}; border: 1px solid {--border}; border-radius: 8px; }"
        "QLabel#orTileLabel { color: {--text-secondary}; font-size: 12px; font-weight: 700; }"
        "QLabel#orNoteTitle { font-size: 16px; font-weight: 700; color: {--text-primary}; }"
        "QLabel#orPictureFallback { color: {--text-muted}; background: {--bg-hover}; font-size: 12px; }"
        "QLabel#orPictureFallback[failed=\"true\"] { color: {--danger-text}; }");
}
} // namespace

void OrViewPrivate::build()
{
    widgets::setThemedStyle(q, orViewStyleSheet());
    auto *outer = new QHBoxLayout(q);
    outer->setContentsMargins(16, 20, 16, 28);
    column = new QWidget(q);
    column->setMaximumWidth(OrView::kMaxWidth);
    // The side stretches get nothing while the column can still grow. Once it reaches kMaxWidth
    // they share the rest evenly, which centres it.
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(18);

    // 1. The banner.
    auto *banner = new QFrame(column);
    banner->setObjectName(QStringLiteral("orBanner"));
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
    // Set explicitly, because QLabel otherwise guesses whether a string is markup, and a name with
    // angle brackets could lose part of its text.
    procName->setTextFormat(Qt::PlainText);
    procName->setWordWrap(true);
    procColumn->addWidget(procCaption);
    procColumn->addWidget(procName);
    procColumn->addStretch();
    bannerRow->addLayout(procColumn, 2);
    // Caption and text sit in one widget, so refreshSummary() can hide both at once when there are
    // no indications.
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
    progress = new OrProgressBox(stepsCard);
    stepsBody->addWidget(progress);
    stepsBody->addWidget(new TxaTracker(g.store, g.orSession, true, stepsCard));
    noSteps = new QLabel(QStringLiteral("No steps added yet."), stepsCard);
    noSteps->setObjectName(QStringLiteral("orMuted"));
    stepsBody->addWidget(noSteps);
    // The rows have a host of their own, so the list can be hidden as a whole and rows built later
    // still land above the divider and the gallery.
    rowsHost = new QWidget(stepsCard);
    rowsLayout = new QVBoxLayout(rowsHost);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(8);
    stepsBody->addWidget(rowsHost);
    auto *divider = new QFrame(stepsCard);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setObjectName(QStringLiteral("orRule"));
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

// Empties a layout and deletes its widgets and nested layouts at once, leaving the layout itself
// ready to be filled again. takeAt() hands each item over, so it has to be deleted here. A caller
// that keeps pointers to the widgets must drop them itself, as refreshPostOp() does.
void OrViewPrivate::clear(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        // A nested layout is its own item: it is deleted once, as the layout.
        if (QLayout *l = item->layout()) {
            clear(l);
            delete l;
            continue;
        }
        // widget() is null for a spacing item, and deleting null does nothing.
        delete item->widget();
        delete item;
    }
}

void OrViewPrivate::refreshSummary()
{
    // Remembers the theme the labels are made for, so that changeEvent() can tell when they are
    // out of date.
    summaryMode = theme::currentMode();
    const auto held = g.snapshot();
    // s refers into the snapshot, so held has to stay in scope until the refresh calls below are
    // done.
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
    // Without an override a default one stands in, so the fields can be read below without a null
    // check.
    const db::ProcedureOverride o = s.override ? *s.override : db::ProcedureOverride{};
    const QString position = orPositionLabel(o.selected_position.trimmed());
    const bool hasSetup = text::hasContent(QVariant(o.setup));
    const bool anything = !position.isEmpty() || !o.table_type.trimmed().isEmpty() || hasSetup
        || !o.bump_type.trimmed().isEmpty() || !o.positioning_extras.trimmed().isEmpty() || o.tourniquet != 0;
    if (!anything) {
        auto *none = new QLabel(QStringLiteral("No positioning details added."), parent);
        none->setObjectName(QStringLiteral("orMuted"));
        positioningBody->addWidget(none);
        return;
    }
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    int row = 0;
    // row moves on with each call, so a field that is left out leaves no gap in the grid.
    const auto addRow = [&](const QString &label, const QString &value, bool danger = false) {
        auto *l = new QLabel(label, parent);
        l->setObjectName(QStringLiteral("orRowLabel"));
        auto *v = new QLabel(value, parent);
        v->setTextFormat(Qt::PlainText);
        v->setWordWrap(true);
        v->setAccessibleName(label + QStringLiteral(": ") + value);
        v->setObjectName(danger ? QStringLiteral("orRowDanger") : QStringLiteral("orRowValue"));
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
    // Once the card has anything to show, this row appears whether or not a tourniquet is used. It
    // is styled as danger when one is used and the tourniquet_sterile text is not blank.
    addRow(QStringLiteral("Tourniquet"), tourniquet, o.tourniquet != 0 && !o.tourniquet_sterile.trimmed().isEmpty());
    positioningBody->addLayout(grid);
    if (hasSetup) {
        auto *rule = new QFrame(parent);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Plain);
        rule->setObjectName(QStringLiteral("orRule"));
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
    // The notes are stored as HTML, where a string that is not empty may still show nothing, so
    // hasContent() decides and not the string's length.
    if (text::hasContent(QVariant(draping))) {
        QLabel *notes = richText(draping, drapingCard);
        notes->setAccessibleName(QStringLiteral("Draping notes"));
        drapingBody->addWidget(notes);
    } else {
        auto *none = new QLabel(QStringLiteral("No draping notes added."), drapingCard);
        none->setObjectName(QStringLiteral("orMuted"));
        drapingBody->addWidget(none);
    }
}

void OrViewPrivate::refreshPostOp(const store::StoreState &s)
{
    clear(postOpBody);
    // clear() has just deleted the grid and its tiles, so the pointers go too; applyNarrow() would
    // otherwise reach into freed widgets.
    tiles = nullptr;
    tileWidgets.clear();
    QWidget *parent = postOpBody->parentWidget();
    const QJsonObject postop = s.override ? s.override->postop : QJsonObject{};
    const QList<PostOpTile> entries = postOpTiles(postop);
    if (entries.isEmpty()) {
        auto *none = new QLabel(QStringLiteral("No post-op plan entered."), parent);
        none->setObjectName(QStringLiteral("orMuted"));
        postOpBody->addWidget(none);
    } else {
        tiles = new QGridLayout;
        tiles->setSpacing(10);
        for (const PostOpTile &t : entries) {
            auto *tile = new QFrame(parent);
            tile->setObjectName(QStringLiteral("orTile"));
            tile->setAccessibleName(t.label);
            auto *tileColumn = new QVBoxLayout(tile);
            tileColumn->setContentsMargins(12, 10, 12, 10);
            tileColumn->setSpacing(4);
            auto *label = new QLabel(t.label, tile);
            label->setTextFormat(Qt::PlainText);
            label->setObjectName(QStringLiteral("orTileLabel"));
            auto *value = new QLabel(t.value, tile);
            value->setTextFormat(Qt::PlainText);
            value->setWordWrap(true);
            value->setAccessibleName(t.label + QStringLiteral(": ") + t.value);
            value->setObjectName(QStringLiteral("orTileValue"));
            tileColumn->addWidget(label);
            tileColumn->addWidget(value);
            tileColumn->addStretch();
            tileWidgets << tile;
        }
        postOpBody->addLayout(tiles);
        // The loop has only collected the tiles. applyNarrow() puts them into the grid for the
        // current width.
        applyNarrow();
    }
    // The note is added below the plan whether or not the plan has entries.
    const QString note = s.override ? s.override->operative_note.trimmed() : QString();
    if (!note.isEmpty()) {
        auto *heading = new QLabel(QStringLiteral("Operative Note"), parent);
        heading->setObjectName(QStringLiteral("orNoteTitle"));
        postOpBody->addSpacing(8);
        auto *body = new QLabel(note, parent);
        body->setTextFormat(Qt::PlainText);
        body->setWordWrap(true);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        body->setAccessibleName(QStringLiteral("Operative Note"));
        body->setObjectName(QStringLiteral("orRowValue"));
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
    // When the cards are stacked the second column is empty, and without a stretch of 0 it would
    // still take half of the width.
    cards->setColumnStretch(1, narrow ? 0 : 1);
    if (!tiles)
        return;
    const int columns = narrow ? 1 : 2;
    for (QWidget *w : std::as_const(tileWidgets))
        tiles->removeWidget(w);
    // The tiles fill the grid row by row: with two columns the fifth, i = 4, goes to row 2, column
    // 0.
    for (int i = 0; i < tileWidgets.size(); ++i)
        tiles->addWidget(tileWidgets[i], i / columns, i % columns);
    tiles->setColumnStretch(0, 1);
    tiles->setColumnStretch(1, narrow ? 0 : 1);
}

void OrViewPrivate::rebuildSteps()
{
    const auto held = g.snapshot();
    const store::StoreState &s = *held;
    ++generation;
    for (OrStepRow *row : std::as_const(rows))
        delete row;
    rows.clear();
    shownTicks.clear();
    // Holding on to this list lets later batches build from the same steps the first rows came
    // from.
    rowSteps = s.steps;
    const auto &steps = *rowSteps;
    noSteps->setVisible(steps.empty());
    rowsHost->setVisible(!steps.empty());

    // The open card's step pictures by step, and all of them in step order for the preview.
    rowContexts = media::stepPictureContexts(steps);
    picturesByContext.clear();
    // A missing id counts as an empty string on both sides, so a picture without a surgeon matches
    // when no surgeon is active.
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    for (const auto &m : *s.media)
        if (m->procedure_id.value_or(QString()) == procId && m->surgeon_id.value_or(QString()) == surgeonId
            && media::isStepPictureContext(m->context))
            picturesByContext[m->context] << *m;
    allPictures.clear();
    firstPictureOf.clear();
    QSet<QString> seen;
    for (const QString &c : std::as_const(rowContexts)) {
        // Recorded before the step's pictures are appended, so it points at the first of them:
        // steps with 2, 0 and 3 pictures of their own get 0, 2 and 2.
        firstPictureOf << int(allPictures.size());
        if (!seen.contains(c)) {
            seen.insert(c);
            allPictures << picturesByContext.value(c);
        }
    }

    // The view's own font once its sheets apply, so the rows measure what they draw.
    q->ensurePolished();
    if (!look.shared || look.shared->text.family() != q->font().family())
        look.shared = std::make_shared<const OrRowLook>(q->font());
    // The column is as wide as the step count written in zeros, plus 12 for padding: 120 steps are
    // measured as "000". The rows share this width, so their texts line up.
    look.numberWidth = QFontMetrics(look.shared->number).horizontalAdvance(QString(QString::number(steps.size()).size(), u'0')) + 12;
    // The first screenful now; the rest once it is on screen.
    buildRows(kFirstRows);
    // buildRows() has already ticked its own rows. This call fills shownTicks again after it was
    // cleared and brings the progress box to the new step count.
    refreshTicks();
}

void OrViewPrivate::buildRows(int count)
{
    const auto &steps = *rowSteps;
    // The number of rows built so far is also the index of the next step, so each batch goes on
    // where the last one stopped.
    const int end = std::min(int(steps.size()), int(rows.size()) + count);
    // The ticks are read when the batch runs, so a late batch includes those made since the
    // rebuild.
    const QSet<int> checked = *g.state().checkedSteps;
    for (int i = int(rows.size()); i < end; ++i) {
        auto *row = new OrStepRow(i, steps[size_t(i)], look, rowsHost);
        const QList<db::MediaItem> pictures = i < rowContexts.size() ? picturesByContext.value(rowContexts[i]) : QList<db::MediaItem>();
        if (!pictures.isEmpty()) {
            auto *strip = new QWidget;
            auto *stripRow = new QHBoxLayout(strip);
            stripRow->setContentsMargins(0, 0, 0, 0);
            stripRow->setSpacing(8);
            for (int k = 0; k < pictures.size(); ++k) {
                // With starts of 0, 2 and 2, the second picture of the third step opens the
                // preview at 2 + 1 = 3.
                const int at = firstPictureOf.value(i) + k;
                stripRow->addWidget(new OrPicture(pictures[k], [this, at] {
                    if (g.galleryHooks.openPreview)
                        g.galleryHooks.openPreview(q, allPictures, at);
                }, strip));
            }
            stripRow->addStretch();
            row->setStrip(strip);
        }
        // This comes after setStrip(), so the pictures of a step that is already ticked fade as
        // well, and before the connection below, so the starting state is not sent to the store as
        // a click.
        row->setTicked(checked.contains(i));
        // A click, the space key and an assistive tool's toggle all flip the button; the store holds
        // the tick, and the row shows what the store says.
        QObject::connect(row, &QAbstractButton::toggled, q, [this, row, i](bool on) {
            if (on != row->ticked())
                g.orSession.toggleStep(i);
            // If the store changed the tick during toggleStep(), refreshTicks() has already made
            // the two agree. Otherwise the button goes back to the stored state, with its signals
            // blocked so that this handler does not run again.
            if (row->isChecked() != row->ticked()) {
                const QSignalBlocker quiet(row);
                row->setChecked(row->ticked());
            }
        });
        rowsLayout->addWidget(row);
        rows << row;
    }
    if (rows.size() < qsizetype(steps.size())) {
        // Each batch queues the next one until the list is complete. Without the generation check,
        // a batch left from an earlier list would run beside the new list's own chain.
        const int built = generation;
        afterPaint(q, [this, built] {
            if (built == generation)
                buildRows(kLaterRows);
        });
    }
}

void OrViewPrivate::refreshTicks()
{
    const auto held = g.snapshot();
    const QSet<int> &checked = *held->checkedSteps;
    // Only the rows whose tick changed are touched.
    for (const int i : std::as_const(shownTicks))
        if (!checked.contains(i) && i >= 0 && i < rows.size())
            rows[i]->setTicked(false);
    // The range check passes over rows that are not built yet; buildRows() reads the ticks itself
    // when it makes them. A row that is already ticked returns from setTicked() at once.
    for (const int i : checked)
        if (i >= 0 && i < rows.size())
            rows[i]->setTicked(true);
    shownTicks = checked;
    // The total is the number of steps, not of rows, because some rows may still be waiting to be
    // built.
    const OrProgress p = orProgress(checked, rowSteps ? int(rowSteps->size()) : 0);
    progress->setProgress(p.ticked, p.total, p.percent);
}

// ---- The progress box -----------------------------------------------------------------------------

OrProgressBox::OrProgressBox(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("orProgress"));
    // paintEvent() counts on this height: the text takes 8 to 36, and the bar 64 - 20 = 44 to 52.
    setFixedHeight(64);
    setProgress(0, 0, 0);
}

QString OrProgressBox::countText() const
{
    return QStringLiteral("%1 / %2 steps complete").arg(ticked_).arg(total_);
}

QString OrProgressBox::percentText() const
{
    return QStringLiteral("%1%").arg(percent_);
}

void OrProgressBox::setProgress(int ticked, int total, int percent)
{
    ticked_ = ticked;
    total_ = total;
    // Clamped so that the bar can neither run past its track nor get a negative width.
    percent_ = std::clamp(percent, 0, 100);
    setAccessibleName(countText());
    setAccessibleDescription(percentText());
    update();
}

void OrProgressBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath box;
    box.addRoundedRect(frame, 8, 8);
    p.fillPath(box, colour("--bg-hover"));
    p.setPen(QPen(colour("--border"), 1));
    p.drawPath(box);
    const QRect text(14, 8, width() - 28, 28);
    p.setPen(colour("--text-primary"));
    p.setFont(withPixelSize(font(), 15, true));
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, countText());
    p.setPen(colour(done() ? "--success-text" : "--text-primary"));
    QFont big = withPixelSize(font(), 20, true);
    big.setWeight(QFont::ExtraBold);
    p.setFont(big);
    p.drawText(text, Qt::AlignRight | Qt::AlignVCenter, percentText());
    const QRectF track(14, height() - 20, width() - 28, 8);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, 4, 4);
    p.fillPath(trackPath, colour("--border"));
    // At 0 the track stays empty. On a track 600 wide, 25 percent fills 600 * 25 / 100 = 150
    // pixels.
    if (percent_ > 0) {
        QPainterPath fill;
        fill.addRoundedRect(QRectF(track.left(), track.top(), track.width() * percent_ / 100.0, track.height()), 4, 4);
        p.fillPath(fill, colour("--success-strong"));
    }
}

OrView::OrView(const CardGroups &groups, QWidget *parent) : QWidget(parent), d(std::make_unique<OrViewPrivate>(this, groups))
{
    setObjectName(QStringLiteral("orView"));
    setAccessibleName(QStringLiteral("OR Mode"));
    d->build();
    // build() creates the positioning and draping cards without placing them; this puts them into
    // their grid. No tiles exist yet at this point.
    d->applyNarrow();
    // The tuple names the parts of the state that the refresh reads. A refresh that starts to read
    // another part needs it added here, or the view keeps showing old data when that part changes.
    store::bindSelector(
        this, groups.store,
        [](const store::StoreState &s) {
            return std::tuple(s.override, s.sharedContent, s.procedures, s.selectedProcId);
        },
        [this](const auto &) { d->refreshSummary(); });
    // The media list and both ids are included because rebuildSteps() picks the steps' pictures by
    // them.
    store::bindSelector(
        this, groups.store,
        [](const store::StoreState &s) { return std::tuple(s.steps, s.media, s.selectedProcId, s.activeSurgeonId); },
        [this](const auto &) { d->rebuildSteps(); });
    // Ticks have a selector of their own, so ticking a step updates rows in place and does not
    // rebuild the list.
    store::bindSelector(this, groups.store, [](const store::StoreState &s) { return s.checkedSteps; },
                        [this](const auto &) { d->refreshTicks(); }, false);
    d->built = true;
}

// Defined here, where OrViewPrivate is a complete type, because deleting it through the smart
// pointer needs that.
OrView::~OrView() = default;

void OrView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A theme switch restyles the view: the stored rich texts are recoloured for the new theme once
    // the restyle is over.
    if (event->type() != QEvent::StyleChange || !d->built || d->themeCheckPending)
        return;
    d->themeCheckPending = true;
    // With this as context, the check is dropped if the view goes first. A style change without a
    // new theme finds both modes equal and rebuilds nothing.
    QTimer::singleShot(0, this, [this] {
        d->themeCheckPending = false;
        if (d->summaryMode != theme::currentMode())
            d->refreshSummary();
    });
}

OrProgressBox *OrView::progress() const { return d->progress; }
// Holds fewer rows than the card has steps while later batches are still waiting.
QList<OrStepRow *> OrView::stepRows() const { return d->rows; }

void OrView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The view may have been moved to another window since it was last shown, so the filter leaves
    // the old window, if that still exists, and goes onto the new one.
    if (d->watchedWindow != window()) {
        if (d->watchedWindow)
            d->watchedWindow->removeEventFilter(this);
        d->watchedWindow = window();
        d->watchedWindow->installEventFilter(this);
    }
    // The window may have been resized before the filter was on it, so the width is also checked
    // here. A width of exactly kNarrowMaxWidth counts as narrow.
    const bool narrowNow = window()->width() <= kNarrowMaxWidth;
    if (narrowNow != d->narrow) {
        d->narrow = narrowNow;
        d->applyNarrow();
    }
}

// Follows the window's width and lays the cards out again just when it crosses the narrow limit,
// not at each resize step. The event itself is passed on.
bool OrView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == d->watchedWindow) {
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
