// The library prompt: offers to load the procedure catalogue into the open vault as empty procedures,
// shows the work while it runs and then its outcome, in the shared dialog frame.
#pragma once

#include "catalogue/libraryLoad.h"
#include "widgets/dialogShell.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace bc::store {
class FillActions;
}

namespace bc::catalogue {

class ProcedureLibraryPrompt : public QObject {
    Q_OBJECT
public:
    enum class State { Ask, Working, Done, Error, Closed };
    // The load the prompt runs: the catalogue into the open vault (libraryLoader) unless a test gives another.
    using Loader = std::function<LibraryLoadResult()>;

    // Shows over window at once; onClose runs once when the prompt closes. The prompt deletes itself
    // after closing.
    ProcedureLibraryPrompt(QWidget *window, store::FillActions &fill, std::function<void()> onClose, Loader loader);
    ~ProcedureLibraryPrompt() override;

    State state() const { return state_; }
    widgets::DialogShell *shell() const { return shell_; }
    QLabel *message() const { return message_; }
    QPushButton *noButton() const { return no_; }
    QPushButton *yesButton() const { return yes_; }
    QPushButton *doneButton() const { return done_; }

    void close();

private:
    void start();
    void run();
    void finish(bool ok, const QString &text);
    void fitMessage();

    store::FillActions &fill_;
    std::function<void()> onClose_;
    Loader loader_;
    State state_ = State::Ask;
    QPointer<widgets::DialogShell> shell_;
    QLabel *message_ = nullptr;
    QPushButton *no_ = nullptr;
    QPushButton *yes_ = nullptr;
    QPushButton *done_ = nullptr;
};

} // namespace bc::catalogue
