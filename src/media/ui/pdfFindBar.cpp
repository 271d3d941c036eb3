/*
 * Lays out a text field, a counter and buttons, and reports what the user asks for; it neither
 * searches nor hides itself. Typing goes out as queryChanged, and the arrows, the close button and
 * the filtered keys as next, previous and closed. The owner does the search and answers through
 * setMatches, which writes the counter and switches the arrows on or off.
 */
#include "media/ui/pdfFindBar.h"

#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace bc::media {

PdfFindBar::PdfFindBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pdfFindBar"));
    setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(this, QStringLiteral("#pdfFindBar { background: {--bg-white}; border: 1px solid {--border}; border-radius: 8px; }"
                                                 " QLineEdit { border: 1px solid {--border}; border-radius: 6px; padding: 4px 8px;"
                                                 " background: {--bg-white}; color: {--text-primary}; }"
                                                 " QLabel { color: {--text-secondary}; font-size: 12px; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(6);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("Find in document…"));
    field_->setAccessibleName(QStringLiteral("Find in document"));
    field_->setMinimumWidth(220);
    // Enter and Escape have to be seen before the field handles them, hence a filter on it.
    field_->installEventFilter(this);
    counter_ = new QLabel(QStringLiteral("0/0"), this);
    counter_->setMinimumWidth(44);
    counter_->setAlignment(Qt::AlignCenter);
    prev_ = new QPushButton(QStringLiteral("↑"), this);
    prev_->setToolTip(QStringLiteral("Previous match"));
    prev_->setAccessibleName(QStringLiteral("Previous match"));
    next_ = new QPushButton(QStringLiteral("↓"), this);
    next_->setToolTip(QStringLiteral("Next match"));
    next_->setAccessibleName(QStringLiteral("Next match"));
    auto *close = new QPushButton(QStringLiteral("✕"), this);
    close->setToolTip(QStringLiteral("Close (Esc)"));
    close->setAccessibleName(QStringLiteral("Close (Esc)"));
    for (QPushButton *b : {prev_, next_, close})
        b->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    row->addWidget(field_, 1);
    row->addWidget(counter_);
    row->addWidget(prev_);
    row->addWidget(next_);
    row->addWidget(close);
    connect(field_, &QLineEdit::textChanged, this, &PdfFindBar::queryChanged);
    connect(prev_, &QPushButton::clicked, this, &PdfFindBar::previous);
    connect(next_, &QPushButton::clicked, this, &PdfFindBar::next);
    connect(close, &QPushButton::clicked, this, &PdfFindBar::closed);
    // Starts at 0/0 with both arrows off until the owner reports matches.
    setMatches(0, 0);
}

QString PdfFindBar::query() const { return field_->text(); }

// A text that differs from the present one also goes out as queryChanged, through the field's
// textChanged, just as if it had been typed.
void PdfFindBar::setQuery(const QString &query) { field_->setText(query); }

void PdfFindBar::setMatches(int matchCount, int activeIndex)
{
    // activeIndex 2 of 7 matches reads 3/7.
    counter_->setText(matchCount > 0 ? QStringLiteral("%1/%2").arg(activeIndex + 1).arg(matchCount) : QStringLiteral("0/0"));
    prev_->setEnabled(matchCount > 0);
    next_->setEnabled(matchCount > 0);
}

void PdfFindBar::focusQuery()
{
    field_->setFocus(Qt::ShortcutFocusReason);
    // With the old query selected, the next key typed replaces it.
    field_->selectAll();
}

bool PdfFindBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier)
                emit previous();
            else
                emit next();
            // The key ends here and does not reach the field. Enter is reported even while the
            // arrows are disabled, so the owner has to cope with a step when there are no matches.
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            emit closed();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::media
