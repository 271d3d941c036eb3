/*
 * Turns a tone into a style template made of theme tokens and puts it on a plain-text pill label.
 */
#include "evidence/ui/evidenceBadges.h"

#include "widgets/themedStyle.h"

#include <QLabel>

namespace bc::evidence {

QString badgeStyle(BadgeTone tone)
{
    const char *family = "neutral";
    switch (tone) {
    case BadgeTone::Success: family = "success"; break;
    case BadgeTone::Info: family = "info"; break;
    case BadgeTone::Warning: family = "warn"; break;
    case BadgeTone::Danger: family = "danger"; break;
    case BadgeTone::Purple: family = "purple"; break;
    case BadgeTone::Neutral: break;
    }
    const QString pill = QStringLiteral(" border-radius: 9px; padding: 1px 8px; font-size: 11px; font-weight: 600; }");
    // Neutral returns before the family substitution because it borrows general tokens such as
    // --text-secondary and has no token family of its own here.
    if (tone == BadgeTone::Neutral)
        return QStringLiteral("QLabel { color: {--text-secondary}; background: {--neutral-chip-bg}; border: 1px solid {--border};") + pill;
    // Success fills %1 three times, giving --success-text, --success-bg and --success-border; pill
    // then closes the rule's brace.
    return QStringLiteral("QLabel { color: {--%1-text}; background: {--%1-bg}; border: 1px solid {--%1-border};").arg(QLatin1String(family)) + pill;
}

QLabel *makeBadge(const QString &text, BadgeTone tone, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("evidenceBadge"));
    label->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(label, badgeStyle(tone));
    return label;
}

} // namespace bc::evidence
