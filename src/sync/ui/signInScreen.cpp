/*
 * Builds the sign-in screen and the account completion screen and turns their clicks into calls on
 * AuthActions and AppLifecycle. On the sign-in screen, password login, reset and resend run as
 * coroutines that may outlive the widget, so they reach it through a QPointer. busy_ locks out a
 * second sign-in, and providerBusy_ marks the provider button that is waiting for another window.
 * The completion screen fills its fields from the store's snapshot, validates them and saves
 * synchronously. Both screens take their colours from applyAuthStyle(), whose rules find widgets
 * by object name, so those names must match on both sides.
 */
#include "sync/ui/signInScreen.h"

#include "core/assets.h"
#include "core/error.h"
#include "core/theme.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/authActions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::sync {

namespace {

// Rethrows the stored exception to sort it by type. Only bc::Error sets code; for other exceptions
// it stays as the caller left it. An empty message gives the fallback, so the user is not shown a
// blank error.
QString messageOf(std::exception_ptr e, const QString &fallback, QString *code = nullptr)
{
    try {
        std::rethrow_exception(e);
    } catch (const bc::Error &err) {
        if (code)
            *code = err.code();
        return err.message().isEmpty() ? fallback : err.message();
    } catch (const std::exception &err) {
        const QString m = QString::fromUtf8(err.what());
        return m.isEmpty() ? fallback : m;
    } catch (...) {
        return fallback;
    }
}

// A button drawn as a link, so that keyboards and screen readers can press it as a mouse does.
QPushButton *linkButton(const QString &text, QWidget *parent, std::function<void()> onClick)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(text);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: palette(link); padding: 0; "
                                         "text-decoration: underline; }"));
    // parent is the context object, so the connection ends with it and onClick may capture the
    // screen that is passed as parent.
    QObject::connect(button, &QPushButton::clicked, parent, [onClick = std::move(onClick)] { onClick(); });
    return button;
}

QFrame *card(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    // The style rules for fields, labels and errors start from this name and reach just the
    // widgets inside such a frame.
    frame->setObjectName(QStringLiteral("authCard"));
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

QLabel *errorBox(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("authError"));
    label->setAccessibleName(QStringLiteral("Error"));
    // Starts hidden, as an empty error would otherwise show as a coloured strip.
    label->hide();
    return label;
}

} // namespace

// The screens' own colours, from the current theme (applied again when the theme changes).
void applyAuthStyle(QWidget *root)
{
    const theme::Mode m = theme::currentMode();
    auto t = [m](const char *name) { return theme::token(QString::fromLatin1(name), m); };
    // The sheet set on root also applies to its descendants, so one call restyles the whole
    // screen. The eight values go into a single arg() call, which fills the markers in one pass:
    // the first value replaces %1, the last %8. A new colour needs its marker and its position in
    // the list to agree.
    root->setStyleSheet(QStringLiteral("#authCard { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                       "#authCard QLabel, #authCard QCheckBox { color: %3; }"
                                       "#authCard QLabel#authError { color: %4; background: %5; border: 1px solid %6; border-radius: 6px; padding: 8px; }"
                                       "#authCard QLabel#authKicker { color: %7; font-weight: 600; }"
                                       "QLabel#authTitle { font-size: 22px; font-weight: 700; }"
                                       "QLabel#authBrand { font-size: 28px; font-weight: 700; }"
                                       "QLabel#authMuted { color: %8; }"
                                       "#authCard QLineEdit, #authCard QComboBox { min-height: 28px; }")
                            .arg(t("--bg-white"), t("--border"), t("--text-primary"), t("--danger-text"), t("--danger-bg"),
                                 t("--danger-border"), t("--accent"), t("--text-secondary")));
}

// ---- Sign-in ---------------------------------------------------------------------------------------

