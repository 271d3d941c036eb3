/*
 * Turns a plain-text evidence summary into one rich-text label. The parsed lines become HTML
 * fragments, each escaped or passed through the bold-markup helper, and setText keeps the source
 * text so that changeEvent can build the HTML again. The theme's colours are written into the HTML
 * as values, which is why a style or palette change needs a rebuild and not just a repaint.
 */
#include "evidence/ui/evidenceSummaryView.h"

#include "core/theme.h"
#include "evidence/literature.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace bc::evidence {

namespace {

QString tokenCss(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }

// The summary as one block of rich text built from escaped lines: one label lays it out far faster
// than a widget per line.
QString summaryHtml(const QString &text)
{
    // Fragments are joined in line order, so an empty list of lines gives an empty string and a
    // blank label.
    QString html;
    const QString accent = tokenCss("--accent");
    for (const SummaryLine &line : summaryLines(text)) {
        switch (line.kind) {
        case SummaryLine::Gap:
            html += QStringLiteral("<div style=\"font-size:4px\">&nbsp;</div>");
            break;
        case SummaryLine::LevelBadge:
            html += QStringLiteral("<p style=\"margin:2px 0\"><b>Level of Evidence:</b>&nbsp; "
                                   "<span style=\"background-color:%1; color:%2; font-weight:600\">&nbsp;%3&nbsp;</span></p>")
                        .arg(tokenCss("--accent-light"), tokenCss("--accent-text"), line.text.toHtmlEscaped());
            break;
        case SummaryLine::Heading:
            html += QStringLiteral("<p style=\"margin:2px 0\"><b>%1</b></p>").arg(line.text.toHtmlEscaped());
            break;
        case SummaryLine::Bullet:
            // The accent colour fills %1 and the line's own markup %2, both in a single arg call,
            // so a "%1" inside the summary text is not taken for a placeholder.
            html += QStringLiteral("<p style=\"margin:1px 0 1px 6px\"><span style=\"color:%1\">•</span>&nbsp; %2</p>")
                        .arg(accent, boldMarkupHtml(line.text));
            break;
        case SummaryLine::Paragraph:
            html += QStringLiteral("<p style=\"margin:1px 0\">%1</p>").arg(boldMarkupHtml(line.text));
            break;
        }
    }
    return html;
}

} // namespace

EvidenceSummaryText::EvidenceSummaryText(QWidget *parent) : QWidget(parent)
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel;
    label_->setObjectName(QStringLiteral("summaryText"));
    label_->setTextFormat(Qt::RichText);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(label_);
}

void EvidenceSummaryText::setText(const QString &text)
{
    // The raw text is kept because the label holds only the generated HTML, from which it could
    // not be read back.
    text_ = text;
    label_->setText(summaryHtml(text));
    label_->setAccessibleName(text);
}

void EvidenceSummaryText::changeEvent(QEvent *event)
{
    // The badge's colours are the theme's: drawn again after a theme switch.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange)
        if (!text_.isEmpty())
            label_->setText(summaryHtml(text_));
    QWidget::changeEvent(event);
}

} // namespace bc::evidence
