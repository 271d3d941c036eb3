/*
 * Lays a dimmed backdrop over the whole window with a centred card on it: a title block, a
 * scrolling body and an optional footer row. The constructor builds the card, installs the event
 * filters and shows the shell at once; setBody and setFooter fill it later, and each refits the
 * card. The filter keeps the backdrop as large as the window and sends Escape to the handler in
 * the props. Mouse presses that miss the card end at the backdrop and do not reach the window
 * below.
 */
#include "store/dialogShell.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::store {

namespace {
QString tok(const char *name, theme::Mode mode) { return theme::token(QString::fromLatin1(name), mode); }
} // namespace

DialogShell::DialogShell(QWidget *window, DialogShellProps props)
    : QWidget(window), window_(window), props_(std::move(props))
{
    setObjectName(QStringLiteral("dialogShellBackdrop"));
    setAttribute(Qt::WA_NoMousePropagation);
    const theme::Mode mode = theme::Mode::Light;

    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("dialogShellCard"));
    card_->setAccessibleName(props_.title);
    card_->setAccessibleDescription(QStringLiteral("modal dialog"));
    // The object name in the selector keeps the border and background off the child widgets, which
    // a rule without a selector would reach too.
    card_->setStyleSheet(QStringLiteral("#dialogShellCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
                             .arg(tok("--bg-white", mode), tok("--border", mode)));
    auto *shadow = new QGraphicsDropShadowEffect(card_);
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 12);
    shadow->setColor(QColor(0, 0, 0, 90));
    card_->setGraphicsEffect(shadow);

    auto *column = new QVBoxLayout(card_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *head = new QWidget(card_);
    auto *headLayout = new QVBoxLayout(head);
    headLayout->setContentsMargins(24, 22, 24, 0);
    headLayout->setSpacing(8);
    title_ = new QLabel(props_.title, head);
    title_->setObjectName(props_.titleId.isEmpty() ? QStringLiteral("dialogShellTitle") : props_.titleId);
    title_->setWordWrap(true);
    title_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; color: %1;").arg(tok("--text-primary", mode)));
    headLayout->addWidget(title_);
    subtitle_ = new QLabel(props_.subtitle, head);
    subtitle_->setWordWrap(true);
    subtitle_->setStyleSheet(QStringLiteral("font-size: 13.5px; color: %1;").arg(tok("--text-secondary", mode)));
    subtitle_->setVisible(!props_.subtitle.isEmpty());
    headLayout->addWidget(subtitle_);
    column->addWidget(head);

    body_ = new QScrollArea(card_);
    body_->setWidgetResizable(true);
    body_->setFrameShape(QFrame::NoFrame);
    body_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    body_->viewport()->setAutoFillBackground(false);
    body_->setContentsMargins(24, 16, 24, 16);
    // The stretch gives the body the height left between head and footer, so a long body scrolls
    // while the title and the buttons stay in view.
    column->addWidget(body_, 1);

    footer_ = new QFrame(card_);
    footer_->setObjectName(QStringLiteral("dialogShellFooter"));
    footer_->setStyleSheet(QStringLiteral("#dialogShellFooter { border-top: 1px solid %1; }").arg(tok("--border", mode)));
    footerRow_ = new QHBoxLayout(footer_);
    footerRow_->setContentsMargins(24, 14, 24, 18);
    footerRow_->setSpacing(10);
    footerRow_->addStretch(1);
    footer_->hide();
    column->addWidget(footer_);

    window_->installEventFilter(this);
    // Key presses go to the focused widget, so it takes a filter on the application to see them
    // wherever the focus is.
    qApp->installEventFilter(this);
    fitToWindow();
    show();
    raise();
}

DialogShell::~DialogShell()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

void DialogShell::setBody(QWidget *body)
{
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("dialogShellBody"));
    holder->setStyleSheet(QStringLiteral("#dialogShellBody { background: transparent; }"));
    auto *l = new QVBoxLayout(holder);
    l->setContentsMargins(24, 16, 24, 16);
    l->addWidget(body);
    // The scroll area deletes the holder it had before, and the former body with it.
    body_->setWidget(holder);
    fitToWindow();
}

void DialogShell::setFooter(const QList<QWidget *> &controls)
{
    // Index 0 is the stretch that pushes the controls to the right, so it stays. The former
    // controls are deleted later, which lets a button whose click led here finish its handler;
    // they must not be passed in again.
    while (footerRow_->count() > 1) {
        QLayoutItem *item = footerRow_->takeAt(1);
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    for (QWidget *c : controls)
        footerRow_->addWidget(c);
    footer_->setVisible(!controls.isEmpty());
    fitToWindow();
}

void DialogShell::setOnEscape(std::function<void()> onEscape) { props_.onEscape = std::move(onEscape); }

void DialogShell::fitToWindow()
{
    setGeometry(window_->rect());
    const int pad = 16;
    // In an 800 by 600 window with a maxWidth of 520 the card is 520 wide at x 140 and at most 568
    // high; in a window 400 wide it is 368 wide.
    const int width = std::min(props_.maxWidth, std::max(0, window_->width() - 2 * pad));
    const int maxHeight = std::max(0, window_->height() - 32);
    card_->setFixedWidth(width);
    card_->setMaximumHeight(maxHeight);
    card_->adjustSize();
    const int height = std::min(maxHeight, std::max(card_->sizeHint().height(), card_->minimumSizeHint().height()));
    card_->resize(width, height);
    card_->move((window_->width() - width) / 2, (window_->height() - height) / 2);
}

bool DialogShell::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Resize)
        fitToWindow();
    if (event->type() == QEvent::KeyPress && props_.onEscape) {
        auto *key = static_cast<QKeyEvent *>(event);
        auto *w = qobject_cast<QWidget *>(watched);
        // The application filter also sees events for objects that are not widgets and for other
        // windows; both are passed on.
        if (key->key() == Qt::Key_Escape && w && w->window() == window_) {
            // A copy, since the handler may replace itself through setOnEscape or delete this
            // shell; no member is touched after the call.
            auto onEscape = props_.onEscape;
            onEscape();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DialogShell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, int(0.55 * 255)));
}

void DialogShell::mousePressEvent(QMouseEvent *event) { event->accept(); }

QString buttonStyle(int looks, theme::Mode mode)
{
    // The rules share one selector, so a later one wins: Primary together with Link gives a
    // transparent button without a border, in the muted colour.
    QString css = QStringLiteral("QPushButton { padding: 9px 18px; border-radius: 8px; font-size: 13.5px; "
                                 "font-weight: 600; border: 1px solid transparent; }");
    if (looks & Primary)
        css += QStringLiteral("QPushButton { background: %1; border-color: %1; color: #ffffff; }").arg(tok("--accent", mode));
    if (looks & Ghost)
        css += QStringLiteral("QPushButton { background: %1; color: %2; border-color: %3; }")
                   .arg(tok("--bg-white", mode), tok("--text-primary", mode), tok("--border", mode));
    if (looks & Link)
        css += QStringLiteral("QPushButton { background: transparent; border: none; color: %1; padding: 9px 6px; }")
                   .arg(tok("--text-muted", mode));
    return css;
}

} // namespace bc::store