SignInScreen::SignInScreen(AuthActions &auth, QWidget *parent) : QWidget(parent), auth_(auth)
{
    // auth_ is held by reference and must outlive the screen and the coroutines it starts. The add
    // functions create the widgets, so they come before connectControls() and the focus proxy,
    // which use those pointers.
    setAccessibleName(QStringLiteral("Sign in"));
    auto *outer = new QHBoxLayout(this);
    // The one horizontal stretch stands on the left, which pushes the column to the right edge, 72
    // pixels in, beside the picture that paintEvent() draws on the left.
    outer->addStretch(1);
    auto *column = new QVBoxLayout;
    column->addStretch(1);
    outer->addLayout(column, 0);
    outer->addSpacing(72);

    addBrand(column);
    QFrame *box = card(this);
    box->setFixedWidth(380);
    column->addWidget(box, 0, Qt::AlignHCenter);
    auto *form = new QVBoxLayout(box);
    form->setContentsMargins(24, 22, 24, 22);
    form->setSpacing(8);
    addCredentials(form, box);
    addSubmit(form, box);
    addProviders(form, box);
    addFooterLinks(column);
    column->addStretch(1);

    connectControls();
    setFocusProxy(email_);
    applyAuthStyle(this);
}

// The icon, the name and the tagline above the card.
void SignInScreen::addBrand(QVBoxLayout *column)
{
    auto *icon = new QLabel(this);
    QPixmap pix;
    // A missing or unreadable icon leaves the pixmap null. The label then stays without a picture
    // and the rest of the screen is built as usual.
    if (const auto bytes = assets::read(QStringLiteral("/app-icon.png")))
        pix.loadFromData(*bytes);
    if (!pix.isNull())
        icon->setPixmap(pix.scaled(110, 110, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QStringLiteral("Bramblecrest"));
    column->addWidget(icon);
    auto *title = new QLabel(QStringLiteral("Bramblecrest"), this);
    title->setObjectName(QStringLiteral("authBrand"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto *tagline = new QLabel(QStringLiteral("Unlock Precision. Power Every Decision."), this);
    tagline->setObjectName(QStringLiteral("authMuted"));
    tagline->setAlignment(Qt::AlignCenter);
    column->addWidget(tagline);
    column->addSpacing(16);
}

// E-mail, password with "Forgot password?", and "Remember me".
void SignInScreen::addCredentials(QVBoxLayout *form, QWidget *box)
{
    form->addWidget(new QLabel(QStringLiteral("Email"), box));
    email_ = new QLineEdit(box);
    email_->setPlaceholderText(QStringLiteral("you@hospital.org"));
    email_->setAccessibleName(QStringLiteral("Email"));
    // Without a remembered address the field starts empty and shows its placeholder.
    email_->setText(auth_.rememberedEmail().value_or(QString()));
    form->addWidget(email_);

    auto *pwRow = new QHBoxLayout;
    pwRow->addWidget(new QLabel(QStringLiteral("Password"), box));
    pwRow->addStretch();
    forgot_ = new QPushButton(QStringLiteral("Forgot password?"), box);
    forgot_->setFlat(true);
    forgot_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: palette(link); padding: 0; }"));
    forgot_->setCursor(Qt::PointingHandCursor);
    pwRow->addWidget(forgot_);
    form->addLayout(pwRow);
    password_ = new QLineEdit(box);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(QStringLiteral("••••••••"));
    password_->setAccessibleName(QStringLiteral("Password"));
    form->addWidget(password_);
    // Separate from the error box, so the answer to a reset request appears right below the
    // password and is not wiped by showError().
    forgotInfo_ = new QLabel(box);
    forgotInfo_->setWordWrap(true);
    forgotInfo_->hide();
    form->addWidget(forgotInfo_);

    remember_ = new QCheckBox(QStringLiteral("Remember me on this device"), box);
    remember_->setChecked(true);
    form->addWidget(remember_);
}

// The error box, the resend offer and "Sign in".
void SignInScreen::addSubmit(QVBoxLayout *form, QWidget *box)
{
    error_ = errorBox(box);
    form->addWidget(error_);
    // Hidden until showError() is told that the address is unconfirmed.
    resend_ = new QPushButton(QStringLiteral("Resend confirmation email"), box);
    resend_->hide();
    form->addWidget(resend_);
    resendInfo_ = new QLabel(box);
    resendInfo_->setWordWrap(true);
    resendInfo_->hide();
    form->addWidget(resendInfo_);

    submit_ = new QPushButton(QStringLiteral("Sign in"), box);
    submit_->setDefault(true);
    submit_->setAutoDefault(true);
    submit_->setProperty("primary", true);
    submit_->setMinimumHeight(34);
    form->addWidget(submit_);
}

// "Or", then one button per sign-in provider.
void SignInScreen::addProviders(QVBoxLayout *form, QWidget *box)
{
    auto *divider = new QLabel(QStringLiteral("Or"), box);
    divider->setAlignment(Qt::AlignCenter);
    form->addWidget(divider);
    for (const OAuthProvider &p : oauthProviders()) {
        auto *b = new QPushButton(p.label, box);
        b->setAccessibleName(QStringLiteral("Continue with ") + p.label);
        b->setMinimumHeight(32);
        form->addWidget(b);
        // setBusy() goes through this list, so a provider button left out of it would stay
        // clickable during a sign-in.
        providers_ << b;
        // The id is copied into the lambda because p refers to the loop's element, while the
        // button is passed along so that provider() can change its text.
        connect(b, &QPushButton::clicked, this, [this, id = p.id, b] { provider(id, b); });
    }
}

// Help, sign-up and the live demo, below the card.
void SignInScreen::addFooterLinks(QVBoxLayout *column)
{
    column->addSpacing(12);
    column->addWidget(linkButton(QStringLiteral("Trouble signing in? Email us and we'll help you sort it out."), this,
                                [this] { auth_.openSitePage(QStringLiteral("support")); }),
                      0, Qt::AlignHCenter);
    auto *signup = new QHBoxLayout;
    signup->addStretch();
    signup->addWidget(new QLabel(QStringLiteral("Don't have an account?"), this));
    signup->addWidget(linkButton(QStringLiteral("Sign up free"), this, [this] { auth_.openSitePage(QStringLiteral("signup")); }));
    signup->addStretch();
    column->addLayout(signup);
    // The demo runs in this program, on a vault that lives only in memory.
    column->addWidget(linkButton(QStringLiteral("Try the live demo — no account"), this, [this] {
                          // Two outcomes need a message: startDemo() returning false and
                          // startDemo() throwing. The exception is caught here because it must not
                          // travel through Qt's signal delivery.
                          try {
                              if (!auth_.startDemo())
                                  showError(QStringLiteral("The demo is not available in this copy of Bramblecrest."));
                          } catch (...) {
                              showError(messageOf(std::current_exception(), QStringLiteral("The demo could not be started.")));
                          }
                      }),
                      0, Qt::AlignHCenter);
}

void SignInScreen::connectControls()
{
    connect(submit_, &QPushButton::clicked, this, &SignInScreen::submit);
    connect(password_, &QLineEdit::returnPressed, this, &SignInScreen::submit);
    // Return in the e-mail field moves on to the password instead of submitting a half-filled
    // form; Return in the password field submits.
    connect(email_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(); });
    connect(forgot_, &QPushButton::clicked, this, &SignInScreen::forgot);
    connect(resend_, &QPushButton::clicked, this, &SignInScreen::resend);
}

void SignInScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    // Loaded and decoded once, at the first paint, and then shared by later paints. If the asset
    // is missing the pixmap stays null, and only the background and the fade are drawn.
    static const QPixmap bg = [] {
        QPixmap pix;
        if (const auto bytes = assets::read(QStringLiteral("/login-bg.jpg")))
            pix.loadFromData(*bytes);
        return pix;
    }();
    const int w = width() * 60 / 100;
    if (!bg.isNull()) {
        // Scales the picture until it covers the left 60 % and cuts the overhang evenly on both
        // sides. In a 1000 by 600 window the area is 600 by 600; a 1600 by 900 picture becomes
        // 1066 wide, and the drawn part starts at (1066 - 600) / 2 = 233.
        const QPixmap scaled = bg.scaled(QSize(w, height()), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        p.drawPixmap(QRect(0, 0, w, height()), scaled, QRect((scaled.width() - w) / 2, (scaled.height() - height()) / 2, w, height()));
    }
    // The picture fades to black between 30 % and 60 % of the width.
    QLinearGradient fade(width() * 0.3, 0, w, 0);
    // The end colour comes from the theme. The start is the same colour with alpha 0, so only the
    // opacity changes along the gradient and no other tint appears in between.
    const QColor fadeTo = theme::color(QStringLiteral("--photo-fade"), theme::currentMode());
    QColor fadeFrom = fadeTo;
    fadeFrom.setAlpha(0);
    fade.setColorAt(0, fadeFrom);
    fade.setColorAt(1, fadeTo);
    // The fill stops at the picture's edge; the remaining 40 % keep the window colour.
    p.fillRect(QRect(0, 0, w, height()), fade);
}

void SignInScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Setting a style sheet can itself raise a palette change, so without the flag this handler
    // could call itself again and again.
    if (event->type() == QEvent::PaletteChange && !restyling_) {
        restyling_ = true;
        applyAuthStyle(this);
        restyling_ = false;
    }
    // From here on the handler serves a provider sign-in. Losing activation notes that the user
    // has left for another window, and the next activation starts the release of the waiting
    // button.
    if (event->type() != QEvent::ActivationChange || !providerBusy_)
        return;
    if (!isActiveWindow()) {
        awayForProvider_ = true;
        return;
    }
    if (!awayForProvider_)
        return;
    awayForProvider_ = false;
    // The delay gives a sign-in that has just finished time to take effect before the buttons come
    // back. providerBusy_ is tested again because it may have been cleared meanwhile, and with
    // this as context the timer does not fire on a destroyed screen.
    QTimer::singleShot(1500, this, [this] {
        if (!providerBusy_)
            return;
        providerBusy_->setText(providerLabel_);
        providerBusy_ = nullptr;
        setBusy(false);
    });
}

