/*
 * Shows the card's pearls and pitfalls as rows, with an add line below them, and writes each
 * change back as one whole list. Store changes arrive through the bound selector and lead to
 * rebuild(), which makes the rows afresh but keeps an open editor's widget. Adding, deleting and
 * editing start from the list the store holds at that moment, and the last two use locatePearl()
 * to find their entry in it again before saveList() writes. While a save runs, the saving flag
 * holds back rebuilds until it has ended.
 */
#include "card/ui/pearlsTab.h"

#include "card/pearls.h"
#include "core/fieldLimits.h"
#include "card/tabs.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/sectionCard.h"
#include "store/cardActions.h"
#include "store/dialogs.h"
#include "store/saveActions.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>

namespace bc::card {

const QString PearlsTab::kChangedNotDeleted =
    QStringLiteral("This pearl changed on another device, so it was not deleted. Check it and try again.");
const QString PearlsTab::kChangedWhileTyping =
    QStringLiteral("This pearl changed on another device while you were typing. Your text is still here.");

namespace {

QString iconOf(const QString &type) { return type == kPitfallType ? QStringLiteral("⚠️") : QStringLiteral("💡"); }

// Each item carries its type as item data, which submitAdd() and commitEdit() read back with
// currentData(), so the visible label can change without touching what is stored.
QComboBox *typeChoice(QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->addItem(QStringLiteral("💡 Pearl"), kPearlType);
    box->addItem(QStringLiteral("⚠️ Pitfall"), kPitfallType);
    box->setAccessibleName(QStringLiteral("Pearl or pitfall"));
    return box;
}

// The indexes 0 and 1 rely on the order in which typeChoice() adds its items. Any type other than
// kPitfallType selects the pearl item.
void chooseType(QComboBox *box, const QString &type) { box->setCurrentIndex(type == kPitfallType ? 1 : 0); }

// Up to 40 characters of the entry, for the names of its buttons.
QString shortText(const QString &text)
{
    // simplified() folds line breaks into spaces, since an entry may span several lines. A text of
    // 45 characters becomes 39 plus the ellipsis, 40 in all, while one of exactly 40 stays whole.
    const QString line = text.simplified();
    return line.size() > 40 ? line.left(39) + QStringLiteral("…") : line;
}

QString pearlsSheet()
{
    // The first arg() call fills %1 to %9 in one pass and leaves %10 alone; the second call then
    // fills %10 as the lowest marker left.
    return QStringLiteral("QFrame#pearlRow { border-radius: 6px; border: 1px solid %1; background: %2; }"
                          "QFrame#pearlRow[kind=\"pitfall\"] { border-color: %3; border-left: 4px solid %10; background: %4; }"
                          "QFrame#pearlRow QLabel#pearlText { color: %5; background: transparent; border: none; }"
                          "QFrame#pearlRow QLabel#pearlIcon { background: transparent; border: none; font-size: 16px; }"
                          "QFrame#pearlEditor { border-radius: 6px; border: 1px solid %6; background: %7; }"
                          "QLabel#pearlNotice { color: %8; background: %9; padding: 6px; border-radius: 4px; }")
        .arg(tok("--accent-border"), tok("--accent-light"), tok("--danger-border"), tok("--danger-bg"),
             tok("--text-primary"), tok("--accent"), tok("--bg-white"), tok("--warn-text"), tok("--warn-bg"))
        .arg(tok("--danger-border-strong"));
}

} // namespace

class PearlsTabPrivate {
public:
    PearlsTabPrivate(PearlsTab *tab, const CardGroups &services) : q(tab), services(services) {}

    // State of the one open editor. index is a position in seen, not in the list shown now, so the
    // two must be kept together and passed together to locatePearl().
    struct Editing {
        int index = 0;
        QJsonArray seen;  // the list as it was when editing began
        QJsonValue entry; // the entry as it was
        // Tells this editor from a later one, so that commitEdit() does not close an editor opened
        // while its save was running.
        int generation = 0;
        QFrame *frame = nullptr;
        QComboBox *type = nullptr;
        QPlainTextEdit *box = nullptr;
        QLabel *notice = nullptr;
        QPushButton *save = nullptr;
        QPushButton *cancel = nullptr;
    };

