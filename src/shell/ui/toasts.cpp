/*
 * Shows short timed notices in a column of toasts fed by the store. A store change runs refresh,
 * where a gate decides from each notice's timestamp whether it is new, and showFor then fills the
 * toast and starts its hide timer on the shared clock. A toast that closes, by timer or by its
 * button, emits closed, and the stack answers by working out its own visibility again and telling
 * its owner that the layout changed.
 */
#include "shell/ui/toasts.h"

#include "widgets/themedStyle.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::shell {

Toast::Toast(const QString &name, QWidget *parent) : QFrame(parent)
{
    setObjectName(name);
    setAccessibleName(name);
    setAccessibleDescription(QStringLiteral("status"));
    setMaximumWidth(560);
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(14, 8, 10, 8);
    label_ = new QLabel;
    label_->setWordWrap(true);
    action_ = new QPushButton;
    connect(action_, &QPushButton::clicked, this, [this] {
        // dismiss() clears onAction_, so the callback is copied first. It runs last, when the
        // toast is already hidden, so a notice it raises is not closed by this click.
        auto fn = onAction_;
        dismiss();
        if (fn)
            fn();
    });
    l->addWidget(label_, 1);
    l->addWidget(action_);
    hide();
}

Toast::~Toast()
{
    // The pending callback captures this, so it must not outlive the toast.
    if (timer_)
        bc::clock().cancel(*timer_);
}

void Toast::showFor(const QString &text, qint64 ms, bool warning, const QString &action, std::function<void()> onAction)
{
    if (timer_)
        bc::clock().cancel(*timer_);
    // The surface is the page's text colour and the text the page's surface: dark on the light theme,
    // light on the dark one, so the toast stands out from the card under it in both. A warning keeps
    // its own fill. The action is drawn in the toast's text colour, not as a button of the page.
    const QString fill = warning ? QStringLiteral("{--toast-warn-bg}") : QStringLiteral("{--text-primary}");
    const QString ink = warning ? QStringLiteral("{--text-inverse}") : QStringLiteral("{--bg-white}");
    // QLabel is itself a QFrame, so the object name in the first rule keeps the fill and rounded
    // corners off the label inside.
    widgets::setThemedStyle(this, QStringLiteral("QFrame#%1 { background: %2; border-radius: 8px; }"
                                                 "QLabel { color: %3; font-weight: 500; }"
                                                 "QPushButton { background: transparent; color: %3; border: 1px solid %3;"
                                                 " border-radius: 6px; padding: 4px 12px; font-weight: 700; }"
                                                 "QPushButton:hover { background: {--text-secondary}; }")
                                      .arg(objectName(), fill, ink));
    label_->setText(warning ? QStringLiteral("⚠ ") + text : text);
    // The accessible name holds the message without the warning sign, and text() reads it back
    // from here.
    setAccessibleName(text);
    action_->setText(action);
    action_->setAccessibleName(action);
    action_->setVisible(!action.isEmpty());
    onAction_ = std::move(onAction);
    show();
    raise();
    // alive_ dies with the toast, so a callback that still arrives afterwards finds the weak
    // pointer expired and returns before it touches a member.
    const std::weak_ptr<int> alive = alive_;
    timer_ = bc::clock().after(ms, [this, alive] {
        if (alive.expired())
            return;
        timer_.reset();
        hide();
        emit closed();
    });
}

void Toast::dismiss()
{
    if (timer_)
        bc::clock().cancel(*timer_);
    timer_.reset();
    onAction_ = nullptr;
    hide();
    emit closed();
}

// isHidden() reports this toast's own hide state, whether or not its parents are on screen.
QString Toast::text() const { return isHidden() ? QString() : accessibleName(); }

ToastStack::ToastStack(store::Store &store, store::UndoActions &undo, QWidget *parent)
    : QWidget(parent), store_(store), undoActions_(undo)
{
    setObjectName(QStringLiteral("toasts"));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    auto *l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 16);
    l->setSpacing(8);
    l->addStretch();
    upload_ = new Toast(QStringLiteral("uploadNoticeToast"));
    undo_ = new Toast(QStringLiteral("undoToast"));
    offline_ = new Toast(QStringLiteral("offlineReadOnlyToast"));
    for (Toast *t : {upload_, undo_, offline_}) {
        l->addWidget(t, 0, Qt::AlignHCenter);
        connect(t, &Toast::closed, this, &ToastStack::updateVisibility);
    }
    hide();
    // Notices already in the store when the shell is built are not news.
    const auto held = store_.snapshot();
    // Admitting the stamps now marks them as seen, so refresh shows only notices with a stamp the
    // gate has not yet taken.
    if (held->uploadNotice)
        uploadGate_.admit(held->uploadNotice->at);
    offlineGate_.admit(held->readOnlyBlockedAt);
    store::bindSelector(
        this, store_,
        [](const store::StoreState &s) { return std::tuple(s.uploadNotice, s.undoNotice, s.readOnlyBlockedAt); },
        [this](const auto &) { refresh(); }, false);
}

void ToastStack::refresh()
{
    const auto held = store_.snapshot();
    const store::StoreState &st = *held;
    if (st.uploadNotice && uploadGate_.admit(st.uploadNotice->at))
        upload_->showFor(st.uploadNotice->message, kUploadToastMs, true);
    if (st.undoNotice && undoNoticeGate().admit(st.undoNotice->at)) {
        const store::UndoNotice n = *st.undoNotice;
        const QString button = undoToastButton(n);
        std::function<void()> act;
        if (!button.isEmpty()) {
            // Undo or redo is settled from this notice and captured by value, because by the time
            // of the click the store may hold another one.
            const bool redo = n.action == QLatin1String("redo");
            act = [this, redo] {
                if (redo)
                    undoActions_.redo();
                else
                    undoActions_.undo();
            };
        }
        undo_->showFor(n.message, undoToastMs(n), n.error, button, act);
    }
    if (offlineGate_.admit(st.readOnlyBlockedAt))
        offline_->showFor(kOfflineToastText, kOfflineToastMs, true);
    // showFor emits no signal, so the stack has to be brought up to date here.
    updateVisibility();
}

void ToastStack::updateVisibility()
{
    // The test must be isHidden(), not isVisible(): children of a hidden stack are never visible,
    // so a hidden stack would never show itself again.
    bool any = false;
    for (Toast *t : {upload_, undo_, offline_})
        any = any || !t->isHidden();
    setVisible(any);
    if (any)
        raise();
    emit layoutChanged();
}

} // namespace bc::shell
