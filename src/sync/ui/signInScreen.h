// The sign-in screen shown while nobody is signed in, and the account-completion screen shown while
// the signed-in account's profile is incomplete.
#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::store {
class Store;
class AppLifecycle;
} // namespace bc::store

namespace bc::sync {

class AuthActions;

// The factory for the SignIn gate builds this screen with new and passes no parent, so whoever
// receives the pointer has to place it in a widget tree or delete it.
class SignInScreen : public QWidget {
    Q_OBJECT
public:
    explicit SignInScreen(AuthActions &auth, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void submit();
    void forgot();
    void resend();
    void provider(const QString &id, QPushButton *button);
    void showError(const QString &text, bool unconfirmed = false);
    void setBusy(bool busy);
    void addBrand(QVBoxLayout *column);
    void addCredentials(QVBoxLayout *form, QWidget *box);
    void addSubmit(QVBoxLayout *form, QWidget *box);
    void addProviders(QVBoxLayout *form, QWidget *box);
    void addFooterLinks(QVBoxLayout *column);
    void connectControls();

    // A reference cannot be rebound or null; every sign-in screen built by the gate factory shares
    // this one object.
    AuthActions &auth_;
    // The widget pointers start as null, so code that may run before the controls exist must not
    // dereference them.
    QLineEdit *email_ = nullptr;
    QLineEdit *password_ = nullptr;
    QCheckBox *remember_ = nullptr;
    QLabel *error_ = nullptr;
    QPushButton *resend_ = nullptr;
    QLabel *resendInfo_ = nullptr;
    QPushButton *forgot_ = nullptr;
    QLabel *forgotInfo_ = nullptr;
    QPushButton *submit_ = nullptr;
    // Holds plain pointers: clearing the list does not delete the buttons.
    QList<QPushButton *> providers_;
    QPushButton *providerBusy_ = nullptr;
    QString providerLabel_;
    bool busy_ = false;
    bool awayForProvider_ = false;
    // Qt reports style and palette changes through changeEvent, so a restyle made from inside that
    // handler can enter it again.
    bool restyling_ = false;
};

// The AccountCompletion gate builds this screen only when its context carries a lifecycle and
// returns null otherwise, which is why the constructor can take a reference.
class CompleteProfileScreen : public QWidget {
    Q_OBJECT
public:
    CompleteProfileScreen(store::Store &store, store::AppLifecycle &lifecycle, QWidget *parent = nullptr);
    // Re-reads the draft and the e-mail from the store.
    void refresh();

protected:
    void changeEvent(QEvent *event) override;

private:
    void submit();
    void addHeading(QVBoxLayout *col, QWidget *box);
    void addFields(QVBoxLayout *col, QWidget *box);
    void addConsent(QVBoxLayout *col, QWidget *box);
    void addActions(QVBoxLayout *col, QWidget *box);

    bool restyling_ = false;
    // Both references must stay valid for as long as the screen exists.
    store::Store &store_;
    store::AppLifecycle &life_;
    QLabel *lead_ = nullptr;
    QLineEdit *first_ = nullptr;
    QLineEdit *last_ = nullptr;
    QComboBox *role_ = nullptr;
    QComboBox *subspecialty_ = nullptr;
    QLineEdit *institution_ = nullptr;
    QWidget *consent_ = nullptr;
    QCheckBox *terms_ = nullptr;
    QCheckBox *disclaimer_ = nullptr;
    QLabel *error_ = nullptr;
    QPushButton *submit_ = nullptr;
};

} // namespace bc::sync
