/*
 * Builds its widgets once in the constructor and afterwards switches between two views: the body
 * with chips, search and skip, or the single "Opening your card…" label. The starter names are
 * read one time into names_, and both the chips and the search work from that copy. A chip or a
 * search result leads to choose(), which swaps the views and puts install() off to the next turn
 * of the event loop. install() calls the hook and either ends through onDone_ or brings the body
 * back with an error text, ready for another choice.
 */
#include "shell/ui/firstCase.h"

#include "core/error.h"
#include "shell/landingRules.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::shell {

namespace {
QString quoted(const QString &name) { return QLatin1Char('"') + name + QLatin1Char('"'); }
} // namespace

FirstCase::FirstCase(FirstCaseHooks hooks, std::function<void()> onDone, QWidget *parent)
    : QWidget(parent), hooks_(std::move(hooks)), onDone_(std::move(onDone))
{
    setObjectName(QStringLiteral("firstCase"));
    setAccessibleName(QStringLiteral("First case"));
    try {
        // With an empty hook, or one that throws, names_ stays empty: no chip is built and the
        // search has nothing to look through, but the screen still opens and "Skip for now" still
        // works.
        if (hooks_.starterCardNames)
            names_ = hooks_.starterCardNames();
    } catch (...) {
        logCaught(QStringLiteral("the starter-card names could not be read"));
    }
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    auto *card = new QWidget;
    card->setMaximumWidth(640);
    auto *col = new QVBoxLayout(card);
    col->setSpacing(14);

    opening_ = new QLabel(QStringLiteral("Opening your card…"));
    opening_->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(opening_, QStringLiteral("color: {--text-secondary}; font-size: 16px;"));
    opening_->hide();
    col->addWidget(opening_);

    body_ = new QWidget;
    auto *b = new QVBoxLayout(body_);
    b->setContentsMargins(0, 0, 0, 0);
    b->setSpacing(14);
    auto *kicker = new QLabel(QStringLiteral("First case").toUpper());
    kicker->setAccessibleName(QStringLiteral("First case"));
    widgets::setThemedStyle(kicker, QStringLiteral("color: {--accent-text}; font-size: 12px; font-weight: 700; letter-spacing: 1px;"));
    b->addWidget(kicker);
    auto *title = new QLabel(QStringLiteral("What are you scrubbing next?"));
    title->setWordWrap(true);
    widgets::setThemedStyle(title, QStringLiteral("color: {--text-primary}; font-size: 26px; font-weight: 700;"));
    b->addWidget(title);
    auto *lead = new QLabel(QStringLiteral("Pick one and we’ll open it already filled in — positioning, steps, instruments. "
                                           "Change what your attending does differently. That’s the whole job."));
    lead->setWordWrap(true);
    widgets::setThemedStyle(lead, QStringLiteral("color: {--text-secondary}; font-size: 15px;"));
    b->addWidget(lead);
    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("firstCaseError"));
    error_->setWordWrap(true);
    error_->setAccessibleDescription(QStringLiteral("alert"));
    widgets::setThemedStyle(error_, QStringLiteral("QLabel { border: 1px solid {--accent}; border-left: 4px solid {--accent};"
                                                   " border-radius: 6px; padding: 8px 10px; color: {--text-primary}; }"));
    error_->hide();
    b->addWidget(error_);

    auto *chipRows = new QVBoxLayout;
    chipRows->setSpacing(8);
    QHBoxLayout *chipLine = nullptr;
    // A new line starts at every index divisible by 3. With five names, indexes 0 to 2 fill the
    // first line and 3 and 4 the second. kStarterChips caps the chips; the names past it are
    // reached through the search.
    for (int i = 0; i < names_.size() && i < kStarterChips; ++i) {
        if (i % 3 == 0) {
            chipLine = new QHBoxLayout;
            chipLine->setSpacing(8);
            chipRows->addLayout(chipLine);
        }
        const QString name = names_.at(i);
        auto *chip = new QPushButton(widgets::literalText(starterChipLabel(name)));
        chip->setObjectName(QStringLiteral("starterChip"));
        // The label comes from starterChipLabel() and need not equal the name, so the tooltip and
        // the accessible description carry the name itself.
        chip->setToolTip(name);
        chip->setAccessibleDescription(name);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setMinimumHeight(34);
        widgets::setThemedStyle(chip, QStringLiteral("QPushButton { border-radius: 16px; padding: 7px 14px; }"));
        // Captures the name, not the label: install() passes this string to the hook and to
        // starterSpecialtyFor().
        connect(chip, &QPushButton::clicked, this, [this, name] { choose(name); });
        chipLine->addWidget(chip);
        chips_ << chip;
    }
    // chipLine is null when there are no names. Otherwise it is the last line, and the stretch
    // keeps its chips to the left instead of widening them.
    if (chipLine)
        chipLine->addStretch(1);
    b->addLayout(chipRows);

    search_ = new QLineEdit;
    search_->setPlaceholderText(QStringLiteral("Or search for another procedure…"));
    search_->setAccessibleName(QStringLiteral("Search procedures"));
    connect(search_, &QLineEdit::textChanged, this, &FirstCase::showResults);
    b->addWidget(search_);
    results_ = new QWidget;
    resultsCol_ = new QVBoxLayout(results_);
    resultsCol_->setContentsMargins(0, 0, 0, 0);
    resultsCol_->setSpacing(2);
    b->addWidget(results_);

    auto *skip = new QPushButton(QStringLiteral("Skip for now"));
    skip->setFlat(true);
    skip->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(skip, QStringLiteral("QPushButton { border: none; background: transparent; color: {--accent-text};"
                                                 " text-decoration: underline; padding: 4px 0; }"));
    // Skipping installs nothing and calls the same callback as a successful install.
    connect(skip, &QPushButton::clicked, this, [this] {
        if (onDone_)
            onDone_();
    });
    b->addWidget(skip, 0, Qt::AlignLeft);
    col->addWidget(body_);
    // Centred by stretches rather than by alignment, so the wrapped texts get the height they need.
    auto *middle = new QHBoxLayout;
    middle->addStretch(1);
    // Stretch 4 between two of 1 gives the card about four sixths of the width, until its maximum
    // of 640 stops it and the sides take the rest.
    middle->addWidget(card, 4);
    middle->addStretch(1);
    outer->addLayout(middle);
    // Stretch 2 below against 1 above leaves about a third of the spare height over the card.
    outer->addStretch(2);
}

