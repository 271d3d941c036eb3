/*
 * Shows a modal card over a window as a child widget that covers it, not as a separate window. The
 * constructor builds head, scrolling body and footer, installs event filters and takes focus;
 * setBody and setFooter then fill the card, and each measures it again through fitToWindow. The
 * event filter keeps keys and focus from the widgets behind and follows the window's resizes.
 * paintEvent draws the scrim and a cached shadow made by blurring an alpha mask, and the footer's
 * own layout wraps its controls. Stacked frames recognise each other by the backdrop's object
 * name.
 */
#include "widgets/dialogShell.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::widgets {

namespace {
QString tok(const char *name, theme::Mode mode) { return theme::token(QString::fromLatin1(name), mode); }

// The footer's row: controls aligned to the right with a fixed gap, wrapping onto further rows (also
// right-aligned) when the card is too narrow for all of them.
class WrapRowLayout final : public QLayout {
public:
    explicit WrapRowLayout(QWidget *parent, int gap) : QLayout(parent), gap_(gap) {}
    ~WrapRowLayout() override
    {
        // A layout owns its items but not the widgets in them, so deleting the items leaves the
        // controls to their parent widget.
        while (QLayoutItem *item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem *item) override { items_.append(item); }
    int count() const override { return int(items_.size()); }
    QLayoutItem *itemAt(int i) const override { return items_.value(i); }
    // The null for an index out of range is what ends loops such as the destructor's.
    QLayoutItem *takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of the same code that places the items, so the height promised always matches the
    // rows drawn. The zero height of the rectangle does not matter, as arrange reads only its top
    // and width.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    // Everything in one row: controls 80, 100 and 60 wide with a gap of 10 ask for 260, plus the
    // margins.
    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        int w = 0, h = 0;
        for (QLayoutItem *item : items_) {
            if (item->isEmpty())
                continue;
            const QSize s = item->sizeHint();
            w += (w > 0 ? gap_ : 0) + s.width();
            h = std::max(h, s.height());
        }
        return {w + m.left() + m.right(), h + m.top() + m.bottom()};
    }
    // The narrowest usable width is that of the widest single control, since all others can wrap.
    // The height counts one row only; heightForWidth tells the real height once the width is
    // known.
    QSize minimumSize() const override
    {
        const QMargins m = contentsMargins();
        int w = 0, h = 0;
        for (QLayoutItem *item : items_) {
            if (item->isEmpty())
                continue;
            w = std::max(w, item->minimumSize().width());
            h = std::max(h, item->sizeHint().height());
        }
        return {w + m.left() + m.right(), h + m.top() + m.bottom()};
    }

private:
    // Lays the visible items out in rows within rect (when apply) and returns the height used.
    int arrange(const QRect &rect, bool apply) const
    {
        const QMargins m = contentsMargins();
        const QRect area = rect.marginsRemoved(m);
        QList<QList<QLayoutItem *>> rows(1);
        int rowWidth = 0;
        for (QLayoutItem *item : items_) {
            if (item->isEmpty())
                continue;
            const int w = item->sizeHint().width();
            // With an area 200 wide, controls of 80 and 100 make 190 with their gap, and a third
            // of 60 would need 260, so it starts a new row. The first control of a row is never
            // wrapped, so one wider than the area still gets a row.
            if (!rows.last().isEmpty() && rowWidth + gap_ + w > area.width()) {
                rows.append(QList<QLayoutItem *>());
                rowWidth = 0;
            }
            rowWidth += (rows.last().isEmpty() ? 0 : gap_) + w;
            rows.last().append(item);
        }
        int y = area.top();
        for (const QList<QLayoutItem *> &row : rows) {
            if (row.isEmpty())
                continue;
            int width = 0, height = 0;
            for (QLayoutItem *item : row) {
                width += (width > 0 ? gap_ : 0) + item->sizeHint().width();
                height = std::max(height, item->sizeHint().height());
            }
            // QRect::right() is the last column inside the rectangle, hence the + 1. A row of 190
            // in an area 200 wide starting at 0 begins at x = 10.
            int x = area.right() + 1 - width;
            for (QLayoutItem *item : row) {
                const QSize s = item->sizeHint();
                if (apply)
                    item->setGeometry(QRect(QPoint(std::max(x, area.left()), y + (height - s.height()) / 2),
                                            QSize(std::min(s.width(), area.width()), s.height())));
                x += s.width() + gap_;
            }
            y += height + gap_;
        }
        // Takes off the gap added after the last row: two rows 36 high give 36 + 10 + 36 = 82.
        // With no visible items the content height is 0.
        const int used = y > area.top() ? y - gap_ - area.top() : 0;
        return used + m.top() + m.bottom();
    }