void SignInScreen::setBusy(bool busy)
{
    busy_ = busy;
    submit_->setEnabled(!busy);
    // "Signing in…" belongs to the password path. During a provider sign-in the waiting button
    // shows the progress itself, so this one keeps its label and is just disabled.
    submit_->setText(busy && !providerBusy_ ? QStringLiteral("Signing in…") : QStringLiteral("Sign in"));
    for (QPushButton *b : providers_)
        b->setEnabled(!busy);
}

// An empty text hides the box, which is how a new attempt clears the last error. Each call also
// puts the resend button back to its first state, so an offer left from an earlier address does
// not linger unless unconfirmed is true.
void SignInScreen::showError(const QString &text, bool unconfirmed)
{
    error_->setText(text);
    error_->setVisible(!text.isEmpty());
    resend_->setVisible(unconfirmed);
    resend_->setText(QStringLiteral("Resend confirmation email"));
    resend_->setEnabled(true);
    resendInfo_->hide();
}

void SignInScreen::submit()
{
    // Disabling the button is not enough, since Return in the password field also leads here.
    if (busy_)
        return;
    const QString email = email_->text().trimmed();
    // The password is sent exactly as typed, because spaces may belong to it. It is trimmed only
    // for the test whether it is blank.
    const QString password = password_->text();
    if (email.isEmpty() || password.trimmed().isEmpty()) {
        showError(QStringLiteral("Please enter your email and password."));
        return;
    }
    showError(QString());
    setBusy(true);
    QPointer<SignInScreen> self(this);
    // The lambda has no captures on purpose of lifetime: it is gone when submit() returns, while
    // the coroutine may still be suspended. Parameters are copied into the coroutine's frame and
    // stay valid there.
    auto run = [](QPointer<SignInScreen> self, AuthActions *auth, QString email, QString password, bool remember) -> QCoro::Task<> {
        try {
            auto pending = auth->login(email, password, remember);
            co_await pending;
            // The screen may have been closed during the wait, so self is tested after each
            // co_await before it is used.
            if (self)
                self->setBusy(false);
        } catch (...) {
            // A failure that arrives after the screen has gone is dropped, as there is nowhere
            // left to show it.
            if (!self)
                co_return;
            QString code;
            const QString message = messageOf(std::current_exception(), QStringLiteral("Sign in failed. Please try again."), &code);
            self->setBusy(false);
            // Both the code and the text are passed, because code stays empty when the exception
            // was not a bc::Error.
            if (isEmailNotConfirmed(code, message))
                self->showError(QStringLiteral("Your email isn't confirmed yet. Open the confirmation link we sent to %1, then sign in here.").arg(email),
                                true);
            else
                self->showError(message);
        }
    };
    // The returned task is not kept. The coroutine has already started and runs on by itself, and
    // it handles its own exceptions, so none is lost with the task.
    run(self, &auth_, email, password, remember_->isChecked());
}

