/*
 * Shows one JSON object, the postop column of the open override, as a grid of one-line boxes plus
 * a notes editor. Typing goes through typed() into the store at once and marks the tab unsaved;
 * focus leaving a box or the notes runs save(), which sends the whole object and flashes a mark on
 * success. Store changes come back through refresh(), which writes only the widgets whose text
 * differs, so the tab's own typing does not disturb the caret. The tab works on the store's
 * current snapshot each time and keeps no copy of the plan itself.
 */
#include "card/ui/postOpTab.h"

#include "card/postOpFields.h"
#include "card/tabs.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/sectionCard.h"
#include "core/clock.h"
#include "media/mediaRecords.h"
#include "media/ui/mediaGallery.h"
#include "store/cardActions.h"
#include "store/saveActions.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace bc::card {

namespace {

// Without an open override the plan reads as an empty object, so callers need no null check.
QJsonObject openPostop(const store::StoreState &s) { return s.override ? s.override->postop : QJsonObject(); }

} // namespace

PostOpTab::PostOpTab(const CardGroups &services, QWidget *parent) : CardBody(services, parent)
{
    setStyleSheet(QStringLiteral("QLabel#postOpLabel { color: %1; font-size: 12px; font-weight: 600; padding-left: 2px; }"
                                 "QLineEdit#postOpBox { border: none; border-bottom: 1px solid %2; background: transparent;"
                                 " color: %3; padding: 4px 0; }"
                                 "QLineEdit#postOpBox:focus { border-bottom: 1px solid %4; }"
                                 "QLabel#postOpSaved { color: %5; font-weight: 600; }")
                      .arg(tok("--text-secondary"), tok("--border-light"), tok("--text-primary"), tok("--accent"),
                           tok("--success-text")));
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);

    auto *plan = new SectionCard(QStringLiteral("Post-Operative Plan"), QStringLiteral("SURGEON PREFERENCE"),
                                 SectionCard::Badge::Override, true, this);
    saved_ = new QLabel(QStringLiteral("✓ Saved"), plan);
    saved_->setObjectName(QStringLiteral("postOpSaved"));
    saved_->hide();
    plan->setHeaderExtra(saved_);
    auto *gridHost = new QWidget(plan->body());
    grid_ = new QGridLayout(gridHost);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(24);
    grid_->setVerticalSpacing(14);
    for (const PostOpBox &b : postOpBoxes()) {
        auto *cell = new QWidget(gridHost);
        auto *cellColumn = new QVBoxLayout(cell);
        cellColumn->setContentsMargins(0, 0, 0, 0);
        cellColumn->setSpacing(2);
        auto *label = new QLabel(b.label, cell);
        label->setObjectName(QStringLiteral("postOpLabel"));
        auto *box = new QLineEdit(cell);
        box->setObjectName(QStringLiteral("postOpBox"));
        box->setPlaceholderText(QStringLiteral("—"));
        box->setAccessibleName(b.label);
        label->setBuddy(box);
        cellColumn->addWidget(label);
        cellColumn->addWidget(box);
        // The filter is how focus leaving this box reaches save().
        box->installEventFilter(this);
        // textEdited fires for the user's typing but not for setText, so refresh() can fill a box
        // without its text being sent back to the store.
        connect(box, &QLineEdit::textEdited, this, [this, key = b.key](const QString &text) { typed(key, text); });
        boxes_.insert(b.key, box);
        cells_ << cell;
    }
    plan->bodyLayout()->addWidget(gridHost);
    column->addWidget(plan);

    auto *protocols = new SectionCard(QStringLiteral("Post-Op Protocol Documents"), QStringLiteral("SURGEON PREFERENCE"),
                                      SectionCard::Badge::Override, true, this);
    protocols->bodyLayout()->addWidget(new media::MediaGallery(
        {services_.store, services_.nav, services_.media},
        {media::contexts::postopProtocol, media::galleryLabel(media::contexts::postopProtocol), media::MediaAccept::Document},
        services_.galleryHooks, protocols->body()));
    auto *notesLabel = new QLabel(QStringLiteral("Notes"), protocols->body());
    notesLabel->setObjectName(QStringLiteral("postOpLabel"));
    protocols->bodyLayout()->addWidget(notesLabel);
    notes_ = new QPlainTextEdit(protocols->body());
    notes_->setAccessibleName(QStringLiteral("Notes"));
    notes_->setPlaceholderText(QStringLiteral("Paste or type post-op protocol notes here…"));
    notes_->setMinimumHeight(160);
    // Tab moves the focus on instead of typing a tab character, so leaving the notes by keyboard
    // also saves them.
    notes_->setTabChangesFocus(true);
    notes_->installEventFilter(this);
    notesLabel->setBuddy(notes_);
    protocols->bodyLayout()->addWidget(notes_);
    // QPlainTextEdit has no signal for user edits alone: textChanged also fires for setPlainText.
    // loading_ tells refresh()'s own write from typing.
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
        if (!loading_)
            typed(kPostOpNotesKey, notes_->toPlainText());
    });
    column->addWidget(protocols);
    column->addStretch();

    // The cells are in no layout until this call. columns_ starts at 0, which is neither 1 nor 2,
    // so the first call cannot return early.
    placeBoxes();
    store::bindSelector(
        this, services_.store, [](const store::StoreState &s) { return openPostop(s); },
        [this](const QJsonObject &) { refresh(); });
}