    PearlsTab *q;
    CardGroups services;
    QWidget *rowsHost = nullptr;
    QVBoxLayout *rowsLayout = nullptr;
    QComboBox *addType = nullptr;
    QLineEdit *addBox = nullptr;
    QPushButton *addButton = nullptr;
    QList<QWidget *> rows; // in the order shown, the editor among them
    // The list the rows were last built from. Row indexes passed to startEdit() and deleteEntry()
    // are positions in this list, which can lag behind current() during a save.
    QJsonArray shown;
    std::optional<Editing> edit;
    int editGeneration = 0;
    bool saving = false;
    bool rebuildPending = false;

    // Reads the store afresh on each call; a card with no override gives an empty list.
    QJsonArray current() const
    {
        const auto held = services.snapshot();
        return held->override ? held->override->pearls : QJsonArray();
    }

    void build(QVBoxLayout *column);
    void onStoreChanged();
    void rebuild();
    QWidget *makeRow(int index, const QJsonValue &entry);
    void submitAdd();
    void deleteEntry(int index);
    void startEdit(int index);
    void commitEdit();
    void endEdit();
    bool saveList(const QJsonArray &list);
    // True for the editor's frame and anything inside it; false when no editor is open or when w
    // is null, as it is when no widget has focus.
    bool inEditArea(const QWidget *w) const { return edit && w && (w == edit->frame || edit->frame->isAncestorOf(w)); }
};

PearlsTab::PearlsTab(const CardGroups &services, QWidget *parent)
    : CardBody(services, parent), d(std::make_unique<PearlsTabPrivate>(this, services))
{
    setStyleSheet(pearlsSheet());
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    d->build(column);
    column->addStretch();
    // Bound after build(), because the callback ends in rebuild(), which needs the rowsLayout made
    // there.
    store::bindSelector(
        this, services_.store,
        [](const store::StoreState &s) { return s.override ? s.override->pearls : QJsonArray(); },
        [this](const QJsonArray &) { d->onStoreChanged(); });
}

PearlsTab::~PearlsTab()
{
    tearDown();
    // The child widgets are destroyed by the base class, after d is gone. Cutting their
    // connections to this tab and dropping the edit state keeps a late signal or focus event from
    // reaching freed state.
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        disconnect(child, nullptr, this, nullptr);
    d->edit.reset();
}

QComboBox *PearlsTab::addType() const { return d->addType; }
QLineEdit *PearlsTab::addBox() const { return d->addBox; }
QPushButton *PearlsTab::addButton() const { return d->addButton; }
QList<QWidget *> PearlsTab::rows() const { return d->rows; }
void PearlsTab::startEdit(int index) { d->startEdit(index); }
void PearlsTab::deleteEntry(int index) { d->deleteEntry(index); }
QComboBox *PearlsTab::editType() const { return d->edit ? d->edit->type : nullptr; }
QPlainTextEdit *PearlsTab::editBox() const { return d->edit ? d->edit->box : nullptr; }
QLabel *PearlsTab::editNotice() const { return d->edit ? d->edit->notice : nullptr; }
QPushButton *PearlsTab::editSaveButton() const { return d->edit ? d->edit->save : nullptr; }
QPushButton *PearlsTab::editCancelButton() const { return d->edit ? d->edit->cancel : nullptr; }

void PearlsTabPrivate::build(QVBoxLayout *column)
{
    auto *section = new SectionCard(QStringLiteral("Pearls & Pitfalls"), QStringLiteral("SURGEON PREFERENCE"),
                                    SectionCard::Badge::Override, true, q);
    rowsHost = new QWidget(section->body());
    rowsLayout = new QVBoxLayout(rowsHost);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(8);
    section->bodyLayout()->addWidget(rowsHost);

    auto *addRow = new QHBoxLayout;
    addType = typeChoice(section->body());
    addBox = new QLineEdit(section->body());
    addBox->setMaxLength(limits::kStepChars);
    addBox->setPlaceholderText(QStringLiteral("Add pearl or pitfall..."));
    addBox->setAccessibleName(QStringLiteral("Add pearl or pitfall"));
    addButton = new QPushButton(QStringLiteral("+ Add"), section->body());
    addButton->setAccessibleName(QStringLiteral("+ Add"));
    addRow->addWidget(addType);
    addRow->addWidget(addBox, 1);
    addRow->addWidget(addButton);
    section->bodyLayout()->addLayout(addRow);
    column->addWidget(section);

    QObject::connect(addBox, &QLineEdit::returnPressed, q, [this] { submitAdd(); });
    QObject::connect(addButton, &QPushButton::clicked, q, [this] { submitAdd(); });
}

void PearlsTabPrivate::onStoreChanged()
{
    if (q->tornDown())
        return;
    // A save in progress rebuilds once it has finished, so its own store change does not move the
    // editor it is about to close.
    if (saving) {
        rebuildPending = true;
        return;
    }
    rebuild();
}

// Brings the rows in line with the store. The editor's frame is taken out of the layout and put
// back but never hidden or recreated, so typed text survives. For example, if the entry edited at
// 2 is now found at 3, new rows are made for 0 to 2 and the frame takes slot 3.
void PearlsTabPrivate::rebuild()
{
    rebuildPending = false;
    shown = current();
    // The old rows are freed on the next turn: a button of one of them may be running its click, or
    // hold the press whose release is still to come (a press that made another entry's editor save).
    for (QWidget *row : std::as_const(rows)) {
        if (edit && row == edit->frame)
            continue;
        rowsLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    rows.clear();
    int editAt = -1;
    if (edit) {
        editAt = locatePearl(shown, edit->seen, edit->index);
        rowsLayout->removeWidget(edit->frame);
    }
    for (int i = 0; i < shown.size(); ++i)
        rows << (i == editAt ? edit->frame : makeRow(i, shown.at(i)));
    // An entry that cannot be found any more keeps its editor where it was.
    if (edit && editAt < 0)
        rows.insert(std::min<qsizetype>(edit->index, rows.size()), edit->frame);
    for (QWidget *row : std::as_const(rows)) {
        rowsLayout->addWidget(row);
        row->show();
    }
}

QWidget *PearlsTabPrivate::makeRow(int index, const QJsonValue &value)
{
    const PearlEntry entry = pearlEntryOf(value);
    auto *row = new QFrame(rowsHost);
    row->setObjectName(QStringLiteral("pearlRow"));
    // The style sheet selects on this property, so it is set before the row is first shown and
    // styled.
    row->setProperty("kind", entry.type);
    row->setAccessibleName((entry.type == kPitfallType ? QStringLiteral("Pitfall: ") : QStringLiteral("Pearl: ")) + entry.text);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(10, 8, 8, 8);
    line->setSpacing(10);
    auto *icon = new QLabel(iconOf(entry.type), row);
    icon->setObjectName(QStringLiteral("pearlIcon"));
    icon->setAccessibleName(entry.type == kPitfallType ? QStringLiteral("Pitfall") : QStringLiteral("Pearl"));
    line->addWidget(icon, 0, Qt::AlignVCenter);
    auto *text = new WrapLabel(entry.text, row);
    text->setObjectName(QStringLiteral("pearlText"));
    // Keeps an entry that contains markup characters from being rendered as rich text.
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(text, 1);
    const QString name = shortText(entry.text);
    auto *editButton = new QPushButton(QStringLiteral("Edit"), row);
    editButton->setAccessibleName(QStringLiteral("Edit ") + name);
    editButton->setFlat(true);
    auto *deleteButton = smallButton(QStringLiteral("×"), QStringLiteral("Delete"), row);
    deleteButton->setAccessibleName(QStringLiteral("Delete ") + name);
    line->addWidget(editButton, 0, Qt::AlignVCenter);
    line->addWidget(deleteButton, 0, Qt::AlignVCenter);
    // Capturing the index by value is enough because a rebuild replaces every ordinary row, giving
    // the new buttons new indexes.
    QObject::connect(editButton, &QPushButton::clicked, q, [this, index] { startEdit(index); });
    QObject::connect(deleteButton, &QToolButton::clicked, q, [this, index] { deleteEntry(index); });
    return row;
}

// Saves the whole list; false when the store refused it or the card was removed elsewhere.
bool PearlsTabPrivate::saveList(const QJsonArray &list)
{
    saving = true;
    const bool done = runIgnoringRemovedElsewhere(
        [&] { return services.save.saveOverrideField(QStringLiteral("pearls"), list); },
        [this](std::exception_ptr error) { services.card.reportSaveError(error); });
    saving = false;
    // A store change that came during the save is caught up here, before the caller goes on. A
    // caller that holds an editor must therefore check it again afterwards.
    if (rebuildPending && !q->tornDown())
        rebuild();
    return done;
}

void PearlsTabPrivate::submitAdd()
{
    if (saving || !q->live())
        return;
    const QString typed = addBox->text();
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return;
    const QString type = addType->currentData().toString();
    // Appended to the list as the store holds it now, so an entry added elsewhere meanwhile stays.
    if (!saveList(withPearlAdded(current(), type, text)) || q->tornDown())
        return;
    // Cleared only if the box still holds what was saved; text typed during the save stays, as
    // does the text of a failed save.
    if (addBox->text() == typed)
        addBox->clear();
}

void PearlsTabPrivate::deleteEntry(int index)
{
    if (saving || !q->live() || index < 0 || index >= shown.size())
        return;
    // A copy, because shown may be replaced by a rebuild while the confirmation is open, and index
    // only has meaning in this list.
    const QJsonArray seen = shown;
    const PearlEntry entry = pearlEntryOf(seen.at(index));
    if (!store::confirmDialog(entry.type == kPitfallType ? QStringLiteral("Delete this pitfall?")
                                                         : QStringLiteral("Delete this pearl?")))
        return;
    // Checked again because the tab's state may have changed while the question was open.
    if (saving || !q->live())
        return;
    QJsonArray list = current();
    const int at = locatePearl(list, seen, index);
    if (at < 0) {
        services.nav.setUploadNotice(PearlsTab::kChangedNotDeleted);
        return;
    }
    list.removeAt(at);
    saveList(list);
}

void PearlsTabPrivate::startEdit(int index)
{
    if (!q->live() || index < 0 || index >= shown.size())
        return;
    const PearlEntry entry = pearlEntryOf(shown.at(index));
    if (edit) {
        // Another entry's editor closes without saving; its text was not asked for.
        QFrame *old = edit->frame;
        // The edit state goes before the frame is hidden: hiding a focused widget sends FocusOut,
        // and eventFilter() would otherwise treat that as leaving the editor and save.
        edit.reset();
        rowsLayout->removeWidget(old);
        rows.removeAll(old);
        old->hide();
        old->deleteLater();
    }
    Editing e;
    e.index = index;
    e.seen = shown;
    e.entry = shown.at(index);
    e.generation = ++editGeneration;
    e.frame = new QFrame(rowsHost);
    e.frame->setObjectName(QStringLiteral("pearlEditor"));
    e.frame->setAccessibleName(QStringLiteral("Edit pearl or pitfall"));
    auto *column = new QVBoxLayout(e.frame);
    column->setContentsMargins(8, 8, 8, 8);
    auto *line = new QHBoxLayout;
    e.type = typeChoice(e.frame);
    chooseType(e.type, entry.type);
    e.box = new QPlainTextEdit(e.frame);
    e.box->setAccessibleName(QStringLiteral("Pearl or pitfall text"));
    e.box->setTabChangesFocus(true);
    e.box->setPlainText(entry.text);
    // Room for two lines of text. With a line spacing of 16 and a document margin of 4, the height
    // is 32 + 8 + 6 = 46.
    const int lines = QFontMetrics(e.box->font()).lineSpacing() * 2;
    e.box->setFixedHeight(lines + 2 * int(e.box->document()->documentMargin()) + 6);
    e.save = new QPushButton(QStringLiteral("✓"), e.frame);
    e.save->setToolTip(QStringLiteral("Save"));
    e.save->setAccessibleName(QStringLiteral("Save"));
    e.cancel = new QPushButton(QStringLiteral("✕"), e.frame);
    e.cancel->setToolTip(QStringLiteral("Cancel"));
    e.cancel->setAccessibleName(QStringLiteral("Cancel"));
    line->addWidget(e.type, 0, Qt::AlignTop);
    line->addWidget(e.box, 1);
    line->addWidget(e.save, 0, Qt::AlignTop);
    line->addWidget(e.cancel, 0, Qt::AlignTop);
    column->addLayout(line);
    e.notice = new QLabel(PearlsTab::kChangedWhileTyping, e.frame);
    e.notice->setObjectName(QStringLiteral("pearlNotice"));
    e.notice->setWordWrap(true);
    e.notice->hide();
    column->addWidget(e.notice);
    // Each control that can take focus is watched, so that leaving the editor from any of them is
    // noticed, not just from the text box.
    for (QWidget *w : {static_cast<QWidget *>(e.type), static_cast<QWidget *>(e.box), static_cast<QWidget *>(e.save),
                       static_cast<QWidget *>(e.cancel)})
        w->installEventFilter(q);
    QObject::connect(e.save, &QPushButton::clicked, q, [this] { commitEdit(); });
    QObject::connect(e.cancel, &QPushButton::clicked, q, [this] { endEdit(); });
    // The order matters: rebuild() finds the frame through edit and puts it in place of the
    // entry's row, and focus is given once the frame is shown.
    edit = e;
    rebuild();
    edit->box->setFocus(Qt::OtherFocusReason);
    edit->box->moveCursor(QTextCursor::End);
}

void PearlsTabPrivate::commitEdit()
{
    if (!edit || saving || !q->live())
        return;
    const QString text = edit->box->toPlainText().trimmed();
    const QString type = edit->type->currentData().toString();
    // Compared with the entry as it was when editing began. Both texts are trimmed, so stored
    // outer spaces alone do not count as a change and cause no write.
    const PearlEntry before = pearlEntryOf(edit->entry);
    // Emptying an entry never deletes it; an unchanged entry is not written.
    if (text.isEmpty() || (type == before.type && text == before.text.trimmed())) {
        endEdit();
        return;
    }
    QJsonArray list = current();
    const int at = locatePearl(list, edit->seen, edit->index);
    if (at < 0) {
        // The editor stays open with its text, and a later attempt looks for the entry again.
        edit->notice->show();
        return;
    }
    list[at] = pearlRecord(type, text);
    const int generation = edit->generation;
    // After a failed save the editor stays open for another try. If generation 3 was being saved
    // and startEdit() has since opened generation 4, the newer editor is left alone.
    if (!saveList(list) || q->tornDown() || !edit || edit->generation != generation)
        return;
    endEdit();
}

// Closes the editor without saving; commitEdit() also ends here once its write has succeeded. The
// state is reset before the frame is hidden so that the resulting FocusOut finds no editor, and
// deleteLater() is used because the call may come from an event of a widget inside the frame.
void PearlsTabPrivate::endEdit()
{
    if (!edit)
        return;
    QFrame *frame = edit->frame;
    edit.reset();
    rowsLayout->removeWidget(frame);
    rows.removeAll(frame);
    frame->hide();
    frame->deleteLater();
    if (!q->tornDown())
        rebuild();
}

bool PearlsTab::eventFilter(QObject *watched, QEvent *event)
{
    if (d->edit && watched == d->edit->box && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Enter saves and is consumed, so no line break is added. Shift+Enter passes through to
        // the box and starts a new line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            d->commitEdit();
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            d->endEdit();
            return true;
        }
    }
    // Leaving the editor saves it. Qt has already moved focusWidget() to the new holder when
    // FocusOut arrives, so going from the text box to the type list or the ✕ button counts as
    // staying inside, and Cancel can be clicked without a save first.
    if (d->edit && event->type() == QEvent::FocusOut && d->inEditArea(qobject_cast<QWidget *>(watched))) {
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        // The type list opening, or the window losing focus, is not leaving the editor.
        if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason &&
            !d->inEditArea(QApplication::focusWidget()))
            d->commitEdit();
    }
    return CardBody::eventFilter(watched, event);
}

} // namespace bc::card