void SignInScreen::forgot()
{
    const QString email = email_->text().trimmed();
    // Shown before the address is checked, since the same label carries the hint, the progress and
    // the result.
    forgotInfo_->show();
    if (email.isEmpty()) {
        forgotInfo_->setText(QStringLiteral("Enter your email above first, then click Forgot password."));
        return;
    }
    // Stops a second request while one is running. busy_ is left alone, so signing in remains
    // possible meanwhile.
    forgot_->setEnabled(false);
    forgotInfo_->setText(QStringLiteral("Sending…"));
    QPointer<SignInScreen> self(this);
    auto run = [](QPointer<SignInScreen> self, AuthActions *auth, QString email) -> QCoro::Task<> {
        // Starts as the success text and is replaced if the request throws, so both outcomes share
        // the lines after the catch.
        QString text = QStringLiteral("✓ Reset link sent — check your inbox");
        try {
            auto pending = auth->forgotPassword(email);
            co_await pending;
        } catch (...) {
            text = messageOf(std::current_exception(), QStringLiteral("Something went wrong. Please try again."));
        }
        if (!self)
            co_return;
        self->forgot_->setEnabled(true);
        self->forgotInfo_->setText(text);
    };
    run(self, &auth_, email);
}

void SignInScreen::resend()
{
    resend_->setEnabled(false);
    resend_->setText(QStringLiteral("Sending…"));
    QPointer<SignInScreen> self(this);
    auto run = [](QPointer<SignInScreen> self, AuthActions *auth, QString email) -> QCoro::Task<> {
        QString text = QStringLiteral("✓ Sent. Check your inbox (and spam) for the new link.");
        try {
            auto pending = auth->resendConfirmation(email);
            co_await pending;
        } catch (...) {
            text = messageOf(std::current_exception(), QStringLiteral("Could not resend. Please try again."));
        }
        if (!self)
            co_return;
        // The button goes away after success and failure alike; the label then tells which it was.
        // Another sign-in that ends as unconfirmed brings the offer back through showError().
        self->resend_->hide();
        self->resendInfo_->setText(text);
        self->resendInfo_->show();
    };
    // Uses what the e-mail field holds at the click, which may differ from the address of the
    // failed sign-in.
    run(self, &auth_, email_->text().trimmed());
}

