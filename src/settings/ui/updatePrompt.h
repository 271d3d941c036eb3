// The update dialog: offers the newer version the updater found, downloads it with a progress bar and
// has the bridge check its signature. On Linux the bridge keeps the verified package under the app
// data folder's "updates" folder and installs nothing, so the dialog ends by saying where the package
// is and how to install it; the program is not restarted. A failure shows what went wrong and lets
// the user carry on with this version.
#pragma once

#include "settings/updateProgress.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace bc::widgets {
class DialogShell;
}

namespace bc::settings {

// offer, downloading, installing and error as the dialog's states; done once the package is staged.
enum class UpdateState { Offer, Downloading, Installing, Error, Done };

class UpdatePrompt : public QObject {
    Q_OBJECT
public:
    // update: the updater's offer ({version, …}). onDismiss runs once when the dialog is dismissed.
    static UpdatePrompt *open(QWidget *window, QJsonObject update, std::function<void()> onDismiss = {});
    ~UpdatePrompt() override;

    UpdateState state() const { return state_; }
    int percent() const { return progress_.percent(); }
    QString stagedPath() const { return staged_; }
    widgets::DialogShell *frame() const;
    // The footer button with this text, or null.
    QPushButton *button(const QString &text) const;
    // The texts the card shows now, joined by new lines.
    QString shownText() const;

    void startUpdate();
    void dismiss();

signals:
    void stateChanged();

private:
    UpdatePrompt(QWidget *window, QJsonObject update, std::function<void()> onDismiss);
    void show(UpdateState state);
    void setButtons(const QList<std::pair<QString, std::function<void()>>> &buttons);
    void onReport(qint64 received, qint64 total);
    void failed(const QString &message);
    void staged(const QString &path);
    void refit();

    QJsonObject update_;
    QString version_;
    std::function<void()> onDismiss_;
    QPointer<widgets::DialogShell> frame_;
    QPushButton *close_ = nullptr;
    QLabel *text_ = nullptr;
    QLabel *detail_ = nullptr;
    QLabel *hint_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QLabel *percentLabel_ = nullptr;
    QList<QPushButton *> buttons_;
    UpdateState state_ = UpdateState::Offer;
    UpdateProgress progress_;
    QString staged_;
    bool dismissed_ = false;
};

} // namespace bc::settings
