/*
 * Draws the top bar from the store's state and turns clicks into calls on the action groups. The
 * constructor builds the row from left to right and binds to the whole state; after a change
 * refresh sets the widgets again and keepSelectionConsistent repairs a surgeon or procedure
 * selection that no longer fits. Handlers write through the action groups and let refresh read the
 * outcome back, so the bar itself keeps only the rename, the running save and the saved flash.
 * Since refresh also sets checked states, which emits toggled, the toggled handlers compare with
 * the store before they act.
 */
#include "shell/ui/topBar.h"

#include "catalogue/surgeonSheet.h"
#include "core/error.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/editingPresence.h"
#include "shell/ui/lastEditedLabel.h"

#include "core/clock.h"
#include "core/log.h"
#include "widgets/themedStyle.h"
#include "store/aiPanelState.h"
#include "store/dialogs.h"
#include "store/scopeActions.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace bc::shell {

namespace {

// A procedure can stay selected while another page is open, so the page is tested too. Callers
// that get true may use the current procedure of the same state without a null check.
bool cardShown(const store::StoreState &s)
{
    return (s.activeNav == QLatin1String("procedures") || s.activeNav == QLatin1String("favorites")) &&
           store::selectCurrentProcedure(s);
}

// Returns an empty string for pages whose title depends on more than the page, which refresh then
// works out. "Favorites" appears only while no card is open there, since an open card shows its
// own name instead.
QString fixedTitle(const QString &nav)
{
    if (nav == QLatin1String("surgeons"))
        return QStringLiteral("Surgeons");
    if (nav == QLatin1String("files"))
        return QStringLiteral("Templates");
    if (nav == QLatin1String("links"))
        return QStringLiteral("Links");
    if (nav == QLatin1String("settings"))
        return QStringLiteral("Settings");
    if (nav == QLatin1String("favorites"))
        return QStringLiteral("Favorites");
    return {};
}

// Falls back to missing both when no id is set and when the id is not in the list, as for a
// procedure that has since been removed.
QString procedureName(const store::StoreState &s, const store::OptText &id, const QString &missing)
{
    for (const auto &p : *s.procedures)
        if (id && p->id == *id)
            return p->name;
    return missing;
}

// The button is made without a parent; the layout it is added to hands it to the widget that
// layout belongs to.
QPushButton *button(const QString &text, const QString &hint = {})
{
    auto *b = new QPushButton(text);
    if (!hint.isEmpty())
        b->setToolTip(hint);
    return b;
}

} // namespace

TopBar::TopBar(TopBarGroups groups, TopBarHooks hooks, QWidget *parent)
    : QWidget(parent), s_(std::move(groups)), hooks_(std::move(hooks))
{
    setObjectName(QStringLiteral("topBar"));
    setAccessibleName(QStringLiteral("Top bar"));
    // The mode switch and the assistant button draw their state: the current one is filled.
    widgets::setThemedStyle(this, QStringLiteral(
        "QPushButton#modeSwitch:checked, QPushButton#aiButton:checked {"
        " background: {--accent}; border-color: {--accent}; color: {--text-inverse}; font-weight: 600; }"));
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(16, 8, 16, 8);
    l->setSpacing(8);

    // These calls fix the order from left to right, and all of them must come before the first
    // refresh, which uses the widgets they create.
    addTitleArea(l);
    addSectionForm(l);
    l->addStretch();
    addActions(l);
    addModeSwitch(l);

    // The bar reads much of the state (the open card, the favourites, the save state, the scope).
    store::bindSelector(
        this, s_.store, store::selectWholeState,
        [this](const auto &) {
            refresh();
            keepSelectionConsistent();
        },
        false);
    refresh();
    keepSelectionConsistent();
}

