/*
 * Shows a procedure's CPT codes as copy buttons, the custom codes held in the store's override,
 * and a form for adding one. The reference rows are rebuilt when setProcedure gets a different
 * procedure id, the custom rows when the store binding delivers an override. Adding and removing
 * never touch the rows: each works out a new custom_cpt array from the store's current one and
 * saves it, and the display follows the store.
 */
#include "catalogue/ui/cptCodesPanel.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/theme.h"
#include "widgets/dialogShell.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/clearLayout.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::catalogue {

namespace {

// How long copyCode leaves the check mark in place of the code: 1.8 seconds.
constexpr qint64 kCopiedMarkMs = 1800;
const QString kCheck = QStringLiteral("✓");

// Looks the token up for the mode in force at the call. The result is plain text, so a style sheet
// built from it keeps that colour until it is set again.
QString css(const char *token) { return theme::token(QString::fromLatin1(token), theme::currentMode()); }

QLabel *mutedLabel(const QString &text)
{
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(css("--text-muted")));
    return l;
}

} // namespace

QString cmsFeeScheduleUrl() { return config(cfg::cmsUrl) + QStringLiteral("/medicare/physician-fee-schedule/search"); }

CptCodesPanel::CptCodesPanel(store::Store &store, store::NavigationActions &nav, store::SaveActions &save,
                             const db::Procedure &proc, QWidget *parent)
    : QWidget(parent), store_(store), nav_(nav), save_(save)
{
    setObjectName(QStringLiteral("cpt-codes-panel"));
    // A QWidget subclass paints a style sheet background and border only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setAccessibleName(QStringLiteral("CPT Codes"));
    // The id selector keeps the border and background off the child widgets.
    setStyleSheet(QStringLiteral("#cpt-codes-panel { background: %1; border: 1px solid %2; border-radius: 8px; }")
                      .arg(css("--bg-white"), css("--border")));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(8);

    auto *head = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("CPT Codes"));
    title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px; color: %1;").arg(css("--text-primary")));
    auto *cms = new QPushButton(QStringLiteral("CMS ↗"));
    cms->setToolTip(QStringLiteral("Open CMS Physician Fee Schedule"));
    cms->setAccessibleName(QStringLiteral("CMS ↗"));
    cms->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    connect(cms, &QPushButton::clicked, this, [] { store::openExternalLink(cmsFeeScheduleUrl()); });
    head->addWidget(title);
    head->addStretch(1);
    head->addWidget(cms);
    outer->addLayout(head);

    codesBox_ = new QVBoxLayout;
    codesBox_->setSpacing(4);
    outer->addLayout(codesBox_);

    // The title and rows share one widget so that buildCustom can hide them together.
    customSection_ = new QWidget;
    auto *customOuter = new QVBoxLayout(customSection_);
    customOuter->setContentsMargins(0, 4, 0, 0);
    customOuter->setSpacing(4);
    auto *customTitle = new QLabel(QStringLiteral("Custom Codes"));
    customTitle->setStyleSheet(QStringLiteral("font-weight: 600; color: %1;").arg(css("--text-secondary")));
    customOuter->addWidget(customTitle);
    customBox_ = new QVBoxLayout;
    customBox_->setSpacing(4);
    customOuter->addLayout(customBox_);
    outer->addWidget(customSection_);

    auto *addTitle = new QLabel(QStringLiteral("Add CPT Code Manually"));
    addTitle->setStyleSheet(QStringLiteral("font-weight: 600; color: %1;").arg(css("--text-secondary")));
    outer->addWidget(addTitle);
    auto *form = new QHBoxLayout;
    codeBox_ = new QLineEdit;
    codeBox_->setPlaceholderText(QStringLiteral("12345"));
    // The limit counts characters before trimming: " 12345" with its leading space just fits and
    // is saved as the five characters "12345".
    codeBox_->setMaxLength(6);
    codeBox_->setFixedWidth(80);
    codeBox_->setAccessibleName(QStringLiteral("CPT code"));
    descriptionBox_ = new QLineEdit;
    descriptionBox_->setPlaceholderText(QStringLiteral("Description (optional)"));
    descriptionBox_->setAccessibleName(QStringLiteral("Description (optional)"));
    addButton_ = new QPushButton(QStringLiteral("+ Add"));
    addButton_->setAccessibleName(QStringLiteral("+ Add"));
    addButton_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary));
    addButton_->setEnabled(false);
    // Blanks alone leave the button off. Return in either box bypasses the button, which is why
    // addCustom tests for an empty code again.
    connect(codeBox_, &QLineEdit::textChanged, this, [this](const QString &t) { addButton_->setEnabled(!t.trimmed().isEmpty()); });
    connect(codeBox_, &QLineEdit::returnPressed, this, &CptCodesPanel::addCustom);
    connect(descriptionBox_, &QLineEdit::returnPressed, this, &CptCodesPanel::addCustom);
    connect(addButton_, &QPushButton::clicked, this, &CptCodesPanel::addCustom);
    form->addWidget(codeBox_);
    form->addWidget(descriptionBox_, 1);
    form->addWidget(addButton_);
    outer->addLayout(form);

    footer_ = mutedLabel(QString());
    footer_->setObjectName(QStringLiteral("cpt-codes-footer"));
    outer->addWidget(footer_);

    // Must come after the layouts and the footer are created, since buildCodes fills codesBox_ and
    // writes to footer_.
    setProcedure(proc);
    // A missing override record counts as an empty list, which hides the custom section.
    store::bindSelector(
        this, store_, [](const store::StoreState &st) { return st.override; },
        [this](const store::Rec<db::ProcedureOverride> &o) { buildCustom(o ? o->custom_cpt : QJsonArray()); });
}

