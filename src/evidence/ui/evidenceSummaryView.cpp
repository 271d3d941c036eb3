#include "evidence/ui/evidenceSummaryView.h"

#include "evidence/literature.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace bc::evidence {

namespace {

QLabel *textLabel(const QString &text, Qt::TextFormat format, const char *name)
{
    auto *l = new QLabel(text);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(format);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

EvidenceSummaryText::EvidenceSummaryText(QWidget *parent) : QWidget(parent)
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    widgets::setThemedStyle(this, QStringLiteral(R"(
QLabel { color: {--text-primary}; font-size: 13px; }
QLabel#summaryHeading { font-weight: 700; color: {--text-primary}; }
QLabel#summaryLevel { font-weight: 600; }
QLabel#summaryBadge { background: {--accent-light}; color: {--accent-text}; border: 1px solid {--accent-border};
  border-radius: 8px; padding: 1px 8px; font-size: 12px; font-weight: 600; }
QLabel#summaryBullet { color: {--accent}; }
)"));
}

void EvidenceSummaryText::setText(const QString &text)
{
    text_ = text;
    auto *col = static_cast<QVBoxLayout *>(layout());
    while (QLayoutItem *item = col->takeAt(0)) {
        if (QWidget *w = item->widget())
            delete w;
        delete item;
    }
    for (const SummaryLine &line : summaryLines(text)) {
        switch (line.kind) {
        case SummaryLine::Gap: {
            auto *gap = new QWidget;
            gap->setFixedHeight(4);
            col->addWidget(gap);
            break;
        }
        case SummaryLine::LevelBadge: {
            auto *row = new QWidget;
            auto *h = new QHBoxLayout(row);
            h->setContentsMargins(0, 2, 0, 2);
            h->setSpacing(6);
            h->addWidget(textLabel(QStringLiteral("Level of Evidence:"), Qt::PlainText, "summaryLevel"));
            QLabel *badge = textLabel(line.text, Qt::PlainText, "summaryBadge");
            badge->setWordWrap(false);
            h->addWidget(badge);
            h->addStretch(1);
            col->addWidget(row);
            break;
        }
        case SummaryLine::Heading:
            col->addWidget(textLabel(line.text, Qt::PlainText, "summaryHeading"));
            break;
        case SummaryLine::Bullet: {
            auto *row = new QWidget;
            auto *h = new QHBoxLayout(row);
            h->setContentsMargins(4, 0, 0, 0);
            h->setSpacing(6);
            QLabel *dot = textLabel(QStringLiteral("•"), Qt::PlainText, "summaryBullet");
            dot->setWordWrap(false);
            h->addWidget(dot, 0, Qt::AlignTop);
            h->addWidget(textLabel(boldMarkupHtml(line.text), Qt::RichText, "summaryText"), 1);
            col->addWidget(row);
            break;
        }
        case SummaryLine::Paragraph:
            col->addWidget(textLabel(boldMarkupHtml(line.text), Qt::RichText, "summaryText"));
            break;
        }
    }
}

} // namespace bc::evidence
