/*
 * Lays out a title, an optional text and any added buttons in one column, held at mid-height by a
 * stretch at each end. addButton() relies on the layout the constructor made.
 */
#include "widgets/placeholderScreen.h"

#include "widgets/themedStyle.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::widgets {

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
    // Calling an empty std::function throws, so a button given none does nothing.
    connect(b, &QPushButton::clicked, this, [onClick] {
        if (onClick)
            onClick();
    });
    auto *l = static_cast<QVBoxLayout *>(layout());
    // The last item is the lower stretch: with title and text the count is 4, so the button goes
    // in at 3, and later ones go below it.
    l->insertWidget(l->count() - 1, b, 0, Qt::AlignCenter);
}

} // namespace bc::widgets
