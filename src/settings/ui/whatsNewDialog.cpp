/*
 * Shows release notes in a dialog: the first release of the list in full, the others as rows that
 * open and close on a click. Work is put off to make it appear quickly: a few rows are built with
 * the dialog, the rest in batches from the event loop, and a row's notes when it is first opened.
 * Changes in content or window size lead to fitList(), mostly queued, which fits the card and
 * limits its height. Event filters on the window and the frame catch resizes and clicks beside the
 * card, and close() ends it all once.
 */
#include "settings/ui/whatsNewDialog.h"

#include "settings/ui/dialogHeader.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

constexpr int kCardWidth = 460;
constexpr double kCardHeightShare = 0.82;
constexpr qsizetype kFirstRows = 6;    // earlier releases built with the dialog
constexpr qsizetype kRowsPerTurn = 8;  // and then on each turn of the event loop

// name has to match a selector in kListSheet, or the chip stays uncoloured. It points to a string
// literal, so nothing has to own it.
struct TypeLook {
    QString icon;
    const char *name; // the chip's object name, which the sheet colours
};

// One sheet for the whole list: a sheet per label would cost more than the rest of the dialog.
const QString kListSheet = QStringLiteral(
    "#whatsNewContent { background: transparent; }"
    " QLabel#wnVersion { color: {--text-primary}; font-size: {--text-md}; font-weight: 700; }"
    " QLabel#wnDate, QLabel#wnRowDate, QLabel#wnRowCount { color: {--text-muted}; font-size: {--text-xs}; background: transparent; }"
    " QLabel#wnNew { color: {--success-text}; font-size: {--text-xs}; font-weight: 700; }"
    " QLabel#wnFixed { color: {--info-text}; font-size: {--text-xs}; font-weight: 700; }"
    " QLabel#wnChanged { color: {--accent-text}; font-size: {--text-xs}; font-weight: 700; }"
    " QLabel#wnText { color: {--text-primary}; font-size: {--text-sm}; }"
    " QLabel#whatsNewEarlier { color: {--text-muted}; font-size: {--text-xs}; font-weight: 700; text-transform: uppercase; padding-top: 12px; }"
    " QPushButton#whatsNewRelease { background: transparent; border: 1px solid {--border-light}; border-radius: 8px; }"
    " QPushButton#whatsNewRelease:hover { background: {--bg-hover}; }"
    " QLabel#wnChevron { color: {--text-muted}; background: transparent; }"
    " QLabel#wnRowVersion { color: {--text-primary}; font-weight: 600; background: transparent; }");

TypeLook lookOf(NoteType type)
{
    switch (type) {
    case NoteType::Added:
        return {QStringLiteral("✚"), "wnNew"};
    case NoteType::Fixed:
        return {QStringLiteral("✔"), "wnFixed"};
    // These two share one look and differ at most in the wording from noteTypeLabel().
    case NoteType::Changed:
    case NoteType::Improved:
        break;
    }
    return {QStringLiteral("↻"), "wnChanged"};
}

// The object name is what ties the label to its rule in kListSheet. Plain text keeps notes from
// being read as markup.
QLabel *textLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// The notes of one release, each with its type's icon, label and colour.
QWidget *notesList(const ReleaseEntry &release, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 4, 0, 4);
    col->setSpacing(8);
    for (const ReleaseNote &note : release.notes) {
        const TypeLook look = lookOf(note.type);
        auto *row = new QWidget(box);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        const QString label = noteTypeLabel(note.type);
        auto *chip = textLabel(look.icon + QStringLiteral(" ") + label, look.name, row);
        // One width for the chips, so that the note texts line up in a column.
        chip->setFixedWidth(76);
        chip->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto *text = textLabel(note.text, "wnText", row);
        text->setWordWrap(true);
        // Repeats the label in front of the text, so a screen reader gives the kind of change
        // together with the note.
        text->setAccessibleName(label + QStringLiteral(": ") + note.text);
        line->addWidget(chip, 0, Qt::AlignTop);
        line->addWidget(text, 1);
        col->addWidget(row);
    }
    return box;
}

// 1 gives "1 change"; 0 and 2 give "0 changes" and "2 changes".
QString changesText(qsizetype n)
{
    return QString::number(n) + (n == 1 ? QStringLiteral(" change") : QStringLiteral(" changes"));
}

} // namespace

// Gives null for an empty list or no window, which a caller can take as "nothing was shown". The
// constructor depends on this check, since it reads the first release without testing. The dialog
// belongs to the window and deletes itself on close().
WhatsNewDialog *WhatsNewDialog::open(QWidget *window, QList<ReleaseEntry> releases, std::function<void()> onClose)
{
    if (releases.isEmpty() || !window)
        return nullptr;
    return new WhatsNewDialog(window, std::move(releases), std::move(onClose));
}

