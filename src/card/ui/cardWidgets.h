// Small pieces shared by the card's tab bodies: theme colours by token, the surgeon photo and the
// compact tool buttons.
#pragma once

#include "core/theme.h"

#include <QLabel>
#include <QString>
#include <QToolButton>

namespace bc::card {

// A colour token of the current theme ("--accent").
inline QString tok(const char *name)
{
    return theme::token(QString::fromLatin1(name), theme::currentMode());
}

// The round surgeon photo at size px: the local photo when there is one, else a drawn person.
QPixmap surgeonPhoto(const QString &path, int size);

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

// A word-wrapped label that remembers its height for the last width: a layout asks a wrapped label
// for its height many times while a card opens, and each answer lays the text out again.
class WrapLabel : public QLabel {
public:
    explicit WrapLabel(QWidget *parent = nullptr) : QLabel(parent) { setWordWrap(true); }
    WrapLabel(const QString &text, QWidget *parent = nullptr) : QLabel(text, parent) { setWordWrap(true); }
    int heightForWidth(int width) const override
    {
        if (width != width_ || text() != text_ || font() != font_ || textInteractionFlags() != flags_) {
            width_ = width;
            text_ = text();
            font_ = font();
            flags_ = textInteractionFlags();
            height_ = QLabel::heightForWidth(width);
        }
        return height_;
    }

private:
    mutable int width_ = -1;
    mutable int height_ = 0;
    mutable QString text_;
    mutable QFont font_;
    mutable Qt::TextInteractionFlags flags_;
};

} // namespace bc::card
