/*
 * Shows the surgeons as a searchable list of collapsible specialty groups, with a form below it
 * for adding one. A change of the surgeons, the specialties, the active surgeon, the search text
 * or the open groups ends in rebuild(), which throws the rows away and makes new ones through
 * surgeonRow(). Clicks and menu choices do not alter the rows themselves: they go out through g_,
 * and the list follows once the store has changed. The surgeon form and the add button take turns
 * on screen, switched by openSurgeonForm(). Row handlers carry the surgeon's id rather than the
 * record, and the menu looks the record up again when it opens.
 */
#include "catalogue/ui/surgeonsSidebarPanel.h"

#include "catalogue/ui/surgeonCard.h"
#include "core/error.h"
#include "core/fieldLimits.h"
#include "core/log.h"
#include "media/ui/mediaImage.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/newEntryForms.h"
#include "shell/ui/sidebarDialogs.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/structureActions.h"
#include "widgets/menuAccessible.h"
#include "widgets/themedStyle.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <map>

namespace bc::catalogue {

namespace {

// Side of the round photo in pixels. The stylesheet in the constructor repeats half of it as a
// literal 23px radius, so the two have to change together.
constexpr int kPhoto = 46;

// The part of the store state that the list is drawn from; a new field that the rows depend on
// belongs here too. The search text and the open groups live in the panel, so their changes call
// rebuild() directly.
struct Shown {
    store::List<db::Surgeon> surgeons;
    store::List<db::Subspecialty> specialties;
    store::OptText active;
    bool operator==(const Shown &) const = default;
};

// The round photo as a button: a camera shows over it while the pointer is on it.
class PhotoButton : public QPushButton {
public:
    explicit PhotoButton(QWidget *parent) : QPushButton(parent)
    {
        setObjectName(QStringLiteral("surgeonRowPhoto"));
        setFixedSize(kPhoto, kPhoto);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setToolTip(QStringLiteral("Click to upload photo"));
        image_ = surgeonPhotoImage(kPhoto, this);
        // Made after the image because Qt stacks later siblings on top; in the other order the
        // photo would cover the camera.
        camera_ = new QLabel(QStringLiteral("📷"), this);
        camera_->setObjectName(QStringLiteral("surgeonRowCamera"));
        camera_->setAlignment(Qt::AlignCenter);
        camera_->setGeometry(0, 0, kPhoto, kPhoto);
        // The stylesheet gives the label a square dark background, so the mask cuts it to the
        // circle of the photo.
        camera_->setMask(QRegion(0, 0, kPhoto, kPhoto, QRegion::Ellipse));
        // Without this the visible camera would take the press and the button under it would never
        // be clicked.
        camera_->setAttribute(Qt::WA_TransparentForMouseEvents);
        camera_->hide();
    }
    media::MediaImage *image() const { return image_; }

protected:
    void enterEvent(QEnterEvent *event) override
    {
        camera_->show();
        QPushButton::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override
    {
        camera_->hide();
        QPushButton::leaveEvent(event);
    }

private:
    media::MediaImage *image_ = nullptr;
    QLabel *camera_ = nullptr;
};

// The name and specialty as one button; its context menu is the surgeon's menu.
class NameButton : public QPushButton {
public:
    // onMenu receives the place for the menu in global coordinates.
    NameButton(QWidget *parent, std::function<void(QPoint)> onMenu) : QPushButton(parent), onMenu_(std::move(onMenu))
    {
        widgets::offerMenuAsAccessibleAction(this);
    }

protected:
    // A menu asked for by keyboard has no useful pointer position, so it opens at the button's
    // lower left corner: (0, 40) in a button 40 pixels high. The event stays accepted, which keeps
    // it from going on to the row and opening a second menu.
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        onMenu_(event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(QPoint(0, height())));
    }

private:
    std::function<void(QPoint)> onMenu_;
};

// No specialty, whether unset or an empty id, reads "All Specialties". An id that is no longer in
// the list reads "Surgeon", although rebuild() puts that surgeon under the "All Specialties"
// header.
QString specialtyName(const store::List<db::Subspecialty> &specialties, const db::Surgeon &s)
{
    if (!s.primary_specialty_id || s.primary_specialty_id->isEmpty())
        return QStringLiteral("All Specialties");
    const auto sp = shell::findById(specialties, *s.primary_specialty_id);
    return sp ? sp->name : QStringLiteral("Surgeon");
}

} // namespace

// The store bindings come after the widgets because their handlers use the list, the search box
// and both forms.
SurgeonsSidebarPanel::SurgeonsSidebarPanel(SurgeonsPanelGroups groups, QWidget *parent) : QWidget(parent), g_(std::move(groups))
{
    setObjectName(QStringLiteral("surgeonsPanel"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("sidebarInput"));
    search_->setPlaceholderText(QStringLiteral("Search surgeons..."));
    search_->setAccessibleName(QStringLiteral("Search surgeons"));
    search_->setClearButtonEnabled(true);
    shell::nameClearButton(search_, QStringLiteral("Clear search"));
    // Filters on each change of the text, including the one made by the clear button.
    connect(search_, &QLineEdit::textChanged, this, &SurgeonsSidebarPanel::rebuild);
    col->addWidget(search_);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("surgeonsScroll"));
    // The list takes the width of the scroll area; with the horizontal bar off, a wider list would
    // be cut off with no way to reach the rest.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent, as setWidget() below takes ownership of it.
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("surgeonsList"));
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(2);
    scroll->setWidget(list_);
    col->addWidget(scroll, 1);

