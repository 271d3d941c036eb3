/*
 * Runs the dialog that chooses which notes to export, then hands the chosen sections and pages to
 * the run_ callback. show() rebuilds the content for one of three modes: the first choice, a list
 * of sections, or pages grouped by section. The chosen ids live in chosenSections_ and
 * chosenPages_; clicks change those sets, and refresh() then brings boxes, counts and buttons into
 * line with them. exportChosen() turns the ids into records and sets exporting_, which holds off
 * closing and going back until the callback reports the end. close() then takes down the shell and
 * the modal together.
 */
#include "formats/ui/exportNotesModal.h"

#include "widgets/disabledFade.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::formats {

namespace {

// Adds "s" for every count but one: "0 pages", "1 page", "3 pages".
QString plural(int n, const QString &one) { return QStringLiteral("%1 %2%3").arg(n).arg(one, n == 1 ? QString() : QStringLiteral("s")); }

QLabel *mutedLabel(const QString &text, QWidget *parent = nullptr)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(l, QStringLiteral("QLabel { color: {--text-muted}; font-size: {--text-sm}; }"));
    return l;
}

// A large choice: a button holding a bold title and a line below it.
QPushButton *choiceButton(const QString &title, const QString &line)
{
    auto *b = new QPushButton;
    b->setObjectName(QStringLiteral("notesChoice"));
    b->setAccessibleName(title);
    b->setAccessibleDescription(line);
    b->setCursor(Qt::PointingHandCursor);
    auto *col = new QVBoxLayout(b);
    col->setContentsMargins(16, 12, 16, 12);
    col->setSpacing(4);
    auto *t = new QLabel(title);
    t->setTextFormat(Qt::PlainText);
    // The labels let the mouse through, so a press on the text still clicks the button.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    widgets::setThemedStyle(t, QStringLiteral("QLabel { color: {--text-primary}; font-weight: 700; font-size: {--text-base}; }"));
    auto *d = mutedLabel(line);
    d->setAttribute(Qt::WA_TransparentForMouseEvents);
    col->addWidget(t);
    col->addWidget(d);
    // A push button takes its size from its own text, which is empty here, so the height is set
    // from the labels. Of the 30 added, 28 are the layout's margins (12 + 12) and spacing (4).
    b->setMinimumHeight(t->sizeHint().height() + d->sizeHint().height() + 30);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    widgets::setThemedStyle(b, QStringLiteral("QPushButton#notesChoice { background: {--bg-white}; border: 1px solid {--border};"
                                              " border-radius: 10px; text-align: left; }"
                                              "QPushButton#notesChoice:hover { border-color: {--accent}; background: {--bg-hover}; }"));
    return b;
}

QPushButton *linkButton(const QString &text)
{
    auto *b = new QPushButton(text);
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(widgets::buttonStyle(widgets::Link));
    return b;
}

} // namespace

// The lists are the dialog's own copies, so later changes to the notes don't show here. The modal
// is a child of the window and goes with it at the latest.
ExportNotesModal::ExportNotesModal(QWidget *window, QList<db::NoteSection> sections, QList<db::NotePage> pages, ExportRun run)
    : QObject(window), sections_(std::move(sections)), pages_(std::move(pages)), run_(std::move(run))
{
    // The shell's own way of closing is ignored while an export runs.
    shell_ = new widgets::DialogShell(window, {QStringLiteral("export-notes-title"), QStringLiteral("Export Notes"), {}, [this] {
                                                   if (!exporting_)
                                                       close();
                                               },
                                               560});
    shell_->setAccessibleName(QStringLiteral("Export Notes"));
    shell_->installEventFilter(this);
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto *head = new QHBoxLayout;
    subtitle_ = new QLabel;
    subtitle_->setWordWrap(true);
    widgets::setThemedStyle(subtitle_, QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-sm}; }"));
    auto *closeButton = new QPushButton(QStringLiteral("✕"));
    closeButton->setAccessibleName(QStringLiteral("Close"));
    closeButton->setToolTip(QStringLiteral("Close"));
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setFixedSize(28, 28);
    widgets::setThemedStyle(closeButton, QStringLiteral("QPushButton { border: none; background: transparent; color: {--text-muted};"
                                                        " font-size: 15px; border-radius: 6px; padding: 0; }"
                                                        "QPushButton:hover { background: {--bg-hover}; color: {--text-primary}; }"));
    connect(closeButton, &QPushButton::clicked, this, [this] {
        if (!exporting_)
            close();
    });
    head->addWidget(subtitle_, 1);
    head->addWidget(closeButton, 0, Qt::AlignTop);
    col->addLayout(head);
    // content_ stays for the life of the dialog; show() only replaces what is inside it.
    content_ = new QWidget;
    contentCol_ = new QVBoxLayout(content_);
    contentCol_->setContentsMargins(0, 0, 0, 0);
    contentCol_->setSpacing(8);
    col->addWidget(content_);
    shell_->setBody(body);
    show(Mode::Choose);
}

