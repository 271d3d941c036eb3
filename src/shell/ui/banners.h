// The banners under the top bar: cloud session lost, the profile nudge (with its 7-day snooze and its
// short form) and the OR quick-mode banner.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::store { class Store; }

namespace bc::shell {

inline constexpr qint64 kProfileNudgeSnoozeMs = 604800000;

// The subspecialty choices of the account's profile.
const QStringList &profileSubspecialties();
// "brcr_profile_nudge_snoozed_<userId>"
QString profileNudgeSnoozeKey(const QString &userId);

class CloudSessionBanner : public QWidget {
    Q_OBJECT
public:
    CloudSessionBanner(store::Store &store, std::function<void()> logout, QWidget *parent = nullptr);

private:
    void refresh();
    store::Store &store_;
    QLabel *text_ = nullptr;
};

class ProfileNudge : public QWidget {
    Q_OBJECT
public:
    // saveDetails(subspecialty, institution) throws bc::Error on failure.
    ProfileNudge(store::Store &store, bool demo,
                 std::function<void(const QString &subspecialty, const QString &institution)> saveDetails,
                 QWidget *parent = nullptr);
    // Whether the nudge should show now (also checked on every store change).
    bool wanted() const;
    void snooze();
    void openForm();
    void submit();

private:
    void refresh();
    store::Store &store_;
    bool demo_;
    std::function<void(const QString &, const QString &)> saveDetails_;
    bool closed_ = false;
    QWidget *prompt_ = nullptr;
    QWidget *form_ = nullptr;
    QComboBox *subspecialty_ = nullptr;
    QLineEdit *institution_ = nullptr;
    QPushButton *save_ = nullptr;
    QLabel *error_ = nullptr;
};

class OrQuickModeBanner : public QWidget {
    Q_OBJECT
public:
    explicit OrQuickModeBanner(store::Store &store, QWidget *parent = nullptr);

private:
    void refresh();
    store::Store &store_;
};

} // namespace bc::shell