void SignInScreen::provider(const QString &id, QPushButton *button)
{
    if (busy_)
        return;
    showError(QString());
    try {
        // Set before setBusy(), which reads it to decide on the submit button's text. The label is
        // saved before it is overwritten, because the catch below and changeEvent() restore it
        // from there.
        providerBusy_ = button;
        providerLabel_ = button->text();
        button->setText(QStringLiteral("…"));
        setBusy(true);
        // When this returns normally the screen stays busy, as the user now continues elsewhere.
        // The release comes from changeEvent() after the window has been left and activated again.
        auth_.loginWithOAuth(id, remember_->isChecked());
    } catch (...) {
        // Undoes the steps above by hand, since no window change may follow a call that failed at
        // once.
        button->setText(providerLabel_);
        providerBusy_ = nullptr;
        setBusy(false);
        showError(messageOf(std::current_exception(), QStringLiteral("Sign in failed. Please try again.")));
    }
}

// ---- Account completion -----------------------------------------------------------------------------

CompleteProfileScreen::CompleteProfileScreen(store::Store &store, store::AppLifecycle &lifecycle, QWidget *parent)
    : QWidget(parent), store_(store), life_(lifecycle)
{
    // store_ and life_ are held by reference and must outlive the screen. refresh() comes last
    // because it writes to widgets that the add functions create.
    setAccessibleName(QStringLiteral("Finish setting up your account"));
    auto *outer = new QVBoxLayout(this);
    outer->addStretch(1);
    QFrame *box = card(this);
    box->setFixedWidth(480);
    outer->addWidget(box, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(28, 24, 28, 24);
    col->setSpacing(8);
    addHeading(col, box);
    addFields(col, box);
    addConsent(col, box);
    addActions(col, box);
    applyAuthStyle(this);
    refresh();
}

void CompleteProfileScreen::addHeading(QVBoxLayout *col, QWidget *box)
{
    auto *kicker = new QLabel(QStringLiteral("One more step"), box);
    kicker->setObjectName(QStringLiteral("authKicker"));
    col->addWidget(kicker);
    auto *title = new QLabel(QStringLiteral("Finish setting up your account"), box);
    title->setObjectName(QStringLiteral("authTitle"));
    col->addWidget(title);
    lead_ = new QLabel(box);
    lead_->setWordWrap(true);
    // refresh() puts the address in bold through markup, so text inserted here has to be
    // HTML-escaped.
    lead_->setTextFormat(Qt::RichText);
    col->addWidget(lead_);
    col->addSpacing(6);
}

// Name, role, subspecialty and institution.
void CompleteProfileScreen::addFields(QVBoxLayout *col, QWidget *box)
{
    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setVerticalSpacing(10);
    first_ = new QLineEdit(box);
    first_->setAccessibleName(QStringLiteral("First name"));
    last_ = new QLineEdit(box);
    last_->setAccessibleName(QStringLiteral("Last name"));
    role_ = new QComboBox(box);
    role_->setAccessibleName(QStringLiteral("Role"));
    // The prompt sits at index 0 with empty data. refresh() takes that index as "nothing chosen",
    // and submit() reads an empty role from it.
    role_->addItem(QStringLiteral("Select your role…"), QString());
    for (const QString &r : profileRoles())
        role_->addItem(r, r);
    subspecialty_ = new QComboBox(box);
    subspecialty_->setAccessibleName(QStringLiteral("Subspecialty (optional)"));
    subspecialty_->addItem(QStringLiteral("Select…"), QString());
    for (const QString &r : profileSubspecialties())
        subspecialty_->addItem(r, r);
    institution_ = new QLineEdit(box);
    institution_->setAccessibleName(QStringLiteral("Institution (optional)"));
    institution_->setPlaceholderText(QStringLiteral("e.g. Riverside General Hospital"));
    form->addRow(QStringLiteral("First name"), first_);
    form->addRow(QStringLiteral("Last name"), last_);
    form->addRow(QStringLiteral("Role"), role_);
    form->addRow(QStringLiteral("Subspecialty (optional)"), subspecialty_);
    form->addRow(QStringLiteral("Institution (optional)"), institution_);
    col->addLayout(form);
}

// The two agreements, each with its link to the page it names.
void CompleteProfileScreen::addConsent(QVBoxLayout *col, QWidget *box)
{
    consent_ = new QWidget(box);
    auto *cl = new QVBoxLayout(consent_);
    cl->setContentsMargins(0, 6, 0, 0);
    // The checkbox pointer is taken by reference, so the helper fills in the members terms_ and
    // disclaimer_ directly.
    auto consentRow = [&](QCheckBox *&box_, const QString &before, const QString &link, const QString &after, const QString &fragment) {
        auto *row = new QHBoxLayout;
        box_ = new QCheckBox(before, consent_);
        box_->setAccessibleName(before + QLatin1Char(' ') + link + after);
        row->addWidget(box_);
        auto *l = new QLabel(QStringLiteral("<a href=\"#\">%1</a>%2").arg(link.toHtmlEscaped(), after.toHtmlEscaped()), consent_);
        l->setWordWrap(true);
        l->setAccessibleName(link);
        // The link's own target is a dummy. The page opened depends on the captured fragment, and
        // a click on the link does not tick the box.
        connect(l, &QLabel::linkActivated, this,
                [fragment] { store::openExternalLink(websitePage(QStringLiteral("about"), fragment)); });
        row->addWidget(l, 1);
        cl->addLayout(row);
    };
    consentRow(terms_, QStringLiteral("I agree to the"), QStringLiteral("Terms of Service"), QStringLiteral("."), QStringLiteral("terms"));
    consentRow(disclaimer_, QStringLiteral("I have read the"), QStringLiteral("Medical Disclaimer"),
               QStringLiteral(" and understand Bramblecrest does not provide medical advice."), QStringLiteral("disclaimer"));
    // One container holds both rows, so refresh() can hide them together when consent is already
    // on file.
    col->addWidget(consent_);
}

void CompleteProfileScreen::addActions(QVBoxLayout *col, QWidget *box)
{
    error_ = errorBox(box);
    col->addWidget(error_);
    submit_ = new QPushButton(QStringLiteral("Continue to Bramblecrest"), box);
    submit_->setDefault(true);
    submit_->setProperty("primary", true);
    submit_->setMinimumHeight(34);
    col->addWidget(submit_);
    auto *signOut = new QPushButton(QStringLiteral("Sign out instead"), box);
    signOut->setFlat(true);
    col->addWidget(signOut, 0, Qt::AlignHCenter);
    connect(submit_, &QPushButton::clicked, this, &CompleteProfileScreen::submit);
    connect(signOut, &QPushButton::clicked, this, [this] {
        // A logout that throws leaves the user on this screen with the reason in the error box.
        try {
            life_.logout();
        } catch (...) {
            error_->setText(messageOf(std::current_exception(), QStringLiteral("Could not sign out. Please try again.")));
            error_->show();
        }
    });
}

void CompleteProfileScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Guarded as on the sign-in screen, because applying the style sheet can raise the same event
    // again.
    if (event->type() == QEvent::PaletteChange && !restyling_) {
        restyling_ = true;
        applyAuthStyle(this);
        restyling_ = false;
    }
}

