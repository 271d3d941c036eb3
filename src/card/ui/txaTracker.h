// The TXA record of the steps tab and the OR view: the used toggle, the two dose buttons and one
// prompt line.
#pragma once

#include "store/state.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace bc::store {
class OrSessionActions;
class Store;
} // namespace bc::store

namespace bc::card {

// "TXA" with the used toggle, the two dose buttons and one prompt line.
class TxaTracker : public QWidget {
    Q_OBJECT
public:
    TxaTracker(store::Store &store, store::OrSessionActions &orSession, bool orView, QWidget *parent = nullptr);
    QLabel *prompt() const { return prompt_; }

private:
    void refresh();
    store::Store &store_;
    store::OrSessionActions &orSession_;
    bool orView_;
    QPushButton *used_ = nullptr;
    QPushButton *pre_ = nullptr;
    QPushButton *end_ = nullptr;
    QLabel *prompt_ = nullptr;
};

// The prompt line of the TXA record (empty: none).
QString txaPrompt(const store::TxaData &txa, bool orView);

} // namespace bc::card