// After close() the pointer is null and this does nothing, since the shell is already due for
// deletion. Otherwise, as when the window is destroyed, the shell is removed here.
ExportNotesModal::~ExportNotesModal() { delete shell_.data(); }

QWidget *ExportNotesModal::frame() const { return shell_; }

QString ExportNotesModal::subtitleText() const { return subtitle_ ? subtitle_->text() : QString(); }

QPushButton *ExportNotesModal::button(const QString &text) const
{
    if (!shell_)
        return nullptr;
    // Visibility is judged relative to the shell, so buttons are found even when the window itself
    // isn't on screen, while those hidden by show() are passed over.
    for (QPushButton *b : shell_->findChildren<QPushButton *>())
        if ((b->text() == text || b->accessibleName() == text) && b->isVisibleTo(shell_))
            return b;
    return nullptr;
}

QCheckBox *ExportNotesModal::checkBox(const QString &text) const
{
    // With equal texts, such as two pages called "Untitled", the first one found is returned.
    for (QCheckBox *b : content_->findChildren<QCheckBox *>())
        if (b->text() == text && b->isVisibleTo(content_))
            return b;
    return nullptr;
}

QStringList ExportNotesModal::checkBoxTexts() const
{
    QStringList out;
    for (QCheckBox *b : content_->findChildren<QCheckBox *>())
        if (b->isVisibleTo(content_))
            out << b->text();
    return out;
}

QStringList ExportNotesModal::labelTexts() const
{
    QStringList out;
    for (QLabel *l : content_->findChildren<QLabel *>())
        if (!l->text().isEmpty() && l->isVisibleTo(content_))
            out << l->text();
    return out;
}