// The menu button, the title or the open procedure's name with its rename box, the star, who else is
// on the card and who edited it last.
void TopBar::addTitleArea(QHBoxLayout *l)
{
    menu_ = button(QStringLiteral("☰"), QStringLiteral("Menu"));
    menu_->setAccessibleName(QStringLiteral("Open navigation"));
    connect(menu_, &QPushButton::clicked, this, [this] { s_.nav.setMobileNavOpen(!s_.store.get().mobileNavOpen); });
    l->addWidget(menu_);

    title_ = new QLabel;
    title_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    l->addWidget(title_);

    procTitle_ = button({}, QStringLiteral("Click to rename"));
    procTitle_->setFlat(true);
    procTitle_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700; border: none; text-align: left;"));
    connect(procTitle_, &QPushButton::clicked, this, &TopBar::startRename);
    l->addWidget(procTitle_);

    renameBox_ = new QLineEdit;
    renameBox_->setMaxLength(120);
    renameBox_->setAccessibleName(QStringLiteral("Procedure name"));
    renameBox_->installEventFilter(this);
    // Enter emits both returnPressed and editingFinished, and losing the focus emits the latter
    // alone, so clicking elsewhere saves too. finishRename ignores the second call because its
    // flag is already down.
    connect(renameBox_, &QLineEdit::returnPressed, this, [this] { finishRename(true); });
    connect(renameBox_, &QLineEdit::editingFinished, this, [this] { finishRename(true); });
    l->addWidget(renameBox_);

    star_ = new QToolButton;
    star_->setAutoRaise(true);
    connect(star_, &QToolButton::clicked, this, [this] {
        const auto held = s_.store.snapshot();
        if (!held->selectedProcId)
            return;
        // Read before the toggle, since only adding a favourite moves to the Favorites page;
        // removing one leaves the user where they are.
        const bool was = s_.nav.isFavorite(*held->selectedProcId, held->activeSurgeonId);
        s_.nav.toggleFavorite(*held->selectedProcId, held->activeSurgeonId);
        if (!was)
            s_.nav.setActiveNav(QStringLiteral("favorites"));
    });
    l->addWidget(star_);
    // Other workspace members on this card; this member is marked present on it while it is shown.
    presence_ = new EditingPresenceWarning(s_.store, s_.publishEditing, QStringLiteral("procedure"), QString(), true);
    l->addWidget(presence_);
    lastEdited_ = new LastEditedLabel(s_.store, hooks_.procedureEditor);
    l->addWidget(lastEdited_);
}

// "+ New Section" and the form it opens.
void TopBar::addSectionForm(QHBoxLayout *l)
{
    newSection_ = button(QStringLiteral("+ New Section"));
    connect(newSection_, &QPushButton::clicked, this, [this] {
        newSection_->hide();
        sectionForm_->show();
        sectionName_->clear();
        sectionName_->setFocus();
    });
    l->addWidget(newSection_);
    sectionForm_ = new QWidget;
    auto *form = new QHBoxLayout(sectionForm_);
    form->setContentsMargins(0, 0, 0, 0);
    sectionName_ = new QLineEdit;
    sectionName_->setPlaceholderText(QStringLiteral("Section name…"));
    sectionName_->setAccessibleName(QStringLiteral("Section name…"));
    sectionName_->installEventFilter(this);
    connect(sectionName_, &QLineEdit::returnPressed, this, &TopBar::addNoteSection);
    auto *add = button(QStringLiteral("Add"));
    connect(add, &QPushButton::clicked, this, &TopBar::addNoteSection);
    auto *cancel = button(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        sectionForm_->hide();
        // The page may no longer be the notes page, so the button comes back only if it still is.
        newSection_->setVisible(s_.store.get().activeNav == QLatin1String("notes"));
    });
    form->addWidget(sectionName_);
    form->addWidget(add);
    form->addWidget(cancel);
    sectionForm_->hide();
    l->addWidget(sectionForm_);
}

