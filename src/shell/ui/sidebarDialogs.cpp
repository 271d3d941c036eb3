/*
 * Builds the cards the sidebar lays over its window to confirm a deletion, edit one line of text
 * or pick a specialty. SidebarDialog supplies the one-way closing step, and each subclass fills a
 * body widget, passes it to setBody and gives its buttons to setFooter. The user's choice leaves
 * through the callback given to the constructor. DeleteDialog and MoveDialog close before calling
 * theirs, while TextEditDialog calls first and stays open if the answer is false.
 */
#include "shell/ui/sidebarDialogs.h"

#include "core/theme.h"
#include "shell/sidebarRules.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::shell {

namespace {

// A visible focus ring that does not cover the label.
QString focusRing()
{
    return QStringLiteral("QPushButton:focus { outline: none; border: 2px solid %1; }")
        .arg(theme::token(QStringLiteral("--accent-text"), theme::currentMode()));
}

// setStyleSheet replaces the whole sheet, so a caller that restyles the button must append
// focusRing() again or the focus border is lost.
QPushButton *button(const QString &text, int looks, QWidget *parent = nullptr)
{
    auto *b = new QPushButton(text, parent);
    b->setStyleSheet(widgets::buttonStyle(looks) + focusRing());
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

SidebarDialog::SidebarDialog(QWidget *window, const QString &objectName, const QString &title, int maxWidth)
    : widgets::DialogShell(window, {objectName + QStringLiteral("Title"), title, {}, {}, maxWidth})
{
    // The frame keeps its own object name (it marks what lies inside a dialog); ours is a property.
    setProperty("dialogName", objectName);
    setOnEscape([this] { close(); });
}

// Hiding is immediate but destruction waits for the event loop, because close() often runs inside
// a click handler of one of the dialog's own buttons. Until then closed_ turns further calls into
// no-ops and lets holders of a pointer see through isClosed() that the dialog is finished.
void SidebarDialog::close()
{
    if (closed_)
        return;
    closed_ = true;
    hide();
    deleteLater();
}

void SidebarDialog::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press wherever it lands keeps it from passing on to the parent widget
    // underneath.
    event->accept();
    if (!card()->geometry().contains(event->position().toPoint()))
        close();
}

DeleteDialog::DeleteDialog(QWidget *window, const QString &title, const QString &name, int procedureCount,
                           std::function<void()> onDelete)
    : SidebarDialog(window, QStringLiteral("deleteDialog"), title), name_(name), count_(procedureCount)
{
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    text_ = new QLabel(body);
    text_->setObjectName(QStringLiteral("deleteQuestion"));
    text_->setWordWrap(true);
    col->addWidget(text_);
    note_ = new QLabel(body);
    note_->setObjectName(QStringLiteral("deleteCloudNote"));
    note_->setWordWrap(true);
    note_->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;")
                             .arg(theme::token(QStringLiteral("--text-secondary"), theme::currentMode())));
    // Hidden until setCloudCount supplies a text; cloudNote() relies on this state.
    note_->hide();
    col->addWidget(note_);
    setBody(body);
    setProcedureCount(procedureCount);
    auto *cancel = button(tr("Cancel"), widgets::Ghost);
    auto *del = button(tr("Delete"), widgets::Primary);
    delete_ = del;
    del->setObjectName(QStringLiteral("deleteConfirm"));
    // Replaces the sheet set by button(). The danger colours follow the base style so that they
    // win over rules of equal weight, and the focus ring comes last so its border still shows.
    del->setStyleSheet(widgets::buttonStyle(widgets::Primary) +
                       QStringLiteral("QPushButton { background: %1; border-color: %1; }")
                           .arg(theme::token(QStringLiteral("--danger-fill"), theme::currentMode())) +
                       focusRing());
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    // Closing first takes the question away before onDelete shows anything of its own. The
    // deferred deletion keeps the dialog alive during the call.
    connect(del, &QPushButton::clicked, this, [this, onDelete] {
        close();
        if (onDelete)
            onDelete();
    });
    setFooter({cancel, del});
    // Cancel takes the focus so that a stray Space on a freshly opened dialog does not delete.
    cancel->setFocus();
}