void CompleteProfileScreen::refresh()
{
    const auto held = store_.snapshot();
    const QString email = held->authUser ? held->authUser->email : QString();
    lead_->setText((email.isEmpty() ? QString() : QStringLiteral("Signed in as <b>%1</b>. ").arg(email.toHtmlEscaped())) +
                   QStringLiteral("We just need a few details before you get started."));
    // Without a draft in the store an empty one is used, so the fields stay blank and
    // consentOnFile keeps its default.
    const store::ProfileDraft draft = held->profileDraft ? *held->profileDraft : store::ProfileDraft{};
    const auto [first, last] = splitDraftName(draft.name);
    // Fills in only what the user has not touched, so a later call does not overwrite typed text.
    // The two names count as one: if either has text, both are left alone.
    if (first_->text().isEmpty() && last_->text().isEmpty()) {
        first_->setText(first);
        last_->setText(last);
    }
    // findData() returns -1 for a role that is not in the list, and max() turns that into 0, the
    // prompt. A choice already made has an index above 0 and is kept.
    if (role_->currentIndex() <= 0)
        role_->setCurrentIndex(std::max(0, role_->findData(draft.role)));
    if (subspecialty_->currentIndex() <= 0)
        subspecialty_->setCurrentIndex(std::max(0, subspecialty_->findData(draft.subspecialty)));
    if (institution_->text().isEmpty())
        institution_->setText(draft.institution);
    consent_->setVisible(!draft.consentOnFile);
}