WhatsNewDialog::WhatsNewDialog(QWidget *window, QList<ReleaseEntry> releases, std::function<void()> onClose)
    : QObject(window), window_(window), releases_(std::move(releases)), onClose_(std::move(onClose))
{
    const QString title = QStringLiteral("What's New");
    // Reads releases_, because the parameter has been moved from by now.
    frame_ = new widgets::DialogShell(window, {QStringLiteral("whatsNewTitle"), title,
                                               QStringLiteral("Bramblecrest v") + releases_.first().version,
                                               [this] { close(); }, kCardWidth});
    frame_->setAccessibleName(title);
    QPushButton *x = addDialogHead(frame_, QStringLiteral("✨"), QStringLiteral("Close"), QStringLiteral("Close"));
    connect(x, &QPushButton::clicked, this, &WhatsNewDialog::close);
    frame_->setBody(buildBody());
    // The notes wrap to the card's width: the body only ever scrolls down.
    if (auto *scroll = frame_->card()->findChild<QScrollArea *>())
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *gotIt = new QPushButton(QStringLiteral("Got it"));
    gotIt->setAccessibleName(QStringLiteral("Got it"));
    gotIt->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    connect(gotIt, &QPushButton::clicked, this, &WhatsNewDialog::close);
    frame_->setFooter({gotIt});
    // A click on the dimmed backdrop (outside the card) closes; the window's size bounds the list.
    frame_->installEventFilter(this);
    window_->installEventFilter(this);
    // Called directly this once, so the card has its size from the start; later calls are mostly
    // queued.
    fitList();
    gotIt->setFocus(Qt::OtherFocusReason);
}

// Also covers a dialog that goes without close(). The window's events are let go before the frame
// is deleted, and a frame that went earlier is a null pointer here.
WhatsNewDialog::~WhatsNewDialog()
{
    if (window_)
        window_->removeEventFilter(this);
    delete frame_.data();
}

// Builds the scrolling content from releases_, which must hold at least one entry. The widget has
// no parent until the constructor passes it to setBody().
QWidget *WhatsNewDialog::buildBody()
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("whatsNewContent"));
    widgets::setThemedStyle(content, kListSheet);
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);

    const ReleaseEntry &first = releases_.first();
    auto *head = new QWidget(content);
    auto *headLine = new QHBoxLayout(head);
    headLine->setContentsMargins(0, 0, 0, 0);
    headLine->setSpacing(10);
    headLine->addWidget(textLabel(QStringLiteral("v") + first.version, "wnVersion", head));
    headLine->addWidget(textLabel(first.date, "wnDate", head));
    headLine->addStretch(1);
    col->addWidget(head);
    col->addWidget(notesList(first, content));

    if (releases_.size() > 1) {
        auto *earlier = textLabel(QStringLiteral("Earlier releases"), "whatsNewEarlier", content);
        col->addWidget(earlier);
        // Set before addRows(), which puts its rows into these two. With a single release they
        // stay unset and addRows() is not called.
        list_ = col;
        content_ = content;
        // A screenful of rows at once, the rest on the next turns of the event loop.
        addRows(1, std::min<qsizetype>(releases_.size(), 1 + kFirstRows));
    }
    return content;
}

