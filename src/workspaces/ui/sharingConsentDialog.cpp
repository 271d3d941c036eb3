/*
 * Asks a user for consent before a shared program is created or joined, and hands the answer back
 * through two callbacks. The constructor builds the frame with its fixed texts, a check box and
 * two buttons, and update() derives the buttons' state from the tick and the busy flag. Each way
 * out but close() itself leads through the Cancel button, so the frame's own close request and a
 * press beside the card behave like a click on it. Accepting calls the accept callback and leaves
 * the dialog open; the owner then has to call close(). After close() the frame pointer is null and
 * both objects wait for the event loop to delete them.
 */
#include "workspaces/ui/sharingConsentDialog.h"

#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::workspaces {

namespace {

// Plain text format keeps characters such as "<" visible as typed instead of being read as markup.
// The text doubles as the accessible name.
QLabel *plain(const QString &text, const QString &css, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAccessibleName(text);
    widgets::setThemedStyle(l, css);
    return l;
}

// Draws a tinted frame with an optional bold title above the text. The colours come in as theme
// tokens such as {--bg-page} and are put into the style unresolved, for setThemedStyle to deal
// with.
QFrame *box(const QString &title, const QString &text, const QString &bg, const QString &border, const QString &ink, QWidget *parent)
{
    auto *f = new QFrame(parent);
    // The style rule selects by this name. Labels are frames too, so a rule for plain QFrame would
    // draw the border around them as well.
    f->setObjectName(QStringLiteral("consentBox"));
    widgets::setThemedStyle(f, QStringLiteral("QFrame#consentBox { background: %1; border: 1px solid %2; border-radius: 8px; }").arg(bg, border));
    auto *col = new QVBoxLayout(f);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(4);
    // An empty title adds no label, so the patient warning below is a box of text alone.
    if (!title.isEmpty())
        col->addWidget(plain(title, QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 700; background: transparent; border: none; }").arg(ink), f));
    col->addWidget(plain(text, QStringLiteral("QLabel { color: %1; font-size: 12.5px; background: transparent; border: none; }").arg(ink), f));
    return f;
}

} // namespace

SharingConsentDialog::SharingConsentDialog(QWidget *window, const QString &action, std::function<void()> onAccept,
                                           std::function<void()> onCancel)
    : QObject(window), action_(action), onAccept_(std::move(onAccept)), onCancel_(std::move(onCancel))
{
    const bool create = action == QLatin1String("create");
    // The third part of the frame's setup is what runs when the frame asks to close. It clicks
    // Cancel rather than calling close(), so that the cancel callback runs too; while busy the
    // request is dropped.
    shell_ = new widgets::DialogShell(window, {QStringLiteral("sharing-consent-title"), QStringLiteral(" Before you continue"), {},
                                               [this] {
                                                   if (!busy_)
                                                       cancel_->click();
                                               },
                                               560});
    shell_->setAccessibleName(QStringLiteral("Before you continue"));
    shell_->installEventFilter(this);
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    col->addWidget(plain(QStringLiteral("%1 a shared program changes who can see what you add. Please read this — it is short, and it is the only time we will ask.")
                             .arg(create ? QStringLiteral("Creating") : QStringLiteral("Joining")),
                         QStringLiteral("QLabel { color: {--text-primary}; font-size: 13.5px; }"), body));
    const std::pair<const char *, const char *> points[] = {
        {"Other members can see what you add there",
         "Anything you add while working in the program — procedures, surgeon preferences, steps, implants, notes, images and documents — is visible to every member of that program."},
        {"Program admins can delete your contributions", "An admin can remove content you added, and can remove you from the program."},
        {"Leaving does not take your contributions with you",
         "If you leave, you lose access to the program, and the copy of what you contributed stays in it. Your own copy is unaffected — publishing copies into the program, it never moves anything out of your vault."},
    };
    // The literals hold dashes that take three bytes in UTF-8, so they have to be decoded as UTF-8
    // to show as one character.
    for (const auto &[title, text] : points)
        col->addWidget(box(QString::fromUtf8(title), QString::fromUtf8(text), QStringLiteral("{--bg-page}"), QStringLiteral("{--border-light}"),
                           QStringLiteral("{--text-primary}"), body));
    col->addWidget(box(QStringLiteral("What never leaves your own vault"),
                       QStringLiteral("Your API keys, and your case log — which cases you completed, when, and any notes you typed during a case. These stay private in both modes. Your personal vault is untouched by anything you do in a program, and nothing you publish is ever removed from it."),
                       QStringLiteral("{--success-bg}"), QStringLiteral("{--success-border}"), QStringLiteral("{--success-text}"), body));
    col->addWidget(box(QString(), QStringLiteral("Never enter patient-identifying information. This matters more here than in your own vault, because everything you add is visible to the whole program."),
                       QStringLiteral("{--warn-bg}"), QStringLiteral("{--warn-border}"), QStringLiteral("{--warn-text}"), body));
    // A check box does not wrap its text: the text is a wrapping label beside it that toggles it too.
    const QString promise = QStringLiteral("I understand what becomes visible to other members, and that I am responsible for what I share.");
    auto *tick = new QHBoxLayout;
    understood_ = new QCheckBox(body);
    // The box has no text of its own, so without this name an assistive tool would announce an
    // unnamed check box.
    understood_->setAccessibleName(promise);
    tick->addWidget(understood_, 0, Qt::AlignTop);
    promiseLabel_ = plain(promise, QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; }"), body);
    promiseLabel_->setCursor(Qt::PointingHandCursor);
    promiseLabel_->installEventFilter(this);
    tick->addWidget(promiseLabel_, 1);
    connect(understood_, &QCheckBox::toggled, this, [this] { update(); });
    col->addLayout(tick);

    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_->setAccessibleName(QStringLiteral("Cancel"));
    cancel_->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // The callback is copied and close() comes first, so the dialog is already out of sight
        // when the owner's code runs, and that code may open another one.
        auto cancelled = onCancel_;
        close();
        if (cancelled)
            cancelled();
    });
    accept_ = new QPushButton;
    accept_->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    connect(accept_, &QPushButton::clicked, this, [this] {
        // The button is disabled in the same cases, but the conditions are checked again here so
        // that consent can't be given by a click that arrives in another state.
        if (understood_->isChecked() && !busy_ && onAccept_)
            onAccept_();
    });
    shell_->setBody(body);
    shell_->setFooter({cancel_, accept_});
    // The accept button has no text until this call, which also disables it because the box starts
    // unticked.
    update();
}