// Save, "More actions" and the assistant button.
void TopBar::addActions(QHBoxLayout *l)
{
    save_ = new QPushButton;
    connect(save_, &QPushButton::clicked, this, &TopBar::saveNow);
    l->addWidget(save_);

    more_ = button(QStringLiteral("⋯"), QStringLiteral("More actions"));
    more_->setObjectName(QStringLiteral("moreActions"));
    more_->setAccessibleName(QStringLiteral("More actions"));
    connect(more_, &QPushButton::clicked, this, &TopBar::openMoreActions);
    l->addWidget(more_);

    ai_ = button(QStringLiteral("AI"), QStringLiteral("Open AI Assistant"));
    ai_->setObjectName(QStringLiteral("aiButton"));
    ai_->setCheckable(true);
    ai_->setMinimumWidth(52);
    // The store says whether the panel is open; a click, or an assistive tool's toggle (which flips the
    // button without clicking it), asks for the state the button now shows.
    connect(ai_, &QPushButton::toggled, this, [this](bool on) {
        // When refresh sets the button from the store, this handler runs as well. The two values
        // then agree and it stops here, which keeps refresh and the panel actions from calling
        // each other in turn.
        if (on == store::sliceOf<store::AiPanelState>(s_.store.get())->aiPanelOpen)
            return;
        if (on)
            s_.nav.openAIPanel();
        else
            s_.nav.closeAIPanel();
        // Puts the button back to what the store holds, in case the action did not change the
        // panel.
        refresh();
    });
    l->addWidget(ai_);
}

// "More actions", under its button and right-aligned to it: "Borrow Template…" when the borrow
// dialog is there, and the red "Delete Procedure…".
void TopBar::openMoreActions()
{
    std::vector<ContextMenuItem> items;
    if (hooks_.borrowTemplate) {
        items.push_back(ContextMenuItem::row(QStringLiteral("Borrow Template…"), hooks_.borrowTemplate));
        items.push_back(ContextMenuItem::separator());
    }
    items.push_back(ContextMenuItem::row(QStringLiteral("Delete Procedure…"), [this] { deleteProcedure(); }, true));
    QWidget *win = window();
    const QPoint corner = more_->mapTo(win, QPoint(more_->width(), more_->height() + 4));
    // The menu opens 4 pixels below the button with its left edge one menu width to the left of
    // the button's right edge. In a window 1000 wide with that edge at 980, width is 200 and the
    // menu starts at x = 780; a window 180 wide gives a width of 164.
    const int width = std::min(200, win->width() - 16);
    ContextMenu::open(win, QPoint(corner.x() - width, corner.y()), std::move(items));
}

// The Study / OR Mode switch.
void TopBar::addModeSwitch(QHBoxLayout *l)
{
    study_ = button(QStringLiteral("Study"));
    orMode_ = button(QStringLiteral("OR Mode"));
    // Both buttons share one object name so that the constructor's single style rule fills
    // whichever is checked.
    for (QPushButton *b : {study_, orMode_}) {
        b->setObjectName(QStringLiteral("modeSwitch"));
        b->setCheckable(true);
    }
    connect(study_, &QPushButton::clicked, this, [this] {
        if (s_.store.get().mode == QLatin1String("or"))
            s_.structure.attempt([this] { s_.orSession.endORSession(); });
        else
            s_.nav.setMode(QStringLiteral("study"));
        // A click on the mode that is already on unchecks its button. The store need not change
        // then, so refresh is called directly to check it again.
        refresh();
    });
    connect(orMode_, &QPushButton::clicked, this, [this] {
        s_.nav.setMode(QStringLiteral("or"));
        s_.structure.attempt([this] { s_.orSession.startORSession(); });
        refresh();
    });
    // An assistive tool's toggle action flips a button without clicking it: it chooses that mode too.
    // (A click toggles first; its handler then finds the mode already chosen.)
    connect(study_, &QPushButton::toggled, this, [this](bool on) {
        // refresh checks this button only when the store's mode is not "or", so its own setChecked
        // passes through here without ending a session.
        if (on && s_.store.get().mode == QLatin1String("or")) {
            s_.structure.attempt([this] { s_.orSession.endORSession(); });
            refresh();
        }
    });
    connect(orMode_, &QPushButton::toggled, this, [this](bool on) {
        if (on && s_.store.get().mode != QLatin1String("or")) {
            s_.nav.setMode(QStringLiteral("or"));
            s_.structure.attempt([this] { s_.orSession.startORSession(); });
            refresh();
        }
    });
    l->addWidget(study_);
    l->addWidget(orMode_);
}

