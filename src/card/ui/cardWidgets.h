// Small pieces shared by the card's tab bodies: theme colours by token and the compact tool buttons.
#pragma once

#include "core/theme.h"

#include <QString>
#include <QToolButton>

namespace bc::card {

// A colour token of the current theme ("--accent").
inline QString tok(const char *name)
{
    return theme::token(QString::fromLatin1(name), theme::currentMode());
}

// A flat tool button whose title is its tooltip and its accessible name.
inline QToolButton *smallButton(const QString &text, const QString &title, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(title);
    b->setAccessibleName(title);
    b->setAutoRaise(true);
    return b;
}

} // namespace bc::card
