/*
 * Runs the update dialog as a set of states, with show() setting texts, widgets and buttons for
 * the state it is given. startUpdate() enters Downloading, onReport() moves on to Installing when
 * the bytes are in, and staged() or failed() ends in Done or Error. The download is a coroutine
 * that can outlast the dialog and reaches it through guarded pointers. The prompt and its frame
 * are separate objects that can go in either order, which is why frame_ is tested before use;
 * dismiss() takes both down.
 */
#include "settings/ui/updatePrompt.h"

#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "settings/ui/dialogHeader.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

// Plain text matters here, since these labels also show error messages and file paths, which must
// not be read as markup.
QLabel *bodyLabel(const QString &css, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(l, css);
    return l;
}

// Runs the download outside the dialog's lifetime: the dialog may go with its window meanwhile.
QCoro::Task<void> runDownload(QPointer<UpdatePrompt> prompt, std::function<void(qint64, qint64)> report,
                              std::function<void(QString)> done, std::function<void(QString)> fail)
{
    Host *host = Host::instance();
    try {
        // Thrown inside the try so that a missing host takes the same way out as a failed
        // download: logged, then shown.
        if (!host)
            throw Error(QStringLiteral("The updater is not available."));
        QCoro::Task<QString> downloading = host->downloadAndInstallUpdate(std::move(report));
        const QString path = co_await downloading;
        // The prompt may have been deleted during the wait; the package is then fetched with
        // nobody to tell.
        if (prompt)
            done(path);
    } catch (...) {
        const QString message = errorText(std::current_exception());
        // Logged before the prompt is tested, so a failure leaves a trace even when the dialog is
        // gone.
        log::warn("Bramblecrest", QStringLiteral("Update failed: %1").arg(message));
        if (prompt)
            fail(message);
    }
}

} // namespace

// Gives null without a window. Otherwise the window is the prompt's parent, and the prompt deletes
// itself when dismissed, so the caller must not delete it or rely on the pointer for long.
UpdatePrompt *UpdatePrompt::open(QWidget *window, QJsonObject update, std::function<void()> onDismiss)
{
    if (!window)
        return nullptr;
    return new UpdatePrompt(window, std::move(update), std::move(onDismiss));
}

UpdatePrompt::UpdatePrompt(QWidget *window, QJsonObject update, std::function<void()> onDismiss)
    : QObject(window), update_(std::move(update)), onDismiss_(std::move(onDismiss))
{
    version_ = update_.value(QStringLiteral("version")).toString();
    const QString title = QStringLiteral("Update available");
    frame_ = new widgets::DialogShell(window, {QStringLiteral("updatePromptTitle"), title,
                                               QStringLiteral("Bramblecrest ") + version_,
                                               [this] {
                                                   // Not while the package is on its way.
                                                   if (state_ != UpdateState::Downloading && state_ != UpdateState::Installing)
                                                       dismiss();
                                               },
                                               460});
    frame_->setAccessibleName(title);
    close_ = addDialogHead(frame_, QStringLiteral("⬇"), QStringLiteral("Close"), QStringLiteral("Not now"));
    connect(close_, &QPushButton::clicked, this, &UpdatePrompt::dismiss);

    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    text_ = bodyLabel(QStringLiteral("QLabel { color: {--text-primary}; font-size: {--text-base}; }"), body);
    text_->setObjectName(QStringLiteral("updatePromptText"));
    detail_ = bodyLabel(QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-sm}; }"), body);
    detail_->setObjectName(QStringLiteral("updatePromptDetail"));
    // Lets the user copy the package's path or the error message.
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    hint_ = bodyLabel(QStringLiteral("QLabel { color: {--text-muted}; font-size: {--text-xs}; }"), body);
    bar_ = new QProgressBar(body);
    bar_->setAccessibleName(QStringLiteral("Download progress"));
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    widgets::setThemedStyle(bar_, QStringLiteral("QProgressBar { background: {--bg-hover}; border: none; border-radius: 4px; }"
                                                 " QProgressBar::chunk { background: {--accent}; border-radius: 4px; }"));
    percentLabel_ = bodyLabel(QStringLiteral("QLabel { color: {--text-muted}; font-size: {--text-xs}; }"), body);
    percentLabel_->setObjectName(QStringLiteral("updatePromptPercent"));
    col->addWidget(text_);
    col->addWidget(bar_);
    col->addWidget(percentLabel_);
    col->addWidget(detail_);
    col->addWidget(hint_);
    frame_->setBody(body);
    // Comes last because show() uses the widgets made above. Its stateChanged is emitted before
    // open() returns, so a caller learns of the first state from state(), not from the signal.
    show(UpdateState::Offer);
}

