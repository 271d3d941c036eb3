/*
 * Turns the plain title of a dialog frame into a row of icon, title and close button. The frame's
 * own title label is moved into the new row and not copied, so whatever else refers to that label
 * still reaches the visible one. The returned button has no action yet; the caller connects it.
 */
#include "settings/ui/dialogHeader.h"

#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace bc::settings {

QPushButton *addDialogHead(widgets::DialogShell *frame, const QString &icon, const QString &closeName, const QString &hint)
{
    QLabel *title = frame->titleLabel();
    QWidget *head = title->parentWidget();
    auto *column = qobject_cast<QBoxLayout *>(head->layout());
    auto *row = new QWidget(head);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto *glyph = new QLabel(icon, row);
    glyph->setObjectName(QStringLiteral("updateDialogIcon"));
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setFixedSize(34, 34);
    glyph->setAccessibleName(QString()); // the title names the dialog
    widgets::setThemedStyle(glyph, QStringLiteral("QLabel { background: {--accent-light}; color: {--accent-text}; "
                                                  "border-radius: 9px; font-size: 17px; }"));
    auto *close = new QPushButton(QStringLiteral("✕"), row);
    close->setObjectName(QStringLiteral("updateDialogClose"));
    close->setAccessibleName(closeName);
    close->setToolTip(hint);
    close->setCursor(Qt::PointingHandCursor);
    close->setFixedSize(30, 30);
    widgets::setThemedStyle(close, QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 6px; "
                                                  "color: {--text-muted}; font-size: 15px; padding: 0; }"
                                                  " QPushButton:hover { background: {--bg-hover}; color: {--text-primary}; }"));
    if (column) {
        // The position is read before the title is removed, so the row takes exactly its place. An
        // index of -1, for a title not directly in this layout, becomes 0, the top.
        const int at = column->indexOf(title);
        column->removeWidget(title);
        column->insertWidget(std::max(at, 0), row);
    }
    // setParent() hides a widget, which is why the title is shown again below.
    title->setParent(row);
    line->addWidget(glyph, 0, Qt::AlignVCenter);
    line->addWidget(title, 1, Qt::AlignVCenter);
    line->addWidget(close, 0, Qt::AlignTop);
    title->show();
    row->show(); // the frame is already shown
    return close;
}

} // namespace bc::settings