// Does nothing when the id is the one already shown, whatever cpt_codes holds. The null test lets
// the first call through: an empty id would otherwise equal the unset procId_, and neither the
// rows nor the footer text would be built.
void CptCodesPanel::setProcedure(const db::Procedure &proc)
{
    if (!procId_.isNull() && proc.id == procId_)
        return;
    procId_ = proc.id;
    codes_ = cptPanelCodesFor(proc.id, proc.cpt_codes);
    buildCodes();
}

QPushButton *CptCodesPanel::codeButton(const QString &code)
{
    auto *b = new QPushButton(code);
    b->setToolTip(QStringLiteral("Click to copy"));
    b->setAccessibleName(code);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedWidth(64);
    b->setStyleSheet(QStringLiteral("QPushButton { font-family: monospace; font-weight: 600; color: %1; background: %2; "
                                    "border: 1px solid %3; border-radius: 4px; padding: 2px 6px; }")
                         .arg(css("--accent"), css("--accent-light"), css("--accent-border")));
    // The raw pointer b is good here because the connection ends when the button is destroyed.
    connect(b, &QPushButton::clicked, this, [this, b, code] { copyCode(b, code); });
    return b;
}

void CptCodesPanel::buildCodes()
{
    widgets::clearLayout(codesBox_);
    for (const CptEntry &row : codes_.rows) {
        auto *line = new QHBoxLayout;
        line->addWidget(codeButton(row.code), 0, Qt::AlignTop);
        auto *name = new QLabel(row.name);
        // Shows a name containing < or & as it stands instead of letting the label read it as rich
        // text.
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        name->setStyleSheet(QStringLiteral("color: %1;").arg(css("--text-primary")));
        line->addWidget(name, 1);
        codesBox_->addLayout(line);
    }
    if (codes_.rows.isEmpty())
        codesBox_->addWidget(mutedLabel(QStringLiteral("Not in the local ortho CPT reference. There's no license-free live CPT database to "
                                                       "search — use the CMS lookup above or enter the code manually below.")));
    // The footer goes by the source, not by the number of rows. "stored" and "curated" both give
    // the reference line, anything else gives "No local match", and the hint about copying is
    // added to either.
    const bool known = codes_.source == QLatin1String("stored") || codes_.source == QLatin1String("curated");
    footer_->setText((known ? QStringLiteral("Source: local ortho CPT reference (manually curated, not AMA-licensed) · verify against "
                                             "CMS before billing")
                            : QStringLiteral("No local match")) +
                     QStringLiteral(" · Click code to copy"));
}

