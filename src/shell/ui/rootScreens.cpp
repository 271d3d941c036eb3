/*
 * Builds the loading, database error and placeholder screens, and keeps style sheets in step with
 * the theme. setThemedStyle stores a template on the widget as a property and applies it with the
 * tokens filled in; restyleThemed later finds those properties and fills them in again. The
 * screens set token-based styles through it, so a theme switch needs one restyleThemed call on the
 * root and no code in the screens. Their widgets are created without a parent and get one when a
 * layout or scroll area takes them in.
 */
#include "shell/ui/rootScreens.h"

#include "core/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::shell {

QString themeToken(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }

namespace {
// Name of the dynamic property that holds a widget's template; setThemedStyle writes it and
// restyleThemed reads it.
const char *kThemedStyle = "bcThemedStyle";

// Copies the text between matches and puts the token's value in place of each match. In "color:
// {--danger-text};" the match runs from 7 to 22, so "color: " is copied, the colour is added, and
// the final ";" comes from the copy after the loop.
QString resolveTokens(const QString &styleTemplate)
{
    // The brace must be followed at once by "--" and a lower-case name, so the braces of ordinary
    // style rules are left alone. Being static, the pattern is built once.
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
    out += QStringView(styleTemplate).mid(last);
    return out;
}
} // namespace

void setThemedStyle(QWidget *widget, const QString &styleTemplate)
{
    // The template is kept because the applied sheet no longer contains the token names and could
    // not be resolved for another theme.
    widget->setProperty(kThemedStyle, styleTemplate);
    widget->setStyleSheet(resolveTokens(styleTemplate));
}

void restyleThemed(QWidget *root)
{
    QList<QWidget *> all = root->findChildren<QWidget *>();
    // findChildren returns descendants only, so the root is added by hand.
    all.prepend(root);
    for (QWidget *w : all) {
        const QVariant t = w->property(kThemedStyle);
        // Widgets given a plain setStyleSheet have no such property and keep their sheet.
        if (t.isValid())
            w->setStyleSheet(resolveTokens(t.toString()));
    }
}

namespace {

// Returned without a parent; the caller must add it to a layout, which gives it an owner.
QFrame *bar(int height, const QString &objectName = QStringLiteral("skeletonBar"))
{
    auto *f = new QFrame;
    f->setObjectName(objectName);
    f->setFixedHeight(height);
    setThemedStyle(f, QStringLiteral("background: {--border}; border-radius: 4px;"));
    return f;
}

// A bar of a share of the row's width.
QWidget *partBar(int height, int percent)
{
    auto *row = new QWidget;
    auto *l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    // The two stretch factors add up to 100, so they act as percentages: partBar(22, 35) shares
    // the row 35 to 65, about 140 of 400 pixels. percent has to lie between 0 and 100.
    l->addWidget(bar(height), percent);
    l->addStretch(100 - percent);
    return row;
}

} // namespace

LoadingSkeleton::LoadingSkeleton(QWidget *parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Loading"));
    auto *outer = new QHBoxLayout(this);
    auto *column = new QWidget;
    column->setMaximumWidth(720);
    auto *l = new QVBoxLayout(column);
    l->setContentsMargins(24, 24, 24, 24);
    l->setSpacing(16);
    l->addWidget(partBar(22, 35));
    auto *grid = new QGridLayout;
    grid->setSpacing(16);
    for (int i = 0; i < 4; ++i) {
        auto *card = new QFrame;
        card->setProperty("card", true);
        auto *c = new QVBoxLayout(card);
        c->addWidget(partBar(12, 45));
        c->addWidget(bar(10));
        c->addWidget(partBar(10, 60));
        c->addWidget(bar(90));
        // Fills row by row: i = 0 to 3 gives (0,0), (0,1), (1,0), (1,1).
        grid->addWidget(card, i / 2, i % 2);
    }
    l->addLayout(grid);
    l->addStretch();
    outer->addWidget(column, 1);
    outer->addStretch();
}

