/*
 * Walks one dialog card through a fixed set of stages, from checking the offered cards to
 * reporting a load. check() sorts the offered cards into held and missing ones and ends in a
 * question, a notice or a failure; the question's button starts run(), which awaits the load port
 * and may offer itself again for the failed ids. Both go through show(), the one place where
 * stage_, the texts, the bar and the footer change together. shell_ is a QPointer that close()
 * sets to null, so code that may run after closing tests it first. The ports do the store and
 * network work, and the dialog only decides when to call them.
 */
#include "demo/ui/researchedLoadDialog.h"

#include "core/error.h"
#include "demo/researchedDialogText.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::demo {

ResearchedCatalogLoadDialog::ResearchedCatalogLoadDialog(QWidget *window, const QString &title, const QString &intro,
                                                         QList<ResearchedCard> cards, ResearchedDialogPorts ports,
                                                         const QString &dismissLabel)
    : QObject(window), ports_(std::move(ports)), title_(title), intro_(intro), dismiss_(dismissLabel), cards_(std::move(cards))
{
    shell_ = new widgets::DialogShell(window, {QStringLiteral("researched-load-title"), title, {}, [this] {
                                                   // Escape is off while cards are loading.
                                                   if (stage_ != Stage::Working)
                                                       close();
                                               },
                                               520});
    shell_->setAccessibleName(title);
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    subtitle_ = new QLabel(body);
    subtitle_->setWordWrap(true);
    widgets::setThemedStyle(subtitle_, QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-sm}; }"));
    body_ = new QLabel(body);
    body_->setWordWrap(true);
    body_->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(body_, QStringLiteral("QLabel { color: {--text-primary}; font-size: {--text-base}; }"));
    bar_ = new QProgressBar(body);
    bar_->setAccessibleName(QStringLiteral("Loading progress"));
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    widgets::setThemedStyle(bar_, QStringLiteral("QProgressBar { background: {--bg-hover}; border: none; border-radius: 4px; }"
                                                 " QProgressBar::chunk { background: {--accent}; border-radius: 4px; }"));
    col->addWidget(subtitle_);
    col->addWidget(body_);
    col->addWidget(bar_);
    shell_->setBody(body);
    // The first check runs inside the constructor, so freshStars and loadedCards are called before
    // the caller holds the object, and the stage has already moved on from Checking when the
    // constructor returns.
    check();
}

// The shell's close callback captures this, so the shell must not outlive the dialog. After
// close(), or when the shell has already been destroyed, the QPointer is null and the delete does
// nothing.
ResearchedCatalogLoadDialog::~ResearchedCatalogLoadDialog() { delete shell_.data(); }

QString ResearchedCatalogLoadDialog::titleText() const { return shell_ ? shell_->titleLabel()->text() : QString(); }

QString ResearchedCatalogLoadDialog::bodyText() const
{
    QStringList parts;
    // Visibility is asked relative to the parent widget, so the texts are reported even while the
    // window itself is not on screen; a label that show() has hidden is left out.
    for (QLabel *l : {subtitle_, body_})
        if (l && l->isVisibleTo(l->parentWidget()) && !l->text().isEmpty())
            parts << l->text();
    return parts.join(QStringLiteral("\n\n"));
}

// The match is on the exact label, and nullptr means the current stage has no such button. show()
// rebuilds buttons_, so ask again after a stage change instead of keeping the pointer.
QPushButton *ResearchedCatalogLoadDialog::button(const QString &text) const
{
    for (QPushButton *b : buttons_)
        if (b->text() == text)
            return b;
    return nullptr;
}

void ResearchedCatalogLoadDialog::close()
{
    // A second call finds shell_ null and returns, so closed() is emitted once.
    if (!shell_)
        return;
    shell_->hide();
    // close() is often reached from a click on a button in the footer, so the shell and the dialog
    // are deleted from the event loop and not under the running signal.
    shell_->deleteLater();
    shell_ = nullptr;
    emit closed();
    deleteLater();
}

void ResearchedCatalogLoadDialog::show(Stage stage, const QString &title, const QString &body,
                                       const QList<std::pair<QString, std::function<void()>>> &buttons)
{
    stage_ = stage;
    if (!shell_)
        return;
    shell_->titleLabel()->setText(title);
    shell_->setAccessibleName(title);
    body_->setText(body);
    body_->setVisible(!body.isEmpty());
    subtitle_->setVisible(stage == Stage::Done && !subtitle_->text().isEmpty());
    bar_->setVisible(stage == Stage::Working);
    buttons_.clear();
    QList<QWidget *> footer;
    for (int i = 0; i < buttons.size(); ++i) {
        const auto &[text, action] = buttons[i];
        auto *b = new QPushButton(text);
        b->setAccessibleName(text);
        // The last button is the primary one: with "Later" and a load button the second is
        // highlighted, and a lone "Close" is primary too.
        const bool primary = i == buttons.size() - 1;
        b->setStyleSheet(widgets::buttonStyle(primary ? widgets::Primary : widgets::Ghost));
        b->setEnabled(stage != Stage::Working);
        // The action is copied into the connection because the list it comes from is gone once
        // show() returns. An empty action leaves the button without a handler, as run() does for
        // its disabled footer.
        if (action)
            connect(b, &QPushButton::clicked, this, [action] { action(); });
        buttons_ << b;
        footer << b;
    }
    shell_->setFooter(footer);
    // The card fits the new texts: the body's layout first, then the frame.
    if (QWidget *content = body_->parentWidget()) {
        content->layout()->activate();
        content->adjustSize();
    }
    // The size is fitted now and once more from the event loop, after the events already queued.
    // The lambda holds a QPointer, so a dialog closed in between is skipped.
    QMetaObject::invokeMethod(shell_, [shell = shell_] {
        if (shell)
            shell->refit();
    }, Qt::QueuedConnection);
    shell_->refit();
}

