/*
 * Shows the catalogue section with its load button, and keeps that button in step with the card
 * list, the open vault, the page's own work and an open dialog. Each of these is held in a member,
 * and refresh works out the button's text and state from them, so whatever changes one must call
 * refresh afterwards. The list is read by a coroutine that may finish late or after the panel is
 * gone, which generation_ and a QPointer guard against. Closing the dialog starts a new read.
 */
#include "demo/ui/researchedCatalogPanel.h"

#include "core/error.h"
#include "demo/demoMode.h"
#include "store/selectors.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::demo {

namespace {

// An open book: the catalogue's mark, in the heading's colour.
QPixmap bookIcon(const QColor &color, qreal dpr)
{
    // Drawn on a 24-unit grid scaled by 1.5 to 36 logical pixels, so the spine's top at (12, 6.5)
    // lands at (18, 9.75). At a pixel ratio of 2 the pixmap is 72 device pixels wide.
    QPixmap pm(QSize(36, 36) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(36.0 / 24.0, 36.0 / 24.0);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath left;
    left.moveTo(12, 6.5);
    left.cubicTo(10, 5, 6, 4.5, 3, 5);
    left.lineTo(3, 18.5);
    left.cubicTo(6, 18, 10, 18.5, 12, 20);
    QPainterPath right;
    right.moveTo(12, 6.5);
    right.cubicTo(14, 5, 18, 4.5, 21, 5);
    right.lineTo(21, 18.5);
    right.cubicTo(18, 18, 14, 18.5, 12, 20);
    p.drawPath(left);
    p.drawPath(right);
    p.drawLine(QPointF(12, 6.5), QPointF(12, 20));
    p.end();
    return pm;
}

} // namespace

ResearchedCatalogPanel::ResearchedCatalogPanel(store::Store &store, ResearchedPanelPorts ports, QWidget *window, QWidget *parent)
    : QFrame(parent), store_(store), ports_(std::move(ports)), window_(window)
{
    setObjectName(QStringLiteral("researchedPanel"));
    setAccessibleName(QStringLiteral("Researched catalog"));
    setAttribute(Qt::WA_StyledBackground, true);
    widgets::setThemedStyle(this, QStringLiteral("QFrame#researchedPanel { background: {--bg-white}; border: 1px solid {--border};"
                                                 " border-radius: 10px; }"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(18, 16, 18, 16);
    col->setSpacing(10);
    auto *head = new QHBoxLayout;
    head->setSpacing(8);
    icon_ = new QLabel;
    icon_->setFixedSize(18, 18);
    auto *heading = new QLabel(QStringLiteral("Researched catalog"));
    widgets::setThemedStyle(heading, QStringLiteral("QLabel { color: {--text-primary}; font-size: {--text-md}; font-weight: 700; }"));
    head->addWidget(icon_);
    head->addWidget(heading, 1);
    col->addLayout(head);
    auto *text = new QLabel(QString::fromUtf8("Fully written cards for common procedures across every subspecialty — steps, setup, implants "
                                              "and pearls — added under the surgeon “Generic”."));
    text->setWordWrap(true);
    widgets::setThemedStyle(text, QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-sm}; }"));
    col->addWidget(text);
    warning_ = new QLabel(QStringLiteral("Switch to your personal vault to load researched cards."));
    warning_->setWordWrap(true);
    widgets::setThemedStyle(warning_, QStringLiteral("QLabel { color: {--warn-text}; background: {--warn-bg}; border: 1px solid"
                                                     " {--warn-border}; border-radius: 6px; padding: 6px 10px; font-size: {--text-sm}; }"));
    col->addWidget(warning_);
    failure_ = new QLabel;
    failure_->setWordWrap(true);
    // The message contains error text from elsewhere; as plain text, any markup in it is shown
    // literally.
    failure_->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(failure_, QStringLiteral("QLabel { color: {--danger-text}; font-size: {--text-sm}; }"));
    failure_->hide();
    col->addWidget(failure_);
    load_ = new QPushButton;
    load_->setCursor(Qt::PointingHandCursor);
    // Needs both icon_ and load_, so it cannot run before this point.
    restyle();
    connect(load_, &QPushButton::clicked, this, [this] { openDialog(); });
    auto *row = new QHBoxLayout;
    row->addWidget(load_);
    row->addStretch(1);
    col->addLayout(row);

    setVisible(!isDemoMode());
    store::bindSelector(
        this, store_, [](const store::StoreState &s) { return s.activeScope; },
        [this](const QString &scope) {
            personal_ = scope == QLatin1String("personal");
            refresh();
        });
    // Comes last because the read ends in refresh and may write to failure_, so all the labels and
    // the button must exist.
    list();
}

void ResearchedCatalogPanel::restyle()
{
    // The icon is drawn at twice its size and scaled down for smoother edges. At a pixel ratio of
    // 2, 72 device pixels become 36, and setting the ratio again makes them 18 logical pixels, the
    // label's fixed size.
    QPixmap book = bookIcon(QColor(widgets::themeToken("--accent-text")), devicePixelRatioF())
                       .scaled(QSize(18, 18) * devicePixelRatioF(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    book.setDevicePixelRatio(devicePixelRatioF());
    icon_->setPixmap(book);
    load_->setStyleSheet(widgets::buttonStyle(widgets::Ghost) +
                         QStringLiteral("QPushButton:disabled { color: %1; }").arg(widgets::themeToken("--text-muted")));
}

void ResearchedCatalogPanel::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    // The button's look follows a theme switch.
    if (event->type() == QEvent::PaletteChange && load_)
        restyle();
}

// isVisibleTo asks whether the label would show if the panel did, so the answer is right even
// while the page itself is hidden.
QString ResearchedCatalogPanel::warningText() const { return warning_->isVisibleTo(this) ? warning_->text() : QString(); }

QString ResearchedCatalogPanel::failureText() const { return failure_->isVisibleTo(this) ? failure_->text() : QString(); }

void ResearchedCatalogPanel::setBusy(bool busy)
{
    busy_ = busy;
    refresh();
}

void ResearchedCatalogPanel::refresh()
{
    warning_->setVisible(!personal_);
    load_->setText(listed_ ? QStringLiteral("Load the full researched catalog (%1)").arg(cardsText(int(cards_.size())))
                           : QStringLiteral("Load the full researched catalog"));
    load_->setAccessibleName(load_->text());
    // An empty list that was read successfully still leaves the button off, as there is nothing to
    // load.
    load_->setEnabled(listed_ && !busy_ && personal_ && !cards_.isEmpty() && !dialog_);
}

void ResearchedCatalogPanel::list()
{
    if (isDemoMode() || !ports_.listCards)
        return;
    // Each read gets a new number. If read 1 is still waiting when read 2 starts, generation_ is 2
    // and the result of read 1 is dropped, whichever ends first.
    runList(QPointer<ResearchedCatalogPanel>(this), ++generation_);
}

// Static, with the panel passed as a QPointer, so that after the wait the code can tell whether
// the panel still exists before using it.
QCoro::Task<void> ResearchedCatalogPanel::runList(QPointer<ResearchedCatalogPanel> self, int generation)
{
    try {
        QCoro::Task<QList<ResearchedCard>> listing = self->ports_.listCards();
        QList<ResearchedCard> cards = co_await listing;
        if (!self || self->generation_ != generation)
            co_return;
        self->cards_ = std::move(cards);
        self->listed_ = true;
        self->failure_->hide();
    } catch (const std::exception &e) {
        if (!self || self->generation_ != generation)
            co_return;
        // cards_ and listed_ keep their earlier values, so after a failed repeat read the button
        // still offers the last list.
        self->failure_->setText(QString::fromUtf8("The researched catalog couldn’t be reached (%1). Try again in a moment.").arg(errorText(e)));
        self->failure_->show();
    }
    self->refresh();
}

void ResearchedCatalogPanel::openDialog()
{
    if (!load_->isEnabled() || !window_)
        return;
    dialog_ = new ResearchedCatalogLoadDialog(window_->window(), load_->text(), QString(), cards_, ports_.dialog, QStringLiteral("Cancel"));
    connect(dialog_, &ResearchedCatalogLoadDialog::closed, this, [this] {
        // The closing dialog object may still exist at this moment, and refresh would then keep
        // the button off; clearing the pointer first prevents that.
        dialog_ = nullptr;
        refresh();
        list();
    });
    // With dialog_ now set, this turns the button off, so a second dialog cannot be opened over
    // the first.
    refresh();
}

} // namespace bc::demo
