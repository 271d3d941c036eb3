// The About box of the Settings page: the banner with the version, the models in use, the release notes
// and, inside the desktop host, the manual update check.
#pragma once

#include <QJsonObject>
#include <QWidget>

class QLabel;
class QPushButton;

namespace bc::settings {

// The manual check's states.
enum class UpdateCheckState { Idle, Checking, Found, Current, Error };

class AboutSection : public QWidget {
    Q_OBJECT
public:
    // window: where the dialogs open (null: this section's own window).
    explicit AboutSection(QWidget *window = nullptr, QWidget *parent = nullptr);
    ~AboutSection() override;

    UpdateCheckState checkState() const { return state_; }
    // Asks the host's updater bridge directly whether a newer version is published.
    void checkForUpdates();
    void openReleaseNotes();
    void installFound();

private:
    void showState(UpdateCheckState state);
    QWidget *dialogWindow() const;

    QWidget *window_;
    QWidget *updates_ = nullptr; // the "Updates" row's value (absent without the desktop host)
    QLabel *checkText_ = nullptr;
    QPushButton *checkButton_ = nullptr;
    QPushButton *installButton_ = nullptr;
    UpdateCheckState state_ = UpdateCheckState::Idle;
    QJsonObject found_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::settings
