#include "card/ui/implantsTab.h"
#include "card/ui/cardWidgets.h"

#include "card/ui/sectionCard.h"
#include "card/ui/techniqueGuides.h"
#include "core/theme.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace bc::card {

const QString ImplantsTab::kChangedWhileTyping =
    QStringLiteral("This implant changed on another device while you were typing. Your text is still here.");

namespace {

class RowKeys : public QObject {
public:
    RowKeys(QObject *parent, std::function<void()> onEnter, std::function<void()> onEscape)
        : QObject(parent), onEnter_(std::move(onEnter)), onEscape_(std::move(onEscape)) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(e)->key();
            if (key == Qt::Key_Escape) {
                onEscape_();
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                onEnter_();
                return true;
            }
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> onEnter_;
    std::function<void()> onEscape_;
};

} // namespace

ImplantValues normaliseImplant(const db::Implant &implant)
{
    return {implant.implant_name, implant.size.value_or(QString()), implant.detail.value_or(QString())};
}

QJsonObject changedImplantFields(const ImplantValues &remembered, const ImplantValues &typed)
{
    QJsonObject out;
    if (typed.implant_name != remembered.implant_name)
        out.insert(QStringLiteral("implant_name"), typed.implant_name);
    if (typed.size != remembered.size)
        out.insert(QStringLiteral("size"), typed.size);
    if (typed.detail != remembered.detail)
        out.insert(QStringLiteral("detail"), typed.detail);
    return out;
}

ImplantsTab::ImplantsTab(store::StoreServices &services, QWidget *parent)
    : CardBody(services, parent)
{
    auto *column = new QVBoxLayout(this);
    auto *section = new SectionCard(QStringLiteral("Implants & Sizes"), QStringLiteral("SURGEON PREFERENCE"),
                                    SectionCard::Badge::Override, true, this);
    sectionLayout_ = section->bodyLayout();
    notice_ = new QLabel(kChangedWhileTyping, section->body());
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 6px;").arg(tok("--warn-text"), tok("--warn-bg")));
    notice_->setVisible(false);
    sectionLayout_->addWidget(notice_);
    table_ = new QWidget(section->body());
    tableLayout_ = new QGridLayout(table_);
    tableLayout_->setContentsMargins(0, 0, 0, 0);
    tableLayout_->setColumnStretch(0, 2);
    tableLayout_->setColumnStretch(1, 1);
    tableLayout_->setColumnStretch(2, 2);
    sectionLayout_->addWidget(table_);

    auto *addRow = new QHBoxLayout;
    addName_ = new QLineEdit(section->body());
    addName_->setPlaceholderText(QStringLiteral("Implant name..."));
    addName_->setAccessibleName(QStringLiteral("Implant name"));
    addSize_ = new QLineEdit(section->body());
    addSize_->setPlaceholderText(QStringLiteral("Size..."));
    addSize_->setAccessibleName(QStringLiteral("Size"));
    addDetail_ = new QLineEdit(section->body());
    addDetail_->setPlaceholderText(QStringLiteral("Detail..."));
    addDetail_->setAccessibleName(QStringLiteral("Detail"));
    auto *add = new QPushButton(QStringLiteral("+ Add Implant"), section->body());
    addRow->addWidget(addName_, 2);
    addRow->addWidget(addSize_, 1);
    addRow->addWidget(addDetail_, 1);
    addRow->addWidget(add);
    sectionLayout_->addLayout(addRow);
    for (QLineEdit *box : {addName_, addSize_, addDetail_})
        connect(box, &QLineEdit::returnPressed, this, &ImplantsTab::submitAdd);
    connect(add, &QPushButton::clicked, this, &ImplantsTab::submitAdd);

    sectionLayout_->addWidget(new TechniqueGuides(services_, section->body()));
    column->addWidget(section);
    column->addStretch();

    buildRows();
    connect(&services_.store, &store::Store::changed, this, [this] {
        const auto held = services_.snapshot();
        if (held->implants != shown_ || held->workspacePresence != shownPresence_)
            scheduleRows();
    });
    connect(qApp, &QApplication::focusChanged, this, &ImplantsTab::onFocusChanged);
}

ImplantsTab::~ImplantsTab()
{
    tearDown();
    // Deleting the children moves focus; nothing of this tab may hear it any more.
    disconnect(qApp, nullptr, this, nullptr);
}