    QList<QLayoutItem *> items_;
    int gap_;
};

constexpr int kShadowBlur = 20;   // how far the shadow spreads past the card
constexpr int kShadowOffset = 12; // and how far it drops

// Three box blurs approach a Gaussian; each pass runs along rows and then columns of an alpha plane.
void blurPlane(std::vector<int> &plane, int w, int h, int radius)
{
    // Holds a copy of the row or column being blurred, because results are written over the values
    // the moving window still has to read.
    std::vector<int> line(size_t(std::max(w, h)));
    // Blurs count lines of length values each; step is the distance between neighbours in a line
    // and stride the distance between the starts of lines. The length must be at least 1 for the
    // clamping to work.
    auto pass = [&](int count, int length, int step, int stride) {
        for (int i = 0; i < count; ++i) {
            int *at = plane.data() + size_t(i) * size_t(stride);
            for (int k = 0; k < length; ++k)
                line[size_t(k)] = at[size_t(k) * size_t(step)];
            // The window's first sum, with positions past either end taken as the end value.
            int sum = 0;
            for (int k = -radius; k <= radius; ++k)
                sum += line[size_t(std::clamp(k, 0, length - 1))];
            for (int k = 0; k < length; ++k) {
                at[size_t(k) * size_t(step)] = sum / (2 * radius + 1);
                // Slides the window by adding the value that enters and dropping the one that
                // leaves, so the cost per value does not grow with the radius. For radius 6 at k =
                // 10, value 17 comes in and value 4 goes out.
                sum += line[size_t(std::min(k + radius + 1, length - 1))] - line[size_t(std::max(k - radius, 0))];
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        // Rows first: h lines of w neighbouring values. The columns follow as w lines of h values,
        // each w apart.
        pass(h, w, 1, w);
        pass(w, h, w, 1);
    }
}

// A blurred rounded rectangle the size of the card, with room for the blur around it.
QImage cardShadow(QSize card, QColor colour)
{
    // The image is larger than the card by this much on every side, so a 400 by 300 card gives 480
    // by 380. paintEvent uses the same amount to place it; change both together.
    const int pad = 2 * kShadowBlur;
    QImage shape(card + QSize(2 * pad, 2 * pad), QImage::Format_Alpha8);
    shape.fill(0);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRect(QPoint(pad, pad), card), 14, 14);
    }
    const int w = shape.width(), h = shape.height();
    std::vector<int> plane(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        // Read row by row because QImage may pad its rows, while the plane has no padding.
        const uchar *row = shape.constScanLine(y);
        for (int x = 0; x < w; ++x)
            plane[size_t(y) * size_t(w) + size_t(x)] = row[x];
    }
    // 20 / 3 gives a radius of 6, and three rounds spread at most 18 px, so the fade ends well
    // inside the 40 px margin.
    blurPlane(plane, w, h, kShadowBlur / 3);
    QImage out(shape.size(), QImage::Format_ARGB32_Premultiplied);
    const int strength = colour.alpha();
    for (int y = 0; y < h; ++y) {
        auto *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        // The mask scales the colour's own alpha: a fully covered pixel (255) with a colour alpha
        // of 102 gets 102. The image format needs the colour multiplied by that alpha.
        for (int x = 0; x < w; ++x)
            row[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(),
                                        plane[size_t(y) * size_t(w) + size_t(x)] * strength / 255));
    }
    return out;
}

