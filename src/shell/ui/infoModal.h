// A one-button information dialog: a dimmed overlay with a card holding an information icon, a
// title, a message and "Got it". A click on the overlay or the button closes it.
#pragma once

#include "widgets/dialogShell.h"

#include <functional>

namespace bc::shell {

class InfoModal : public widgets::DialogShell {
    Q_OBJECT
public:
    // Opens over window; deletes itself when closed, then calls onClose.
    static InfoModal *open(QWidget *window, const QString &title, const QString &message, std::function<void()> onClose = {});
    void close();

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    InfoModal(QWidget *window, const QString &title, const QString &message, std::function<void()> onClose);
    std::function<void()> onClose_;
    bool closed_ = false;
};

} // namespace bc::shell
