/*
 * Builds a collapsible card: a header row with title, badge and chevron above a body that is shown
 * or hidden. A left-button release on the header reaches the card through an event filter, which
 * flips the open state. The styling is one theme-dependent sheet, which an ancestor can carry for
 * many cards. That ancestor has to be marked before the cards are constructed, because each card
 * looks for the mark only in its constructor.
 */
#include "card/ui/sectionCard.h"

#include "core/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace bc::card {

QString sectionCardStyleSheet()
{
    const theme::Mode mode = theme::currentMode();
    const auto t = [mode](const char *name) { return theme::token(QString::fromLatin1(name), mode); };
    // The badge colours hang on the badgeType property, so its values must match these selectors
    // exactly.
    return QStringLiteral("#sectionCard { background: %1; border: 1px solid %2; border-radius: 8px; }"
                          "QLabel#sectionTitle { font-weight: 600; font-size: 15px; color: %3; }"
                          "QLabel#sectionBadge { font-size: 10px; font-weight: 700; padding: 2px 6px; border-radius: 4px; }"
                          "QLabel#sectionBadge[badgeType=\"shared\"] { color: %4; background: %5; border: 1px solid %6; }"
                          "QLabel#sectionBadge[badgeType=\"override\"] { color: %7; background: %8; border: 1px solid %9; }")
        .arg(t("--bg-white"), t("--border"), t("--text-primary"), t("--success-text"), t("--success-bg-strong"),
             t("--success-border"), t("--warn-text"), t("--warn-bg-strong"), t("--warn-border"));
}

// The + 1 keeps a mode numbered 0 apart from a missing property, which reads back as 0.
void markCardSheet(QWidget *holder) { holder->setProperty("bcCardSheet", int(theme::currentMode()) + 1); }

// Walks from the widget itself up through its parents; null gives false. A mark left under another
// theme mode does not match, so a card built after a theme switch sets its own sheet.
bool hasCardSheet(const QWidget *widget)
{
    const int mode = int(theme::currentMode()) + 1;
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (w->property("bcCardSheet").toInt() == mode)
            return true;
    return false;
}

SectionCard::SectionCard(const QString &title, const QString &badgeText, Badge badge, bool startOpen, QWidget *parent)
    : QFrame(parent), open_(startOpen)
{
    setObjectName(QStringLiteral("sectionCard"));
    const bool shared = badge == Badge::Shared;
    // The frame, the title and the badge are styled by one sheet, kept by the card screen for all its
    // sections: a sheet of each card's own costs a card noticeably more to open.
    if (!hasCardSheet(parent))
        setStyleSheet(sectionCardStyleSheet());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    header_ = new QWidget(this);
    header_->setCursor(Qt::PointingHandCursor);
    header_->installEventFilter(this);
    headerRow_ = new QHBoxLayout(header_);
    headerRow_->setContentsMargins(16, 12, 16, 12);
    auto *titleLabel = new QLabel(title, header_);
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    headerRow_->addWidget(titleLabel);
    badge_ = new QLabel(badgeText.toUpper(), header_);
    badge_->setObjectName(QStringLiteral("sectionBadge"));
    badge_->setProperty("badgeType", shared ? QStringLiteral("shared") : QStringLiteral("override"));
    headerRow_->addWidget(badge_);
    headerRow_->addStretch();
    chevron_ = new QLabel(header_);
    chevron_->setAccessibleName(tr("Toggle section"));
    headerRow_->addWidget(chevron_);
    outer->addWidget(header_);

    body_ = new QWidget(this);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(16, 0, 16, 16);
    bodyLayout_->setSpacing(8);
    outer->addWidget(body_);
    setAccessibleName(title);
    // Runs last because it uses both body_ and chevron_.
    setOpen(startOpen);
}

void SectionCard::setHeaderExtra(QWidget *extra)
{
    extra->setParent(header_);
    extra->setCursor(Qt::ArrowCursor);
    // Index 2 follows the title (0) and the badge (1) and precedes the stretch, so the extra sits
    // beside the badge while the chevron stays at the right edge.
    headerRow_->insertWidget(2, extra);
}

void SectionCard::setOpen(bool open)
{
    open_ = open;
    body_->setVisible(open);
    chevron_->setText(open ? QStringLiteral("▾") : QStringLiteral("▸"));
}

bool SectionCard::eventFilter(QObject *watched, QEvent *event)
{
    // Presses on the header extra reach the extra itself and never get here.
    if (watched == header_ && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        // Returning true afterwards consumes the release, so the header does not handle it as
        // well.
        setOpen(!open_);
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace bc::card