    col->addWidget(buildSurgeonForm());
    forms_ = new shell::NewEntryForms(g_.store, g_.structure, this);
    forms_->setProcedureFormOffered(false);
    col->addWidget(forms_);
    addSurgeon_ = shell::flatButton(QStringLiteral("+ Add Surgeon"), this, QStringLiteral("sidebarFooter"));
    connect(addSurgeon_, &QPushButton::clicked, this, [this] { openSurgeonForm(true); });
    col->addWidget(addSurgeon_);

    // Rules find their widgets by object name, so renaming one in surgeonRow() or rebuild()
    // silently drops its look. The [active="true"] rule reads the dynamic property that
    // surgeonRow() sets on the title.
    widgets::setThemedStyle(this, QStringLiteral(
        "QWidget#surgeonsList, QScrollArea#surgeonsScroll { background: transparent; }"
        "QPushButton#surgeonGroupHeader { text-align: left; border: none; background: transparent; padding: 6px 4px;"
        " color: {--sidebar-text-strong}; font-size: 12px; font-weight: 600; }"
        "QPushButton#surgeonGroupHeader:hover { background: {--sidebar-hover}; }"
        "QWidget#surgeonRow { border-radius: 6px; }"
        "QWidget#surgeonRow:hover { background: {--sidebar-hover}; }"
        "QPushButton#surgeonRowPhoto { border: none; border-radius: 23px; background: transparent; padding: 0; }"
        "QLabel#surgeonRowCamera { background: rgba(0, 0, 0, 0.45); color: white; font-size: 16px; }"
        "QPushButton#surgeonRowName { border: none; background: transparent; text-align: left; padding: 0; }"
        "QLabel#surgeonRowTitle { color: {--text-sidebar}; font-size: 13px; }"
        "QLabel#surgeonRowTitle[active=\"true\"] { color: {--sidebar-accent}; font-weight: 600; }"
        "QLabel#surgeonRowSpecialty { color: {--sidebar-text-soft}; font-size: 11px; }"
        "QPushButton#surgeonRowEdit { border: none; background: transparent; color: {--sidebar-text-soft}; padding: 4px; }"
        "QPushButton#surgeonRowEdit:hover { color: {--sidebar-accent}; }"
        "QComboBox#sidebarInput { padding: 4px 6px; }"));