QList<QLineEdit *> ImplantsTab::rowInputs() const
{
    QList<QLineEdit *> out;
    for (const auto &p : editInputs_)
        if (p)
            out << p.data();
    return out;
}

void ImplantsTab::scheduleRows()
{
    if (scheduled_)
        return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        scheduled_ = false;
        if (!tornDown())
            buildRows();
    });
}

void ImplantsTab::buildRows()
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    shown_ = s.implants;
    shownPresence_ = s.workspacePresence;
    QWidget *focused = QApplication::focusWidget();
    int focusedInput = -1;
    for (int i = 0; i < editInputs_.size(); ++i)
        if (editInputs_[i] && editInputs_[i] == focused)
            focusedInput = i;
    ++suppress_;
    editInputs_.clear();
    while (QLayoutItem *item = tableLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    table_->setVisible(!s.implants->empty());
    const QStringList heads = {QStringLiteral("Implant"), QStringLiteral("Size"), QStringLiteral("Detail")};
    for (int c = 0; c < heads.size(); ++c) {
        auto *h = new QLabel(heads[c], table_);
        h->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 600;").arg(tok("--text-muted")));
        tableLayout_->addWidget(h, 0, c);
    }
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    for (int i = 0; i < int(s.implants->size()); ++i) {
        const db::Implant &imp = *(*s.implants)[i];
        const int r = i + 1;
        auto *actions = new QWidget(table_);
        auto *actionRow = new QHBoxLayout(actions);
        actionRow->setContentsMargins(0, 0, 0, 0);
        if (edit_ && edit_->id == imp.id) {
            const QStringList placeholders = {QStringLiteral("Implant name"), QStringLiteral("size"), QStringLiteral("detail")};
            const QStringList values = {edit_->typed.implant_name, edit_->typed.size, edit_->typed.detail};
            for (int c = 0; c < 3; ++c) {
                auto *box = new QLineEdit(values[c], table_);
                box->setPlaceholderText(placeholders[c]);
                box->setAccessibleName(placeholders[c]);
                box->installEventFilter(new RowKeys(box, [this] { saveEdit(); }, [this] { cancelEdit(); }));
                connect(box, &QLineEdit::textEdited, this, [this, c](const QString &t) {
                    if (!edit_)
                        return;
                    (c == 0 ? edit_->typed.implant_name : c == 1 ? edit_->typed.size : edit_->typed.detail) = t;
                });
                editInputs_ << box;
                tableLayout_->addWidget(box, r, c);
                box->show(); // shown now, so it can take focus at once
            }
            auto *ok = smallButton(QStringLiteral("✓"), QStringLiteral("Save"), actions);
            auto *cancel = smallButton(QStringLiteral("✕"), QStringLiteral("Cancel"), actions);
            ok->setFocusPolicy(Qt::NoFocus);
            cancel->setFocusPolicy(Qt::NoFocus);
            actionRow->addWidget(ok);
            actionRow->addWidget(cancel);
            connect(ok, &QToolButton::clicked, this, [this] { saveEdit(); });
            connect(cancel, &QToolButton::clicked, this, &ImplantsTab::cancelEdit);
        } else {
            auto *name = new QLabel(imp.implant_name, table_);
            name->setTextFormat(Qt::PlainText);
            name->setStyleSheet(QStringLiteral("font-weight: 600;"));
            auto *size = new QLabel(imp.size.value_or(QString()), table_);
            size->setTextFormat(Qt::PlainText);
            auto *detail = new QLabel(imp.detail.value_or(QString()), table_);
            detail->setTextFormat(Qt::PlainText);
            detail->setWordWrap(true);
            tableLayout_->addWidget(name, r, 0);
            tableLayout_->addWidget(size, r, 1);
            tableLayout_->addWidget(detail, r, 2);
            const QString lockField = surgeonId + QStringLiteral(":implant:") + QString::number(imp.id);
            if (const auto holder = lockHolderName(s, QStringLiteral("procedure"), procId, lockField)) {
                auto *chip = new QLabel(*holder, actions);
                chip->setToolTip(rowLockTitle(*holder));
                chip->setAccessibleName(rowLockTitle(*holder));
                actionRow->addWidget(chip);
            } else {
                auto *edit = smallButton(QStringLiteral("✎"), QStringLiteral("Edit"), actions);
                edit->setAccessibleName(QStringLiteral("Edit ") + imp.implant_name);
                auto *del = smallButton(QStringLiteral("×"), QStringLiteral("Delete"), actions);
                del->setAccessibleName(QStringLiteral("Delete ") + imp.implant_name);
                actionRow->addWidget(edit);
                actionRow->addWidget(del);
                connect(edit, &QToolButton::clicked, this, [this, i] { startEdit(i); });
                const qint64 id = imp.id;
                const QString implantName = imp.implant_name;
                connect(del, &QToolButton::clicked, this, [this, id, implantName] {
                    if (!live() || !store::confirmDialog(QStringLiteral("Delete implant \"%1\"?").arg(implantName)))
                        return;
                    services_.list.tryDeleteImplant(id);
                });
            }
        }
        tableLayout_->addWidget(actions, r, 3);
    }
    --suppress_;
    if (focusedInput >= 0 && focusedInput < editInputs_.size() && editInputs_[focusedInput])
        editInputs_[focusedInput]->setFocus();
}

