/*
 * Runs the guided tour: a dialog with a list of pages, annotated pictures and a closing page. Rail
 * buttons, arrow keys and the footer change the page index, and goToPage() then rebuilds the page
 * through render(); pressing a marker on a picture can change the frame index and opens a popup.
 * Both indices live in Private, next to the widgets they drive. Closing swaps the live card for a
 * snapshot, records the tour as seen, fades out and finally deletes the dialog and calls back.
 * Once closing has begun, page changes and a second close are ignored.
 */
#include "settings/ui/guidedTourDialog.h"

#include "core/assets.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/theme.h"
#include "widgets/literalText.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace bc::settings {

namespace {

// The marker's dot diameter in pixels. The widget is twice as wide to leave room for the ring,
// while hit testing and label placement work from the dot.
constexpr int kMarkerSize = 22;
constexpr int kRailWidth = 210;
constexpr int kPopupWidth = 300;

// Looks the token up in the theme mode in force at the call. A style string keeps the colours it
// was made with, while the paint code below asks again at each paint.
QString tourTok(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }
QColor tourColour(const char *name) { return theme::color(QString::fromLatin1(name), theme::currentMode()); }

QString tourQuoted(const QString &label) { return QStringLiteral("“") + label + QStringLiteral("”"); }

// A looping 0..1 phase for the pulsing rings, running only while its widget is shown.
class Pulse : public QObject {
public:
    // Becomes a child of owner and so lives exactly as long as it does. The event filter has to be
    // installed before owner is first shown, since the Show event is what starts the animation;
    // both users create the pulse in their constructor.
    explicit Pulse(QWidget *owner) : QObject(owner), owner_(owner)
    {
        anim_ = new QVariantAnimation(this);
        anim_->setStartValue(0.0);
        anim_->setEndValue(1.0);
        anim_->setDuration(1400);
        // -1 makes the animation loop until it is stopped.
        anim_->setLoopCount(-1);
        connect(anim_, &QVariantAnimation::valueChanged, owner, [owner](const QVariant &) { owner->update(); });
        owner->installEventFilter(this);
    }
    // A stopped animation counts as phase 0, so a paint outside the running time draws the ring at
    // its smallest and not at some leftover size.
    double phase() const { return anim_->state() == QAbstractAnimation::Running ? anim_->currentValue().toDouble() : 0.0; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == owner_ && event->type() == QEvent::Show)
            anim_->start();
        else if (watched == owner_ && event->type() == QEvent::Hide)
            anim_->stop();
        // The events are only observed: returning false lets the owner handle its own Show and
        // Hide.
        return false;
    }

private:
    QWidget *owner_;
    QVariantAnimation *anim_ = nullptr;
};

// The fading ring around a pulsing dot or marker.
void paintPulseRing(QPainter &p, QPointF centre, double radius, double phase)
{
    // The ring grows and fades together: its opacity falls from 0.55 at phase 0 to nothing at
    // phase 1, so the jump back to the start of the loop is not seen.
    QColor ring = tourColour("--accent");
    ring.setAlphaF(0.55 * (1.0 - phase));
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    // The radius grows by up to 90 %. For a marker of radius 11, phase 0.5 gives 11 + 4.95 = 15.95
    // and phase 1 gives 20.9, which still fits the 22 px from the centre to the widget's edge. For
    // the popup's dot, 4.5 grows to 8.55 within 9.
    const double r = radius + phase * radius * 0.9;
    p.drawEllipse(centre, r, r);
}

