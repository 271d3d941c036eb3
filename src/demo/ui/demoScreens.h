// The demo's screens: the chooser standing in front of the shell until the visitor picks a start, and
// the bar above the whole program while the demo runs.
#pragma once

#include "shell/ui/screenRegistry.h"

#include <QWidget>
#include <functional>

class QPushButton;

namespace bc::store {
class Store;
}

namespace bc::demo {

class DemoActions;

// Full page: two large choices, a worked-up case or an empty library.
class DemoChooser : public QWidget {
    Q_OBJECT
public:
    DemoChooser(std::function<void(const QString &choice)> choose, QWidget *parent = nullptr);
    QPushButton *sampleButton() const { return sample_; }
    QPushButton *blankButton() const { return blank_; }

private:
    QPushButton *sample_ = nullptr;
    QPushButton *blank_ = nullptr;
};

struct DemoBarHooks {
    // Asks before starting over; true when the visitor confirms (default: the confirm helper).
    std::function<bool(const QString &message, const QString &title)> confirm;
    std::function<void()> restart;
    // Opens the sign-up page in the system browser.
    std::function<void()> openSignUp;
};

// The strip above the program: "Demo", "Start over", what happens to the visitor's work, and the way
// to an account. Hidden while the chooser shows.
class DemoBar : public QWidget {
    Q_OBJECT
public:
    DemoBar(store::Store &store, DemoBarHooks hooks, QWidget *parent = nullptr);
    QPushButton *startOverButton() const { return startOver_; }
    QPushButton *signUpLink() const { return signUp_; }
    // "Start over": asks, then restarts on yes.
    void startOver();

private:
    DemoBarHooks hooks_;
    QPushButton *startOver_ = nullptr;
    QPushButton *signUp_ = nullptr;
};

// Registers the chooser at the demo-choice gate.
void registerScreens(shell::ScreenRegistry &screens, DemoActions &demo);

} // namespace bc::demo