    // The selected value serves only as a signal: rebuild() takes its own snapshot, since it also
    // runs from the search box and the headers.
    store::bindSelector(this, g_.store, [](const store::StoreState &s) { return Shown{s.surgeons, s.subspecialties, s.activeSurgeonId}; },
                        [this](const Shown &) { rebuild(); });
    // A request from elsewhere (the account form's "add your first surgeon") opens the surgeon form.
    store::bindSelector(this, g_.store, [](const store::StoreState &s) { return s.addSurgeonRequested; }, [this](qint64 requested) {
        // Zero stands for no request.
        if (requested == 0)
            return;
        forms_->openSpecialtyForm(false);
        openSurgeonForm(true);
        g_.nav.clearAddSurgeonRequest();
        // Focus is asked for once more on the next turn of the event loop, so that it comes after
        // focus changes still under way in this one. The QPointer covers a box deleted in the
        // meantime, and having the panel as context cancels the call if the panel goes first.
        QPointer<QLineEdit> box(surgeonName_);
        QTimer::singleShot(0, this, [box] {
            if (box)
                box->setFocus();
        });
    });
}

// Returns the form hidden and with an empty specialty box; openSurgeonForm() fills the box.
QWidget *SurgeonsSidebarPanel::buildSurgeonForm()
{
    surgeonForm_ = new QWidget(this);
    auto *f = new QVBoxLayout(surgeonForm_);
    f->setContentsMargins(0, 0, 0, 0);
    f->setSpacing(6);
    surgeonName_ = new QLineEdit(surgeonForm_);
    surgeonName_->setMaxLength(limits::kNameChars);
    surgeonName_->setObjectName(QStringLiteral("sidebarInput"));
    surgeonName_->setPlaceholderText(QStringLiteral("Dr. Name..."));
    surgeonName_->setAccessibleName(QStringLiteral("Surgeon name"));
    // Lets eventFilter() see Escape. Only the name box is watched, so Escape in the specialty box
    // does not come through here.
    surgeonName_->installEventFilter(this);
    connect(surgeonName_, &QLineEdit::returnPressed, this, &SurgeonsSidebarPanel::submitSurgeonForm);
    f->addWidget(surgeonName_);
    surgeonSpecialty_ = new QComboBox(surgeonForm_);
    surgeonSpecialty_->setObjectName(QStringLiteral("sidebarInput"));
    surgeonSpecialty_->setAccessibleName(QStringLiteral("Surgeon's specialty"));
    f->addWidget(surgeonSpecialty_);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    auto *add = shell::flatButton(QStringLiteral("Add"), surgeonForm_, QStringLiteral("formAdd"));
    add->setAccessibleName(QStringLiteral("Add surgeon"));
    auto *cancel = shell::flatButton(QStringLiteral("Cancel"), surgeonForm_, QStringLiteral("formCancel"));
    connect(add, &QPushButton::clicked, this, &SurgeonsSidebarPanel::submitSurgeonForm);
    connect(cancel, &QPushButton::clicked, this, [this] { openSurgeonForm(false); });
    buttons->addWidget(add);
    buttons->addWidget(cancel);
    f->addLayout(buttons);
    surgeonForm_->hide();
    return surgeonForm_;
}

// Opening refills the specialty box, which also resets the choice to its first entry, but leaves a
// typed name alone. Closing is what clears the name, so after a cancel or a successful add the
// next opening starts blank.
void SurgeonsSidebarPanel::openSurgeonForm(bool open)
{
    if (open) {
        forms_->openSpecialtyForm(false);
        // The choices are a copy made at opening; a specialty added while the form is open appears
        // the next time it opens.
        surgeonSpecialty_->clear();
        // The empty id marks "no specialty"; submitSurgeonForm() turns it into an unset value.
        surgeonSpecialty_->addItem(QStringLiteral("All Specialties"), QString());
        for (const auto &sp : *g_.store.get().subspecialties)
            surgeonSpecialty_->addItem(sp->name, sp->id);
        surgeonForm_->show();
        addSurgeon_->hide();
        surgeonName_->setFocus();
    } else {
        surgeonName_->clear();
        surgeonForm_->hide();
        addSurgeon_->show();
    }
}

// Reached from Return in the name box and from the Add button. A name of spaces alone trims to
// nothing and is ignored, with the form left open.
void SurgeonsSidebarPanel::submitSurgeonForm()
{
    const QString name = surgeonName_->text().trimmed();
    if (name.isEmpty())
        return;
    const QString specialty = surgeonSpecialty_->currentData().toString();
    // Qt does not support exceptions leaving a slot, so every failure is caught here, logged and
    // shown to the user.
    try {
        g_.structure.addSurgeon(name, specialty.isEmpty() ? store::OptText() : store::OptText(specialty));
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        log::error(shell::kSidebarLogTag, QStringLiteral("Add surgeon failed: ") + reason);
        store::messageDialog(QStringLiteral("Failed to add surgeon: ") + reason);
        // Leaves before the form is closed, so the typed name and the chosen specialty are still
        // there for another try.
        return;
    }
    openSurgeonForm(false);
}

