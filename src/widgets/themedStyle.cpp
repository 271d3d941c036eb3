/*
 * Fills theme values into style sheet templates and draws one focus ring around the button that
 * the keyboard reached. A template stays on its widget as a dynamic property, so a later pass over
 * the widget tree can resolve it again once the theme mode has changed. The ring is driven by an
 * event filter on the application, which the first restyling or the first question for the ring's
 * widget installs. That filter moves a single ring widget between parents as the focus moves.
 */
#include "widgets/themedStyle.h"

#include "core/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVariant>

namespace bc::widgets {

QString themeToken(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }

namespace {
// setThemedStyle writes the unresolved template under this property name and restyleThemed reads
// it back, so both must use the same key.
const char *kThemedStyle = "bcThemedStyle";

// Copies the text between the places unchanged and puts the token's value where each place stood:
// in "color: {--border};" the token looked up is "--border", without its braces.
QString resolveTokens(const QString &styleTemplate)
{
    // The "--" must follow the brace directly, so the brace that opens a rule, as in "QMenu {
    // color", is left as it is.
    static const QRegularExpression place(QStringLiteral("\\{(--[a-z0-9-]+)\\}"));
    QString out;
    qsizetype last = 0;
    auto it = place.globalMatch(styleTemplate);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(styleTemplate).mid(last, m.capturedStart() - last);
        out += theme::token(m.captured(1), theme::currentMode());
        last = m.capturedEnd();
    }
    // The rest after the last place; with no place at all, last is still 0 and the whole template
    // is copied.
    out += QStringView(styleTemplate).mid(last);
    return out;
}
} // namespace

namespace {

// The ring itself: transparent to the pointer, never focused, above the button's siblings.
class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme::color(QStringLiteral("--accent-text"), theme::currentMode()), 2));
        p.setBrush(Qt::NoBrush);
        // A 2 px pen paints 1 px to each side of its path, so the path lies 1 px inside the
        // widget; on the edge itself the outer half would be cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
};

// Follows the focus over the whole program: a button reached with the keyboard (Tab, Shift+Tab or its
// shortcut) gets the ring, not one given the focus by a click or by the program. The ring follows it
// while it moves or resizes and goes when it loses the focus or hides.
class FocusRingFollower : public QObject {
public:
    explicit FocusRingFollower(QObject *parent) : QObject(parent) {}
    QWidget *ring() const { return ring_ && ring_->isVisible() ? ring_.data() : nullptr; }

    // Sees the events of the whole application, so watched may be any object, not just a widget.
    // It returns false throughout, so the events still reach their receivers.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
            // A button focused by a click or by the program drops a ring that is still up; focus
            // on other widgets is left to the FocusOut of the button that had it.
            if (isButton(watched)) {
                if (fromKeyboard(static_cast<QFocusEvent *>(event)->reason()))
                    follow(static_cast<QWidget *>(watched));
                else
                    drop();
            }
            break;
        case QEvent::FocusOut:
            if (watched == target_)
                drop();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (watched == target_)
                place();
            break;
        case QEvent::Hide:
            if (watched == target_)
                drop();
            break;
        default:
            break;
        }
        return false;
    }

private:
    static bool fromKeyboard(Qt::FocusReason reason)
    {
        return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    }
    static bool isButton(QObject *o)
    {
        // The ring becomes a sibling of the button, so a button without a parent, or one that is a
        // window itself, has no place for it.
        return o->isWidgetType() && (qobject_cast<QPushButton *>(o) || qobject_cast<QToolButton *>(o))
            && static_cast<QWidget *>(o)->parentWidget() && !static_cast<QWidget *>(o)->isWindow();
    }
    void follow(QWidget *button)
    {
        target_ = button;
        // The ring is kept while the focus moves among buttons of one parent. For another parent
        // it is made anew, as it is also when its old parent was destroyed and took it along.
        if (!ring_ || ring_->parentWidget() != button->parentWidget()) {
            delete ring_.data();
            ring_ = new FocusRing(button->parentWidget());
        }
        place();
        ring_->show();
    }
    void place()
    {
        if (!ring_ || !target_)
            return;
        // Ring and button share a parent, so the button's geometry can be used without mapping.
        // The ring's own move does not come back here, since only events of target_ lead to
        // place().
        ring_->setGeometry(focusRingRect(target_->geometry()));
        ring_->raise();
        ring_->update();
    }
    void drop()
    {
        // Without a target, later moves of the button no longer place the ring; the hidden ring
        // stays for the next follow().
        target_ = nullptr;
        if (ring_)
            ring_->hide();
    }

    // Button and ring belong to their parents and can be destroyed at any time; these pointers
    // then turn null, which place() and drop() check.
    QPointer<QWidget> target_;
    QPointer<FocusRing> ring_;
};

// Makes the follower once there is an application; before that it returns null and the next call
// tries again. The application owns it, and the pointer turns null when it is destroyed.
FocusRingFollower *follower()
{
    static QPointer<FocusRingFollower> one;
    if (!one && qApp) {
        one = new FocusRingFollower(qApp);
        qApp->installEventFilter(one);
    }
    return one;
}

} // namespace

// A button at (10, 10) of 80 x 24 gets a ring at (7, 7) of 86 x 30. The stroke fills the outer 2
// px of that, which leaves a gap of 1 px to the button.
QRect focusRingRect(const QRect &button) { return button.adjusted(-3, -3, 3, 3); }

QWidget *focusRingWidget()
{
    FocusRingFollower *f = follower();
    return f ? f->ring() : nullptr;
}

void setThemedStyle(QWidget *widget, const QString &styleTemplate)
{
    widget->setProperty(kThemedStyle, styleTemplate);
    widget->setStyleSheet(resolveTokens(styleTemplate));
}

void restyleThemed(QWidget *root)
{
    // Called for its side effect: it installs the focus filter if that has not happened yet.
    follower();
    QList<QWidget *> all = root->findChildren<QWidget *>();
    // findChildren leaves out the widget it is called on, so the root is added by hand.
    all.prepend(root);
    for (QWidget *w : all) {
        const QVariant t = w->property(kThemedStyle);
        if (t.isValid())
            w->setStyleSheet(resolveTokens(t.toString()));
    }
}

void styleMenu(QMenu *menu)
{
    // A menu given a style sheet of its own draws no panel unless the sheet names one.
    setThemedStyle(menu, QStringLiteral("QMenu { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border};"
                                        " padding: 4px; }"
                                        "QMenu::item { padding: 6px 24px 6px 10px; background: transparent; border-radius: 4px; }"
                                        "QMenu::item:selected { background: {--bg-hover}; color: {--text-primary}; }"
                                        "QMenu::item:disabled { color: {--text-muted}; }"
                                        "QMenu::icon { padding-left: 8px; }"
                                        "QMenu::separator { height: 1px; background: {--border}; margin: 4px 6px; }"
                                        "QMenu::right-arrow { image: none; width: 0px; }"));
}

} // namespace bc::widgets