bool ExportNotesModal::eventFilter(QObject *watched, QEvent *event)
{
    // A press on the dimmed backdrop, outside the card, closes the chooser.
    if (watched == shell_ && event->type() == QEvent::MouseButtonPress && !exporting_) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (shell_->card() && !shell_->card()->geometry().contains(press->position().toPoint())) {
            // Queued, so that the shell has finished with this press before close() takes it down.
            QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Doesn't ask exporting_ itself; the callers that react to the user do. A second call finds no
// shell and returns, so closed() is emitted once.
void ExportNotesModal::close()
{
    if (!shell_)
        return;
    shell_->hide();
    // Deleted later rather than at once, because close() can be running inside a click handler of
    // one of the shell's own buttons.
    shell_->deleteLater();
    shell_ = nullptr;
    emit closed();
    deleteLater();
}

// Keeps the order of pages_. A page whose section_id matches no section appears under none of
// them, and so can't be ticked in the pages mode.
QList<db::NotePage> ExportNotesModal::pagesOf(const QString &sectionId) const
{
    QList<db::NotePage> out;
    for (const db::NotePage &p : pages_)
        if (p.section_id == sectionId)
            out << p;
    return out;
}

// Order matters here: forget the old controls, build the new ones, fill them through refresh(),
// and only then show and measure them.
void ExportNotesModal::show(Mode mode)
{
    mode_ = mode;
    // The old controls go at the next turn of the event loop; hidden now, so nothing finds or shows them.
    for (QPushButton *b : footer_)
        b->hide();
    footer_.clear();
    // These maps and pointers refer to widgets about to be deleted, so they are emptied before
    // refresh() can reach them.
    sectionBoxes_.clear();
    pageBoxes_.clear();
    sectionToggles_.clear();
    count_ = nullptr;
    allToggle_ = nullptr;
    export_ = nullptr;
    // Taken before anything new is added, so the list also tells old from new when the widgets are
    // shown at the end.
    const QList<QWidget *> stale = content_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *w : stale) {
        w->hide();
        w->deleteLater();
    }
    // This frees only the layout's items; the widgets themselves go through deleteLater above.
    while (QLayoutItem *item = contentCol_->takeAt(0))
        delete item;

    if (mode == Mode::Choose) {
        subtitle_->setText(QStringLiteral("What would you like to export?"));
        auto *sections = choiceButton(QStringLiteral("Export entire sections"),
                                      QStringLiteral("Choose one or more sections — all pages within each selected section will be exported."));
        auto *pages = choiceButton(QStringLiteral("Export specific pages"),
                                   QStringLiteral("Browse all sections and hand-pick individual pages to include in the export."));
        const int n = int(sections_.size());
        const int k = int(pages_.size());
        auto *everything = choiceButton(QStringLiteral("↓ Export everything"),
                                        QStringLiteral("Export all ") + plural(n, QStringLiteral("section")) + QStringLiteral(" and ") +
                                            plural(k, QStringLiteral("page")) + QStringLiteral(" as a single Word document."));
        // Sections start with everything ticked, so the user removes what isn't wanted. Coming
        // back to this mode resets earlier changes.
        connect(sections, &QPushButton::clicked, this, [this] {
            chosenSections_.clear();
            for (const db::NoteSection &s : sections_)
                chosenSections_.insert(s.id);
            show(Mode::Sections);
        });
        // Pages start with nothing ticked, the opposite of sections.
        connect(pages, &QPushButton::clicked, this, [this] {
            chosenPages_.clear();
            show(Mode::Pages);
        });
        // Exports directly from the first screen. mode_ is set without calling show(), because
        // exportChosen() reads it to decide which of the two sets to use.
        connect(everything, &QPushButton::clicked, this, [this] {
            chosenSections_.clear();
            for (const db::NoteSection &s : sections_)
                chosenSections_.insert(s.id);
            mode_ = Mode::Sections;
            exportChosen();
        });
        // The choice buttons were made without a parent; content_ takes them over here, which also
        // lets the next show() find and remove them.
        for (QPushButton *b : {sections, pages, everything}) {
            b->setParent(content_);
            contentCol_->addWidget(b);
        }
        shell_->setFooter({});
    } else {
        subtitle_->setText(mode == Mode::Sections ? QStringLiteral("Choose which sections to export")
                                                  : QStringLiteral("Choose individual pages to export"));
        if (mode == Mode::Sections) {
            auto *row = new QWidget(content_);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            count_ = mutedLabel(QString(), row);
            allToggle_ = linkButton(QStringLiteral("Select All"));
            allToggle_->setParent(row);
            connect(allToggle_, &QPushButton::clicked, this, [this] {
                // Comparing sizes is enough because the set only ever holds ids from sections_.
                // With 2 of 5 chosen the click adds the other three; with 5 of 5 it clears them.
                if (chosenSections_.size() == sections_.size())
                    chosenSections_.clear();
                else
                    for (const db::NoteSection &s : sections_)
                        chosenSections_.insert(s.id);
                refresh();
            });
            line->addWidget(count_, 1);
            line->addWidget(allToggle_);
            contentCol_->addWidget(row);
            for (const db::NoteSection &s : sections_) {
                auto *entry = new QWidget(content_);
                auto *eline = new QHBoxLayout(entry);
                eline->setContentsMargins(0, 0, 0, 0);
                auto *box = new QCheckBox(s.name, entry);
                box->setAccessibleName(s.name);
                // The id is copied for the handler, which runs long after the loop's reference has
                // gone.
                const QString id = s.id;
                // A tick by the user changes the set first; refresh() then updates the counts and
                // the export button from it.
                connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
                    if (on)
                        chosenSections_.insert(id);
                    else
                        chosenSections_.remove(id);
                    refresh();
                });
                eline->addWidget(box, 1);
                eline->addWidget(mutedLabel(plural(int(pagesOf(s.id).size()), QStringLiteral("page")), entry));
                sectionBoxes_.insert(s.id, box);
                contentCol_->addWidget(entry);
            }
        } else {
            for (const db::NoteSection &s : sections_) {
                auto *head = new QWidget(content_);
                auto *hline = new QHBoxLayout(head);
                hline->setContentsMargins(0, 6, 0, 0);
                auto *name = new QLabel(s.name.toUpper(), head);
                name->setTextFormat(Qt::PlainText);
                widgets::setThemedStyle(name, QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-xs};"
                                                             " font-weight: 700; letter-spacing: 0.5px; }"));
                hline->addWidget(name, 1);
                const QList<db::NotePage> pages = pagesOf(s.id);
                // An empty section gets no toggle: with no pages to test, "all chosen" would hold
                // and it would read "Deselect section".
                if (!pages.isEmpty()) {
                    auto *toggle = linkButton(QStringLiteral("Select all"));
                    toggle->setParent(head);
                    toggle->setAccessibleDescription(s.name);
                    const QString sid = s.id;
                    connect(toggle, &QPushButton::clicked, this, [this, sid] {
                        const QList<db::NotePage> inSection = pagesOf(sid);
                        // The click clears the section only if every page in it is chosen. With 2
                        // of 3 chosen it adds the third; a further click removes all three.
                        bool all = true;
                        for (const db::NotePage &p : inSection)
                            all = all && chosenPages_.contains(p.id);
                        for (const db::NotePage &p : inSection) {
                            if (all)
                                chosenPages_.remove(p.id);
                            else
                                chosenPages_.insert(p.id);
                        }
                        refresh();
                    });
                    hline->addWidget(toggle);
                    sectionToggles_.insert(s.id, toggle);
                }
                contentCol_->addWidget(head);
                if (pages.isEmpty())
                    contentCol_->addWidget(mutedLabel(QStringLiteral("No pages"), content_));
                for (const db::NotePage &p : pages) {
                    // A title of spaces alone counts as missing. Other titles are shown as stored,
                    // without trimming.
                    const QString title = p.title.trimmed().isEmpty() ? QStringLiteral("Untitled") : p.title;
                    auto *box = new QCheckBox(title, content_);
                    box->setAccessibleName(title);
                    box->setContentsMargins(12, 0, 0, 0);
                    const QString pid = p.id;
                    connect(box, &QCheckBox::toggled, this, [this, pid](bool on) {
                        if (on)
                            chosenPages_.insert(pid);
                        else
                            chosenPages_.remove(pid);
                        refresh();
                    });
                    pageBoxes_.insert(p.id, box);
                    contentCol_->addWidget(box);
                }
            }
        }
        auto *back = new QPushButton(QStringLiteral("← Back"));
        back->setAccessibleName(QStringLiteral("← Back"));
        back->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
        // Going back keeps no choices, since entering either list sets its selection afresh.
        connect(back, &QPushButton::clicked, this, [this] {
            if (!exporting_)
                show(Mode::Choose);
        });
        // Made without a text; refresh() writes it, as it depends on the count and on whether an
        // export is running.
        export_ = new QPushButton;
        export_->setStyleSheet(widgets::buttonStyle(widgets::Primary));
        new widgets::DisabledFade(export_);
        connect(export_, &QPushButton::clicked, this, [this] { exportChosen(); });
        shell_->setFooter({back, export_});
        // Remembered so that refresh() can disable these buttons and the next show() can hide
        // them. They aren't among the children of content_ that it clears.
        footer_ = {back, export_};
    }
    refresh();
    // Hidden widgets take no room in a layout, so the new ones are shown before measuring. The old
    // ones are still children until the event loop deletes them, and must stay hidden.
    for (QWidget *w : content_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (!stale.contains(w))
            w->show();
    // Sizes are settled from the inside out: the content, then the body round it, and last the
    // shell's frame.
    content_->layout()->activate();
    content_->adjustSize();
    if (QWidget *b = content_->parentWidget()) {
        b->layout()->activate();
        b->adjustSize();
    }
    shell_->refit();
}

