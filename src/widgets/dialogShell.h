// The one modal frame every dialog uses: a dimmed full-window backdrop holding a card with a title,
// an optional subtitle, a scrolling body and an optional right-aligned footer; Escape calls onEscape
// when one is given. Also the four button looks that dialog buttons combine.
#pragma once

#include "core/theme.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QScrollArea;
class QFrame;
class QLayout;

namespace bc::widgets {

struct DialogShellProps {
    QString titleId; // object name of the title, which labels the dialog
    QString title;
    QString subtitle;
    std::function<void()> onEscape;
    int maxWidth = 540;
    // When above 0: the card is this share of the window's width (in place of maxWidth) and at most
    // this share of its height.
    double widthShare = 0;
    double heightShare = 0;
};

class DialogShell : public QWidget {
    Q_OBJECT
public:
    // Covers window (a top-level widget) until deleted.
    DialogShell(QWidget *window, DialogShellProps props);
    ~DialogShell() override;

    void setBody(QWidget *body);
    // Controls of the footer, left to right; an empty list hides the footer.
    void setFooter(const QList<QWidget *> &controls);
    void setOnEscape(std::function<void()> onEscape);
    // Fits the card to its content again, after the content changed height.
    void refit() { fitToWindow(); }

    QFrame *card() const { return card_; }
    QLabel *titleLabel() const { return title_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void fitToWindow();
    void takeFocus();
    bool isTopmostFrame() const;

    QWidget *window_;
    DialogShellProps props_;
    QFrame *card_ = nullptr;
    QLabel *title_ = nullptr;
    QLabel *subtitle_ = nullptr;
    QWidget *head_ = nullptr;
    QScrollArea *body_ = nullptr;
    QFrame *footer_ = nullptr;
    QLayout *footerRow_ = nullptr;
    QPointer<QWidget> previousFocus_;
    // The card's soft shadow, drawn by the backdrop under the card; made again when the card's size
    // or the theme changes.
    QImage shadow_;
    QSize shadowFor_;
    QRgb shadowColour_ = 0;
};

enum ButtonLook { Base = 1, Primary = 2, Ghost = 4, Link = 8 };
// Style sheet for a QPushButton combining the looks (base is always included).
QString buttonStyle(int looks, theme::Mode mode = theme::currentMode());

} // namespace bc::widgets