// Runs on each change of the search text and builds the rows anew. takeAt() hands over the layout
// item, and the widget is a separate object, so both are deleted, the widget first because it is
// reached through the item. Deleting at once works because the signal comes from the search box,
// not from one of the rows being deleted.
void FirstCase::showResults()
{
    while (QLayoutItem *item = resultsCol_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QString &name : starterSearch(names_, search_->text())) {
        auto *result = new QPushButton(widgets::literalText(name));
        result->setObjectName(QStringLiteral("starterResult"));
        result->setFlat(true);
        widgets::setThemedStyle(result, QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; padding: 6px 8px; }"
                                                       "QPushButton:hover { background: {--bg-hover}; }"));
        connect(result, &QPushButton::clicked, this, [this, name] { choose(name); });
        resultsCol_->addWidget(result);
    }
}

// Reads the rows back from the buttons in layout order, so the strings are the labels as
// literalText() returned them.
QStringList FirstCase::resultNames() const
{
    QStringList out;
    for (int i = 0; i < resultsCol_->count(); ++i)
        if (auto *b = qobject_cast<QPushButton *>(resultsCol_->itemAt(i)->widget()))
            out << b->text();
    return out;
}

// isHidden() reports the label's own hide() and show(), not whether the window is on screen, so
// the text can be read before the screen is shown.
QString FirstCase::errorText() const { return error_->isHidden() ? QString() : error_->text(); }

// The label's hidden flag is the only record that an install is pending; there is no separate
// member to keep in step.
bool FirstCase::opening() const { return !opening_->isHidden(); }

void FirstCase::choose(const QString &name)
{
    // A second choice while one is pending is dropped, so a double click on a chip installs one
    // card.
    if (opening())
        return;
    error_->hide();
    body_->hide();
    opening_->show();
    // The zero timer lets the click handler return to the event loop before the hook runs. The
    // timer is bound to this object and self is checked too, so nothing is installed for a screen
    // that has been destroyed.
    QPointer<FirstCase> self(this);
    QTimer::singleShot(0, this, [self, name] {
        if (self)
            self->install(name);
    });
}

void FirstCase::install(const QString &name)
{
    const QString specialty = starterSpecialtyFor(name);
    QString error;
    try {
        // An empty hook takes the same path as one that returns false: the "already have cards"
        // text. Only an exception leads to the "didn't save" text.
        if (hooks_.installStarterCard && hooks_.installStarterCard(name, specialty)) {
            // The normal view is restored before onDone_() is called, and the return follows it
            // directly, so nothing here touches the widgets after the callback.
            opening_->hide();
            body_->show();
            if (onDone_)
                onDone_();
            return;
        }
        qWarning().noquote() << QStringLiteral("FirstCase: installStarterCard returned null for ") + quoted(name);
        error = QStringLiteral("You already have cards in your vault — nothing to add here. Skip to open them.");
    } catch (...) {
        qWarning().noquote() << QStringLiteral("FirstCase: installStarterCard failed for ") + quoted(name)
                             << bc::errorText(std::current_exception());
        error = QStringLiteral("That didn't save. Check your connection and try again, or skip for now.");
    }
    // Hiding opening_ also makes choose() accept names again, so the user can retry from the same
    // chips.
    error_->setText(error);
    error_->show();
    opening_->hide();
    body_->show();
}

} // namespace bc::shell
