// The card someone shared with this user, shown in front of the program until it is saved, kept or
// skipped: its phase (getting it, stopped, paused, own, failed) or, once fetched, what it holds, the
// attending to save it under and, when that attending already has the card, keep / add / replace.
#pragma once

#include <QWidget>
#include <memory>

namespace bc::workspaces {

class ReceiveShareActions;

class SaveSharedCardDialog : public QWidget {
    Q_OBJECT
public:
    SaveSharedCardDialog(ReceiveShareActions &actions, QWidget *parent = nullptr);
    ~SaveSharedCardDialog() override;

signals:
    // A save finished (for tests).
    void saveSettled(bool handled);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// "3 steps · 1 case-cart item": the counts that are not zero.
QString sharedCountsLine(int steps, int instruments, int implants, int pearls);

} // namespace bc::workspaces