// Covers a prompt that goes without dismiss(), for example with its window. If the frame went
// first, the pointer is null and the delete does nothing.
UpdatePrompt::~UpdatePrompt() { delete frame_.data(); }

// The state is recorded even when the frame is gone; the widgets and the signal are then skipped.
void UpdatePrompt::show(UpdateState state)
{
    state_ = state;
    if (!frame_)
        return;
    const bool busy = state == UpdateState::Downloading || state == UpdateState::Installing;
    // The button disappears in the same two states in which the frame's close callback does
    // nothing.
    close_->setVisible(!busy);
    bar_->setVisible(state == UpdateState::Downloading);
    percentLabel_->setVisible(state == UpdateState::Downloading);
    // Both start hidden, so a state that needs them has to show them itself: Done the detail,
    // Error the detail and the hint.
    detail_->setVisible(false);
    hint_->setVisible(false);
    switch (state) {
    case UpdateState::Offer:
        // The package is verified and kept for the system's package tools; nothing restarts.
        text_->setText(QStringLiteral("A newer version of Bramblecrest is ready to download. It takes a few seconds: the "
                                      "package is checked against its signature and kept for you to install — your library "
                                      "and any unsaved work are untouched."));
        setButtons({{QStringLiteral("Not now"), [this] { dismiss(); }}, {QStringLiteral("Update now"), [this] { startUpdate(); }}});
        break;
    case UpdateState::Downloading:
        text_->setText(QStringLiteral("Downloading update…"));
        bar_->setValue(progress_.percent());
        percentLabel_->setText(QString::number(progress_.percent()) + QStringLiteral("%"));
        setButtons({});
        break;
    case UpdateState::Installing:
        text_->setText(QStringLiteral("Verifying the download…"));
        setButtons({});
        break;
    case UpdateState::Done:
        text_->setText(QStringLiteral("Version %1 is downloaded and verified. Install it with your system's package tools, "
                                      "then reopen Bramblecrest.")
                           .arg(version_));
        // Native separators are for display; stagedPath() still returns the path as it was
        // received.
        detail_->setText(QDir::toNativeSeparators(staged_));
        detail_->setVisible(true);
        setButtons({{QStringLiteral("Close"), [this] { dismiss(); }}});
        break;
    case UpdateState::Error:
        text_->setText(QStringLiteral("The update couldn't be installed."));
        // The text was put there by failed() before it called show().
        detail_->setVisible(true);
        hint_->setText(QStringLiteral("You can keep using this version. If this keeps happening, download the latest "
                                      "installer from the Bramblecrest web site."));
        hint_->setVisible(true);
        setButtons({{QStringLiteral("Continue without updating"), [this] { dismiss(); }}});
        break;
    }
    refit();
    // Emitted last, so that a listener reading shownText() or button() finds the new state
    // complete.
    emit stateChanged();
}

// The order of the list has a meaning: the last entry gets the primary look and the focus. With
// "Not now" and "Update now", index 1 is primary; a single button is index 0 and the last as well.
// An empty list leaves the footer without buttons.
void UpdatePrompt::setButtons(const QList<std::pair<QString, std::function<void()>>> &buttons)
{
    buttons_.clear();
    QList<QWidget *> footer;
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        const auto &[text, action] = buttons[i];
        auto *b = new QPushButton(text);
        b->setAccessibleName(text);
        const bool primary = i == buttons.size() - 1;
        b->setStyleSheet(widgets::buttonStyle(primary ? widgets::Primary : widgets::Ghost));
        // The action is copied into the handler, because the caller's list is a temporary that is
        // gone before a click.
        connect(b, &QPushButton::clicked, this, [action] { action(); });
        buttons_ << b;
        footer << b;
    }
    if (frame_)
        frame_->setFooter(footer);
    if (!buttons_.isEmpty())
        buttons_.last()->setFocus(Qt::OtherFocusReason);
}

