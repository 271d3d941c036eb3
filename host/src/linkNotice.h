// The notice shown when a link the user asked for cannot be opened: why, the address itself
// (selectable), and for an address that only lacked a program to open it, a Copy button.
#pragma once

#include "widgets/dialogShell.h"

class QLineEdit;
class QPushButton;

namespace bc::host {

class LinkNotice : public widgets::DialogShell {
    Q_OBJECT
public:
    enum class Reason { NoBrowser, Refused };
    // Shown over window until closed; deletes itself then.
    static LinkNotice *open(QWidget *window, const QString &address, Reason reason);

    QLineEdit *addressField() const { return address_; }
    QPushButton *copyButton() const { return copy_; }
    QPushButton *closeButton() const { return close_; }

private:
    LinkNotice(QWidget *window, const QString &address, Reason reason);
    void copy();
    void close();

    QString addressText_;
    QLineEdit *address_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPushButton *close_ = nullptr;
    bool closed_ = false;
};

} // namespace bc::host
