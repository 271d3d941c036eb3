// The shortcut list: a dimmed overlay with a card "Keyboard shortcuts" listing every group of the
// shortcut table with its key caps; a click on the dimmed part or "✕" closes it. A command whose
// screen is not in the program is left out of the list.
#pragma once

#include "shell/keyRouter.h"

#include <QWidget>
#include <functional>

namespace bc::shell {

class KeyboardShortcutsDialog : public QWidget {
    Q_OBJECT
public:
    // offered: whether a command's keys do something in this program (none: all do).
    explicit KeyboardShortcutsDialog(bool mac, const std::function<bool(ShortcutCommand)> &offered = {},
                                     QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *card_ = nullptr;
};

} // namespace bc::shell