void CptCodesPanel::buildCustom(const QJsonArray &custom)
{
    widgets::clearLayout(customBox_);
    const QList<CptEntry> entries = readCustomCpt(custom);
    customSection_->setVisible(!entries.isEmpty());
    for (const CptEntry &entry : entries) {
        auto *line = new QHBoxLayout;
        line->addWidget(codeButton(entry.code), 0, Qt::AlignTop);
        auto *name = new QLabel(entry.name);
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        line->addWidget(name, 1);
        auto *remove = new QPushButton(QStringLiteral("×"));
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setAccessibleName(QStringLiteral("Remove"));
        remove->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost) +
                              QStringLiteral(" QPushButton { padding: 0px; min-height: 0px; }"));
        remove->setFixedSize(26, 24);
        // The entry is captured by value, so removeCustom can compare what this row showed with
        // what the store holds at the click.
        connect(remove, &QPushButton::clicked, this, [this, entry] { removeCustom(entry); });
        line->addWidget(remove, 0, Qt::AlignTop);
        customBox_->addLayout(line);
    }
}

void CptCodesPanel::copyCode(QPushButton *button, const QString &code)
{
    // A clipboard that refuses the write still gets the mark.
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(code);
    // The code is passed in rather than read back from the button, which on a second click may
    // still show the check mark. Each click starts its own timer: with clicks at 0 and 1000 ms,
    // the first timer restores the code at 1800 ms.
    button->setText(kCheck);
    // A rebuild of the rows can delete the button before the timer fires; the guard is then null
    // and nothing is written.
    QPointer<QPushButton> guard(button);
    clock().after(kCopiedMarkMs, [guard, code] {
        if (guard)
            guard->setText(code);
    });
}

// Read from the store at each action instead of being kept in the panel, so an edit starts from
// the latest list.
QJsonArray CptCodesPanel::currentCustom() const
{
    const auto &o = store_.get().override;
    return o ? o->custom_cpt : QJsonArray();
}

void CptCodesPanel::removeCustom(const CptEntry &entry)
{
    if (!store::confirmDialog(QStringLiteral("Remove custom CPT code \"%1\"?").arg(entry.code)))
        return;
    // Read only after the question is answered, because the override may have changed while the
    // dialog was open. If the entry fails the check against that list, a notice is shown and
    // nothing is saved.
    const QJsonArray current = currentCustom();
    if (!customCptHasUnchanged(current, entry)) {
        nav_.setUploadNotice(QString::fromLatin1(kItemChangedNotSaved));
        return;
    }
    save_.trySaveOverrideField(QStringLiteral("custom_cpt"), customCptWithout(current, entry.code));
}

void CptCodesPanel::addCustom()
{
    // The raw text is kept beside the trimmed code for the comparison after the save: " 12345" is
    // saved as "12345", which would not match the box.
    const QString codeTyped = codeBox_->text();
    const QString descriptionTyped = descriptionBox_->text();
    const QString code = codeTyped.trimmed();
    if (code.isEmpty() || adding_)
        return;
    // Turns away a second add that arrives while the save is still running. It is reset before the
    // result is checked, so a refused save leaves the form usable.
    adding_ = true;
    const QJsonArray list = customCptWithAdded(currentCustom(), code, descriptionTyped.trimmed());
    const store::ActionResult result = save_.trySaveOverrideField(QStringLiteral("custom_cpt"), list);
    adding_ = false;
    // A refused or failed save keeps what was typed.
    if (!result.ok() || !result.value)
        return;
    // Each box is cleared only if it still holds what was submitted. If "12345" was sent and the
    // box reads "12346" by the time the save returns, the newer text stays.
    if (codeBox_->text() == codeTyped)
        codeBox_->clear();
    if (descriptionBox_->text() == descriptionTyped)
        descriptionBox_->clear();
}

} // namespace bc::catalogue