// The frame belongs to the window, not to this object, so it is deleted here by hand. The pointer
// is null after close() or when the window has already deleted the frame; deleting null does
// nothing.
SharingConsentDialog::~SharingConsentDialog() { delete shell_.data(); }

// May be called more than once: the first call clears the frame pointer and later ones return at
// the top. It calls neither callback.
void SharingConsentDialog::close()
{
    if (!shell_)
        return;
    // Closed from its own buttons: the frame goes once their signal returned.
    shell_->hide();
    shell_->deleteLater();
    // Cleared at once, though the frame still exists, so that update(), the event filter and
    // callers of frame() treat the dialog as closed from now on.
    shell_ = nullptr;
    deleteLater();
}

void SharingConsentDialog::setBusy(bool busy)
{
    busy_ = busy;
    update();
}

// Brings both buttons in line with the action, the tick and the busy flag. For "create" the accept
// button reads "Create program", for another action "Continue", and while busy "Working…" with
// both buttons disabled.
void SharingConsentDialog::update()
{
    if (!shell_)
        return;
    const bool create = action_ == QLatin1String("create");
    accept_->setText(busy_ ? QStringLiteral("Working…") : (create ? QStringLiteral("Create program") : QStringLiteral("Continue")));
    accept_->setAccessibleName(accept_->text());
    accept_->setEnabled(understood_->isChecked() && !busy_);
    cancel_->setEnabled(!busy_);
}

bool SharingConsentDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == promiseLabel_ && event->type() == QEvent::MouseButtonRelease && understood_->isEnabled()) {
        understood_->toggle();
        // The release is used up here; passing it on would serve no purpose, since the label has
        // no action of its own.
        return true;
    }
    // A press on the backdrop (outside the card) cancels, unless something runs.
    if (watched == shell_ && event->type() == QEvent::MouseButtonPress && !busy_) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (!shell_->card()->geometry().contains(press->position().toPoint())) {
            // Queued, so that the frame has finished with this press before Cancel hides it and
            // schedules its deletion.
            QMetaObject::invokeMethod(cancel_, &QPushButton::click, Qt::QueuedConnection);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace bc::workspaces
