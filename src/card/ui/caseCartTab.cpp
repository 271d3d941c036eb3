#include "card/ui/caseCartTab.h"
#include "card/ui/cardWidgets.h"

#include "card/ui/sectionCard.h"
#include "core/theme.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace bc::card {

const QString CaseCartTab::kChangedWhileTyping =
    QStringLiteral("This item changed on another device while you were typing. Your text is still here.");

namespace {

class KeyFilter : public QObject {
public:
    KeyFilter(QObject *parent, std::function<void()> onEscape) : QObject(parent), onEscape_(std::move(onEscape)) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) {
            onEscape_();
            return true;
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> onEscape_;
};

} // namespace

QString categoryLabel(const QString &category)
{
    QString out = category;
    out.replace(u'_', u' ');
    if (!out.isEmpty())
        out[0] = out[0].toUpper();
    return out;
}

CaseCartTab::CaseCartTab(store::StoreServices &services, QWidget *parent)
    : CardBody(services, parent)
{
    auto *column = new QVBoxLayout(this);
    setStyleSheet(QStringLiteral("QFrame#instrumentRow { border: 1px solid %1; border-radius: 6px; }"
                                 "QLabel#instrumentDot { color: %2; font-size: 8px; }"
                                 "QLabel#instrumentCategory { color: %3; font-size: 11px; }"
                                 "QLabel#customTag { font-size: 10px; color: %4; background: %5; padding: 1px 5px; border-radius: 4px; }")
                      .arg(tok("--border-light"), tok("--accent"), tok("--text-muted"), tok("--text-secondary"),
                           tok("--neutral-chip-bg")));
    auto *section = new SectionCard(QStringLiteral("Case Cart / Instruments"), QStringLiteral("SURGEON PREFERENCE"),
                                    SectionCard::Badge::Override, true, this);
    notice_ = new QLabel(kChangedWhileTyping, section->body());
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 6px;").arg(tok("--warn-text"), tok("--warn-bg")));
    notice_->setVisible(false);
    section->bodyLayout()->addWidget(notice_);
    grid_ = new QWidget(section->body());
    gridLayout_ = new QGridLayout(grid_);
    gridLayout_->setContentsMargins(0, 0, 0, 0);
    gridLayout_->setHorizontalSpacing(12);
    section->bodyLayout()->addWidget(grid_);
    auto *addRow = new QHBoxLayout;
    addBox_ = new QLineEdit(section->body());
    addBox_->setPlaceholderText(QStringLiteral("Add instrument or supply..."));
    addBox_->setAccessibleName(QStringLiteral("Add instrument or supply"));
    auto *add = new QPushButton(QStringLiteral("+ Add"), section->body());
    addRow->addWidget(addBox_, 1);
    addRow->addWidget(add);
    section->bodyLayout()->addLayout(addRow);
    connect(addBox_, &QLineEdit::returnPressed, this, &CaseCartTab::submitAdd);
    connect(add, &QPushButton::clicked, this, &CaseCartTab::submitAdd);
    column->addWidget(section);
    column->addStretch();
    buildRows();
    connect(&services_.store, &store::Store::changed, this, [this] {
        const auto held = services_.snapshot();
        if (held->instruments != shown_ || held->workspacePresence != shownPresence_)
            scheduleRows();
    });
}

void CaseCartTab::scheduleRows()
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

void CaseCartTab::buildRows()
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    shown_ = s.instruments;
    shownPresence_ = s.workspacePresence;
    const bool hadFocus = renameBox_ && renameBox_->hasFocus();
    ++suppress_;
    while (QLayoutItem *item = gridLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The row being renamed follows its instrument.
    if (rename_) {
        for (int i = 0; i < int(s.instruments->size()); ++i)
            if ((*s.instruments)[i]->id == rename_->id && rename_->id != 0)
                rename_->index = i;
    }
    --suppress_;
    ++generation_;
    built_ = 0;
    restoreFocus_ = hadFocus;
    // The first rows fill the screen at once; the rest follow on the next turns of the event loop.
    addRows(kFirstRows);
}

