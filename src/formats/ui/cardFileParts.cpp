/*
 * Builds the styled widgets that the file dialogs are put together from: buttons, labels, framed
 * boxes, a large choice button, a corner cross and a closing page. The functions keep no state of
 * their own; each makes a widget, styles it and hands it back, and the larger ones build their
 * texts through label(). Colours are written as {--token} placeholders for setThemedStyle, except
 * in button(), which sets a finished style sheet. Only the cross needs something that lives on: an
 * event filter that puts it back in place whenever the card is resized or shown.
 */
#include "formats/ui/cardFileParts.h"

#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::formats::cardui {

QPushButton *button(const QString &text, int looks)
{
    // "&" would mark a shortcut letter; the text shows as written.
    auto *b = new QPushButton(widgets::literalText(text));
    QString css = widgets::buttonStyle(looks);
    // looks is a set of bits, so Primary can be combined with others. Only then is a disabled rule
    // added, with %1 filling both background and border.
    if (looks & widgets::Primary)
        css += QStringLiteral("QPushButton:disabled { background: %1; border-color: %1; color: %2; }")
                   .arg(widgets::themeToken("--border"), widgets::themeToken("--text-muted"));
    b->setStyleSheet(css);
    // The accessible name takes the raw text, because the visible one has been through
    // literalText.
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLabel *label(const QString &text, const QString &style, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // Plain text keeps names containing "<" or "&" from being read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    // Callers pass bare declarations such as "color: red;"; the QLabel selector is put round them
    // here.
    if (!style.isEmpty())
        widgets::setThemedStyle(l, QStringLiteral("QLabel { %1 }").arg(style));
    return l;
}

QFrame *toneBox(const QString &tone, QWidget *content, QWidget *parent)
{
    auto *box = new QFrame(parent);
    box->setObjectName(QStringLiteral("cardFileBox"));
    // The tone is pasted into the token names: "danger" gives {--danger-bg} and {--danger-border}.
    // Selecting by object name keeps the border off the labels inside, since a QLabel is a QFrame
    // too.
    widgets::setThemedStyle(box, QStringLiteral("#cardFileBox { background: {--%1-bg}; border: 1px solid {--%1-border};"
                                                " border-radius: 8px; }")
                                     .arg(tone));
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(12, 10, 12, 10);
    // From here the box owns the content, whatever parent it had before.
    content->setParent(box);
    col->addWidget(content);
    return box;
}

QFrame *errorBox(const QString &text, QWidget *parent)
{
    QLabel *l = label(text, QStringLiteral("color: {--danger-text}; background: transparent; border: none;"));
    l->setAccessibleName(text);
    return toneBox(QStringLiteral("danger"), l, parent);
}

QPushButton *choiceButton(const QString &icon, const QString &title, const QString &description, QWidget *parent)
{
    auto *b = new QPushButton(parent);
    b->setAccessibleName(title);
    b->setAccessibleDescription(description);
    b->setCursor(Qt::PointingHandCursor);
    b->setObjectName(QStringLiteral("cardFileChoice"));
    widgets::setThemedStyle(b, QStringLiteral("#cardFileChoice { background: {--bg-white}; border: 1px solid {--border};"
                                              " border-radius: 10px; padding: 14px; text-align: left; }"
                                              "#cardFileChoice:hover { background: {--bg-hover}; border-color: {--accent}; }"
                                              "#cardFileChoice:focus { border-color: {--focus-ring}; }"));
    auto *row = new QHBoxLayout(b);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    QLabel *glyph = label(icon, QStringLiteral("color: {--accent-text}; font-size: 22px; background: transparent;"), b);
    glyph->setWordWrap(false);
    row->addWidget(glyph, 0, Qt::AlignTop);
    auto *col = new QVBoxLayout;
    col->setSpacing(3);
    col->addWidget(label(title, QStringLiteral("color: {--text-primary}; font-weight: 700; font-size: 14px; background: transparent;"), b));
    col->addWidget(label(description, QStringLiteral("color: {--text-secondary}; background: transparent;"), b));
    row->addLayout(col, 1);
    // Without this the labels would take the presses and hover meant for the button beneath them.
    for (QLabel *l : b->findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The labels decide the height: the button grows with their wrapped text.
    b->setMinimumHeight(row->sizeHint().height());
    return b;
}

namespace {

// Keeps the cross in the card's top right corner as the card changes size.
class CornerKeeper : public QObject {
public:
    // Being a child of the cross, the filter is destroyed with it, so cross_ can't outlive its use
    // here.
    CornerKeeper(QFrame *card, QToolButton *cross) : QObject(cross), card_(card), cross_(cross) { card->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == card_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
            cross_->adjustSize();
            // With a card 560 wide and a cross 28 wide, x becomes 560 - 28 - 16 = 516.
            cross_->move(card_->width() - cross_->width() - 16, 16);
            cross_->raise();
        }
        // The event is only observed, so the card still handles its own resize and show.
        return QObject::eventFilter(watched, event);
    }

private:
    QFrame *card_;
    QToolButton *cross_;
};

} // namespace

QToolButton *cornerCross(QFrame *card)
{
    auto *x = new QToolButton(card);
    x->setText(QStringLiteral("✕"));
    x->setAccessibleName(QStringLiteral("Close"));
    x->setToolTip(QStringLiteral("Close"));
    x->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(x, QStringLiteral("QToolButton { color: {--text-muted}; background: transparent; border: none;"
                                              " font-size: 15px; padding: 2px 6px; border-radius: 4px; }"
                                              "QToolButton:hover { color: {--text-primary}; background: {--bg-hover}; }"));
    new CornerKeeper(card, x);
    // Placed once by hand as well, because a card that is already on screen may send no further
    // resize or show event.
    x->adjustSize();
    x->move(card->width() - x->width() - 16, 16);
    x->show();
    x->raise();
    return x;
}

QWidget *doneBody(const QString &heading, const QString &lines)
{
    // Made without a parent; the caller has to place it in a layout or give it one.
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 8, 0, 8);
    col->setSpacing(8);
    QLabel *tick = label(QStringLiteral("✓"), QStringLiteral("color: {--success-text}; font-size: 28px; font-weight: 700;"), body);
    tick->setAlignment(Qt::AlignHCenter);
    tick->setAccessibleName(heading);
    col->addWidget(tick);
    QLabel *h = label(heading, QStringLiteral("color: {--text-primary}; font-size: 16px; font-weight: 700;"), body);
    h->setAlignment(Qt::AlignHCenter);
    col->addWidget(h);
    // Empty lines are dropped, so "a\n\nb" gives two labels and no gap.
    for (const QString &line : lines.split(u'\n', Qt::SkipEmptyParts)) {
        QLabel *l = label(line, QStringLiteral("color: {--text-secondary};"), body);
        l->setAlignment(Qt::AlignHCenter);
        col->addWidget(l);
    }
    return body;
}

} // namespace bc::formats::cardui