// A round marker on the screenshot: accent and pulsing when pressing it moves the strip on.
class TourMarker final : public QAbstractButton {
public:
    // Only an advancing marker gets a pulse; for the others pulse_ stays null and paintEvent()
    // skips the ring.
    TourMarker(const TourHotspot &spot, QWidget *parent) : QAbstractButton(parent), advance_(spot.advance)
    {
        setFixedSize(kMarkerSize * 2, kMarkerSize * 2); // room for the ring around the 22 px dot
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Click ") + spot.label);
        setToolTip(spot.label);
        if (advance_)
            pulse_ = new Pulse(this);
    }
    QSize sizeHint() const override { return {kMarkerSize * 2, kMarkerSize * 2}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c = QRectF(rect()).center();
        const double r = kMarkerSize / 2.0;
        if (pulse_)
            paintPulseRing(p, c, r, pulse_->phase());
        p.setPen(QPen(tourColour("--text-inverse"), 2));
        p.setBrush(advance_ ? tourColour("--accent") : tourColour("--sidebar-bg"));
        // The 2 px outline is centred on the path, so drawing at r - 1 = 10 puts its outer edge
        // exactly on the dot's radius of 11.
        p.drawEllipse(c, r - 1, r - 1);
        p.setPen(Qt::NoPen);
        p.setBrush(tourColour("--text-inverse"));
        p.drawEllipse(c, 3.5, 3.5);
        // The keyboard focus ring lies outside the dot, at 14 px, so it can be told from the dot's
        // own outline.
        if (hasFocus()) {
            p.setPen(QPen(tourColour("--accent-text"), 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(c, r + 3, r + 3);
        }
    }
    // Only the dot takes the press, not the ring's room.
    bool hitButton(const QPoint &pos) const override
    {
        // Compares squared distances, which needs no square root. The limit is 11 + 2 = 13 px from
        // the centre: in the 44 px widget a press at (34, 22) is 12 px away and counts (144 <=
        // 169), one at (36, 22) is 14 px away and does not (196).
        const QPointF d = QPointF(pos) - QRectF(rect()).center();
        return d.x() * d.x() + d.y() * d.y() <= (kMarkerSize / 2.0 + 2) * (kMarkerSize / 2.0 + 2);
    }

private:
    bool advance_;
    Pulse *pulse_ = nullptr;
};

// The small pulsing dot of the popup's hint.
class PulseDot final : public QWidget {
public:
    // The 18 px side leaves 9 px around the centre, just enough for the ring at its widest.
    explicit PulseDot(QWidget *parent) : QWidget(parent), pulse_(new Pulse(this)) { setFixedSize(18, 18); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c = QRectF(rect()).center();
        paintPulseRing(p, c, 4.5, pulse_->phase());
        // paintPulseRing() has left the painter without a pen, so the dot is filled with no
        // outline.
        p.setBrush(tourColour("--accent"));
        p.drawEllipse(c, 4.5, 4.5);
    }

private:
    Pulse *pulse_;
};

// The text is shown as rich text, so angle brackets and ampersands in it are read as markup. The
// accessible name is the same text with its tags removed by a pattern, which keeps assistive tools
// from reading them aloud; entities are not converted.
QLabel *tourText(const QString &text, QWidget *parent, const QString &style)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(style);
    l->setTextFormat(Qt::RichText);
    l->setAccessibleName(QString(text).remove(QRegularExpression(QStringLiteral("<[^>]*>"))));
    return l;
}

QFrame *tourTipBox(const QString &html, QWidget *parent)
{
    auto *box = new QFrame(parent);
    box->setObjectName(QStringLiteral("tourTip"));
    // The style is tied to the box's id so that its border and background do not pass on to the
    // icon and text labels inside.
    box->setStyleSheet(QStringLiteral("#tourTip { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(tourTok("--warn-bg"), tourTok("--warn-border")));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);
    auto *icon = new QLabel(QStringLiteral("💡"), box);
    icon->setAlignment(Qt::AlignTop);
    icon->setAccessibleName(QStringLiteral("Tip"));
    row->addWidget(icon);
    row->addWidget(tourText(html, box, QStringLiteral("font-size: 13px; color: %1; background: transparent;").arg(tourTok("--warn-text-strong"))), 1);
    return box;
}

} // namespace

// ---- The picture with its markers and popup ---------------------------------------------------------

class TourPicture final : public QWidget {
public:
    // Receives the index of the pressed marker in the current frame's hotspots. It may be left
    // empty, in which case a press does nothing.
    std::function<void(int hotspot)> onMarker;
    std::function<void()> onPopupClosed;

    explicit TourPicture(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("tourPicture"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setMinimumSize(240, 150);
    }

    // Replaces the picture along with its markers and labels. A popup that is open stays open;
    // pressMarker() puts a new one in its place right afterwards.
    void setFrame(const TourFrame &frame)
    {
        // This can run inside the click of one of these very markers, by way of onMarker,
        // pressMarker() and showFrame(). Deleting that button at once would destroy it while it is
        // still emitting its signal, so the old widgets are hidden now and deleted later.
        for (QWidget *w : std::as_const(markers_)) {
            w->hide();
            w->deleteLater();
        }
        for (QWidget *w : std::as_const(labels_)) {
            w->hide();
            w->deleteLater();
        }
        markers_.clear();
        labels_.clear();
        frame_ = frame;
        // Cleared first, so an image that cannot be read or decoded leaves a null pixmap and not
        // the previous frame's picture; paintEvent() then draws a placeholder.
        pixmap_ = QPixmap();
        if (const auto bytes = assets::read(tourImage(frame.img)))
            pixmap_.loadFromData(*bytes, "PNG");
        setAccessibleName(frame.caption);
        // The marker and label of a hotspot get the hotspot's own index in their lists. placeAll()
        // and onMarker depend on that match.
        for (int i = 0; i < frame.hotspots.size(); ++i) {
            const TourHotspot &spot = frame.hotspots[i];
            auto *marker = new TourMarker(spot, this);
            connect(marker, &QAbstractButton::clicked, this, [this, i] {
                if (onMarker)
                    onMarker(i);
            });
            auto *label = new QLabel(spot.label, this);
            label->setObjectName(QStringLiteral("tourMarkerLabel"));
            label->setStyleSheet(QStringLiteral("#tourMarkerLabel { background: %1; color: %2; border-radius: 5px; "
                                                "padding: 2px 7px; font-size: 11.5px; font-weight: 600; }")
                                     .arg(spot.advance ? tourTok("--accent") : tourTok("--sidebar-bg"), tourTok("--text-inverse")));
            // A label can lie over a neighbouring marker; this lets the press through to what is
            // beneath it.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            // No layout manages these labels, so they need their size now: placeAll() uses their
            // width and height.
            label->adjustSize();
            markers_ << marker;
            labels_ << label;
            // A child created after its parent became visible stays hidden until it is shown.
            marker->show();
            label->show();
        }
        placeAll();
        update();
    }

    // The popup's content, placed in the corner away from `away`; null content closes it.
    void showPopup(QWidget *content, HotspotPosition away)
    {
        // At most one popup exists, so the old one goes first, also when content is null.
        closePopup();
        if (!content)
            return;
        popup_ = content;
        // The picture takes ownership of the content here. setParent() hides a widget, hence the
        // show() below.
        popup_->setParent(this);
        // The corner is stored, not only used once, because a later resize has to place the popup
        // again.
        popupCorner_ = popupCorner(away);
        popup_->show();
        popup_->raise();
        placeAll();
    }
    void closePopup()
    {
        // The popup's own close button ends up here during its click, so the popup is hidden at
        // once and deleted only later.
        if (popup_) {
            popup_->hide();
            popup_->deleteLater();
        }
        popup_ = nullptr;
    }
    QWidget *popup() const { return popup_; }
    QList<QAbstractButton *> markers() const
    {
        return markers_;
    }

protected:
    void resizeEvent(QResizeEvent *) override { placeAll(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setRenderHint(QPainter::Antialiasing);
        // The same rectangle also serves placeAll(), so the markers stay on their spots however
        // the picture is scaled.
        const QRectF r = imageRect();
        QPainterPath clip;
        clip.addRoundedRect(r, 8, 8);
        if (!pixmap_.isNull()) {
            // The clip is undone by restore(), or it would cut off the outer half of the border
            // drawn below.
            p.save();
            p.setClipPath(clip);
            p.drawPixmap(r, pixmap_, QRectF(pixmap_.rect()));
            p.restore();
        } else {
            p.fillPath(clip, tourColour("--bg-page"));
            p.setPen(tourColour("--text-muted"));
            p.drawText(r, Qt::AlignCenter, QStringLiteral("Picture not available"));
        }
        p.setPen(QPen(tourColour("--border"), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(clip);
    }

private:
    // The screenshot's rect, as large as fits with its own shape, centred.
    QRectF imageRect() const
    {
        // Without a picture a 1200 x 750 shape stands in, so the markers still get usable places.
        // The 2 px taken off leave one on each side for the border. A widget of 802 x 600 has 800
        // x 598 to fill; this shape becomes 800 x 500 and is placed at (1, 50).
        const QSizeF source = pixmap_.isNull() ? QSizeF(1200, 750) : QSizeF(pixmap_.size());
        const QSizeF fitted = source.scaled(QSizeF(size()) - QSizeF(2, 2), Qt::KeepAspectRatio);
        return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    }

    // Works out the places of markers, labels and popup from the current size. It has to run after
    // each change of size, frame or popup, as no layout manages these children.
    void placeAll()
    {
        const QRectF img = imageRect();
        for (int i = 0; i < markers_.size() && i < frame_.hotspots.size(); ++i) {
            const HotspotPosition at = hotspotPosition(frame_.hotspots[i].pos);
            // Hotspot positions are percentages of the picture, not of the widget. With the
            // picture 800 x 500 at (1, 50), a spot at 50, 20 lands at 1 + 400 = 401 and 50 + 100 =
            // 150.
            const QPointF c(img.left() + img.width() * at.x / 100.0, img.top() + img.height() * at.y / 100.0);
            QWidget *marker = markers_[i];
            // The marker is centred on the spot: at 44 px wide, a centre of (401, 150) puts its
            // corner at (379, 128).
            marker->move(QPoint(qRound(c.x() - marker->width() / 2.0), qRound(c.y() - marker->height() / 2.0)));
            QLabel *label = labels_[i];
            const MarkerPlacement placed = markerPlacement(at);
            const int half = kMarkerSize / 2;
            // Left aligns the label with the dot's left edge, Right with its right edge, and
            // otherwise it is centred. The offsets use the dot's 11 px radius, not the larger
            // widget that holds the ring.
            int x = placed.align == LabelAlign::Left    ? qRound(c.x()) - half
                    : placed.align == LabelAlign::Right ? qRound(c.x()) + half - label->width()
                                                        : qRound(c.x() - label->width() / 2.0);
            // The label keeps a 4 px gap to the dot, below or above it.
            int y = placed.below ? qRound(c.y()) + half + 4 : qRound(c.y()) - half - 4 - label->height();
            // Keeps the label inside the widget. The inner max matters when the label is larger
            // than the widget: std::clamp requires that the upper bound is not below the lower
            // one.
            x = std::clamp(x, 0, std::max(0, width() - label->width()));
            y = std::clamp(y, 0, std::max(0, height() - label->height()));
            label->move(x, y);
        }
        if (popup_) {
            // The width is the picture's less 12 px on each side, but from 160 to 300: a picture
            // 800 px wide gives 300, one of 200 gives 176, one of 150 gives 160.
            const int w = std::min(kPopupWidth, std::max(160, int(img.width()) - 24));
            popup_->setFixedWidth(w);
            popup_->adjustSize();
            // The wrapped texts make the height depend on the width, so it is asked for at the
            // final width. A layout without that dependence answers with a negative value, and the
            // size hint is used.
            const int h = popup_->heightForWidth(w) > 0 ? popup_->heightForWidth(w) : popup_->sizeHint().height();
            popup_->resize(w, h);
            const int x = popupCorner_.right ? int(img.right()) - 12 - w : int(img.left()) + 12;
            const int y = popupCorner_.bottom ? int(img.bottom()) - 12 - h : int(img.top()) + 12;
            popup_->move(std::max(0, x), std::max(0, y));
            // Markers made by a later setFrame() would otherwise lie above an older popup.
            popup_->raise();
        }
    }

    TourFrame frame_;
    QPixmap pixmap_;
    QList<QAbstractButton *> markers_;
    QList<QLabel *> labels_;
    // A guarded pointer, so a popup deleted elsewhere reads as null.
    QPointer<QWidget> popup_;
    PopupCorner popupCorner_;
};

// ---- The dialog --------------------------------------------------------------------------------------

struct GuidedTour::Private {
    // Set by the constructor before build(), whose connections and event filter use it.
    GuidedTour *q;
    std::function<void()> onClose;
    TourFlagPorts flag;
    // From 0 to kTourPageCount - 1. The last page is the closing page and has no entry in
    // TOUR_STEPS(), so indexing the steps with this value is allowed only while onClosingPage() is
    // false.
    int page = 0;
    // Index of the picture within the current step; goToPage() sets it back to 0.
    int frame = 0;
    bool closing = false;
    // Snapshot and geometry of the card, taken by close() and drawn by paintEvent() during the
    // fade.
    QPixmap closingCard;
    QRect closingFrom;
    QVariantAnimation *fade = nullptr;
    // A token that dies together with the dialog. The delayed call in close() holds only a weak
    // reference to it and so can tell whether the dialog still exists.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    QWidget *content = nullptr;
    QFrame *progressTrack = nullptr;
    QFrame *progressFill = nullptr;
    QLabel *stepCount = nullptr;
    QList<QPushButton *> railButtons;
    QWidget *pageHolder = nullptr;
    QVBoxLayout *pageLayout = nullptr;
    QWidget *pageWidget = nullptr;
    // Null on the closing page, as are caption and dots, so code reachable from any page has to
    // check it.
    TourPicture *picture = nullptr;
    QLabel *caption = nullptr;
    QWidget *dots = nullptr;
    QPushButton *back = nullptr;
    QPushButton *next = nullptr;
    QPushButton *skip = nullptr;
    QPushButton *cross = nullptr;

    bool onClosingPage() const { return page == kTourPageCount - 1; }

    // Creates the parts that stay for the dialog's whole life. The contents of a page are made by
    // render() and put into pageHolder.
    void build()
    {
        content = new QWidget;
        content->setObjectName(QStringLiteral("guidedTourBody"));
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(14);

        progressTrack = new QFrame(content);
        progressTrack->setObjectName(QStringLiteral("tourProgress"));
        progressTrack->setFixedHeight(4);
        progressTrack->setAccessibleName(QStringLiteral("Tour progress"));
        progressTrack->setStyleSheet(QStringLiteral("#tourProgress { background: %1; border-radius: 2px; }").arg(tourTok("--border")));
        progressFill = new QFrame(progressTrack);
        progressFill->setObjectName(QStringLiteral("tourProgressFill"));
        progressFill->setStyleSheet(QStringLiteral("#tourProgressFill { background: %1; border-radius: 2px; }").arg(tourTok("--accent")));
        progressTrack->installEventFilter(q);
        auto *top = new QHBoxLayout;
        top->setSpacing(12);
        top->addWidget(progressTrack, 1, Qt::AlignVCenter);
        column->addLayout(top);

        auto *row = new QHBoxLayout;
        row->setSpacing(20);
        column->addLayout(row, 1);

        auto *rail = new QWidget(content);
        rail->setObjectName(QStringLiteral("tourRail"));
        rail->setFixedWidth(kRailWidth);
        auto *railCol = new QVBoxLayout(rail);
        railCol->setContentsMargins(0, 0, 0, 0);
        railCol->setSpacing(2);
        stepCount = new QLabel(rail);
        stepCount->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 700; letter-spacing: 0.5px; color: %1; "
                                                "padding: 0 10px 6px 10px;").arg(tourTok("--text-muted")));
        railCol->addWidget(stepCount);
        QStringList titles;
        for (const TourStep &step : TOUR_STEPS())
            titles << step.title;
        // The extra entry for the closing page brings the rail to one button per page, so a
        // button's index is also its page number.
        titles << QStringLiteral("You’re all set");
        for (int i = 0; i < titles.size(); ++i) {
            auto *b = new QPushButton(widgets::literalText(titles[i]), rail);
            b->setObjectName(QStringLiteral("tourRailButton"));
            b->setCheckable(true);
            b->setAccessibleName(titles[i]);
            b->setCursor(Qt::PointingHandCursor);
            // A click, Space, or an assistive tool's toggle: each opens the page (the rail shows the
            // page open, whatever the button's own state says).
            QObject::connect(b, &QPushButton::toggled, q, [this, i](bool on) {
                // styleRail() also toggles these buttons, and the tests on page keep that from
                // looping. Clicking button 4 on page 2 calls goToPage(4); when styleRail() then
                // unchecks button 2, its index is no longer the page and nothing happens. Clicking
                // the current button unchecks it, and styleRail() checks it again.
                if (on && i != page)
                    q->goToPage(i);
                else if (!on && i == page)
                    styleRail();
            });
            railButtons << b;
            railCol->addWidget(b);
        }
        railCol->addStretch(1);
        row->addWidget(rail);

        pageHolder = new QWidget(content);
        pageLayout = new QVBoxLayout(pageHolder);
        pageLayout->setContentsMargins(0, 0, 0, 0);
        row->addWidget(pageHolder, 1);

        // The footer buttons are made without a parent here; the constructor hands them to
        // setFooter().
        back = new QPushButton(QStringLiteral("← Back"));
        back->setAccessibleName(QStringLiteral("Back"));
        back->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
        QObject::connect(back, &QPushButton::clicked, q, [this] { q->back(); });
        skip = new QPushButton(QStringLiteral("Skip tour"));
        skip->setAccessibleName(QStringLiteral("Skip tour"));
        skip->setStyleSheet(widgets::buttonStyle(widgets::Link));
        QObject::connect(skip, &QPushButton::clicked, q, [this] { q->close(); });
        next = new QPushButton;
        next->setStyleSheet(widgets::buttonStyle(widgets::Primary));
        QObject::connect(next, &QPushButton::clicked, q, [this] { q->next(); });

        cross = new QPushButton(QStringLiteral("✕"), content);
        cross->setObjectName(QStringLiteral("tourClose"));
        cross->setAccessibleName(QStringLiteral("Skip"));
        cross->setToolTip(QStringLiteral("Skip (Esc)"));
        cross->setCursor(Qt::PointingHandCursor);
        cross->setFixedSize(30, 30);
        cross->setStyleSheet(QStringLiteral("#tourClose { background: transparent; border: none; border-radius: 15px; padding: 0; "
                                            "font-size: 15px; color: %1; } #tourClose:hover { background: %2; }")
                                 .arg(tourTok("--text-muted"), tourTok("--bg-hover")));
        QObject::connect(cross, &QPushButton::clicked, q, [this] { q->close(); });
        top->addWidget(cross);
    }

    // Makes the rail agree with page, overriding whatever check state a click has left on a
    // button.
    void styleRail()
    {
        for (int i = 0; i < railButtons.size(); ++i) {
            QPushButton *b = railButtons[i];
            const bool current = i == page;
            b->setChecked(current);
            b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 7px 10px; border: none; "
                                            "border-left: 3px solid %1; border-radius: 0; background: %2; color: %3; "
                                            "font-size: 13px; font-weight: %4; } QPushButton:hover { background: %5; }")
                                 .arg(current ? tourTok("--accent") : QStringLiteral("transparent"),
                                      current ? tourTok("--accent-light") : QStringLiteral("transparent"),
                                      current ? tourTok("--accent-text") : tourTok("--text-secondary"),
                                      current ? QStringLiteral("700") : QStringLiteral("500"), tourTok("--bg-hover")));
        }
    }

    // Needs a parent widget, whose height it reads.
    void fitContent()
    {
        // Room left by the window's margins, the body's margins and the footer.
        const int room = q->parentWidget()->height() - 32 - 32 - 72;
        // A window 900 px high leaves 900 - 136 = 764, which is used as it is; 1080 would leave
        // 944 and is held at 780, and 400 would leave 264 and is raised to 300.
        content->setMinimumHeight(std::clamp(room, 300, 780));
    }

    void placeProgress()
    {
        // Multiplied before dividing, since the integer fraction alone would be 0 on each page but
        // the last. On a 600 px track in a tour of 10 pages, page 2 gives 600 * 3 / 10 = 180. The
        // first page already shows some progress and the last fills the track.
        const int w = progressTrack->width() * (page + 1) / kTourPageCount;
        progressFill->setGeometry(0, 0, w, progressTrack->height());
    }

    // Throws the old page away and builds the one that page names, then brings the rail, progress
    // bar and footer in line with it. It reads page and frame but does not change them.
    void render()
    {
        // An arrow key pressed while a widget of the old page has the focus leads here with that
        // widget's event still being handled, so the old page is hidden and deleted later. While
        // hidden it takes no room in the layout.
        if (pageWidget) {
            pageWidget->hide();
            pageWidget->deleteLater();
        }
        // These pointed into the old page. They stay null on the closing page, which popup()
        // relies on.
        picture = nullptr;
        caption = nullptr;
        dots = nullptr;
        pageWidget = new QWidget(pageHolder);
        pageLayout->addWidget(pageWidget);
        auto *col = new QVBoxLayout(pageWidget);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(10);
        const QString titleStyle = QStringLiteral("font-size: 20px; font-weight: 700; color: %1;").arg(tourTok("--text-primary"));
        const QString textStyle = QStringLiteral("font-size: 14px; color: %1;").arg(tourTok("--text-secondary"));
        if (onClosingPage()) {
            col->addStretch(1);
            auto *inner = new QWidget(pageWidget);
            // Between 280 and 520 px wide, following the page area in between, so the lines stay
            // readable in a wide window.
            inner->setFixedWidth(std::min(520, std::max(280, pageHolder->width())));
            auto *innerCol = new QVBoxLayout(inner);
            innerCol->setContentsMargins(0, 0, 0, 0);
            innerCol->setSpacing(12);
            auto *icon = new QLabel(QStringLiteral("🎉"), inner);
            icon->setAlignment(Qt::AlignCenter);
            icon->setStyleSheet(QStringLiteral("font-size: 44px;"));
            icon->setAccessibleName(QStringLiteral("Done"));
            innerCol->addWidget(icon);
            auto *title = tourText(QStringLiteral("You’re all set"), inner, titleStyle);
            title->setObjectName(QStringLiteral("tourPageTitle"));
            title->setAlignment(Qt::AlignCenter);
            innerCol->addWidget(title);
            auto *text = tourText(QStringLiteral("Most people start by adding the attending they’re operating with this week, then "
                                                "the procedure, then dropping in a technique video or a paper. Open OR Mode the "
                                                "morning of the case and everything is in one view."),
                                 inner, textStyle);
            text->setAlignment(Qt::AlignCenter);
            innerCol->addWidget(text);
            innerCol->addWidget(tourTipBox(QStringLiteral("You can replay this tour any time from <b>Settings → Help → Guided "
                                                          "Tour</b>, or read the same walkthrough on the web from the button "
                                                          "beside it."),
                                           inner));
            col->addWidget(inner, 0, Qt::AlignHCenter);
            // With one part of stretch above and two below, the block sits a third of the way down
            // the spare height.
            col->addStretch(2);
        } else {
            const TourStep &step = TOUR_STEPS()[page];
            auto *title = tourText(step.title, pageWidget, titleStyle);
            title->setObjectName(QStringLiteral("tourPageTitle"));
            col->addWidget(title);
            col->addWidget(tourText(step.blurb, pageWidget, textStyle));
            if (!step.callout.isEmpty())
                col->addWidget(tourTipBox(step.callout, pageWidget));
            picture = new TourPicture(pageWidget);
            picture->onMarker = [this](int hotspot) { pressMarker(hotspot); };
            // The picture is the only stretching item, so it gets the height that the texts leave
            // over.
            col->addWidget(picture, 1);
            caption = new QLabel(pageWidget);
            caption->setObjectName(QStringLiteral("tourCaption"));
            caption->setWordWrap(true);
            caption->setAlignment(Qt::AlignCenter);
            caption->setStyleSheet(QStringLiteral("font-size: 12.5px; color: %1;").arg(tourTok("--text-muted")));
            col->addWidget(caption);
            dots = new QWidget(pageWidget);
            dots->setObjectName(QStringLiteral("tourDots"));
            new QHBoxLayout(dots);
            dots->layout()->setContentsMargins(0, 0, 0, 0);
            static_cast<QHBoxLayout *>(dots->layout())->setSpacing(6);
            col->addWidget(dots, 0, Qt::AlignHCenter);
            // Called last because it fills the picture, caption and dots created just above.
            showFrame();
        }
        pageWidget->show();
        stepCount->setText(QStringLiteral("STEP %1 OF %2").arg(page + 1).arg(kTourPageCount));
        stepCount->setAccessibleName(QStringLiteral("Step %1 of %2").arg(page + 1).arg(kTourPageCount));
        styleRail();
        placeProgress();
        back->setEnabled(page > 0);
        next->setText(onClosingPage() ? QStringLiteral("Let’s go →") : QStringLiteral("Next →"));
        next->setAccessibleName(onClosingPage() ? QStringLiteral("Let’s go") : QStringLiteral("Next"));
        // On the closing page the next button itself ends the tour, so skipping has no purpose
        // there.
        skip->setVisible(!onClosingPage());
    }

    // Shows the current picture of the step without rebuilding the page. It needs a step page, as
    // picture, caption and dots are null on the closing page.
    void showFrame()
    {
        const TourStep &step = TOUR_STEPS()[page];
        // The clamp keeps an index from outside within the step's pictures. It needs at least one
        // frame, because an empty list would give it an upper bound of -1.
        const TourFrame &f = step.frames[std::clamp(frame, 0, int(step.frames.size()) - 1)];
        picture->setFrame(f);
        caption->setText(f.caption);
        caption->setAccessibleName(f.caption);
        // takeAt() hands over the layout item but leaves the widget with its parent, so the two
        // are disposed of separately: the item here, the dot once the event loop runs again.
        while (QLayoutItem *item = dots->layout()->takeAt(0)) {
            if (QWidget *old = item->widget()) {
                old->hide();
                old->deleteLater();
            }
            delete item;
        }
        // A step with a single picture shows no dots, and the loop below creates none.
        dots->setVisible(step.frames.size() > 1);
        for (int i = 0; step.frames.size() > 1 && i < step.frames.size(); ++i) {
            auto *dot = new QFrame(dots);
            dot->setObjectName(QStringLiteral("tourDot"));
            const bool current = i == frame;
            // The current dot is drawn as a longer bar, so it differs by shape as well as by
            // colour.
            dot->setFixedSize(current ? 22 : 8, 8);
            dot->setStyleSheet(QStringLiteral("#tourDot { background: %1; border-radius: 4px; }")
                                   .arg(current ? tourTok("--accent") : tourTok("--icon-off")));
            dot->setAccessibleName(QStringLiteral("Picture %1 of %2").arg(i + 1).arg(step.frames.size()));
            dots->layout()->addWidget(dot);
            dot->show();
        }
    }

    // Answers a press on a marker: the function of the same name in the settings namespace decides
    // whether the picture moves on and what to click next, and this method shows the result.
    void pressMarker(int hotspot)
    {
        const TourStep &step = TOUR_STEPS()[page];
        // Copied before frame changes: hotspot is an index into the old picture's list and could
        // mean another spot, or none, in the next one.
        const TourHotspot pressed = step.frames[frame].hotspots[hotspot];
        const MarkerPress press = settings::pressMarker(step, frame, hotspot);
        if (press.moved) {
            frame = press.frame;
            // Must come before the popup is made, as it replaces the markers and the popup then
            // belongs to the new picture.
            showFrame();
        }
        pageWidget->show();
        // The popup.
        auto *box = new QFrame;
        box->setObjectName(QStringLiteral("tourPopup"));
        box->setAccessibleName(QStringLiteral("You clicked ") + pressed.label);
        box->setStyleSheet(QStringLiteral("#tourPopup { background: %1; border: 1px solid %2; border-radius: 10px; }")
                               .arg(tourTok("--bg-white"), tourTok("--border")));
        auto *col = new QVBoxLayout(box);
        col->setContentsMargins(14, 12, 14, 12);
        col->setSpacing(6);
        auto *head = new QHBoxLayout;
        auto *clicked = new QLabel(QStringLiteral("✓ You clicked ") + tourQuoted(pressed.label), box);
        clicked->setObjectName(QStringLiteral("tourPopupTitle"));
        clicked->setWordWrap(true);
        clicked->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 700; color: %1;").arg(tourTok("--success-text")));
        head->addWidget(clicked, 1);
        auto *x = new QPushButton(QStringLiteral("✕"), box);
        x->setObjectName(QStringLiteral("tourPopupClose"));
        x->setAccessibleName(QStringLiteral("Close"));
        x->setFixedSize(22, 22);
        x->setCursor(Qt::PointingHandCursor);
        x->setStyleSheet(QStringLiteral("#tourPopupClose { background: transparent; border: none; padding: 0; color: %1; font-size: 12px; }")
                             .arg(tourTok("--text-muted")));
        head->addWidget(x, 0, Qt::AlignTop);
        col->addLayout(head);
        const QString body = QStringLiteral("font-size: 12.5px; color: %1;").arg(tourTok("--text-primary"));
        auto *does = new QLabel(pressed.does, box);
        does->setObjectName(QStringLiteral("tourPopupDoes"));
        does->setWordWrap(true);
        does->setStyleSheet(body);
        col->addWidget(does);
        // frame already points at the new picture here, so this is the caption of what the press
        // has led to.
        if (press.moved) {
            auto *shows = new QLabel(step.frames[frame].caption, box);
            shows->setObjectName(QStringLiteral("tourPopupCaption"));
            shows->setWordWrap(true);
            shows->setStyleSheet(QStringLiteral("font-size: 12.5px; font-style: italic; color: %1;").arg(tourTok("--text-secondary")));
            col->addWidget(shows);
        }
        auto *hintRow = new QHBoxLayout;
        hintRow->setSpacing(6);
        auto *hint = new QLabel(box);
        hint->setObjectName(QStringLiteral("tourPopupHint"));
        hint->setWordWrap(true);
        hint->setStyleSheet(QStringLiteral("font-size: 12.5px; font-weight: 600; color: %1;").arg(tourTok("--accent-text")));
        // With a spot left to press, the popup names it beside a pulsing dot like the marker's;
        // with none, it sends the user to the footer's Next button.
        if (press.hint) {
            hintRow->addWidget(new PulseDot(box), 0, Qt::AlignTop);
            hint->setText(QStringLiteral("Next: click ") + tourQuoted(press.hint->label) + QStringLiteral("."));
        } else {
            hint->setText(QStringLiteral("That’s the whole flow — hit Next below."));
        }
        hint->setAccessibleName(hint->text());
        hintRow->addWidget(hint, 1);
        col->addLayout(hintRow);
        // The check covers the case that the page has been replaced by one without a picture.
        QObject::connect(x, &QPushButton::clicked, q, [this] {
            if (picture)
                picture->closePopup();
        });
        // The popup keeps clear of the spot to click next, or of the one just pressed when there
        // is no next, so it does not cover what it talks about.
        const HotspotPosition away = hotspotPosition(press.hint ? press.hint->pos : pressed.pos);
        picture->showPopup(box, away);
        // The focus moves to the popup's close button, since the marker that had it may just have
        // been removed. The button is inside the dialog, so the arrow keys go on working.
        x->setFocus(Qt::OtherFocusReason);
    }

    // The last step of closing. Deletion is only scheduled before the callback runs, and the
    // callback is moved into a local first, so it does not depend on the dialog's members while it
    // runs.
    void finish()
    {
        q->hide();
        q->deleteLater();
        if (auto done = std::move(onClose))
            done();
    }
};

// The order matters: the callbacks are stored and q is set before build(), the body and footer
// buttons have to exist before they are handed to the frame, and render() writes to them all.
GuidedTour::GuidedTour(QWidget *window, std::function<void()> onClose, TourFlagPorts flag)
    : widgets::DialogShell(window, {QStringLiteral("guidedTourTitle"), QStringLiteral("Guided tour"), {}, {}, 1180}),
      d(std::make_unique<Private>())
{
    d->q = this;
    d->onClose = std::move(onClose);
    d->flag = std::move(flag);
    setAccessibleName(QStringLiteral("Guided tour"));
    titleLabel()->parentWidget()->hide(); // the pages carry their own titles; the card keeps the name
    setOnEscape([this] { close(); });
    d->build();
    d->fitContent();
    setBody(d->content);
    setFooter({d->skip, d->back, d->next});
    d->render();
    // Starting on the next button lets the keyboard drive the tour from the first page.
    d->next->setFocus(Qt::OtherFocusReason);
}

GuidedTour::~GuidedTour() = default;

// The dialog deletes itself after closing, so the returned pointer is valid only until then; a
// caller that keeps it should use a guarded pointer.
GuidedTour *GuidedTour::open(QWidget *window, std::function<void()> onClose)
{
    return new GuidedTour(window, std::move(onClose));
}

int GuidedTour::page() const { return d->page; }
int GuidedTour::frame() const { return d->frame; }
bool GuidedTour::closing() const { return d->closing; }
// Null when no popup is open and on the closing page.
QWidget *GuidedTour::popup() const { return d->picture ? d->picture->popup() : nullptr; }

// Values outside the tour are brought to its nearest end, so -3 opens page 0. Going to the current
// page again rebuilds it and returns to its first picture.
void GuidedTour::goToPage(int page)
{
    if (d->closing)
        return;
    d->page = std::clamp(page, 0, kTourPageCount - 1);
    d->frame = 0;
    d->render();
}

void GuidedTour::next()
{
    // On the last page the same button finishes the tour, so the Right key closes it there too.
    if (d->onClosingPage())
        close();
    else
        goToPage(d->page + 1);
}

void GuidedTour::back()
{
    // Does nothing on the first page, which also covers the Left key there.
    if (d->page > 0)
        goToPage(d->page - 1);
}

// Skip, the cross, Escape and the last page's button all end here, so each of these ways marks the
// tour as seen. The flag lets only the first call through.
void GuidedTour::close()
{
    if (d->closing)
        return;
    d->closing = true;
    // Geometry and snapshot are taken while the card is still shown; from then on paintEvent()
    // draws the snapshot in its place.
    d->closingFrom = card()->geometry();
    d->closingCard = card()->grab();
    card()->hide();
    // Done before the fade, so the tour counts as seen even if the dialog is destroyed before the
    // fade ends.
    markTourSeen(d->flag);
    d->fade = new QVariantAnimation(this);
    d->fade->setStartValue(0.0);
    d->fade->setEndValue(1.0);
    d->fade->setDuration(kTourCloseMs);
    // The animation only asks for repaints; paintEvent() reads its value.
    connect(d->fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &) { update(); });
    d->fade->start();
    const std::weak_ptr<int> alive = d->alive;
    // The delay equals the fade's duration. The dialog may be destroyed earlier, for instance with
    // its window, so the token is tested before any member is used.
    clock().after(kTourCloseMs, [this, alive] {
        if (!alive.expired())
            d->finish();
    });
}

bool GuidedTour::eventFilter(QObject *watched, QEvent *event)
{
    // The card takes most of the window's height, so the pictures are as large as the window allows.
    if (watched == parentWidget() && event->type() == QEvent::Resize && d->content)
        d->fitContent();
    if (watched == card() && event->type() == QEvent::Resize)
        if (d->progressTrack && watched == d->progressTrack && event->type() == QEvent::Resize)
        d->placeProgress();
    // The arrow keys turn pages from any widget within the dialog, but not during the closing
    // fade.
    if (event->type() == QEvent::KeyPress && isVisible() && !d->closing) {
        auto *w = qobject_cast<QWidget *>(watched);
        auto *key = static_cast<QKeyEvent *>(event);
        const bool inside = w && (w == this || isAncestorOf(w));
        // With a modifier held, the key is left to the base class and the focused widget.
        if (inside && key->modifiers() == Qt::NoModifier) {
            if (key->key() == Qt::Key_Right) {
                next();
                // Returning true consumes the key, so the focused widget does not also act on it,
                // for example by moving the focus.
                return true;
            }
            if (key->key() == Qt::Key_Left) {
                back();
                return true;
            }
        }
    }
    return DialogShell::eventFilter(watched, event);
}

// Paints normally until closing begins; after that it draws the fading backdrop and the card's
// snapshot itself, as the real card is hidden.
void GuidedTour::paintEvent(QPaintEvent *event)
{
    if (!d->closing) {
        DialogShell::paintEvent(event);
        return;
    }
    // t runs from 0 to 1 over the fade. Should there be no animation, 1 stands for the end state,
    // where nothing is visible.
    const double t = d->fade ? std::clamp(d->fade->currentValue().toDouble(), 0.0, 1.0) : 1.0;
    QPainter p(this);
    QColor scrim = tourColour("--scrim-strong");
    // Scales the colour's own opacity, so the fade starts from the strength the theme gives it and
    // not from full cover.
    scrim.setAlphaF(scrim.alphaF() * (1.0 - t));
    p.fillRect(rect(), scrim);
    p.setOpacity(1.0 - t);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The card shrinks by up to 6 % about its centre while it fades. At t = 0.5 the scale is 0.97
    // and the opacity 0.5, so a card of 1000 x 700 is drawn at 970 x 679.
    const double scale = 1.0 - 0.06 * t;
    const QRectF from(d->closingFrom);
    QRectF to(0, 0, from.width() * scale, from.height() * scale);
    to.moveCenter(from.center());
    // The source rectangle is in the snapshot's own pixels, which on a high-density screen are
    // more than the logical size of the target; the whole image is mapped either way.
    p.drawPixmap(to, d->closingCard, QRectF(d->closingCard.rect()));
}

} // namespace bc::settings
