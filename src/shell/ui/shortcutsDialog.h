// The shortcut list: a dimmed overlay with a card "Keyboard shortcuts" listing every group of the
// shortcut table with its key caps; a click on the dimmed part or "✕" closes it.
#pragma once

#include <QWidget>

namespace bc::shell {

class KeyboardShortcutsDialog : public QWidget {
    Q_OBJECT
public:
    explicit KeyboardShortcutsDialog(bool mac, QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *card_ = nullptr;
};

} // namespace bc::shell