void ResearchedCatalogLoadDialog::check()
{
    show(Stage::Checking, title_, QString::fromUtf8(kCheckingText), {});
    store::Rec<store::FillIndex> fill;
    // A missing port, a thrown error and an empty result all leave fill empty and lead to the same
    // failed stage, where "Try again" simply calls check() anew.
    try {
        if (ports_.freshStars)
            fill = ports_.freshStars();
    } catch (...) {
        bc::logCaught(QStringLiteral("the researched cards could not be checked"));
    }
    if (!fill) {
        show(Stage::CheckFailed, title_, QString::fromUtf8(kCheckFailedText),
             {{dismiss_, [this] { close(); }}, {QStringLiteral("Try again"), [this] { check(); }}});
        return;
    }
    // Without a loadedCards port no card counts as held, so all offered cards are asked about.
    const QSet<QString> have = ports_.loadedCards ? ports_.loadedCards(cards_, *fill) : QSet<QString>();
    QStringList ids;
    for (const ResearchedCard &c : std::as_const(cards_))
        if (!have.contains(c.id))
            ids << c.id;
    // With 10 offered cards of which 3 are held, ids has 7 entries and skipped_ is 3. An empty
    // offer also gives empty ids and ends in the nothing-to-load notice.
    skipped_ = int(cards_.size() - ids.size());
    if (ids.isEmpty()) {
        show(Stage::NothingToLoad, title_, QString::fromUtf8(kNothingToLoadText), {{QStringLiteral("Close"), [this] { close(); }}});
        return;
    }
    show(Stage::Asking, title_, researchedAskText(intro_, int(ids.size()), skipped_),
         {{dismiss_, [this] { close(); }}, {researchedLoadButton(int(ids.size())), [this, ids] {
                                                         // QCoro starts the coroutine at once, and dropping
                                                         // the task object does not stop it.
                                                         QCoro::Task<void> running = run(ids);
                                                         Q_UNUSED(running);
                                                     }}});
}

// ids is taken by value so that it lives in the coroutine frame: show() replaces the footer whose
// button action holds the caller's copy.
QCoro::Task<void> ResearchedCatalogLoadDialog::run(QStringList ids)
{
    const QPointer<ResearchedCatalogLoadDialog> self(this);
    subtitle_->clear();
    bar_->setRange(0, int(ids.size()));
    bar_->setValue(0);
    const QString keepOpen = researchedKeepOpenText();
    // The footer keeps the labels of the question, but without actions and, through the Working
    // stage, disabled.
    show(Stage::Working, title_, researchedProgressText(0, int(ids.size())) + QStringLiteral("\n\n") + keepOpen,
         {{dismiss_, {}}, {researchedLoadButton(int(ids.size())), {}}});
    if (ports_.setPending)
        ports_.setPending();
    ResearchedLoadResult result;
    result.total = int(ids.size());
    try {
        // The loader may still report progress after the dialog has been destroyed with its
        // window, hence the guarded pointer in place of this.
        QCoro::Task<ResearchedLoadResult> loading = ports_.load(ids, [self, keepOpen](int done, int total) {
            if (!self)
                return;
            self->bar_->setValue(done);
            self->body_->setText(researchedProgressText(done, total) + QStringLiteral("\n\n") + keepOpen);
        });
        result = co_await loading;
    } catch (...) {
        // A thrown error counts as a failure of the whole batch: for 7 ids, failed holds all 7 and
        // done equals total, so a retry covers them all.
        result.errors << errorText(std::current_exception());
        result.failed = ids;
        result.done = result.total;
    }
    // The dialog may have been destroyed during the wait, so no member, ports_ included, may be
    // touched before this test.
    if (!self)
        co_return;
    if (ports_.clearPending)
        ports_.clearPending();
    if (ports_.refreshCatalog) {
        try {
            ports_.refreshCatalog();
        } catch (...) {
            bc::logCaught(QStringLiteral("the lists could not be read again after the researched load"));
        }
    }
    // skipped_ still holds the count from check(), so the result of a retry is told with the same
    // number of skipped cards.
    const ResearchedDoneText t = researchedDoneText(result, skipped_);
    subtitle_->setText(t.subtitle);
    // An empty retry label is the sign that there is nothing to retry.
    if (t.retryButton.isEmpty()) {
        show(Stage::Done, t.title, t.body, {{QStringLiteral("Done"), [this] { close(); }}});
    } else {
        // The failed ids are copied for the button because result ends with this coroutine. A
        // retry goes straight to run() and does not check the vault again.
        const QStringList failed = result.failed;
        show(Stage::Done, t.title, t.body,
             {{QStringLiteral("Close"), [this] { close(); }}, {t.retryButton, [this, failed] {
                  QCoro::Task<void> running = run(failed);
                  Q_UNUSED(running);
              }}});
    }
}

} // namespace bc::demo