QString DeleteDialog::question() const { return deleteQuestion(name_, count_); }

void DeleteDialog::setProcedureCount(int count)
{
    count_ = count;
    text_->setText(question());
    text_->setAccessibleName(question());
}

// isHidden() reports the label's own setting, so the note can be read even before the dialog
// itself is shown; isVisible() would be false then.
QString DeleteDialog::cloudNote() const { return note_->isHidden() ? QString() : note_->text(); }

// NotAsked and Counted leave the note empty and hidden, and Checking is the one state that
// disables Delete. Unknown enables it again beside a warning.
void DeleteDialog::setCloudCount(CloudCount state)
{
    cloud_ = state;
    QString note;
    if (state == CloudCount::Checking)
        note = tr("Checking the cloud for procedures not yet on this device…");
    else if (state == CloudCount::Unknown)
        note = tr("The cloud could not be reached, so only the procedures on this device are counted and deleted.");
    note_->setText(note);
    note_->setAccessibleName(note);
    note_->setVisible(!note.isEmpty());
    // Delete waits for the count it is asked to confirm.
    delete_->setEnabled(state != CloudCount::Checking);
    // Showing or hiding the note changes the body's height.
    refit();
}

TextEditDialog::TextEditDialog(QWidget *window, const Props &props, std::function<bool(const QString &)> apply)
    : SidebarDialog(window, props.objectName, props.title), props_(props), apply_(std::move(apply))
{
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    if (!props.prompt.isEmpty()) {
        auto *prompt = new QLabel(props.prompt, body);
        prompt->setWordWrap(true);
        col->addWidget(prompt);
    }
    edit_ = new QLineEdit(props.value, body);
    edit_->setPlaceholderText(props.placeholder);
    // The rename dialogs pass no prompt, so the title names the field for screen readers.
    edit_->setAccessibleName(props.prompt.isEmpty() ? props.title : props.prompt);
    edit_->selectAll();
    col->addWidget(edit_);
    setBody(body);
    auto *cancel = button(tr("Cancel"), widgets::Ghost);
    auto *ok = button(props.confirmLabel, widgets::Primary);
    ok->setObjectName(QStringLiteral("dialogConfirm"));
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    connect(ok, &QPushButton::clicked, this, [this] { confirm(); });
    connect(edit_, &QLineEdit::returnPressed, this, [this] { confirm(); });
    setFooter({cancel, ok});
    edit_->setFocus();
}

void TextEditDialog::confirm()
{
    // A closed dialog lives on until the event loop deletes it; without this check a second Enter
    // could apply the text twice.
    if (isClosed())
        return;
    const QString text = edit_->text().trimmed();
    // Input of three spaces trims to an empty text: with allowBlank false the dialog closes and
    // nothing is applied, with allowBlank true the empty text goes to apply_.
    if (text.isEmpty() && !props_.allowBlank) {
        close();
        return;
    }
    if (!apply_ || apply_(text))
        close();
}

MoveDialog::MoveDialog(QWidget *window, const QString &procedureName, const QList<QPair<QString, QString>> &specialties,
                       const QString &currentId, std::function<void(const QString &)> apply)
    : SidebarDialog(window, QStringLiteral("moveDialog"), tr("Move to Specialty"))
{
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    auto *name = new QLabel(procedureName, body);
    name->setStyleSheet(QStringLiteral("font-weight: 600;"));
    col->addWidget(name);
    for (const auto &[id, label] : specialties) {
        const bool current = id == currentId;
        auto *b = button(current ? label + QStringLiteral(" (current)") : label, widgets::Ghost, body);
        b->setEnabled(!current);
        b->setStyleSheet(widgets::buttonStyle(widgets::Ghost) + QStringLiteral("QPushButton { text-align: left; }") + focusRing());
        // The id is copied into the handler because the structured binding refers into the
        // caller's list, which need not outlive the constructor.
        connect(b, &QPushButton::clicked, this, [this, apply, id = id] {
            close();
            if (apply)
                apply(id);
        });
        col->addWidget(b);
    }
    setBody(body);
    auto *cancel = button(tr("Cancel"), widgets::Ghost);
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    setFooter({cancel});
}

} // namespace bc::shell