void CaseCartTab::addRows(int howMany)
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    if (s.instruments != shown_)
        return;
    ++suppress_;
    const int columns = window()->width() > 0 && window()->width() <= 767 ? 1 : 2;
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    const int count = int(s.instruments->size());
    const int from = built_;
    const int to = std::min(count, from + howMany);
    built_ = to;
    for (int i = from; i < to; ++i) {
        const db::CardInstrument &ins = *(*s.instruments)[i];
        auto *row = new QFrame(grid_);
        row->setObjectName(QStringLiteral("instrumentRow"));
        row->setAccessibleName(ins.name);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(8, 6, 8, 6);
        auto *dot = new QLabel(QStringLiteral("●"), row);
        dot->setObjectName(QStringLiteral("instrumentDot"));
        line->addWidget(dot);
        if (rename_ && rename_->index == i) {
            auto *box = new QLineEdit(rename_->draft, row);
            box->setAccessibleName(QStringLiteral("Instrument name"));
            renameBox_ = box;
            auto *ok = smallButton(QStringLiteral("✓"), QStringLiteral("Save"), row);
            auto *cancel = smallButton(QStringLiteral("✕"), QStringLiteral("Cancel"), row);
            ok->setFocusPolicy(Qt::NoFocus);
            cancel->setFocusPolicy(Qt::NoFocus);
            line->addWidget(box, 1);
            line->addWidget(ok);
            line->addWidget(cancel);
            connect(box, &QLineEdit::textEdited, this, [this](const QString &t) {
                if (rename_)
                    rename_->draft = t;
            });
            connect(box, &QLineEdit::returnPressed, this, [this] { saveRename(); });
            connect(box, &QLineEdit::editingFinished, this, [this, box] {
                if (!suppress_ && !box->hasFocus())
                    saveRename();
            });
            connect(ok, &QToolButton::clicked, this, [this] { saveRename(); });
            connect(cancel, &QToolButton::clicked, this, &CaseCartTab::cancelRename);
            box->installEventFilter(new KeyFilter(box, [this] { cancelRename(); }));
        } else {
            auto *text = new QVBoxLayout;
            text->setSpacing(0);
            auto *name = new QLabel(row);
            name->setTextFormat(Qt::PlainText);
            name->setText(ins.name);
            name->setToolTip(ins.name);
            name->setMinimumWidth(40);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            text->addWidget(name);
            if (ins.category && !ins.category->isEmpty()) {
                auto *cat = new QLabel(categoryLabel(*ins.category), row);
                cat->setObjectName(QStringLiteral("instrumentCategory"));
                text->addWidget(cat);
            }
            line->addLayout(text, 1);
            if (ins.is_custom) {
                auto *tag = new QLabel(QStringLiteral("custom"), row);
                tag->setObjectName(QStringLiteral("customTag"));
                line->addWidget(tag);
            }
            const QString lockField =
                surgeonId + QStringLiteral(":instrument:") + (ins.id ? QString::number(ins.id) : QString::number(i));
            if (const auto holder = lockHolderName(s, QStringLiteral("procedure"), procId, lockField)) {
                auto *chip = new QLabel(*holder, row);
                chip->setToolTip(rowLockTitle(*holder));
                chip->setAccessibleName(rowLockTitle(*holder));
                line->addWidget(chip);
            } else {
                auto *edit = smallButton(QStringLiteral("✎"), QStringLiteral("Edit instrument"), row);
                auto *del = smallButton(QStringLiteral("×"), QStringLiteral("Delete"), row);
                del->setAccessibleName(QStringLiteral("Delete ") + ins.name);
                line->addWidget(edit);
                line->addWidget(del);
                connect(edit, &QToolButton::clicked, this, [this, i] { startRename(i); });
                const qint64 id = ins.id;
                const QString nameText = ins.name;
                connect(del, &QToolButton::clicked, this, [this, id, nameText] {
                    if (!live() || !store::confirmDialog(QStringLiteral("Delete \"%1\"?").arg(nameText)))
                        return;
                    services_.list.tryDeleteInstrument(id);
                });
            }
        }
        gridLayout_->addWidget(row, i / columns, i % columns);
    }
    --suppress_;
    if (restoreFocus_ && renameBox_ && !renameBox_->hasFocus())
        renameBox_->setFocus();
    if (to < count) {
        const int generation = generation_;
        QTimer::singleShot(0, this, [this, generation] {
            if (!tornDown() && generation == generation_)
                addRows(kMoreRows);
        });
    }
}

void CaseCartTab::startRename(int index)
{
    if (!live())
        return;
    if (rename_ && rename_->index != index && !saveRename())
        return;
    const auto held = services_.snapshot();
    if (index < 0 || index >= int(held->instruments->size()))
        return;
    const db::CardInstrument &ins = *(*held->instruments)[index];
    rename_ = Rename{ins.id, index, ins.name, ins.name};
    notice_->setVisible(false);
    buildRows();
    if (renameBox_) {
        renameBox_->setFocus();
        renameBox_->selectAll();
    }
}

void CaseCartTab::cancelRename()
{
    rename_.reset();
    notice_->setVisible(false);
    scheduleRows();
}

// True when editing ended.
bool CaseCartTab::saveRename()
{
    if (!rename_)
        return true;
    if (!live() || saving_)
        return false;
    const QString name = rename_->draft.trimmed();
    if (name.isEmpty() || name == rename_->remembered.trimmed()) {
        cancelRename();
        return true;
    }
    const auto held = services_.snapshot();
    const db::CardInstrument *current = nullptr;
    for (const auto &ins : *held->instruments)
        if (ins->id == rename_->id)
            current = ins.get();
    if (!current || current->name != rename_->remembered) {
        notice_->setVisible(true);
        return false;
    }
    saving_ = true;
    const store::ActionResult r = services_.list.tryUpdateInstrument(rename_->id, QJsonObject{{QStringLiteral("name"), name}});
    saving_ = false;
    if (tornDown() || !(r.ok() && r.value))
        return false;
    cancelRename();
    return true;
}

void CaseCartTab::submitAdd()
{
    if (!live() || saving_)
        return;
    const QString text = addBox_->text().trimmed();
    if (text.isEmpty())
        return;
    saving_ = true;
    const store::ActionResult r = services_.list.tryAddInstrument(text);
    saving_ = false;
    if (!tornDown() && r.ok() && r.value && addBox_->text().trimmed() == text)
        addBox_->clear();
}

} // namespace bc::card