// Measures the top-level window, not the bar: 767 counts as narrow, 768 does not. It decides both
// the menu button's visibility and the form of the Save button.
bool TopBar::narrow() const { return window() && window()->width() <= 767; }

void TopBar::refresh()
{
    const auto held = s_.store.snapshot();
    const store::StoreState &st = *held;
    const bool card = cardShown(st);
    const QString nav = st.activeNav;
    // The card was left or another procedure selected during a rename, so the typed text is
    // dropped rather than kept for the wrong card. finishRename lowers renaming_ before it calls
    // refresh again, so this nests only once.
    if (renaming_ && (!card || st.selectedProcId != renamingProc_))
        finishRename(false);

    menu_->setVisible(narrow());
    menu_->setProperty("expanded", st.mobileNavOpen);

    QString title;
    // On "evidence" with no procedure chosen the title is "Evidence Library"; with one chosen it
    // is that procedure's name, or "Evidence" if the id is not found. "videos" works the same way.
    // "notes" keeps an empty title, which hides the label, and a page not named anywhere here
    // falls back to "Procedures".
    if (!card) {
        title = fixedTitle(nav);
        if (nav == QLatin1String("evidence"))
            title = st.selectedEvidenceProcId ? procedureName(st, st.selectedEvidenceProcId, QStringLiteral("Evidence"))
                                              : QStringLiteral("Evidence Library");
        else if (nav == QLatin1String("videos"))
            title = st.selectedVideoProcId ? procedureName(st, st.selectedVideoProcId, QStringLiteral("Videos"))
                                           : QStringLiteral("Video Library");
        else if (title.isEmpty() && nav != QLatin1String("notes"))
            title = QStringLiteral("Procedures");
    }
    title_->setText(title);
    title_->setVisible(!card && !title.isEmpty());
    // The button and the form take each other's place, so the button stays away while the form is
    // open.
    newSection_->setVisible(!card && nav == QLatin1String("notes") && !sectionForm_->isVisible());
    if (nav != QLatin1String("notes"))
        sectionForm_->hide();

    if (card) {
        const auto proc = store::selectCurrentProcedure(st);
        procTitle_->setText(proc->name);
        procTitle_->setAccessibleName(proc->name);
        const bool fav = s_.nav.isFavorite(proc->id, st.activeSurgeonId);
        star_->setText(fav ? QStringLiteral("★") : QStringLiteral("☆"));
        const QString hint = fav ? QStringLiteral("Remove from favorites") : QStringLiteral("Add to favorites");
        star_->setToolTip(hint);
        star_->setAccessibleName(hint);
    }
    // Off the card both widgets get an empty id, even if a procedure is still selected, so this
    // member is not marked as present on a card that is not shown.
    presence_->setTarget(QStringLiteral("procedure"), card && st.selectedProcId ? *st.selectedProcId : QString());
    lastEdited_->setEntityId(card && st.selectedProcId ? *st.selectedProcId : QString());
    procTitle_->setVisible(card && !renaming_);
    renameBox_->setVisible(card && renaming_);
    star_->setVisible(card);
    save_->setVisible(card);
    more_->setVisible(card);
    study_->setVisible(card && hooks_.orMode);
    orMode_->setVisible(card && hooks_.orMode);
    const bool inOr = st.mode == QLatin1String("or");
    // The two buttons are not in an exclusive group; setting both from one value is what keeps
    // exactly one of them checked.
    study_->setChecked(!inOr);
    orMode_->setChecked(inOr);
    study_->setAccessibleDescription(inOr ? QString() : QStringLiteral("Current mode"));
    orMode_->setAccessibleDescription(inOr ? QStringLiteral("Current mode") : QString());
    ai_->setVisible(hooks_.aiAssistant && nav != QLatin1String("surgeons") && nav != QLatin1String("files"));
    const bool aiOpen = store::sliceOf<store::AiPanelState>(st)->aiPanelOpen;
    ai_->setChecked(aiOpen);
    ai_->setToolTip(aiOpen ? QStringLiteral("Close AI Assistant") : QStringLiteral("Open AI Assistant"));
    refreshSaveButton();
}

