/*
 * Builds one clickable row for a ranked video out of labels laid out inside a single button.
 * makeRecommendedRow fills the layout, lets the mouse pass through the labels and connects the
 * click; RowButton then takes its size from that layout, because a button would otherwise measure
 * only its own text and icon.
 */
#include "evidence/ui/recommendedRow.h"

#include "evidence/ui/evidenceBadges.h"
#include "evidence/ui/referenceCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::evidence {

namespace {

QLabel *rowLabel(const QString &text, const QString &name, QWidget *parent)
{
    return textLabel(text, name.toLatin1().constData(), parent);
}

// A row that is one button (a click opens it) laid out like a frame: its height follows its wrapped
// title at the width it gets.
class RowButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    // The total sizes include the layout's margins. Until a layout is installed the button's own
    // measure is used.
    int heightForWidth(int w) const override { return layout() ? layout()->totalHeightForWidth(w) : QPushButton::heightForWidth(w); }
    QSize sizeHint() const override { return layout() ? layout()->totalSizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint(); }
};

} // namespace

QWidget *makeRecommendedRow(int rank, const RecommendedVideo &video, QWidget *parent, std::function<void(const QString &url)> open)
{
    auto *row = new RowButton(parent);
    row->setObjectName(QStringLiteral("recommendedRow"));
    row->setAccessibleName(video.title);
    row->setToolTip(video.url);
    row->setCursor(Qt::PointingHandCursor);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(10, 8, 10, 8);
    line->setSpacing(8);
    line->setContentsMargins(10, 6, 10, 6);
    // The rank stays on one line and, like the glyph beside it, sits level with the first line of
    // a title that wraps.
    auto *rankLabel = rowLabel(QString::number(rank), QStringLiteral("videoRank"), row);
    rankLabel->setWordWrap(false);
    line->addWidget(rankLabel, 0, Qt::AlignTop);
    line->addWidget(glyphLabel(QStringLiteral("▶"), "videoRank", row), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = rowLabel(video.title, QStringLiteral("recommendedTitle"), row);
    texts->addWidget(title);
    // The line under the title: source, presenter and year, then the badges.
    auto *badges = new QHBoxLayout;
    badges->setSpacing(6);
    // An empty source line gets no label, so the access badge then comes first.
    const QString meta = recommendedMetaLine(video);
    if (!meta.isEmpty()) {
        auto *metaLabel = rowLabel(meta, QStringLiteral("videoMeta"), row);
        metaLabel->setWordWrap(false);
        badges->addWidget(metaLabel);
    }
    badges->addWidget(makeBadge(video.accessLabel, video.accessTone, row));
    if (showsKindBadge(video.kind))
        badges->addWidget(makeBadge(video.kind, BadgeTone::Neutral, row));
    if (video.manufacturer)
        badges->addWidget(makeBadge(QStringLiteral("Industry"), BadgeTone::Warning, row));
    // Takes up the spare width, so the badges stay together at the left.
    badges->addStretch();
    texts->addLayout(badges);
    line->addLayout(texts, 1);
    // A label under the pointer would otherwise be the widget the mouse events go to instead of
    // the button. This has to run after the last label is made, since findChildren sees only those
    // that exist by now.
    for (QLabel *l : row->findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    row->setSizePolicy(policy);
    // The address is copied because video is only a reference and the click comes after this
    // function has returned. With the row as context, the connection ends when the row is
    // destroyed.
    QObject::connect(row, &QPushButton::clicked, row, [open = std::move(open), url = video.url] { open(url); });
    return row;
}

} // namespace bc::evidence
