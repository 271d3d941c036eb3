/*
 * Shows the TXA record held in the store and sends clicks back as session actions. The widgets
 * keep no copy of the record: a click calls the session actions, and a change of txaData in the
 * store makes bindSelector call refresh(), which rewrites the button texts, visibility and prompt.
 * txaPrompt() chooses the prompt wording from the same record, so it can be used without the
 * widget.
 */
#include "card/ui/txaTracker.h"
#include "card/ui/cardWidgets.h"

#include "store/selectors.h"
#include "store/services.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace bc::card {

// The order of the tests matters: the case with both doses must come before the single-dose tests,
// which would otherwise catch it. orView changes only the wording, not which case applies.
QString txaPrompt(const store::TxaData &txa, bool orView)
{
    if (!txa.used)
        return {};
    if (txa.preDose && txa.endDose)
        return QStringLiteral("✓ Both TXA doses recorded");
    if (txa.preDose)
        return orView ? QStringLiteral("Pre-op dose recorded — remember end of case dose")
                      : QStringLiteral("Pre-op recorded — mark end of case dose when given");
    // With only the end of case dose recorded there is no prompt; the empty text makes refresh()
    // hide the line.
    if (txa.endDose)
        return {};
    return orView ? QStringLiteral("Confirm doses administered: tap Pre-op and End of case above")
                  : QStringLiteral("Confirm doses given: tap Pre-op and End of case above");
}

TxaTracker::TxaTracker(store::Store &store, store::OrSessionActions &orSession, bool orView, QWidget *parent)
    : QWidget(parent), store_(store), orSession_(orSession), orView_(orView)
{
    // One sheet for the tracker; the prompt's colour follows a property, not a sheet of its own.
    setStyleSheet(QStringLiteral("QLabel#txaLabel { font-weight: 600; }"
                                 "QLabel#txaPrompt { color: %1; font-size: 12px; }"
                                 "QLabel#txaPrompt[both=\"true\"] { color: %2; }")
                      .arg(tok("--text-muted"), tok("--success-text")));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(QStringLiteral("TXA"), this);
    label->setObjectName(QStringLiteral("txaLabel"));
    row->addWidget(label);
    used_ = new QPushButton(this);
    pre_ = new QPushButton(this);
    end_ = new QPushButton(this);
    if (orView_) {
        pre_->setToolTip(QStringLiteral("Pre-operative dose given"));
        end_->setToolTip(QStringLiteral("End of case dose given"));
    }
    row->addWidget(used_);
    row->addWidget(pre_);
    row->addWidget(end_);
    row->addStretch();
    column->addLayout(row);
    prompt_ = new QLabel(this);
    prompt_->setObjectName(QStringLiteral("txaPrompt"));
    // Set before the first refresh() so that the comparison there has a real value to start from.
    prompt_->setProperty("both", false);
    column->addWidget(prompt_);
    // The new state is worked out from the store at the moment of the click, not from the button
    // text, so the label can't put the toggle out of step.
    connect(used_, &QPushButton::clicked, this, [this] { orSession_.setTxaUsed(!store_.get().txaData.used); });
    connect(pre_, &QPushButton::clicked, this, [this] { orSession_.toggleTxaDose(QStringLiteral("preDose")); });
    connect(end_, &QPushButton::clicked, this, [this] { orSession_.toggleTxaDose(QStringLiteral("endDose")); });
    store::bindSelector(this, store_, [](const store::StoreState &s) { return s.txaData; },
                        [this](const store::TxaData &) { refresh(); });
}

// Rebuilds everything visible from the current record, so it may be called at any time and any
// number of times.
void TxaTracker::refresh()
{
    const store::TxaData txa = store_.get().txaData;
    used_->setText(txa.used ? QStringLiteral("✓ Used") : QStringLiteral("Not Used"));
    used_->setAccessibleName(QStringLiteral("TXA ") + used_->text());
    pre_->setVisible(txa.used);
    end_->setVisible(txa.used);
    pre_->setText((txa.preDose ? QStringLiteral("✓ ") : QStringLiteral("○ ")) + QStringLiteral("Pre-op"));
    end_->setText((txa.endDose ? QStringLiteral("✓ ") : QStringLiteral("○ ")) + QStringLiteral("End of case"));
    const QString text = txaPrompt(txa, orView_);
    prompt_->setText(text);
    prompt_->setVisible(!text.isEmpty());
    // The used flag counts too: dose flags left in the record while TXA is marked unused must not
    // turn the prompt to its success colour.
    const bool both = txa.used && txa.preDose && txa.endDose;
    if (prompt_->property("both").toBool() != both) {
        prompt_->setProperty("both", both);
        // Qt does not re-evaluate a style sheet's property selectors when a dynamic property
        // changes, so the label has to be unpolished and polished again. The test above keeps this
        // to real changes.
        prompt_->style()->unpolish(prompt_);
        prompt_->style()->polish(prompt_);
    }
}

} // namespace bc::card
