/*
 * Takes one yes-or-no question through its work to an outcome. Yes leads to start(), which locks
 * the buttons and queues run(); run() calls the loader and passes its result, or the text of its
 * exception, to finish(), which puts a second frame with a single Done button in place of the
 * first. state_ guards the path: the load starts only from Ask, and close() is refused while it
 * works.
 */
#include "catalogue/ui/libraryPrompt.h"

#include "core/error.h"

#include "core/theme.h"
#include "widgets/dialogShell.h"
#include "store/dialogs.h"
#include "store/fillIndex.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace bc::catalogue {

namespace {

const QString kTitleId = QStringLiteral("library-names-title");

QPushButton *button(const QString &text, int looks)
{
    auto *b = new QPushButton(text);
    b->setStyleSheet(widgets::buttonStyle(looks));
    b->setAccessibleName(text);
    return b;
}

} // namespace

// The window is the QObject parent, so a window that is destroyed takes an unanswered prompt with
// it; onClose does not run then, as only close() calls it.
ProcedureLibraryPrompt::ProcedureLibraryPrompt(QWidget *window, store::FillActions &fill, std::function<void()> onClose, Loader loader)
    : QObject(window), fill_(fill), onClose_(std::move(onClose)), loader_(std::move(loader))
{
    shell_ = new widgets::DialogShell(window, {kTitleId, QStringLiteral("Also load the online procedure library (Only evidence and Videos)?"),
                                            {}, [this] { close(); }, 540});
    message_ = new QLabel(QStringLiteral("Adds all %1 procedure names to your sidebar. Each one opens with its key papers and videos on "
                                         "the Evidence and Videos tabs; the steps are yours to fill in.")
                              .arg(libraryNameCount()));
    message_->setWordWrap(true);
    message_->setObjectName(QStringLiteral("library-names-message"));
    shell_->setBody(message_);
    fitMessage();
    no_ = button(QStringLiteral("No"), widgets::Base | widgets::Link);
    yes_ = button(QStringLiteral("Yes"), widgets::Base | widgets::Primary);
    connect(no_, &QPushButton::clicked, this, &ProcedureLibraryPrompt::close);
    connect(yes_, &QPushButton::clicked, this, &ProcedureLibraryPrompt::start);
    shell_->setFooter({no_, yes_});
    yes_->setFocus();
}

// shell_ reads null if the frame was already deleted, and deleting null does nothing.
ProcedureLibraryPrompt::~ProcedureLibraryPrompt() { delete shell_.data(); }

// The frame measures its body at full width; the message keeps room for the lines it takes when a
// scroll bar narrows it, so it never scrolls.
void ProcedureLibraryPrompt::fitMessage()
{
    shell_->ensurePolished();
    // The text gets the card's width less 74: a card 540 wide leaves 466, and the height is what
    // the wrapped text needs at that width.
    message_->setMinimumHeight(message_->heightForWidth(shell_->card()->width() - 2 - 48 - 24));
}

void ProcedureLibraryPrompt::close()
{
    // finish() still needs the prompt while it works. Refusing Closed as well means a second call
    // cannot run onClose_ again.
    if (state_ == State::Working || state_ == State::Closed)
        return;
    state_ = State::Closed;
    delete shell_.data();
    if (onClose_)
        onClose_();
    // The object outlives this call and goes once control is back in the event loop; until then
    // state() reads Closed.
    deleteLater();
}

void ProcedureLibraryPrompt::start()
{
    // A second click must not queue a second load.
    if (state_ != State::Ask)
        return;
    state_ = State::Working;
    no_->setEnabled(false);
    yes_->setEnabled(false);
    yes_->setText(QStringLiteral("Loading…"));
    shell_->setOnEscape([] {});
    // Runs once the working state has been drawn.
    QTimer::singleShot(0, this, &ProcedureLibraryPrompt::run);
}

void ProcedureLibraryPrompt::run()
{
    LibraryLoadResult result;
    try {
        result = loader_();
    } catch (...) {
        finish(false, QStringLiteral("Couldn't load the library: %1. You can import it later from Templates.")
                          .arg(bc::errorText(std::current_exception())));
        return;
    }
    try {
        fill_.refreshCatalog();
    } catch (...) {
        // The lists refresh on the next reload; the outcome shown stays the import's.
    }
    // A load can fail without throwing: its errors are joined by spaces, so "A." and "B." show as
    // "A. B.". The catalogue has been refreshed by then, which is not done after an exception.
    if (!result.errors.isEmpty())
        finish(false, result.errors.join(u' '));
    else
        finish(true, libraryLoadedMessage(result));
}

void ProcedureLibraryPrompt::finish(bool ok, const QString &text)
{
    state_ = ok ? State::Done : State::Error;
    // With the frame gone there is nowhere to show the outcome, and only the state records it.
    if (!shell_)
        return;
    // The outcome takes the frame's place: a frame of the same kind, sized for its new content.
    QWidget *window = shell_->parentWidget();
    delete shell_.data();
    // The old buttons belong to the frame just replaced, so noButton() and yesButton() return null
    // from here on.
    no_ = nullptr;
    yes_ = nullptr;
    shell_ = new widgets::DialogShell(window, {kTitleId, ok ? QStringLiteral("Procedure library loaded") : QStringLiteral("Library not loaded"),
                                             {}, [this] { close(); }, 540});
    message_ = new QLabel(text);
    message_->setWordWrap(true);
    message_->setObjectName(QStringLiteral("library-names-message"));
    if (!ok)
        message_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::token(QStringLiteral("--danger-text"), theme::currentMode())));
    shell_->setBody(message_);
    fitMessage();
    done_ = button(QStringLiteral("Done"), widgets::Base | widgets::Primary);
    connect(done_, &QPushButton::clicked, this, &ProcedureLibraryPrompt::close);
    shell_->setFooter({done_});
    shell_->show();
    done_->setFocus();
}

} // namespace bc::catalogue