// Activating the body's layout first lets changed texts and hidden labels count when the frame
// measures the card. The second, queued call has the frame as its context, so it is dropped if the
// frame is deleted before then.
void UpdatePrompt::refit()
{
    if (!frame_)
        return;
    // The card fits the new texts now and again once the layout has settled.
    if (QWidget *content = text_->parentWidget())
        content->layout()->activate();
    frame_->refit();
    QMetaObject::invokeMethod(frame_, [frame = frame_] {
        if (frame)
            frame->refit();
    }, Qt::QueuedConnection);
}

QPushButton *UpdatePrompt::button(const QString &text) const
{
    for (QPushButton *b : buttons_)
        if (b->text() == text)
            return b;
    return nullptr;
}

QString UpdatePrompt::shownText() const
{
    QStringList parts;
    // isVisibleTo() asks whether the label itself is hidden within the body, so the result does
    // not depend on the window being on screen. At 40 percent the text is "Downloading update…"
    // and "40%" on two lines.
    for (QLabel *l : {text_, percentLabel_, detail_, hint_})
        if (l && l->isVisibleTo(l->parentWidget()) && !l->text().isEmpty())
            parts << l->text();
    return parts.join(QLatin1Char('\n'));
}

void UpdatePrompt::startUpdate()
{
    // A second call during a running download would start another one beside it.
    if (state_ == UpdateState::Downloading || state_ == UpdateState::Installing)
        return;
    // What an earlier run left is cleared before show(), which reads the percentage for the bar.
    progress_ = UpdateProgress();
    staged_.clear();
    detail_->clear();
    show(UpdateState::Downloading);
    QPointer<UpdatePrompt> self(this);
    auto report = [self](qint64 received, qint64 total) {
        if (self)
            self->onReport(received, total);
    };
    auto done = [self](const QString &path) {
        if (self)
            self->staged(path);
    };
    auto fail = [self](const QString &message) {
        if (self)
            self->failed(message);
    };
    // The coroutine starts at once and runs to its first wait. Without a host, failed() is
    // therefore called before this line returns, so Downloading has to be shown first or it would
    // cover the error.
    QCoro::Task<void> running = runDownload(self, report, done, fail);
    Q_UNUSED(running);
}

void UpdatePrompt::onReport(qint64 received, qint64 total)
{
    // Reports that come after the last byte, or after a failure, must not pull the dialog back to
    // an earlier state.
    if (state_ != UpdateState::Downloading)
        return;
    progress_.report(received, total);
    if (progress_.isFinished()) {
        show(UpdateState::Installing); // every byte is in: the signature is checked next
        return;
    }
    // Just the bar and its label are updated; going through show() would rebuild the footer and
    // refit the card on each report.
    bar_->setValue(progress_.percent());
    percentLabel_->setText(QString::number(progress_.percent()) + QStringLiteral("%"));
}

void UpdatePrompt::staged(const QString &path)
{
    progress_.finished();
    // Set before show(), which puts the path into the Done text.
    staged_ = path;
    show(UpdateState::Done);
}

void UpdatePrompt::failed(const QString &message)
{
    detail_->setText(message);
    show(UpdateState::Error);
}

// A second call does nothing, so onDismiss runs at most once. Both objects are deleted later
// because this often runs inside a click on one of the frame's own buttons; hiding the frame makes
// it vanish at once.
void UpdatePrompt::dismiss()
{
    if (dismissed_)
        return;
    dismissed_ = true;
    if (frame_) {
        frame_->hide();
        frame_->deleteLater();
    }
    deleteLater();
    // Moved to a local first, so the callback stays valid while it runs even if it destroys the
    // prompt.
    if (auto done = std::move(onDismiss_))
        done();
}

widgets::DialogShell *UpdatePrompt::frame() const { return frame_.data(); }

} // namespace bc::settings
