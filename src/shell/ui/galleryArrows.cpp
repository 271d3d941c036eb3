/*
 * Lays two buttons and a counter over a viewer and turns clicks and arrow keys into calls of onGo
 * with a target index. The state lives in props_, which changes only through setProps(); neither a
 * click nor a key moves the index by itself, so the owner answers onGo by passing new props. Key
 * handling is split in two: galleryKey() decides from plain values, while eventFilter() works out
 * where the focus is and whether the press counts. The same filter follows the viewer's size.
 */
#include "shell/ui/galleryArrows.h"

#include "widgets/themedStyle.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegion>
#include <QTextEdit>

namespace bc::shell {

namespace {

constexpr int kArrowSize = 48;
constexpr int kEdgeGap = 12;

// A read-only text area does not count as text focus, so the arrow keys still page there, while a
// line edit, spin box or combo box counts in any state. For a viewport the answer is that of the
// text area around it, which ends the recursion after one step.
bool isTextFocus(const QWidget *w)
{
    if (!w)
        return false;
    if (qobject_cast<const QLineEdit *>(w) || qobject_cast<const QAbstractSpinBox *>(w) ||
        qobject_cast<const QComboBox *>(w))
        return true;
    if (const auto *te = qobject_cast<const QTextEdit *>(w))
        return !te->isReadOnly();
    if (const auto *pe = qobject_cast<const QPlainTextEdit *>(w))
        return !pe->isReadOnly();
    // The viewport of a text area holds the focus proxy's events too.
    return w->parentWidget() && (qobject_cast<const QTextEdit *>(w->parentWidget()) ||
                                 qobject_cast<const QPlainTextEdit *>(w->parentWidget())) &&
           isTextFocus(w->parentWidget());
}

} // namespace

// With three pictures, Right at index 1 gives target 2. Left at index 0 gives target -1, which is
// reported as handled without an index.
GalleryKeyResult galleryKey(int key, Qt::KeyboardModifiers modifiers, bool focusInText, int index, int count)
{
    if (key != Qt::Key_Left && key != Qt::Key_Right)
        return {};
    // Shift is not in this mask, so Shift with an arrow pages like the arrow alone.
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return {};
    if (focusInText || count < 2 || index < 0)
        return {};
    const int target = index + (key == Qt::Key_Left ? -1 : 1);
    // Handled at an end too, so the key is swallowed and does not act on the viewer beneath.
    if (target < 0 || target >= count)
        return {true, std::nullopt};
    return {true, target};
}

GalleryArrows::GalleryArrows(QWidget *viewer)
    : QWidget(viewer), viewer_(viewer)
{
    setAttribute(Qt::WA_NoSystemBackground);
    const QString arrowStyle =
        QStringLiteral("QPushButton { background: {--media-control-bg}; color: {--text-inverse}; border: none;"
                       " border-radius: %1px; font-size: 22px; }"
                       " QPushButton:hover { background: {--media-control-hover}; }"
                       " QPushButton:disabled { background: {--media-control-disabled}; color: {--media-control-text-disabled}; }")
            .arg(kArrowSize / 2);
    previous_ = new QPushButton(QStringLiteral("‹"), this);
    next_ = new QPushButton(QStringLiteral("›"), this);
    for (QPushButton *b : {previous_, next_}) {
        b->setFixedSize(kArrowSize, kArrowSize);
        widgets::setThemedStyle(b, arrowStyle);
        b->setCursor(Qt::PointingHandCursor);
        // A click on an arrow leaves the keyboard focus where it was.
        b->setFocusPolicy(Qt::NoFocus);
    }
    counter_ = new QLabel(this);
    counter_->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(counter_, QStringLiteral("QLabel { background: {--media-counter-bg}; color: {--text-inverse};"
                                                     " border-radius: 10px; padding: 2px 10px; }"));
    connect(previous_, &QPushButton::clicked, this, [this] { go(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { go(1); });
    viewer_->installEventFilter(this);
    // The application-wide filter is what lets the keys work when the focus lies outside the
    // viewer.
    qApp->installEventFilter(this);
    // The default props have count 0 and index -1, so the overlay starts hidden.
    setProps({});
}

GalleryArrows::~GalleryArrows() { qApp->removeEventFilter(this); }

// Hides everything when there are fewer than two pictures or no current one. Otherwise index 2 of
// 3 shows "3 of 3" with the next arrow disabled.
void GalleryArrows::setProps(GalleryProps props)
{
    props_ = std::move(props);
    const bool drawn = props_.count >= 2 && props_.index >= 0;
    setVisible(drawn);
    if (!drawn)
        return;
    previous_->setAccessibleName(QStringLiteral("Previous %1").arg(props_.noun));
    previous_->setToolTip(QStringLiteral("Previous %1 (←)").arg(props_.noun));
    next_->setAccessibleName(QStringLiteral("Next %1").arg(props_.noun));
    next_->setToolTip(QStringLiteral("Next %1 (→)").arg(props_.noun));
    previous_->setEnabled(props_.index > 0);
    next_->setEnabled(props_.index < props_.count - 1);
    counter_->setText(QStringLiteral("%1 of %2").arg(props_.index + 1).arg(props_.count));
    relayout();
    raise();
}

bool GalleryArrows::shown() const { return isVisible() && viewer_->isVisible(); }

void GalleryArrows::go(int delta)
{
    // Uses the index of the last setProps() and checks the range again before calling out.
    const int target = props_.index + delta;
    if (target < 0 || target >= props_.count || !props_.onGo)
        return;
    props_.onGo(target);
}

// In a viewer of 800 by 600 the arrows sit at y = (600 - 48) / 2 = 276, the left one at x = 12 and
// the right one at x = 800 - 12 - 48 = 740. The counter is sized to its text first, because its
// position depends on its width.
void GalleryArrows::relayout()
{
    setGeometry(viewer_->rect());
    const int midY = (height() - kArrowSize) / 2;
    previous_->move(kEdgeGap, midY);
    next_->move(width() - kEdgeGap - kArrowSize, midY);
    counter_->adjustSize();
    counter_->move((width() - counter_->width()) / 2, height() - counter_->height() - kEdgeGap);
    // Only the controls take the pointer; everything else reaches the viewer beneath.
    setMask(QRegion(previous_->geometry()) + QRegion(next_->geometry()) + QRegion(counter_->geometry()));
}

bool GalleryArrows::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == viewer_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        if (isVisible())
            relayout();
        return false;
    }
    if (event->type() != QEvent::KeyPress || !props_.keys || !shown())
        return false;
    // A press that nobody accepts is offered to each parent in turn and passes this filter every
    // time; without the next test one press could be judged repeatedly. With no focus widget, the
    // window's own event counts instead.
    auto *key = static_cast<QKeyEvent *>(event);
    // The window's own key events: each press is seen once, at the widget that has the focus.
    if (watched != QApplication::focusWidget() && !(QApplication::focusWidget() == nullptr && watched == window()))
        return false;
    const GalleryKeyResult r =
        galleryKey(key->key(), key->modifiers(), isTextFocus(QApplication::focusWidget()), props_.index, props_.count);
    if (!r.handled)
        return false;
    if (r.go && props_.onGo)
        props_.onGo(*r.go);
    return true;
}

} // namespace bc::shell
