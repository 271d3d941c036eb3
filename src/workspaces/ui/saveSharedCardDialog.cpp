/*
 * Shows a pending shared card and lets the user save, keep or skip it. A store selector hands
 * every new pending state to Private::draw(), which throws away the old widgets and builds either
 * a short status page or the save form. The attending and the way of saving live in Private, not
 * in the widgets, so they survive these redraws until another card arrives. Buttons only call
 * ReceiveShareActions; the screen changes when the store does. The actions object is held by
 * reference and must outlive the dialog.
 */
#include "workspaces/ui/saveSharedCardDialog.h"

#include "store/selectors.h"
#include "store/shareState.h"
#include "store/store.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"
#include "widgets/themedStyle.h"
#include "workspaces/receiveShare.h"
#include "widgets/literalText.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace bc::workspaces {

// Zero counts are left out and a count of 1 takes the singular, so 0, 0, 2, 1 gives "2 implants ·
// 1 pearl". With all four at zero the result is empty, and draw() then adds no line.
QString sharedCountsLine(int steps, int instruments, int implants, int pearls)
{
    QStringList parts;
    auto add = [&parts](int n, const char *one, const char *many) {
        if (n != 0)
            parts << QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
    };
    add(steps, "step", "steps");
    add(instruments, "case-cart item", "case-cart items");
    add(implants, "implant", "implants");
    add(pearls, "pearl", "pearls");
    return parts.join(QStringLiteral(" · "));
}

namespace {

// Plain text is forced because names and messages from the shared card pass through here: a "<b>"
// in a procedure name must show as typed instead of being read as markup.
QLabel *label(const QString &text, const QString &css, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAccessibleName(text);
    widgets::setThemedStyle(l, css);
    return l;
}

QPushButton *button(const QString &text, int look, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    b->setStyleSheet(widgets::buttonStyle(look));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

const QString kTitle = QStringLiteral("QLabel { color: {--text-primary}; font-size: 18px; font-weight: 700; }");
const QString kBody = QStringLiteral("QLabel { color: {--text-primary}; font-size: 13.5px; }");
const QString kHint = QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12.5px; }");
const QString kError = QStringLiteral("QLabel { color: {--danger-text}; background: {--danger-bg}; border: 1px solid {--danger-border};"
                                      " border-radius: 8px; padding: 8px 10px; font-size: 13px; }");
// The frame rule matches by object name, so the box in draw() must stay named existingCard or it
// loses its background and border.
const QString kBox = QStringLiteral("QFrame#existingCard { background: {--warn-bg}; border: 1px solid {--warn-border}; border-radius: 8px; }"
                                    " QRadioButton { color: {--text-primary}; font-size: 13px; font-weight: 600; }");

struct PhaseText {
    QString icon;
    QString title;
    QString text;
};

// Any phase not named here ends in the failure text, with the state's own message if it has one.
// That includes "ready" or "saving" without a card, because draw() comes here whenever the form
// cannot be shown.
PhaseText phaseText(const store::PendingShareState &p)
{
    if (p.phase == QLatin1String("loading"))
        return {QStringLiteral("⏳"), QStringLiteral("Getting the shared card…"), QStringLiteral("One moment. Nothing is saved until you say so.")};
    if (p.phase == QLatin1String("stopped"))
        return {QStringLiteral("⛔"), QStringLiteral("This link has stopped working"), QStringLiteral("Ask for a new one.")};
    if (p.phase == QLatin1String("paused"))
        return {QStringLiteral("⏸"), QStringLiteral("Sharing is paused"), QStringLiteral("Try the link again later.")};
    if (p.phase == QLatin1String("own"))
        return {QStringLiteral("✓"), QStringLiteral("This is your own card"), QStringLiteral("It's already in your vault.")};
    return {QStringLiteral("⚠"), QStringLiteral("Couldn't get the shared card"), p.message.value_or(QStringLiteral("Please try again."))};
}

// Waits for the save and reports its outcome. The choices are taken by value, so they live in the
// coroutine frame and a later redraw or pick cannot change a save under way. The dialog may be
// gone when the save ends, so it is reached through a QPointer and the signal is skipped if that
// is null.
QCoro::Task<void> runSave(QPointer<SaveSharedCardDialog> self, ReceiveShareActions *actions, QString under, QString how)
{
    QCoro::Task<bool> saving = actions->saveSharedCard(under, how);
    const bool handled = co_await saving;
    if (self)
        emit self->saveSettled(handled);
}

} // namespace

