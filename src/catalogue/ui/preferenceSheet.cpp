/*
 * Shows and edits one surgeon's preferences for one procedure. Two sources feed the widgets: the
 * store, whose selector refreshes the header, the procedure list and the specialties, and the
 * SurgeonSheet, whose callbacks refresh the field values and the saved and not-saved marks. Edits
 * go the other way, from the fields to sheet_ and from the boxes to g_.nav or g_.structure.
 * loading_ keeps a value being written into a field from counting as an edit. The sheet has one
 * set of callbacks, so a second PreferenceSheet on it would take them over.
 */
#include "catalogue/ui/preferenceSheet.h"

#include "card/ui/richTextArea.h"
#include "core/fieldLimits.h"
#include "catalogue/ui/surgeonCard.h"
#include "media/ui/flowLayout.h"
#include "media/ui/mediaImage.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace bc::catalogue {

namespace {

// The photo is made at this size and refilled at it in refreshHeader(), so both places use the one
// constant.
constexpr int kSheetPhoto = 80;

QLabel *caption(const QString &text, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    widgets::setThemedStyle(label, QStringLiteral("color: {--text-secondary}; font-size: 12px; font-weight: 600;"
                                                  " background: transparent;"));
    return label;
}

// The style names the frame by its object name, as in QFrame#sheetHeader. A plain QFrame rule
// would also match the labels inside, since QLabel is a QFrame, and give each its own border.
QFrame *box(const QString &objectName)
{
    auto *frame = new QFrame;
    frame->setObjectName(objectName);
    frame->setAttribute(Qt::WA_StyledBackground, true);
    widgets::setThemedStyle(frame, QStringLiteral("QFrame#%1 { background: {--bg-white}; border: 1px solid {--border};"
                                                  " border-radius: 12px; }")
                                       .arg(objectName));
    return frame;
}

} // namespace