void CompleteProfileScreen::submit()
{
    const auto held = store_.snapshot();
    const bool consentOnFile = held->profileDraft && held->profileDraft->consentOnFile;
    // Fields are passed as they stand, with the consent state read from the store at this moment,
    // so validateProfileForm() sees the whole form.
    const ProfileForm form{first_->text(), last_->text(), role_->currentData().toString(), subspecialty_->currentData().toString(),
                           institution_->text(), consentOnFile, terms_->isChecked(), disclaimer_->isChecked()};
    // Marks from the last attempt are cleared first, so that only the field named by the current
    // problem carries one.
    for (QWidget *w : {static_cast<QWidget *>(first_), static_cast<QWidget *>(last_), static_cast<QWidget *>(role_),
                       static_cast<QWidget *>(terms_), static_cast<QWidget *>(disclaimer_)})
        w->setProperty("invalid", false);
    if (const auto problem = validateProfileForm(form)) {
        error_->setText(problem->message);
        error_->show();
        // Maps the reported field name to its widget. A name not listed here falls through to the
        // disclaimer box, so a new validated field needs its own branch.
        QWidget *field = problem->field == QLatin1String("firstName") ? static_cast<QWidget *>(first_)
                         : problem->field == QLatin1String("lastName") ? static_cast<QWidget *>(last_)
                         : problem->field == QLatin1String("role")     ? static_cast<QWidget *>(role_)
                         : problem->field == QLatin1String("terms")    ? static_cast<QWidget *>(terms_)
                                                                       : static_cast<QWidget *>(disclaimer_);
        field->setProperty("invalid", true);
        field->setFocus();
        return;
    }
    error_->hide();
    submit_->setEnabled(false);
    submit_->setText(QStringLiteral("Saving…"));
    try {
        // The two names are trimmed and joined with one space into the draft's single name, which
        // refresh() takes apart again with splitDraftName(). " Ann " and "Lee" are saved as "Ann
        // Lee".
        life_.saveProfile(store::ProfileDraft{form.firstName.trimmed() + QLatin1Char(' ') + form.lastName.trimmed(), form.role,
                                              form.subspecialty, form.institution, consentOnFile});
    } catch (...) {
        error_->setText(messageOf(std::current_exception(), QStringLiteral("Could not save your profile. Please try again.")));
        error_->show();
    }
    // Runs after success and failure alike, so the form can be sent again if the screen stays
    // open.
    submit_->setEnabled(true);
    submit_->setText(QStringLiteral("Continue to Bramblecrest"));
}

} // namespace bc::sync