// Escape in the name box closes the form, and returning true stops the key from travelling
// further. The type test has to come before the cast, which holds only for key events.
bool SurgeonsSidebarPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == surgeonName_ && event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        openSurgeonForm(false);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Headers are direct children of the list, in the order shown. Those discarded by rebuild() are
// not found even before their deletion, because they have lost their parent.
QList<QPushButton *> SurgeonsSidebarPanel::groupHeaders() const
{
    return list_->findChildren<QPushButton *>(QStringLiteral("surgeonGroupHeader"), Qt::FindDirectChildrenOnly);
}

// Searches all levels, as the name buttons sit inside the rows. Surgeons in collapsed groups have
// no row and so no button here.
QList<QPushButton *> SurgeonsSidebarPanel::surgeonButtons() const
{
    return list_->findChildren<QPushButton *>(QStringLiteral("surgeonRowName"));
}

// remove() reports whether the key was there: an open group is taken out and stays out, a closed
// one is put in. The "All Specialties" group uses the empty key.
void SurgeonsSidebarPanel::toggleGroup(const QString &key)
{
    if (!expanded_.remove(key))
        expanded_.insert(key);
    rebuild();
}

void SurgeonsSidebarPanel::rebuild()
{
    // One snapshot serves the grouping and the headers, so an id placed through the order table
    // can be found again in the same specialties.
    const auto held = g_.store.snapshot();
    const QString search = search_->text().trimmed();
    // Groups in the specialties' order, then "All Specialties"; a surgeon whose specialty is gone
    // goes there too.
    std::map<int, std::pair<QString, std::vector<store::Rec<db::Surgeon>>>> groups;
    // Maps each specialty id to its place. With specialties A and B, A gets 0, B gets 1 and
    // noSpecialty is 2; a surgeon pointing at a removed C is not in the table and falls to 2,
    // which sorts last in the map.
    QHash<QString, int> order;
    for (const auto &sp : *held->subspecialties)
        order.insert(sp->id, int(order.size()));
    const int noSpecialty = int(order.size());
    for (const auto &s : *held->surgeons) {
        // Matches any part of the name, ignoring case. A search does not open groups, so a match
        // in a collapsed one shows only in its header's count.
        if (!search.isEmpty() && !s->name.contains(search, Qt::CaseInsensitive))
            continue;
        const QString key = s->primary_specialty_id.value_or(QString());
        const int at = order.value(key, noSpecialty);
        // The group comes into being with its first surgeon, so a specialty with no surgeon to
        // show gets no header, and an empty map means there is nothing to list.
        auto &group = groups[at];
        // The last group gets the empty key whatever its surgeons' own ids say, so it has a single
        // entry in expanded_.
        group.first = at == noSpecialty ? QString() : key;
        group.second.push_back(s);
    }

    // Keep the keyboard focus on the same control when the list is rebuilt under it.
    QString focused;
    if (QWidget *f = list_->focusWidget(); f && list_->isAncestorOf(f))
        focused = f->accessibleName();
    // takeAt() hands over the layout item, which is deleted below; that does not delete its
    // widget, hence the separate handling. The closing stretch is an item without a widget.
    while (QLayoutItem *item = listLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Out of the list at once; deleted later, as its own click may be what rebuilds the list.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    QWidget *refocus = nullptr;
    for (const auto &[at, group] : groups) {
        const QString &key = group.first;
        // The lookup needs no null test: any place other than noSpecialty came from an id in this
        // same snapshot.
        const QString name = at == noSpecialty ? QStringLiteral("All Specialties") : shell::findById(held->subspecialties, key)->name;
        const bool open = expanded_.contains(key);
        auto *header = new QPushButton((open ? QStringLiteral("▼  ") : QStringLiteral("▶  ")) + name +
                                               QStringLiteral("  (%1)").arg(group.second.size()),
                                       list_);
        header->setObjectName(QStringLiteral("surgeonGroupHeader"));
        header->setCursor(Qt::PointingHandCursor);
        header->setAccessibleName(QStringLiteral("%1, %2 surgeon%3").arg(name).arg(group.second.size()).arg(group.second.size() == 1 ? "" : "s"));
        // The open state goes in the description, not the name, so a header that was just toggled
        // keeps the accessible name by which the focus is found again.
        header->setAccessibleDescription(open ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
        // The capture copies the key; the group it refers to is gone when rebuild() returns.
        connect(header, &QPushButton::clicked, this, [this, key] { toggleGroup(key); });
        listLayout_->addWidget(header);
        if (header->accessibleName() == focused)
            refocus = header;
        if (!open)
            continue;
        for (const auto &s : group.second) {
            QWidget *row = surgeonRow(s->id, held->activeSurgeonId == s->id);
            listLayout_->addWidget(row);
            // With nothing remembered the text is empty, and a button without an accessible name
            // must not count as a match.
            if (!focused.isEmpty())
                for (auto *b : row->findChildren<QPushButton *>())
                    if (b->accessibleName() == focused)
                        refocus = b;
        }
    }
    // "No surgeons yet" needs a blank search box; with any search text the message is "No surgeons
    // match", even if the store holds no surgeons.
    if (groups.empty()) {
        auto *none = new QLabel(search.isEmpty() ? QStringLiteral("No surgeons yet") : QStringLiteral("No surgeons match"), list_);
        none->setObjectName(QStringLiteral("panelLabel"));
        none->setContentsMargins(4, 6, 4, 6);
        listLayout_->addWidget(none);
    }
    // Takes up the spare height so that a short list stays at the top instead of spreading out.
    listLayout_->addStretch(1);
    widgets::restyleThemed(list_);
    if (refocus)
        refocus->setFocus();
}

// Builds one row: photo, name with specialty, and edit button. The id must belong to a surgeon in
// the store's current state, because the record is used without a null test. The row is a child of
// the list, and the caller adds it to the layout.
QWidget *SurgeonsSidebarPanel::surgeonRow(const QString &surgeonId, bool active)
{
    const auto held = g_.store.snapshot();
    const auto surgeon = shell::findById(held->surgeons, surgeonId);
    auto *row = new QWidget(list_);
    row->setObjectName(QStringLiteral("surgeonRow"));
    row->setAttribute(Qt::WA_StyledBackground);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(4, 3, 2, 3);
    line->setSpacing(8);

    auto *photo = new PhotoButton(row);
    photo->setAccessibleName(QStringLiteral("Upload photo for %1").arg(surgeon->name));
    setSurgeonPhoto(photo->image(), *surgeon, kPhoto);
    // The photo callback is optional. Without it the photo is still shown, but as a disabled
    // button.
    if (g_.changePhoto)
        connect(photo, &QPushButton::clicked, this, [this, surgeonId] { g_.changePhoto(surgeonId); });
    else
        photo->setEnabled(false);
    line->addWidget(photo);

    auto *name = new NameButton(row, [this, surgeonId](QPoint at) { openSurgeonMenu(surgeonId, at); });
    name->setObjectName(QStringLiteral("surgeonRowName"));
    name->setCursor(Qt::PointingHandCursor);
    name->setAccessibleName(surgeon->name);
    name->setToolTip(surgeon->name);
    // The button has no text of its own and its size hint does not count the labels laid out
    // inside it, so the height is set by hand: 46 - 6 = 40 pixels for the two lines.
    name->setMinimumHeight(kPhoto - 6);
    auto *texts = new QVBoxLayout(name);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    auto *title = new QLabel(name);
    // A label guesses the format by default, so a name containing tags would be shown as rich
    // text; the specialty below gets the same setting.
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("surgeonRowTitle"));
    // Set once per row. A change of the active surgeon is part of Shown and leads to new rows, so
    // the style never has to be refreshed for a changed property.
    title->setProperty("active", active);
    // Both labels let the mouse through, so a click on the text lands on the button behind it.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setText(surgeon->name);
    auto *specialty = new QLabel(specialtyName(held->subspecialties, *surgeon), name);
    specialty->setTextFormat(Qt::PlainText);
    specialty->setObjectName(QStringLiteral("surgeonRowSpecialty"));
    specialty->setAttribute(Qt::WA_TransparentForMouseEvents);
    name->setAccessibleDescription(specialty->text());
    texts->addWidget(title);
    texts->addWidget(specialty);
    connect(name, &QPushButton::clicked, this, [this, surgeonId] {
        if (g_.setSurgeon)
            g_.setSurgeon(surgeonId);
    });
    line->addWidget(name, 1);

    auto *edit = new QPushButton(QStringLiteral("✎"), row);
    edit->setObjectName(QStringLiteral("surgeonRowEdit"));
    edit->setCursor(Qt::PointingHandCursor);
    edit->setToolTip(QStringLiteral("Edit preferences"));
    edit->setAccessibleName(QStringLiteral("Edit preferences for %1").arg(surgeon->name));
    connect(edit, &QPushButton::clicked, this, [this, surgeonId] { g_.nav.openSurgeonPanel(surgeonId); });
    line->addWidget(edit);

    // Covers the row's gaps and its photo and edit buttons, whose unhandled menu requests pass up
    // to the row. The name button answers its own.
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(row, &QWidget::customContextMenuRequested, this,
            [this, row, surgeonId](QPoint pos) { openSurgeonMenu(surgeonId, row->mapToGlobal(pos)); });
    return row;
}

// Looks the surgeon up afresh and opens nothing if it is gone. The name is copied, as the menu and
// its dialogs may outlast the record.
void SurgeonsSidebarPanel::openSurgeonMenu(const QString &surgeonId, QPoint globalPos)
{
    const auto surgeon = shell::findById(g_.store.get().surgeons, surgeonId);
    if (!surgeon)
        return;
    const QString name = surgeon->name;
    // The window, not the row, hosts the menu and the dialogs, since a rebuild may remove the row
    // while they are open.
    QWidget *win = window();
    std::vector<shell::ContextMenuItem> items{
        shell::ContextMenuItem::header(name),
        shell::ContextMenuItem::row(QStringLiteral("Rename"), [this, win, surgeonId, name] {
            shell::TextEditDialog::Props p;
            p.objectName = QStringLiteral("renameDialog");
            p.title = QStringLiteral("Rename Surgeon");
            p.value = name;
            p.confirmLabel = QStringLiteral("Rename");
            (new shell::TextEditDialog(win, p, [this, surgeonId](const QString &text) {
                return shell::runStructureEdit(QStringLiteral("Rename failed:"), QStringLiteral("Failed to rename: "), [&] {
                    // Only the name is passed in the change.
                    g_.structure.updateSurgeon(surgeonId, QJsonObject{{QStringLiteral("name"), text}});
                });
            }))->show();
        }),
        shell::ContextMenuItem::row(QStringLiteral("Edit Preferences"), [this, surgeonId] { g_.nav.openSurgeonPanel(surgeonId); })};
    // The copy row is left out when no callback was given and also when the callback returns
    // nothing for this surgeon.
    if (g_.copyRow)
        if (const std::optional<shell::MenuEntry> copy = g_.copyRow(surgeonId, name))
            items.push_back(shell::ContextMenuItem::row(copy->label, copy->run));
    items.push_back(shell::ContextMenuItem::separator());
    // The deletion sits in the callback handed to the dialog, so choosing this row does not by
    // itself change the store.
    items.push_back(shell::ContextMenuItem::row(QStringLiteral("Delete Surgeon"), [this, win, surgeonId, name] {
            (new shell::DeleteDialog(win, QStringLiteral("Delete Surgeon"), name, 0, [this, surgeonId, name] {
                shell::runStructureEdit(QStringLiteral("Delete failed:"), QStringLiteral("Failed to delete \"%1\": ").arg(name),
                                        [&] { g_.structure.deleteSurgeon(surgeonId); });
            }))->show();
        }, true));
    // The position arrives in global coordinates from both callers and is turned into the window's
    // own here.
    shell::ContextMenu::open(win, win->mapFromGlobal(globalPos), std::move(items));
}

} // namespace bc::catalogue