// Works one way, from the sets to the widgets, and can be called at any time: controls that the
// current mode lacks are null or absent from the maps and are skipped.
void ExportNotesModal::refresh()
{
    for (auto it = sectionBoxes_.cbegin(); it != sectionBoxes_.cend(); ++it) {
        // setChecked would otherwise emit toggled, whose handler calls refresh() again from within
        // this loop.
        const QSignalBlocker quiet(it.value());
        it.value()->setChecked(chosenSections_.contains(it.key()));
    }
    for (auto it = pageBoxes_.cbegin(); it != pageBoxes_.cend(); ++it) {
        const QSignalBlocker quiet(it.value());
        it.value()->setChecked(chosenPages_.contains(it.key()));
    }
    for (auto it = sectionToggles_.cbegin(); it != sectionToggles_.cend(); ++it) {
        // Uses the same test as the toggle's click handler, so the text matches what a click will
        // do.
        bool all = true;
        for (const db::NotePage &p : pagesOf(it.key()))
            all = all && chosenPages_.contains(p.id);
        it.value()->setText(all ? QStringLiteral("Deselect section") : QStringLiteral("Select all"));
        it.value()->setAccessibleName(it.value()->text());
    }
    const int n = int(sections_.size());
    if (count_)
        count_->setText(QStringLiteral("%1 of %2 selected").arg(chosenSections_.size()).arg(n));
    if (allToggle_) {
        // Without sections 0 would equal 0, so n > 0 keeps the text at "Select All".
        allToggle_->setText(n > 0 && chosenSections_.size() == n ? QStringLiteral("Deselect All") : QStringLiteral("Select All"));
        allToggle_->setAccessibleName(allToggle_->text());
    }
    if (export_) {
        const bool sections = mode_ == Mode::Sections;
        // The count follows the mode, so three chosen pages give "↓ Export 3 pages" even if
        // sections were picked earlier.
        const int k = int(sections ? chosenSections_.size() : chosenPages_.size());
        export_->setText(exporting_ ? QStringLiteral("Exporting…")
                                    : QStringLiteral("↓ Export ") + plural(k, sections ? QStringLiteral("section") : QStringLiteral("page")));
        export_->setAccessibleName(export_->text());
        // Nothing chosen or an export under way both disable the button.
        export_->setEnabled(k > 0 && !exporting_);
    }
    // This leaves "← Back", which is blocked only while exporting; export_ has just been given its
    // own rule.
    for (QPushButton *b : footer_)
        if (b && b != export_)
            b->setEnabled(!exporting_);
}