struct SaveSharedCardDialog::Private {
    Private(SaveSharedCardDialog *owner, ReceiveShareActions &a) : q(owner), actions(a) {}
    SaveSharedCardDialog *q;
    ReceiveShareActions &actions;
    QFrame *card = nullptr;
    QWidget *content = nullptr;
    store::Rec<store::PendingShareState> pending;
    std::shared_ptr<const ShareBundle> shownCard; // the card the choices below belong to
    QString under;
    QString how = QStringLiteral("add");

    void draw();
};

// Rebuilds the whole content from pending and the two stored choices. It relies on the constructor
// having given the card a QVBoxLayout. Without a pending share it leaves the card empty.
void SaveSharedCardDialog::Private::draw()
{
    // The old content may hold the radio button whose signal is calling draw() right now, so it
    // cannot be deleted here. Hiding it first takes it out of the layout at once, so the old and
    // new content never show together.
    if (content) {
        content->hide();
        content->deleteLater();
    }
    content = new QWidget(card);
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    static_cast<QVBoxLayout *>(card->layout())->addWidget(content);
    content->show();
    if (!pending)
        return;
    const store::PendingShareState &p = *pending;
    const std::shared_ptr<const ShareBundle> shared = p.card;
    // Compares pointers, not contents: the same bundle in a new phase, say from "ready" to
    // "saving", keeps the user's choices, while another bundle, or none, resets them.
    if (shared != shownCard) {
        shownCard = shared;
        under.clear();
        how = QStringLiteral("add");
    }
    const QString patientsLine = QStringLiteral("Preferences only, never patients.");
    const QString footerText =
        shared ? QStringLiteral("Shared by a resident from their own notes. Not reviewed by %1, Bramblecrest or any hospital. Check with "
                                "the attending and the OR team. ")
                         .arg(shared->surgeonName) +
                     patientsLine
               : patientsLine;
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);

    // Both the phase and the card are needed, since the form below reads the card without further
    // checks. "saving" keeps the form on screen with its controls disabled.
    const bool ready = shared && (p.phase == QLatin1String("ready") || p.phase == QLatin1String("saving"));
    if (!ready) {
        const PhaseText t = phaseText(p);
        auto *icon = label(t.icon, QStringLiteral("QLabel { color: {--accent-text}; font-size: 28px; }"), content);
        icon->setAccessibleName(QString());
        col->addWidget(icon, 0, Qt::AlignHCenter);
        auto *title = label(t.title, kTitle, content);
        title->setAlignment(Qt::AlignHCenter);
        title->setObjectName(QStringLiteral("sharedCardTitle"));
        col->addWidget(title);
        auto *text = label(t.text, kBody, content);
        text->setAlignment(Qt::AlignHCenter);
        col->addWidget(text);
        auto *footer = label(footerText, kHint, content);
        footer->setAlignment(Qt::AlignHCenter);
        col->addWidget(footer);
        // True for everything except "stopped", "paused" and "own", which are final and offer just
        // Close. "loading" gives Not now alone, and a failure gives Not now with Try again.
        const bool notNow = p.phase == QLatin1String("loading") || (p.phase != QLatin1String("stopped") && p.phase != QLatin1String("paused") &&
                                                                   p.phase != QLatin1String("own"));
        auto *skip = button(notNow ? QStringLiteral("Not now") : QStringLiteral("Close"), widgets::Ghost, content);
        QObject::connect(skip, &QPushButton::clicked, q, [this] { actions.skipSharedCard(); });
        buttons->addWidget(skip);
        if (p.phase != QLatin1String("loading") && notNow) {
            auto *retry = button(QStringLiteral("Try again"), widgets::Primary, content);
            QObject::connect(retry, &QPushButton::clicked, q, [this] { actions.retryPendingShare(); });
            buttons->addWidget(retry);
        }
        col->addLayout(buttons);
        return;
    }

    const bool saving = p.phase == QLatin1String("saving");
    // The plan is worked out again on each redraw from the current store state, so the options
    // follow the vault.
    const SharedCardPlan plan = actions.planFor(actions.store().get(), *shared);
    // The plan's suggestion fills in only while nothing is chosen, so it never overrides a pick.
    // It can be empty too, and then the save button stays disabled.
    if (under.isEmpty())
        under = plan.choice;
    auto *title = label(QStringLiteral("Save %1’s %2 card to My Vault").arg(shared->surgeonName, shared->procedureName), kTitle, content);
    title->setObjectName(QStringLiteral("sharedCardTitle"));
    col->addWidget(title);
    const ShareCounts counts = shareCounts(shared->bundle);
    if (const QString line = sharedCountsLine(counts.steps, counts.instruments, counts.implants, counts.pearls); !line.isEmpty())
        col->addWidget(label(line, kHint, content));

    col->addWidget(label(QStringLiteral("Save under"), QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12.5px; font-weight: 600; }"), content));
    auto *select = new widgets::SearchableSelect(content);
    select->setAccessibleName(QStringLiteral("Save under"));
    select->setPlaceholder(QStringLiteral("Choose an attending…"));
    QList<widgets::SelectOption> options;
    for (const SaveOption &o : plan.options)
        options.append({o.value, o.label});
    select->setOptions(options);
    select->setValue(under);
    select->setEnabled(!saving);
    select->setOnChange([this](const QString &value) {
        under = value;
        // Not from inside the select's own pick: the next turn redraws.
        QMetaObject::invokeMethod(q, [this] { draw(); }, Qt::QueuedConnection);
    });
    col->addWidget(select);

    // Depends on the attending chosen now, which is why a new pick in the select above has to
    // redraw: the box with the three ways appears or goes with it. plan.procedure is read only
    // inside this branch.
    const bool existing = actions.existingCardFor(actions.store().get(), plan, under);
    if (existing) {
        QString attending;
        for (const SaveOption &o : plan.options)
            if (o.value == under)
                attending = o.label;
        auto *box = new QFrame(content);
        box->setObjectName(QStringLiteral("existingCard"));
        widgets::setThemedStyle(box, kBox);
        auto *bl = new QVBoxLayout(box);
        bl->setContentsMargins(12, 10, 12, 10);
        bl->setSpacing(6);
        bl->addWidget(label(QStringLiteral("%1 already has a card for %2 here.").arg(attending, plan.procedure->name), kBody, box));
        auto *group = new QButtonGroup(box);
        const struct {
            QString value;
            QString title;
            QString hint;
        } ways[] = {{QStringLiteral("keep"), QStringLiteral("Keep mine"), QStringLiteral("Nothing changes.")},
                    {QStringLiteral("add"), QStringLiteral("Add theirs under mine"), QStringLiteral("Yours stays on top. Theirs is added below.")},
                    {QStringLiteral("replace"), QStringLiteral("Replace mine"),
                     QStringLiteral("Their steps, positioning, pearls and post-op replace yours. Your notes and photos stay.")}};
        for (const auto &w : ways) {
            auto *radio = new QRadioButton(widgets::literalText(w.title), box);
            radio->setAccessibleName(w.title);
            radio->setAccessibleDescription(w.hint);
            // Set before the signal is connected, so building the buttons does not trigger another
            // draw().
            radio->setChecked(how == w.value);
            radio->setEnabled(!saving);
            group->addButton(radio);
            // One click toggles two buttons, the old one off and the new one on. Only the one
            // turned on counts, and only if it changes the choice; the redraw then updates the
            // save button's text.
            QObject::connect(radio, &QRadioButton::toggled, q, [this, value = w.value](bool on) {
                if (on && how != value) {
                    how = value;
                    draw();
                }
            });
            bl->addWidget(radio);
            auto *row = new QHBoxLayout;
            row->addSpacing(24);
            row->addWidget(label(w.hint, kHint, box), 1);
            bl->addLayout(row);
        }
        col->addWidget(box);
    }
    // A message can arrive while the form is still valid. It then appears here, above the buttons,
    // with the choices kept for another try.
    if (p.message) {
        auto *error = label(*p.message, kError, content);
        error->setObjectName(QStringLiteral("sharedCardError"));
        col->addWidget(error);
    }
    col->addWidget(label(footerText, kHint, content));

    auto *skip = button(QStringLiteral("Not now"), widgets::Ghost, content);
    skip->setEnabled(!saving);
    QObject::connect(skip, &QPushButton::clicked, q, [this] { actions.skipSharedCard(); });
    buttons->addWidget(skip);
    // "Keep mine" appears on the button only while there is a card to keep. With how at "keep" and
    // an attending without a card, it reads "Save to My Vault".
    const QString saveText = saving ? QStringLiteral("Saving…")
                             : (existing && how == QLatin1String("keep")) ? QStringLiteral("Keep mine")
                                                                           : QStringLiteral("Save to My Vault");
    auto *save = button(saveText, widgets::Primary, content);
    save->setEnabled(!saving && !under.isEmpty());
    // The stored way counts only where a card exists. After "replace" for one attending and a
    // switch to another without a card, how is still "replace" but "add" is sent. The coroutine
    // starts at once and runs on after the local task handle is gone.
    QObject::connect(save, &QPushButton::clicked, q, [this, existing] {
        QCoro::Task<void> saving = runSave(QPointer<SaveSharedCardDialog>(q), &actions, under, existing ? how : QStringLiteral("add"));
        Q_UNUSED(saving);
    });
    buttons->addWidget(save);
    col->addLayout(buttons);
}