// A widget counts as inside itself; a null widget is inside nothing.
bool isInside(const QWidget *w, const QWidget *ancestor)
{
    for (; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}

// Whether a widget belongs to a frame (this one, or one opened over it) rather than to the window
// behind: only widgets behind every frame are kept from keys and focus.
bool insideAFrame(const QWidget *w)
{
    for (; w; w = w->parentWidget())
        if (w->objectName() == QLatin1String("dialogShellBackdrop"))
            return true;
    return false;
}
} // namespace

DialogShell::DialogShell(QWidget *window, DialogShellProps props)
    : QWidget(window), window_(window), props_(std::move(props))
{
    // isTopmostFrame and insideAFrame find frames by this name, so it must change in all three
    // places or in none.
    setObjectName(QStringLiteral("dialogShellBackdrop"));
    // Keeps mouse events the frame does not handle from passing up to the window.
    setAttribute(Qt::WA_NoMousePropagation);
    const theme::Mode mode = theme::currentMode();

    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("dialogShellCard"));
    card_->setAccessibleName(props_.title);
    card_->setAccessibleDescription(QStringLiteral("modal dialog"));
    card_->setStyleSheet(QStringLiteral("#dialogShellCard { background: %1; border: 1px solid %2; border-radius: 14px; }"
                                        "#dialogShellCard QLabel { color: %3; }")
                             .arg(tok("--bg-white", mode), tok("--border", mode), tok("--text-primary", mode)));

    auto *column = new QVBoxLayout(card_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    head_ = new QWidget(card_);
    auto *head = head_;
    auto *headLayout = new QVBoxLayout(head);
    headLayout->setContentsMargins(24, 22, 24, 0);
    headLayout->setSpacing(8);
    title_ = new QLabel(props_.title, head);
    title_->setObjectName(props_.titleId.isEmpty() ? QStringLiteral("dialogShellTitle") : props_.titleId);
    title_->setWordWrap(true);
    title_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; color: %1;").arg(tok("--text-primary", mode)));
    headLayout->addWidget(title_);
    subtitle_ = new QLabel(props_.subtitle, head);
    subtitle_->setWordWrap(true);
    subtitle_->setStyleSheet(QStringLiteral("font-size: 13.5px; color: %1;").arg(tok("--text-secondary", mode)));
    subtitle_->setVisible(!props_.subtitle.isEmpty());
    headLayout->addWidget(subtitle_);
    column->addWidget(head);

    body_ = new QScrollArea(card_);
    body_->setWidgetResizable(true);
    body_->setFrameShape(QFrame::NoFrame);
    body_->setFocusPolicy(Qt::NoFocus); // focus goes to the body's controls, not the scroller
    body_->setMinimumHeight(1);          // the card sizes the body to its content (fitToWindow)
    body_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    body_->viewport()->setAutoFillBackground(false);
    column->addWidget(body_, 1);

    footer_ = new QFrame(card_);
    footer_->setObjectName(QStringLiteral("dialogShellFooter"));
    footer_->setStyleSheet(QStringLiteral("#dialogShellFooter { border-top: 1px solid %1; }").arg(tok("--border", mode)));
    footerRow_ = new WrapRowLayout(footer_, 10);
    footerRow_->setContentsMargins(24, 14, 24, 18);
    footer_->hide();
    column->addWidget(footer_);

    // The filter on the window follows its resizes; the one on the application sees the key and
    // focus events of every widget.
    window_->installEventFilter(this);
    qApp->installEventFilter(this);
    fitToWindow();
    // Modal: what had focus behind the frame gets it back when the frame goes.
    previousFocus_ = window_->focusWidget();
    show();
    raise();
    // Has to come after previousFocus_ is recorded, or the frame would remember its own control.
    takeFocus();
}