PostOpTab::~PostOpTab()
{
    tearDown();
    // The timer's callback writes flashArmed_ through this, and its QPointer guards only the
    // label, so a pending timer must not outlive the tab.
    if (flashArmed_)
        bc::clock().cancel(flashTimer_);
    // Nothing the boxes signal while they go reaches the tab.
    const QList<QObject *> children = findChildren<QObject *>();
    // The child widgets are deleted by the QWidget base destructor, after boxes_ and the other
    // members are gone; a signal arriving then would run a lambda on those members.
    for (QObject *child : children)
        disconnect(child, nullptr, this, nullptr);
}

// The store holds the typed text at once; the vault gets it when the box is left or by the autosave.
void PostOpTab::typed(const QString &key, const QString &text)
{
    if (!live())
        return;
    unsaved_ = true;
    const auto held = services_.snapshot();
    // The patch replaces the whole postop value, so it is built from the store's current plan with
    // this one key changed; text typed in the other boxes is carried along.
    services_.save.tryPatchOverride(QJsonObject{{QStringLiteral("postop"), withPostOpText(openPostop(*held), key, text)}});
}

void PostOpTab::save()
{
    // Focus merely passing through a box saves nothing, and focus moving while a save is running
    // does not start a second one.
    if (!unsaved_ || saving_ || !live())
        return;
    const auto held = services_.snapshot();
    const QJsonObject postop = openPostop(*held);
    saving_ = true;
    bool failed = false;
    const bool saved = runIgnoringRemovedElsewhere(
        [&] { return services_.save.saveOverrideField(QStringLiteral("postop"), postop); },
        [&](std::exception_ptr error) {
            failed = true;
            services_.card.reportSaveError(error);
        });
    saving_ = false;
    // After a failure unsaved_ stays true, so the next time a box is left the save is tried again.
    // The tab may also have been torn down while the save ran.
    if (!saved || failed || tornDown())
        return;
    unsaved_ = false;
    flashSaved();
}

void PostOpTab::flashSaved()
{
    saved_->show();
    // A new save restarts the wait. With saves at 0 and 1000 ms the mark hides at 2500 ms, not at
    // 1500.
    if (flashArmed_)
        bc::clock().cancel(flashTimer_);
    flashArmed_ = true;
    QPointer<QLabel> mark(saved_);
    flashTimer_ = bc::clock().after(kSavedMs, [this, mark] {
        if (!mark)
            return;
        flashArmed_ = false;
        mark->hide();
    });
}

// The boxes follow the store; a box already holding the value keeps its caret.
void PostOpTab::refresh()
{
    if (tornDown())
        return;
    const QJsonObject postop = openPostop(*services_.snapshot());
    for (auto it = boxes_.cbegin(); it != boxes_.cend(); ++it) {
        const QString text = postOpText(postop, it.key());
        if (it.value()->text() != text)
            it.value()->setText(text);
    }
    const QString notes = postOpText(postop, kPostOpNotesKey);
    if (notes_->toPlainText() != notes) {
        loading_ = true;
        notes_->setPlainText(notes);
        loading_ = false;
    }
}

bool PostOpTab::eventFilter(QObject *watched, QEvent *event)
{
    // QHash::key gives a default key for an object that is not one of the boxes, so focus leaving
    // anything else does not save. The event still goes on to the base and the widget.
    if (event->type() == QEvent::FocusOut && (watched == notes_ || boxes_.key(qobject_cast<QLineEdit *>(watched)) != QString()))
        save();
    return CardBody::eventFilter(watched, event);
}

void PostOpTab::resizeEvent(QResizeEvent *event)
{
    CardBody::resizeEvent(event);
    placeBoxes();
}

void PostOpTab::placeBoxes()
{
    // The width of the whole window decides, not that of the tab: 767 gives one column, 768 gives
    // two.
    const int want = window()->width() < kNarrowWidth ? 1 : 2;
    if (want == columns_)
        return;
    columns_ = want;
    for (QWidget *cell : std::as_const(cells_))
        grid_->removeWidget(cell);
    // Cells fill row by row: in two columns cell 3 lands in row 1, column 1; in one column it
    // lands in row 3, column 0.
    for (int i = 0; i < cells_.size(); ++i)
        grid_->addWidget(cells_[i], i / columns_, i % columns_);
    // In one column the second grid column gets stretch 0, so it no longer claims half the width.
    for (int c = 0; c < 2; ++c)
        grid_->setColumnStretch(c, c < columns_ ? 1 : 0);
}

} // namespace bc::card