// The widgets are built first and the callbacks and the selector bound last, because those write
// to the widgets. sheet_ is held by reference and must outlive this object: the destructor still
// writes to it.
PreferenceSheet::PreferenceSheet(SurgeonsGroups groups, SurgeonSheet &sheet, QWidget *parent)
    : QWidget(parent), g_(groups), sheet_(sheet)
{
    setObjectName(QStringLiteral("preferenceSheet"));
    setAccessibleName(QStringLiteral("Preference sheet"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("sheetHolder"));
    widgets::setThemedStyle(scroll, QStringLiteral("QScrollArea, QWidget#sheetHolder { background: transparent; }"));
    // The viewport would otherwise paint its own background over whatever lies behind the sheet.
    scroll->viewport()->setAutoFillBackground(false);
    auto *centre = new QHBoxLayout(holder);
    centre->setContentsMargins(28, 18, 28, 28);
    auto *content = new QWidget;
    // Past this width the column stops growing and sits in the middle. A holder 1200 wide has 1144
    // left inside its margins, so 92 stay free on either side.
    content->setMaximumWidth(960);
    centre->addWidget(content, 1);
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);
    scroll->setWidget(holder);
    outer->addWidget(scroll);

    auto *back = new QPushButton(QStringLiteral("← All Surgeons"));
    back->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(back, QStringLiteral("QPushButton { border: none; background: transparent; color: {--accent-text};"
                                                 " font-weight: 600; padding: 2px 0; text-align: left; }"
                                                 "QPushButton:hover { text-decoration: underline; }"
                                                 "QPushButton:focus { text-decoration: underline; }"));
    // With no viewed surgeon, refreshHeader() and refreshSpecialties() return early and leave
    // their last contents in place.
    connect(back, &QPushButton::clicked, this, [this] { g_.nav.setViewedSurgeon(std::nullopt); });
    col->addWidget(back, 0, Qt::AlignLeft);

    // Header: photo, name and procedure; the indications to the right.
    auto *header = box(QStringLiteral("sheetHeader"));
    auto *headRow = new QHBoxLayout(header);
    headRow->setContentsMargins(18, 16, 18, 16);
    headRow->setSpacing(16);
    photo_ = surgeonPhotoImage(kSheetPhoto, header);
    headRow->addWidget(photo_, 0, Qt::AlignVCenter);
    auto *names = new QVBoxLayout;
    names->setSpacing(4);
    name_ = new QLabel;
    name_->setWordWrap(true);
    widgets::setThemedStyle(name_, QStringLiteral("color: {--text-primary}; font-size: 20px; font-weight: 700; background: transparent;"));
    procName_ = new QLabel;
    procName_->setWordWrap(true);
    widgets::setThemedStyle(procName_, QStringLiteral("color: {--text-muted}; background: transparent;"));
    names->addStretch(1);
    names->addWidget(name_);
    names->addWidget(procName_);
    names->addStretch(1);
    headRow->addLayout(names, 1);
    saved_ = new QLabel(QStringLiteral("✓ Saved"));
    saved_->setAccessibleName(QStringLiteral("✓ Saved"));
    widgets::setThemedStyle(saved_, QStringLiteral("color: {--success-text}; font-weight: 600; background: transparent;"));
    saved_->hide();
    notSaved_ = new QLabel;
    notSaved_->setObjectName(QStringLiteral("notSavedBadge"));
    notSaved_->setWordWrap(true);
    notSaved_->setMaximumWidth(320);
    widgets::setThemedStyle(notSaved_, QStringLiteral("QLabel#notSavedBadge { color: {--danger-text}; background: {--danger-bg};"
                                                      " border: 1px solid {--danger-border}; border-radius: 8px; padding: 6px 10px; }"));
    notSaved_->hide();
    headRow->addWidget(saved_, 0, Qt::AlignVCenter);
    headRow->addWidget(notSaved_, 0, Qt::AlignVCenter);
    col->addWidget(header);

    // The procedure shown: the viewed surgeon's procedures, grouped by specialty.
    auto *procRow = new QHBoxLayout;
    procRow->setSpacing(10);
    procRow->addWidget(caption(QStringLiteral("Procedure")));
    procedure_ = new QComboBox;
    procedure_->setAccessibleName(QStringLiteral("Procedure"));
    procedure_->setMinimumWidth(280);
    procedure_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // activated comes only from a choice by the user, not from the setCurrentIndex() in
    // refreshProcedures(), so a refresh cannot set the procedure. Specialty headings carry no id
    // and are ignored.
    connect(procedure_, &QComboBox::activated, this, [this](int index) {
        const QString id = procedure_->itemData(index).toString();
        if (!id.isEmpty())
            g_.nav.setSurgeonViewProc(id);
    });
    procRow->addWidget(procedure_);
    procRow->addStretch(1);
    col->addLayout(procRow);

    // Specialties.
    auto *specialties = box(QStringLiteral("sheetSpecialties"));
    auto *specCol = new QVBoxLayout(specialties);
    specCol->setContentsMargins(18, 14, 18, 16);
    specCol->setSpacing(8);
    auto *specTitle = new QLabel(QStringLiteral("Specialties"));
    widgets::setThemedStyle(specTitle, QStringLiteral("color: {--text-primary}; font-weight: 700; font-size: 15px; background: transparent;"));
    specCol->addWidget(specTitle);
    auto *primaryRow = new QHBoxLayout;
    primaryRow->setSpacing(10);
    primaryRow->addWidget(caption(QStringLiteral("Primary Specialty")));
    primary_ = new QComboBox;
    primary_->setAccessibleName(QStringLiteral("Primary Specialty"));
    primary_->setMinimumWidth(220);
    connect(primary_, &QComboBox::activated, this, [this](int index) {
        // The surgeon is looked up at the moment of the choice, not when the box was filled, so
        // the change goes to the one in view now.
        const auto surgeon = selectViewedSurgeon(g_.store.get());
        if (!surgeon)
            return;
        const QString id = surgeon->id;
        // The "— None —" row holds an empty string, which is passed on to clear the primary
        // specialty.
        const QString value = primary_->itemData(index).toString();
        g_.structure.attempt([this, id, value] { g_.structure.setPrimarySurgeonSpecialty(id, value); });
    });
    primaryRow->addWidget(primary_);
    primaryRow->addStretch(1);
    specCol->addLayout(primaryRow);
    specCol->addWidget(caption(QStringLiteral("Subspecialties")));
    checksBox_ = new QWidget;
    checksBox_->setAccessibleName(QStringLiteral("Subspecialties"));
    // The layout installs itself on checksBox_; refreshSpecialties() adds its check boxes through
    // checksBox_->layout() and needs it there.
    new media::FlowLayout(checksBox_, 14);
    specCol->addWidget(checksBox_);
    noSpecialties_ = new QLabel(QStringLiteral("No subspecialties defined"));
    widgets::setThemedStyle(noSpecialties_, QStringLiteral("color: {--text-muted}; background: transparent;"));
    specCol->addWidget(noSpecialties_);
    col->addWidget(specialties);

    // refreshHeader() swaps this hint with fields_: the hint shows while the viewed surgeon has no
    // procedure id set.
    empty_ = new QLabel(QStringLiteral("Select a procedure from the dropdown above to view preferences"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    widgets::setThemedStyle(empty_, QStringLiteral("color: {--text-muted}; padding: 28px; background: transparent;"));
    col->addWidget(empty_);
    buildFields(col);
    col->addStretch(1);

    // A new key means a whole other set of values, so every field is rewritten. A changed value
    // touches its own field only and leaves the cursor in the others alone.
    sheet_.onKeyChanged = [this] {
        showValues();
        refreshIndications();
    };
    sheet_.onValueChanged = [this](const QString &key) { showValue(key); };
    sheet_.onIndicationsChanged = [this] { refreshIndications(); };

    store::bindSelector(
        this, g_.store,
        [](const store::StoreState &s) {
            // These are the parts of the store the three refreshes start from. A refresh that
            // comes to read another part needs it added here, or a change to that part alone would
            // not reach the screen.
            return std::tuple(selectViewedSurgeon(s), s.procedures, s.subspecialties, s.surgeonViewProcId);
        },
        [this](const auto &) {
            refreshHeader();
            refreshProcedures();
            refreshSpecialties();
        });
    // The fields are filled here directly, as the callbacks above report only later changes.
    showValues();
    refreshIndications();
}

PreferenceSheet::~PreferenceSheet()
{
    // A sheet being torn down saves nothing: its fields' focus changes no longer reach the sheet.
    for (QLineEdit *line : std::as_const(lines_)) {
        // The child widgets are deleted by the QWidget destructor, after this class's members are
        // gone. A focus change at that point would reach handlers that use those members.
        line->removeEventFilter(this);
        disconnect(line, nullptr, this, nullptr);
    }
    for (card::RichTextArea *area : std::as_const(areas_))
        disconnect(area, nullptr, this, nullptr);
    // sheet_ lives on and its callbacks hold this; left set, its next change would call into a
    // deleted object.
    sheet_.onKeyChanged = nullptr;
    sheet_.onValueChanged = nullptr;
    sheet_.onIndicationsChanged = nullptr;
}

// Makes one editor for each sheet field and files it under the field's key, rich ones in areas_
// and single lines in lines_. showValues(), showValue() and the destructor find the editors
// through these two maps, so an editor left out of them would never be filled.
void PreferenceSheet::buildFields(QVBoxLayout *col)
{
    fields_ = box(QStringLiteral("sheetFields"));
    fields_->setAccessibleName(QStringLiteral("Preferences"));
    auto *fieldCol = new QVBoxLayout(fields_);
    fieldCol->setContentsMargins(18, 16, 18, 18);
    fieldCol->setSpacing(6);
    const QString lineStyle = QStringLiteral("QLineEdit { background: {--bg-white}; color: {--text-primary};"
                                             " border: 1px solid {--border}; border-radius: 6px; padding: 5px 8px; }"
                                             "QLineEdit:focus { border-color: {--accent}; }");
    for (const SheetField &f : sheetFields()) {
        fieldCol->addSpacing(6);
        fieldCol->addWidget(caption(f.label));
        // The handlers below outlive the loop, so they capture a copy of the key and not the
        // field.
        const QString key = f.key;
        if (f.rich) {
            auto *area = new card::RichTextArea;
            area->setRows(3);
            area->setMaximumHeight(132);
            area->setPlaceholderText(sheetPlaceholder(f));
            area->setAccessibleName(f.label);
            area->editor()->setAccessibleName(f.label);
            connect(area, &card::RichTextArea::htmlChanged, this, [this, key](const QString &html) {
                // loading_ is set while showValues() or showValue() writes, so a value that came
                // from the sheet is not handed back to it as an edit.
                if (!loading_)
                    sheet_.edit(key, html);
            });
            connect(area, &card::RichTextArea::focusLeft, this, [this, key](const QString &) { sheet_.leaveField(key); });
            areas_.insert(key, area);
            fieldCol->addWidget(area);
        } else {
            auto *line = new QLineEdit;
            // The limit holds for setText() as well as for typing: longer text is cut to it.
            line->setMaxLength(limits::kLineChars);
            line->setPlaceholderText(sheetPlaceholder(f));
            line->setAccessibleName(f.label);
            line->setMaximumWidth(420);
            widgets::setThemedStyle(line, lineStyle);
            // Typed, pasted or set through the accessibility interface: every change but a read's.
            connect(line, &QLineEdit::textChanged, this, [this, key](const QString &text) {
                if (!loading_)
                    sheet_.edit(key, text);
            });
            // Enter counts as leaving the field although the focus stays, so leaveField() is
            // called again for the same key when the focus does go.
            connect(line, &QLineEdit::returnPressed, this, [this, key] { sheet_.leaveField(key); });
            // eventFilter() reads the key from this property; without it the line would not be
            // saved on losing focus.
            line->setProperty("sheetField", key);
            line->installEventFilter(this);
            lines_.insert(key, line);
            fieldCol->addWidget(line);
        }
    }
    col->addWidget(fields_);
}

void PreferenceSheet::hideEvent(QHideEvent *event)
{
    // Leaving the sheet (another screen, or the page of surgeons) leaves its fields: what was typed is
    // saved, whether or not the field had the focus of an active window.
    for (card::RichTextArea *area : std::as_const(areas_))
        area->flushChange();
    // Must follow the flushes: each can still pass a late change to sheet_.edit() through
    // htmlChanged, and leaveAll() has to find it there.
    sheet_.leaveAll();
    QWidget::hideEvent(event);
}

bool PreferenceSheet::eventFilter(QObject *watched, QEvent *event)
{
    // A single-line field is saved when it loses focus.
    if (event->type() == QEvent::FocusOut) {
        const QString key = watched->property("sheetField").toString();
        if (!key.isEmpty())
            sheet_.leaveField(key);
    }
    // The filter only watches. The event goes on to the line edit, which needs it for its own
    // focus handling.
    return QWidget::eventFilter(watched, event);
}

void PreferenceSheet::refreshHeader()
{
    // One snapshot serves the whole method, so the surgeon, the procedures and the viewed id
    // belong to the same state.
    const auto held = g_.store.snapshot();
    const auto surgeon = selectViewedSurgeon(*held);
    if (!surgeon)
        return;
    name_->setText(surgeon->name);
    setSurgeonPhoto(photo_, *surgeon, kSheetPhoto);
    QString procName;
    if (held->surgeonViewProcId && held->procedures)
        for (const auto &p : *held->procedures)
            if (p->id == *held->surgeonViewProcId)
                procName = p->name;
    procName_->setText(procName.isEmpty() ? QStringLiteral("No procedure selected") : procName);
    // This tests the id alone, so the fields show as soon as one is set, even while the procedures
    // are not read yet and no name can be found.
    const bool hasProc = held->surgeonViewProcId && !held->surgeonViewProcId->isEmpty();
    empty_->setVisible(!hasProc);
    fields_->setVisible(hasProc);
}

// Rebuilds the whole list on each refresh: a heading for each specialty, its procedures indented
// below it, and the viewed procedure selected.
void PreferenceSheet::refreshProcedures()
{
    const auto held = g_.store.snapshot();
    const auto surgeon = selectViewedSurgeon(*held);
    const QSignalBlocker block(procedure_);
    procedure_->clear();
    if (!surgeon)
        return;
    // A combo box uses a QStandardItemModel unless given another model; the cast gives access to
    // the single rows, to style the headings and make them impossible to choose.
    auto *model = qobject_cast<QStandardItemModel *>(procedure_->model());
    int current = -1;
    for (const ProcedureGroup &g : surgeonProcedureGroups(*held, *surgeon)) {
        procedure_->addItem(g.specialtyName);
        if (model) {
            QStandardItem *head = model->item(procedure_->count() - 1);
            head->setFlags(Qt::NoItemFlags);
            QFont bold = procedure_->font();
            bold.setBold(true);
            head->setFont(bold);
        }
        for (const auto &p : g.procedures) {
            // Rows count headings too: one specialty with two procedures fills rows 0 to 2, and if
            // the second is viewed, current becomes 2. A procedure listed under two specialties is
            // selected at its last place.
            procedure_->addItem(QStringLiteral("   ") + p->name, p->id);
            if (held->surgeonViewProcId == p->id)
                current = procedure_->count() - 1;
        }
    }
    if (current < 0 && held->surgeonViewProcId) {
        // A procedure outside the surgeon's specialties (set elsewhere) is still named.
        for (const auto &p : *held->procedures)
            if (p->id == *held->surgeonViewProcId) {
                procedure_->addItem(p->name, p->id);
                current = procedure_->count() - 1;
            }
    }
    // Set even when it is -1: the first row added to an empty box becomes current by itself, and
    // that row would be a heading.
    procedure_->setCurrentIndex(current);
    procedure_->setEnabled(procedure_->count() > 0);
}

void PreferenceSheet::refreshSpecialties()
{
    const auto held = g_.store.snapshot();
    const auto surgeon = selectViewedSurgeon(*held);
    if (!surgeon)
        return;
    // A list not read yet counts as an empty one, which leads to the "No subspecialties defined"
    // label.
    const auto &specialties = held->subspecialties ? *held->subspecialties : std::vector<store::Rec<db::Subspecialty>>{};
    {
        const QSignalBlocker block(primary_);
        primary_->clear();
        primary_->addItem(QStringLiteral("— None —"), QString());
        // Row 0 is "— None —" and stays chosen if the surgeon's primary specialty is unset or not
        // in the list. With three specialties and the second one primary, at becomes 2.
        int at = 0;
        for (const auto &sp : specialties) {
            primary_->addItem(sp->name, sp->id);
            if (surgeon->primary_specialty_id == sp->id)
                at = primary_->count() - 1;
        }
        primary_->setCurrentIndex(at);
    }
    QStringList ids;
    // The name is part of the entry, so a renamed specialty rebuilds the check boxes as well as an
    // added, removed or moved one.
    for (const auto &sp : specialties)
        ids << sp->id + u'\n' + sp->name;
    // The boxes are kept while the list is the same. A click on one changes the store and so leads
    // back here; rebuilding then would delete the very box in use, and its keyboard focus with it.
    if (ids != shownSpecialtyIds_) {
        shownSpecialtyIds_ = ids;
        qDeleteAll(checks_);
        checks_.clear();
        for (const auto &sp : specialties) {
            auto *check = new QCheckBox(sp->name, checksBox_);
            const QString specialtyId = sp->id;
            // clicked, unlike toggled, is not sent by the setChecked() below, so showing the
            // stored state does not write it back.
            connect(check, &QCheckBox::clicked, this, [this, specialtyId] {
                const auto now = selectViewedSurgeon(g_.store.get());
                if (!now)
                    return;
                // The change is worked out from the stored list, not from the box's tick: with a
                // and b stored, a click on b leaves a, and a click on c gives a, b, c.
                QStringList list = now->subspecialty_ids;
                if (list.contains(specialtyId))
                    list.removeAll(specialtyId);
                else
                    list << specialtyId;
                const QString id = now->id;
                g_.structure.attempt([this, id, list] { g_.structure.setSurgeonSubspecialties(id, list); });
            });
            checksBox_->layout()->addWidget(check);
            checks_ << check;
        }
    }
    // Box i stands for specialty i, which holds because any change to the list or its order has
    // just rebuilt the boxes.
    for (int i = 0; i < checks_.size() && i < int(specialties.size()); ++i)
        checks_[i]->setChecked(surgeon->subspecialty_ids.contains(specialties[size_t(i)]->id));
    checksBox_->setVisible(!specialties.empty());
    noSpecialties_->setVisible(specialties.empty());
}

void PreferenceSheet::refreshIndications()
{
    saved_->setVisible(sheet_.savedShown());
    const store::OptText text = sheet_.notSaved();
    // isHidden() tells whether the badge itself was hidden, whatever its parents do; it is read
    // before setVisible() changes it.
    const bool wasHidden = notSaved_->isHidden();
    notSaved_->setText(text.value_or(QString()));
    notSaved_->setAccessibleName(text.value_or(QString()));
    // The two marks are never shown together: Saved wins over a text that is still set.
    notSaved_->setVisible(text && !sheet_.savedShown());
    // Screen readers are alerted when the badge appears, not each time its text changes while it
    // is up. isVisible() also holds the alert back while the sheet is off screen.
    if (text && wasHidden && notSaved_->isVisible()) {
        QAccessibleEvent alert(notSaved_, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

// Unlike showValue(), this does not flush the rich areas: the key has already changed, so a late
// report would be filed under the wrong sheet.
void PreferenceSheet::showValues()
{
    // Values of another sheet: whatever was typed and not reported belonged to the sheet left.
    loading_ = true;
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
        it.value()->setText(sheet_.value(it.key()));
    for (auto it = areas_.begin(); it != areas_.end(); ++it)
        it.value()->setHtml(sheet_.value(it.key()));
    loading_ = false;
}

void PreferenceSheet::showValue(const QString &key)
{
    if (QLineEdit *line = lines_.value(key)) {
        // setText() moves the cursor to the end and drops the selection and the undo history, so a
        // line that already shows the value is left alone.
        if (line->text() != sheet_.value(key)) {
            loading_ = true;
            line->setText(sheet_.value(key));
            loading_ = false;
        }
        return;
    }
    if (card::RichTextArea *area = areas_.value(key)) {
        // A keystroke not reported yet is an edit: reported first, it keeps the field from the read.
        area->flushChange();
        // Set only after the flush. Had it been set before, the htmlChanged handler would have
        // dropped the late keystroke; this way sheet_.edit() gets it first, and value() is read
        // after that.
        loading_ = true;
        area->setHtml(sheet_.value(key));
        loading_ = false;
    }
}

} // namespace bc::catalogue