// Children are kept in stacking order with the topmost last, so the first visible frame found from
// the end is the one on top.
bool DialogShell::isTopmostFrame() const
{
    const QObjectList &siblings = window_->children();
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it) {
        auto *w = qobject_cast<QWidget *>(*it);
        if (w && w->isVisible() && w->objectName() == QLatin1String("dialogShellBackdrop"))
            return w == this;
    }
    return false;
}

void DialogShell::takeFocus()
{
    // The first control of the card that takes focus, else the card itself.
    for (QWidget *w : card_->findChildren<QWidget *>()) {
        // Click-only controls are passed over. Visibility is judged relative to the card, so it
        // does not depend on the window being shown.
        if (w->isVisibleTo(card_) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    card_->setFocusPolicy(Qt::StrongFocus);
    card_->setFocus(Qt::OtherFocusReason);
}

DialogShell::~DialogShell()
{
    // Removed before focus goes back, or this filter would see the FocusIn behind the frame as
    // stray focus. The application may already be gone at shutdown.
    if (qApp)
        qApp->removeEventFilter(this);
    if (previousFocus_)
        previousFocus_->setFocus(Qt::OtherFocusReason);
}

// The scroll area takes ownership of the holder, and through it of the body, and deletes the
// holder it had before.
void DialogShell::setBody(QWidget *body)
{
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("dialogShellBody"));
    holder->setStyleSheet(QStringLiteral("#dialogShellBody { background: transparent; }"));
    auto *l = new QVBoxLayout(holder);
    l->setContentsMargins(24, 16, 24, 16);
    l->addWidget(body);
    l->addStretch(1); // content sits at the top when the body is taller than it
    body_->setWidget(holder);
    fitToWindow();
    // Focus resting on the card itself is only takeFocus's fallback, so new content gets another
    // chance at it; focus already on a control inside is left alone.
    if (!isInside(QApplication::focusWidget(), card_) || QApplication::focusWidget() == card_)
        takeFocus();
}

void DialogShell::setFooter(const QList<QWidget *> &controls)
{
    while (footerRow_->count() > 0) {
        QLayoutItem *item = footerRow_->takeAt(0);
        // Deleted later, not at once, so a footer button may replace the footer from its own click
        // handler. For the same reason the new list must not reuse a control from the old one.
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    for (QWidget *c : controls)
        footerRow_->addWidget(c);
    // Set before measuring, because fitToWindow counts a hidden footer as having no height.
    footer_->setVisible(!controls.isEmpty());
    fitToWindow();
    if (!isInside(QApplication::focusWidget(), card_) || QApplication::focusWidget() == card_)
        takeFocus();
}

void DialogShell::setOnEscape(std::function<void()> onEscape) { props_.onEscape = std::move(onEscape); }

// A width share, when given, replaces the maximum width; a height share only lowers the upper
// limit. In a 1000 by 700 window a maximum width of 520 holds, and a wanted height of 300 puts the
// card at (240, 200); in a window 400 wide the card shrinks to 368 to keep 16 px on each side.
void DialogShell::fitToWindow()
{
    setGeometry(window_->rect());
    const int pad = 16;
    const int widest = props_.widthShare > 0 ? int(window_->width() * props_.widthShare) : props_.maxWidth;
    const int width = std::min(widest, std::max(0, window_->width() - 2 * pad));
    int maxHeight = std::max(0, window_->height() - 32);
    if (props_.heightShare > 0)
        maxHeight = std::min(maxHeight, int(window_->height() * props_.heightShare));
    card_->setFixedWidth(width);
    card_->setMaximumHeight(maxHeight);
    // Head, body content and footer at this width, inside the 1 px border; the body scrolls when the
    // sum is taller than the window allows.
    auto heightAt = [width](QWidget *w) {
        // isHidden tells whether a widget was hidden on purpose, so parts count correctly even
        // before the frame is shown. The body's widget is null until setBody is called.
        if (!w || w->isHidden())
            return 0;
        const int inner = width - 2;
        return w->hasHeightForWidth() ? w->heightForWidth(inner) : w->sizeHint().height();
    };
    const int wanted = 2 + heightAt(head_) + heightAt(body_->widget()) + heightAt(footer_);
    const int height = std::min(maxHeight, wanted);
    card_->resize(width, height);
    card_->move((window_->width() - width) / 2, (window_->height() - height) / 2);
}

bool DialogShell::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Resize)
        fitToWindow();
    auto *w = qobject_cast<QWidget *>(watched);
    // Widgets of other windows, such as menus and popups, pass untouched, and so does everything
    // while the frame is hidden.
    if (!w || w->window() != window_ || !isVisible())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && props_.onEscape) {
            // Qt asks with ShortcutOverride first; accepting it makes the key come back as an
            // ordinary KeyPress, and only that one runs the callback.
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept(); // keep Escape from the window's shortcuts: it is the frame's
                return true;
            }
            // Called through a copy, since the callback may replace props_.onEscape or destroy the
            // frame. No member is touched after the call.
            auto onEscape = props_.onEscape;
            onEscape();
            return true;
        }
        // Keys never reach the controls behind the frame.
        if (!insideAFrame(w) && w != window_)
            return true;
        break;
    }
    // Only the topmost frame answers, and focus in any frame is left alone, so stacked frames do
    // not pull it from each other. The call is queued so that the current focus change can finish
    // first.
    case QEvent::FocusIn:
        // Focus that wanders behind the frame (Tab, a click that got through) comes back to it.
        if (!insideAFrame(w) && w != window_ && isTopmostFrame())
            QMetaObject::invokeMethod(this, &DialogShell::takeFocus, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void DialogShell::paintEvent(QPaintEvent *)
{
    const theme::Mode mode = theme::currentMode();
    QPainter p(this);
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim-strong"), mode));
    // The shadow is drawn here rather than as an effect on the card, which would render the whole card
    // off-screen and blur it again on every repaint of any control inside it.
    const QColor colour = theme::color(QStringLiteral("--shadow-dialog"), mode);
    if (card_->size().isEmpty() || colour.alpha() == 0)
        return;
    // The blur is redone only when the card's size or the shadow colour changes; other repaints
    // reuse the image.
    if (shadowFor_ != card_->size() || shadowColour_ != colour.rgba()) {
        shadow_ = cardShadow(card_->size(), colour);
        shadowFor_ = card_->size();
        shadowColour_ = colour.rgba();
    }
    const int pad = 2 * kShadowBlur;
    // Undoes the image's margin and adds the drop: for a card at (240, 200) the image goes to
    // (200, 172).
    p.drawImage(card_->pos() + QPoint(-pad, -pad + kShadowOffset), shadow_);
}

// A press on the scrim ends here.
void DialogShell::mousePressEvent(QMouseEvent *event) { event->accept(); }

// The looks are bits that may be combined. All rules have the same selector, so where two set one
// property the later wins: Link's narrower padding replaces the common one.
QString buttonStyle(int looks, theme::Mode mode)
{
    QString css = QStringLiteral("QPushButton { padding: 9px 18px; border-radius: 8px; font-size: 13.5px; "
                                 "font-weight: 600; border: 1px solid transparent; }");
    if (looks & Primary)
        css += QStringLiteral("QPushButton { background: %1; border-color: %1; color: %2; }")
                   .arg(tok("--accent", mode), tok("--text-inverse", mode));
    if (looks & Ghost)
        css += QStringLiteral("QPushButton { background: %1; color: %2; border-color: %3; }")
                   .arg(tok("--bg-white", mode), tok("--text-primary", mode), tok("--border", mode));
    if (looks & Link)
        css += QStringLiteral("QPushButton { background: transparent; border: none; color: %1; padding: 9px 6px; }")
                   .arg(tok("--text-muted", mode));
    return css;
}

} // namespace bc::widgets