DbErrorScreen::DbErrorScreen(std::function<void()> onRetry, QWidget *parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Database failed to load"));
    auto *outer = new QVBoxLayout(this);
    auto *column = new QWidget;
    column->setMaximumWidth(640);
    auto *l = new QVBoxLayout(column);
    l->setSpacing(12);
    auto *icon = new QLabel(QStringLiteral("⚠"));
    icon->setAccessibleName(QStringLiteral("Warning"));
    icon->setAlignment(Qt::AlignCenter);
    setThemedStyle(icon, QStringLiteral("font-size: 48px; color: {--danger-text};"));
    auto *title = new QLabel(QStringLiteral("Database failed to load"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    auto *text = new QLabel(QStringLiteral("Bramblecrest could not open its database. Your data is safe — this is usually a "
                                           "permissions issue or a first-launch quirk."));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    reason_ = new QLabel;
    // Lets the user select and copy the error text.
    reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reason_->setStyleSheet(QStringLiteral("font-family: monospace; padding: 8px;"));
    auto *scroll = new QScrollArea;
    scroll->setWidget(reason_);
    // The label does not wrap, so a long reason scrolls sideways inside the fixed height and does
    // not widen the screen.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedHeight(64);
    scroll->setAccessibleName(QStringLiteral("Error details"));
    auto *hint = new QLabel(
        QStringLiteral("Try quitting and relaunching. If the problem persists, contact support with the error above."));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    auto *retry = new QPushButton(QStringLiteral("Retry"));
    setThemedStyle(retry, QStringLiteral("background: {--danger-text}; color: white; border: none;"));
    // The callback is copied into the connection. It may be empty, and calling an empty
    // std::function throws, hence the test.
    connect(retry, &QPushButton::clicked, this, [onRetry] {
        if (onRetry)
            onRetry();
    });
    l->addWidget(icon);
    l->addWidget(title);
    l->addWidget(text);
    l->addWidget(scroll);
    l->addWidget(hint);
    l->addWidget(retry, 0, Qt::AlignCenter);
    outer->addStretch();
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch();
}

// Replaces any earlier reason; the label is blank until the first call. The accessible name
// follows the text so that screen readers get the same reason.
void DbErrorScreen::setReason(const QString &reason)
{
    reason_->setText(reason);
    reason_->setAccessibleName(reason);
}

// With an empty text the label is left out altogether. The stretches at both ends centre the
// content, and addButton counts on the last one.
PlaceholderScreen::PlaceholderScreen(const QString &title, const QString &text, QWidget *parent) : QWidget(parent)
{
    setAccessibleName(title);
    auto *l = new QVBoxLayout(this);
    l->addStretch();
    auto *t = new QLabel(title);
    t->setAlignment(Qt::AlignCenter);
    t->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    l->addWidget(t);
    if (!text.isEmpty()) {
        auto *b = new QLabel(text);
        b->setObjectName(QStringLiteral("placeholderText"));
        b->setWordWrap(true);
        b->setAlignment(Qt::AlignCenter);
        setThemedStyle(b, QStringLiteral("color: {--text-muted};"));
        l->addWidget(b);
    }
    l->addStretch();
}

void PlaceholderScreen::addButton(const QString &label, std::function<void()> onClick)
{
    auto *b = new QPushButton(label);
    b->setProperty("primary", true);
    connect(b, &QPushButton::clicked, this, [onClick] {
        if (onClick)
            onClick();
    });
    // The cast relies on the constructor having installed a QVBoxLayout.
    auto *l = static_cast<QVBoxLayout *>(layout());
    // Inserts before the closing stretch. With title and text there are 4 items, so the first
    // button goes to index 3 and a second to index 4, below the first.
    l->insertWidget(l->count() - 1, b, 0, Qt::AlignCenter);
}

} // namespace bc::shell