// Kept apart from refresh because a save and the end of its flash change only the bar's own flags,
// which no store change would announce. saveButtonView turns those flags, the store's save state
// and the window width into label, hint and tone.
void TopBar::refreshSaveButton()
{
    const auto held = s_.store.snapshot();
    const SaveButtonView v = saveButtonView({saving_, flashing_, held->isDirty, held->lastSaved, narrow()});
    save_->setText(v.label);
    save_->setToolTip(v.hint);
    save_->setAccessibleName(v.label);
    save_->setAccessibleDescription(v.hint);
    // A tone other than the two below leaves this without rules, and setting it then replaces the
    // colours of an earlier warning or success.
    QString css;
    if (v.tone == SaveTone::Warning)
        css = QStringLiteral("background: {--warn-bg}; border: 1px solid {--warn-border};");
    else if (v.tone == SaveTone::Success)
        css = QStringLiteral("background: {--success-bg}; color: {--success-text}; border: 1px solid {--success-border};");
    widgets::setThemedStyle(save_, css);
}

void TopBar::saveNow()
{
    saving_ = true;
    refreshSaveButton();
    // A save the vault refused, or that failed, has shown its notice: no "Saved" flash then.
    const store::ActionResult result = s_.save.trySaveIfChanged();
    const bool ok = result.ok();
    if (!ok)
        log::warn("Bramblecrest", QStringLiteral("Save failed: ") + *result.error);
    saving_ = false;
    if (ok) {
        flashing_ = true;
        // A second save during the flash cancels the first timer, which would otherwise end the
        // new flash early. An id of 0 means that no timer is pending.
        if (flashTimer_)
            bc::clock().cancel(flashTimer_);
        // The callback may arrive after the bar is gone; alive_ has then expired and no member is
        // touched.
        const std::weak_ptr<int> alive = alive_;
        flashTimer_ = bc::clock().after(kSavedFlashMs, [this, alive] {
            if (alive.expired())
                return;
            flashTimer_ = 0;
            flashing_ = false;
            refreshSaveButton();
        });
    }
    refreshSaveButton();
}

void TopBar::startRename()
{
    const auto proc = store::selectCurrentProcedure(s_.store.get());
    if (!proc)
        return;
    renaming_ = true;
    // The id is remembered with the flag so that refresh can notice a change of selection and
    // finishRename can tell whether the text still belongs to the open card.
    renamingProc_ = proc->id;
    renameBox_->setText(proc->name);
    procTitle_->hide();
    renameBox_->show();
    renameBox_->setFocus();
    renameBox_->selectAll();
}

void TopBar::finishRename(bool save)
{
    if (!renaming_)
        return;
    // Lowered before anything else, because hiding a focused box can emit editingFinished and so
    // call this method again. After Escape that second call would otherwise save the text being
    // cancelled.
    renaming_ = false;
    const QString text = renameBox_->text().trimmed();
    const QString procId = renamingProc_;
    renameBox_->hide();
    if (save) {
        const auto proc = store::selectCurrentProcedure(s_.store.get());
        // Writes only if the same procedure is still current and the trimmed text is a real
        // change. For a procedure named "Hip", typing "  Hip  " or only spaces writes nothing, and
        // refresh shows the old name again.
        if (proc && proc->id == procId && !text.isEmpty() && text != proc->name)
            s_.structure.attempt([this, procId, text] { s_.structure.renameProcedure(procId, text); });
    }
    refresh();
}