SaveSharedCardDialog::SaveSharedCardDialog(ReceiveShareActions &actions, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>(this, actions))
{
    setAccessibleName(QStringLiteral("Shared card"));
    setObjectName(QStringLiteral("sharedCardPage"));
    // A QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    widgets::setThemedStyle(this, QStringLiteral("QWidget#sharedCardPage { background: {--bg-page}; }"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    d->card = new QFrame(this);
    d->card->setObjectName(QStringLiteral("sharedCard"));
    d->card->setAccessibleName(QStringLiteral("Save shared card"));
    d->card->setFixedWidth(520);
    widgets::setThemedStyle(d->card, QStringLiteral("QFrame#sharedCard { background: {--bg-white}; border: 1px solid {--border}; border-radius: 14px; }"));
    auto *cardLayout = new QVBoxLayout(d->card);
    cardLayout->setContentsMargins(24, 22, 24, 20);
    // In a row between stretches rather than aligned: the card's wrapped texts then get the height
    // they need at the card's width.
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(d->card);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    // Keeps the received state in pending, because draw() also runs between store changes, after a
    // pick in the select or a radio button.
    store::bindSelector(this, actions.store(),
                        [](const store::StoreState &s) { return store::sliceOf<store::ShareState>(s)->pendingShare; },
                        [this](const store::Rec<store::PendingShareState> &p) {
                            d->pending = p;
                            d->draw();
                        });
}

SaveSharedCardDialog::~SaveSharedCardDialog() = default;

} // namespace bc::workspaces
