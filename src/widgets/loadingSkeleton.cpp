/*
 * Builds a still page of bars from plain frames and layouts, with no timer and no data. bar()
 * makes a full-width strip, partBar() puts one in a row to narrow it, and the constructor stacks
 * both kinds in a column at most 720 pixels wide.
 */
#include "widgets/loadingSkeleton.h"

#include "widgets/themedStyle.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace bc::widgets {

namespace {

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
    // The numbers are stretch factors adding up to 100: for 35 the bar gets 35 parts and the gap
    // 65, at any row width.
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
        // Cards 0 to 3 land at (0,0), (0,1), (1,0) and (1,1).
        grid->addWidget(card, i / 2, i % 2);
    }
    l->addLayout(grid);
    l->addStretch();
    outer->addWidget(column, 1);
    outer->addStretch();
}

} // namespace bc::widgets