void ExportNotesModal::exportChosen()
{
    if (exporting_)
        return;
    QList<db::NoteSection> sections;
    QList<db::NotePage> pages;
    // In this mode pages come out grouped by section, in the order of sections_, and a chosen
    // section without pages is still passed on.
    if (mode_ == Mode::Sections) {
        for (const db::NoteSection &s : sections_)
            if (chosenSections_.contains(s.id)) {
                sections << s;
                pages << pagesOf(s.id);
            }
    } else {
        // Here the pages keep the order of pages_, and a section is included once if it holds at
        // least one chosen page. Two pages from A and one from C give sections A and C, without B.
        QSet<QString> holding;
        for (const db::NotePage &p : pages_)
            if (chosenPages_.contains(p.id)) {
                pages << p;
                holding.insert(p.section_id);
            }
        for (const db::NoteSection &s : sections_)
            if (holding.contains(s.id))
                sections << s;
    }
    // Needed for "Export everything", which has no disabled state: without any sections it ends
    // here and the dialog stays open.
    if (sections.isEmpty() && pages.isEmpty())
        return;
    // Set before refresh(), so the controls are already locked when run_ starts, and before the
    // call itself, in case the callback comes back at once.
    exporting_ = true;
    refresh();
    // The export may end after the dialog has been destroyed with its window; the guarded pointer
    // is then null and the callback does nothing.
    QPointer<ExportNotesModal> self(this);
    // run_ must call the callback in the end, whatever the outcome, because nothing else clears
    // exporting_. The callback carries no result, so the dialog closes the same way after a save,
    // a cancel or a failure.
    run_(std::move(sections), std::move(pages), [self] {
        if (self) {
            self->exporting_ = false;
            self->close();
        }
    });
}

} // namespace bc::formats