void TopBar::addNoteSection()
{
    const QString name = sectionName_->text().trimmed();
    // A blank name leaves the form open, so the user can go on typing.
    if (name.isEmpty())
        return;
    s_.structure.attempt([this, name] { s_.structure.addNoteSection(name); });
    // Must come before refresh, which shows the "+ New Section" button only when the form is no
    // longer visible.
    sectionForm_->hide();
    refresh();
}

void TopBar::deleteProcedure()
{
    const auto proc = store::selectCurrentProcedure(s_.store.get());
    if (!proc)
        return;
    // Taken before the question is asked, so the delete applies to the procedure named in the
    // text, whatever is selected by the time the user answers.
    const QString id = proc->id;
    const QString text = QStringLiteral("Delete \"%1\"? This will permanently remove all procedure data including steps, "
                                        "overrides, evidence, and videos.")
                             .arg(proc->name);
    if (!store::confirmDialog(text, QStringLiteral("Delete Procedure")))
        return;
    s_.structure.attempt([this, id] { s_.structure.deleteProcedure(id); });
}

void TopBar::keepSelectionConsistent()
{
    const auto held = s_.store.snapshot();
    const store::StoreState &st = *held;
    // An unset surgeon stays unset, and an empty list offers nothing to pick, so both cases are
    // left alone.
    if (hooks_.setSurgeon && st.activeSurgeonId && !st.surgeons->empty()) {
        bool exists = false;
        for (const auto &sg : *st.surgeons)
            exists = exists || sg->id == *st.activeSurgeonId;
        if (!exists) {
            // The first surgeon is the fallback, and one eligible for the open procedure is
            // preferred. With surgeons A and B, a missing active one and a procedure only B is
            // eligible for, the pick is B; without an open procedure, or with nobody eligible, it
            // is A. The pick is in the list, so once it is active a later pass changes nothing
            // here.
            QString pick = st.surgeons->front()->id;
            if (const auto proc = store::selectCurrentProcedure(st)) {
                const auto eligible = store::surgeonsForProcedure(*st.surgeons, *proc);
                if (!eligible.empty())
                    pick = eligible.front()->id;
            }
            hooks_.setSurgeon(pick);
        }
    }
    // On the Surgeons page the viewed procedure is one of the surgeon's (those of the surgeon's
    // specialties, or all procedures when the surgeon has none): the viewed surgeon's on a preference
    // sheet, else the active surgeon's.
    if (st.activeNav != QLatin1String("surgeons") || !st.activeSurgeonId)
        return;
    auto surgeon = catalogue::selectViewedSurgeon(st);
    if (!surgeon)
        surgeon = store::selectActiveSurgeon(st);
    if (!surgeon)
        return;
    const QStringList mine = catalogue::surgeonProcedureIds(st, *surgeon);
    // With procedures p1 and p2 for the surgeon, viewing p3 or none moves to p1, while viewing p2
    // is kept. An empty list leaves the view as it is.
    if (!mine.isEmpty() && (!st.surgeonViewProcId || !mine.contains(*st.surgeonViewProcId)))
        s_.nav.setSurgeonViewProc(mine.first());
}

// Receives the keys of the rename box and the section name box, on which it was installed. Escape
// closes the one it was pressed in without saving, and returning true stops the key there; other
// events go on to the box as usual.
bool TopBar::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        if (watched == renameBox_) {
            finishRename(false);
            return true;
        }
        if (watched == sectionName_) {
            sectionForm_->hide();
            refresh();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::shell
