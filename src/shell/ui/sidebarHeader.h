// The top of the sidebar: the user menu beside the account's name, role and sync status; the log-out
// and refresh controls; Search Everywhere; and the toggle that hides or shows the navigation rail.
#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace bc::store {
class AppLifecycle;
class Store;
} // namespace bc::store

namespace bc::catalogue {
class SearchActions;
}

namespace bc::shell {

class UserMenu;

class SidebarHeader : public QWidget {
    Q_OBJECT
public:
    SidebarHeader(store::Store &store, std::function<void(const QString &path)> removeLocalFile, QWidget *parent = nullptr);

    // Log-out and refresh go through the start-up's life cycle; without one they stay hidden.
    void setLifecycle(store::AppLifecycle *lifecycle);
    // "Search Everywhere" opens the panel through open; without one the button is left out.
    void setSearchEverywhere(std::function<void()> open);
    // The vault switcher, placed above "Search Everywhere" (none: nothing there). Takes ownership.
    void setVaultSwitcher(QWidget *switcher);
    // Shows the signed-in account again, then the sync status.
    void updateHeader();
    // The sync status line and its dot, and the refresh control's hint and progress.
    void updateStatus();
    // The clock that redraws the age of the last sync runs while the sidebar is shown.
    void startClock();
    void stopClock();
    // The menu toggle's texts for the rail hidden or shown.
    void showRailHidden(bool hidden);

    UserMenu *userMenu() const { return userMenu_; }
    QLabel *titleLabel() const { return title_; }
    QLabel *statusDot() const { return statusDot_; }
    QLabel *statusText() const { return statusText_; }
    QPushButton *refreshButton() const { return refresh_; }
    QPushButton *logoutButton() const { return logout_; }
    QPushButton *menuToggle() const { return menuToggle_; }
    QPushButton *searchEverywhereButton() const { return searchEverywhere_; }

signals:
    void menuToggleClicked();

private:
    QLayout *buildAccount();
    QWidget *buildControls();
    void runRefresh();
    void askLogout();

    store::Store &store_;
    std::function<void()> openSearchEverywhere_;
    std::function<void(const QString &path)> removeLocalFile_;
    store::AppLifecycle *lifecycle_ = nullptr;
    bool refreshing_ = false;
    int spinFrame_ = 0;

    UserMenu *userMenu_ = nullptr;
    QLabel *title_ = nullptr;
    QLabel *statusDot_ = nullptr;
    QLabel *roleLine_ = nullptr;
    QLabel *statusText_ = nullptr;
    QWidget *controlsRow_ = nullptr;
    QPushButton *logout_ = nullptr;
    QPushButton *refresh_ = nullptr;
    QLabel *syncing_ = nullptr;
    QPushButton *searchEverywhere_ = nullptr;
    QWidget *vaultSwitcher_ = nullptr;
    QPushButton *menuToggle_ = nullptr;
    QTimer *clock_ = nullptr;
    QTimer *spinner_ = nullptr;
};

} // namespace bc::shell