void ImplantsTab::startEdit(int index)
{
    if (!live())
        return;
    if (edit_ && !saveEdit())
        return;
    const auto held = services_.snapshot();
    if (index < 0 || index >= int(held->implants->size()))
        return;
    const db::Implant &imp = *(*held->implants)[index];
    edit_ = Edit{imp.id, normaliseImplant(imp), normaliseImplant(imp)};
    notice_->setVisible(false);
    buildRows();
    if (!editInputs_.isEmpty() && editInputs_.first())
        editInputs_.first()->setFocus();
}

void ImplantsTab::cancelEdit()
{
    edit_.reset();
    notice_->setVisible(false);
    scheduleRows();
}

// True when editing ended.
bool ImplantsTab::saveEdit()
{
    if (!edit_)
        return true;
    if (!live() || saving_)
        return false;
    const QJsonObject changed = changedImplantFields(edit_->remembered, edit_->typed);
    if (changed.isEmpty() || edit_->typed.implant_name.trimmed().isEmpty()) {
        cancelEdit();
        return true;
    }
    const auto held = services_.snapshot();
    std::optional<ImplantValues> current;
    for (const auto &imp : *held->implants)
        if (imp->id == edit_->id)
            current = normaliseImplant(*imp);
    const bool conflict = !current || (changed.contains(QStringLiteral("implant_name")) && current->implant_name != edit_->remembered.implant_name)
        || (changed.contains(QStringLiteral("size")) && current->size != edit_->remembered.size)
        || (changed.contains(QStringLiteral("detail")) && current->detail != edit_->remembered.detail);
    if (conflict) {
        notice_->setVisible(true);
        return false;
    }
    saving_ = true;
    const store::ActionResult r = services_.list.tryUpdateImplant(edit_->id, changed);
    saving_ = false;
    if (tornDown() || !(r.ok() && r.value))
        return false;
    cancelEdit();
    return true;
}

void ImplantsTab::onFocusChanged(QWidget *old, QWidget *now)
{
    if (!edit_ || suppress_ || tornDown())
        return;
    const QList<QLineEdit *> inputs = rowInputs();
    const bool wasInRow = std::any_of(inputs.begin(), inputs.end(), [old](QLineEdit *e) { return e == old; });
    const bool nowInRow = std::any_of(inputs.begin(), inputs.end(), [now](QLineEdit *e) { return e == now; });
    if (wasInRow && !nowInRow) {
        // Leaving the row, not moving between its own inputs.
        QPointer<ImplantsTab> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self)
                return;
            const QList<QLineEdit *> now = self->rowInputs();
            if (!now.contains(qobject_cast<QLineEdit *>(QApplication::focusWidget())))
                self->saveEdit();
        });
    }
}

void ImplantsTab::submitAdd()
{
    if (!live() || saving_)
        return;
    const QString name = addName_->text();
    const QString size = addSize_->text();
    const QString detail = addDetail_->text();
    if (name.trimmed().isEmpty())
        return;
    saving_ = true;
    const store::ActionResult r = services_.list.tryAddImplant(
        QJsonObject{{QStringLiteral("implant_name"), name}, {QStringLiteral("size"), size}, {QStringLiteral("detail"), detail}});
    saving_ = false;
    if (tornDown() || !(r.ok() && r.value))
        return;
    if (addName_->text() == name && addSize_->text() == size && addDetail_->text() == detail) {
        addName_->clear();
        addSize_->clear();
        addDetail_->clear();
    }
}

} // namespace bc::card