// Builds the rows for indexes from up to but not including to, then schedules the next batch.
// Index 0 is the release shown in full, so rows begin at 1.
void WhatsNewDialog::addRows(qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i < to; ++i) {
        const ReleaseEntry &r = releases_[i];
        auto *row = new QPushButton(content_);
        row->setObjectName(QStringLiteral("whatsNewRelease"));
        row->setCheckable(true);
        row->setCursor(Qt::PointingHandCursor);
        row->setAccessibleName(QStringLiteral("v") + r.version);
        row->setAccessibleDescription(r.date + QStringLiteral(", ") + changesText(r.notes.size()));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 10, 6);
        line->setSpacing(8);
        auto *chevron = textLabel(QStringLiteral("▸"), "wnChevron", row);
        chevron->setFixedWidth(12);
        line->addWidget(chevron);
        line->addWidget(textLabel(QStringLiteral("v") + r.version, "wnRowVersion", row));
        line->addWidget(textLabel(r.date, "wnRowDate", row));
        line->addStretch(1);
        line->addWidget(textLabel(changesText(r.notes.size()), "wnRowCount", row));
        // The labels lie on top of the button; letting the mouse through makes a click on them
        // toggle the row.
        for (QLabel *l : row->findChildren<QLabel *>())
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A button takes its size hint from its own text and icon, not from labels laid out inside
        // it, so the height is set by hand.
        row->setMinimumHeight(36);
        list_->addWidget(row);
        rows_.insert(r.version, row);
        // The notes of a closed release are made the first time it opens.
        const QString version = r.version;
        connect(row, &QPushButton::toggled, this, [this, row, chevron, version](bool open) {
            chevron->setText(open ? QStringLiteral("▾") : QStringLiteral("▸"));
            // Null until the row has been opened once. After that the same widget is shown and
            // hidden again, not rebuilt.
            QWidget *notes = notes_.value(version);
            if (!notes && open) {
                for (const ReleaseEntry &e : releases_)
                    if (e.version == version)
                        notes = notesList(e, row->parentWidget());
                if (!notes)
                    return;
                notes->setContentsMargins(22, 0, 0, 6);
                // The row's place is looked up at this moment, because notes opened above it shift
                // the indexes. Later batches are added at the end and do not disturb it.
                list_->insertWidget(list_->indexOf(row) + 1, notes);
                notes_.insert(version, notes);
            }
            if (notes)
                notes->setVisible(open);
            // Queued, so the layout has taken in the shown or hidden notes before the card is
            // measured.
            QMetaObject::invokeMethod(this, &WhatsNewDialog::fitList, Qt::QueuedConnection);
        });
    }
    // With 20 releases, the first call builds 1 to 6 and has to = 7. The next turn builds 7 to 14,
    // and the one after that 15 to 19, where the limit of 20 ends the chain. The timer has the
    // dialog as its context, so a batch does not run once the dialog is destroyed.
    if (to < releases_.size()) {
        const qsizetype next = std::min<qsizetype>(releases_.size(), to + kRowsPerTurn);
        QTimer::singleShot(0, this, [this, to, next] { addRows(to, next); });
    }
    QMetaObject::invokeMethod(this, &WhatsNewDialog::fitList, Qt::QueuedConnection);
}

// refit() comes first so that the card can also shrink again after notes are closed; the limit is
// then applied to the fresh size.
void WhatsNewDialog::fitList()
{
    if (!frame_)
        return;
    // The frame fits the card to its content and the window; the card then keeps to 82% of the
    // window's height, centred, and its body scrolls.
    frame_->refit();
    QWidget *card = frame_->card();
    // In a window 720 high the limit is 590 (590.4 cut to a whole number). A taller card is set to
    // 590 and its top to (720 - 590) / 2 = 65.
    const int cap = int(window_->height() * kCardHeightShare);
    if (card->height() > cap) {
        card->resize(card->width(), cap);
        card->move(card->x(), (window_->height() - cap) / 2);
    }
}

bool WhatsNewDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The event's type is asked first: while the frame is being destroyed its parts still send events,
    // and the frame must not be looked at then.
    if (event->type() == QEvent::Resize && watched == window_)
        QMetaObject::invokeMethod(this, &WhatsNewDialog::fitList, Qt::QueuedConnection);
    // The press is swallowed when it closes the dialog, while one on the card is passed on.
    // Closing from inside the frame's own event works because close() puts the deletion off.
    if (event->type() == QEvent::MouseButtonPress && watched == frame_) {
        auto *press = static_cast<QMouseEvent *>(event);
        if (!frame_->card()->geometry().contains(press->position().toPoint())) {
            close();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Null for a version without a row, which includes rows whose batch has not been built yet.
QPushButton *WhatsNewDialog::releaseRow(const QString &version) const { return rows_.value(version); }

// False for a row that was never opened, as it has no notes widget. Otherwise the notes' own
// hidden flag decides, even if the dialog is not on screen.
bool WhatsNewDialog::isReleaseOpen(const QString &version) const
{
    QWidget *notes = notes_.value(version);
    return notes && notes->isVisibleTo(notes->parentWidget());
}

// Reached from the buttons, the frame's callback and the backdrop, so a repeated call returns at
// once. Listeners of closed() and onClose run while the dialog and its frame still exist, as both
// are deleted later.
void WhatsNewDialog::close()
{
    if (closed_)
        return;
    closed_ = true;
    if (frame_) {
        frame_->hide();
        frame_->deleteLater();
    }
    deleteLater();
    emit closed();
    // Taken out of the member first, so the callback remains valid even if it destroys the dialog.
    if (auto done = std::move(onClose_))
        done();
}

widgets::DialogShell *WhatsNewDialog::frame() const { return frame_.data(); }

} // namespace bc::settings
