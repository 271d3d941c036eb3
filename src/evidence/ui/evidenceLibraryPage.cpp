/*
 * Shows the evidence kept for one procedure or custom section in tabs of key papers, uploaded
 * papers, references and notes. Successful changes to papers and references end in reload, which
 * reads the content again and redraws from it. Edits and deletions of references carry the list
 * they were based on, so a change made elsewhere meanwhile is reported instead of overwritten.
 * File picking, previews and citation look-ups run as coroutines that check their widget still
 * exists before touching it. The widgets must be built before the store binding, the table load
 * and the first reload.
 */
#include "evidence/ui/evidenceLibraryPage.h"

#include "card/ui/cardWidgets.h"
#include "card/ui/documentPreview.h"
#include "card/ui/richTextArea.h"
#include "core/error.h"
#include "core/log.h"
#include "evidence/referenceList.h"
#include "evidence/ui/evidenceBadges.h"
#include "evidence/ui/referenceCard.h"
#include "media/documentAnnotations.h"
#include "media/fileLimits.h"
#include "media/mediaExport.h"
#include "media/mediaPaths.h"
#include "media/offThread.h"
#include "media/settingsMediaActions.h"
#include "media/ui/docxViewer.h"
#include "media/ui/dropZone.h"
#include "media/ui/pdfViewer.h"
#include "shell/filePickers.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "text/sanitizeHtml.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace bc::evidence {

namespace {

// The selectors are object names, so a name changed in setObjectName but not here loses its look
// with no error. setThemedStyle fills in the {--token} parts.
QString evidencePageSheet()
{
    return QStringLiteral(
               "QWidget#libraryPage, QScrollArea#libraryPageScroll, QWidget#libraryPageBody { background: {--bg-page}; }"
               "QLabel#libraryCrumb { color: {--text-primary}; font-size: 16px; font-weight: 600; }"
               "QPushButton#libraryBarButton { background: transparent; border: 1px solid {--border}; border-radius: 6px;"
               " color: {--text-secondary}; padding: 4px 10px; }"
               "QPushButton#libraryBarButton:hover { background: {--bg-hover}; }"
               "QLineEdit#libraryCite { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border};"
               " border-radius: 6px; padding: 5px 8px; }"
               "QLabel#evidenceHint, QLabel#evidenceMuted { color: {--text-muted}; font-size: 12px; }"
               "QLabel#evidenceLine { color: {--text-secondary}; font-size: 12px; }"
               "QLabel#evidenceWhy { color: {--text-primary}; font-size: 12px; }"
               "QLabel#evidenceRank { color: {--text-muted}; font-weight: 700; min-width: 30px; }"
               "QLabel#evidenceNotice { color: {--warn-text}; background: {--warn-bg}; border: 1px solid {--warn-border};"
               " border-radius: 6px; padding: 6px 8px; font-size: 12px; }"
               "QLabel#evidenceEmptyTitle { color: {--text-primary}; font-weight: 600; font-size: 14px; }"
               "QLabel#evidenceSubhead { color: {--text-primary}; font-weight: 600; }"
               "QFrame#evidenceRow, QFrame#referenceCard { background: {--bg-white}; border: 1px solid {--border}; border-radius: 8px; }"
               "QFrame#evidenceForm { background: {--bg-hover}; border: 1px solid {--border}; border-radius: 8px; }"
               "QLabel#referenceNotes { color: {--text-secondary}; background: {--bg-hover}; border-left: 3px solid {--border};"
               " padding: 6px 8px; font-size: 12px; }"
               "QLabel#referenceJournal { color: {--text-secondary}; font-style: italic; font-size: 12px; }") +
           badgeSheet();
}

// Empties a layout so that it can be filled again. Widgets go by deleteLater because a rebuild can
// start from a click on a button inside one of them, as with addPaper, and that button must
// outlive its own signal. Hiding them first also lets emptyText skip an old empty block that still
// awaits deletion. Nested layouts are not walked, so rows have to be single widgets.
void clearPageLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

// Tells by suffix, in either case, which papers the built-in readers take: "Trial.PDF" passes and
// "slides.pptx" does not. A file that fails still gets a row, without the preview.
bool isPaperDocument(const QString &name)
{
    const QString ext = QFileInfo(name).suffix().toLower();
    return ext == QLatin1String("pdf") || ext == QLatin1String("doc") || ext == QLatin1String("docx");
}

QPushButton *libraryBarButton(const QString &text, QWidget *parent)
{
    auto *b = shell::flatButton(text, parent, QStringLiteral("libraryBarButton"));
    b->setFlat(false);
    return b;
}

// The empty line of a tab: a title and a hint.
QWidget *libraryEmptyBlock(const QString &title, const QString &hint, QWidget *parent)
{
    auto *w = new QWidget(parent);
    // emptyText finds the block by this object name and reads the title back from the accessible
    // name set below.
    w->setObjectName(QStringLiteral("libraryEmpty"));
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 24, 0, 24);
    auto *t = textLabel(title, "evidenceEmptyTitle", w, false);
    t->setAlignment(Qt::AlignHCenter);
    auto *h = textLabel(hint, "evidenceMuted", w);
    h->setAlignment(Qt::AlignHCenter);
    col->addWidget(t);
    col->addWidget(h);
    w->setAccessibleName(title);
    return w;
}

// Saves a copy of a paper where the user chooses (the local copy, else the cloud copy's bytes);
// failures are only logged.
QCoro::Task<> savePaperCopy(db::MediaItem item)
{
    // No caller awaits this task, so an exception has to end here. The item is a by-value
    // parameter and lives in the coroutine frame, so the save can go on after the row that started
    // it has been rebuilt.
    try {
        QCoro::Task<media::SaveToDiskResult> saving = media::saveMediaToDisk(item);
        const media::SaveToDiskResult result = co_await saving;
        if (const auto text = media::saveToDiskMessage(result))
            log::warn("BrambleEvidence", QStringLiteral("Download failed: ") + *text);
    } catch (...) {
        log::warn("BrambleEvidence", QStringLiteral("Download failed: ") + bc::errorText(std::current_exception()));
    }
}

} // namespace

// Holds the widgets, the last content read and the state of the form, the preview and the running
// tasks. The page owns it, so a coroutine with a pointer to it must first check that the page
// still exists.
class EvidenceLibraryPagePrivate {
public:
    EvidenceLibraryPagePrivate(EvidenceLibraryPage *q, LibraryGroups g, LibraryTarget target)
        : q(q), g(std::move(g)), target(std::move(target))
    {
    }

    EvidenceLibraryPage *q;
    LibraryGroups g;
    LibraryTarget target;
    // The page as last read by reload. Tab counts, card positions and the comparison that avoids
    // needless note saves refer to this copy.
    LibraryPageContent content;
    // The name the key papers tab was last matched against; updateBar compares it, so store
    // changes that leave the name alone do not rebuild that tab.
    QString procName;
    // Both tables stay null until the worker in loadTables finishes, and on section pages for
    // good.
    std::shared_ptr<const PaperIndex> papers;
    std::shared_ptr<const TextbookIndex> readings;

    QLabel *crumb = nullptr;
    QPushButton *back = nullptr, *pubmed = nullptr, *upload = nullptr, *addRef = nullptr, *fetch = nullptr;
    QLineEdit *cite = nullptr;
    QLabel *citeNotice = nullptr;
    QTabBar *tabs = nullptr;
    QStackedWidget *stack = nullptr;
    // keyList stays null on a section page, which has no key papers tab; showKey tests for that.
    QVBoxLayout *keyList = nullptr, *filesList = nullptr, *refsList = nullptr;
    QFrame *form = nullptr;
    QLabel *formHeading = nullptr;
    QLineEdit *title = nullptr, *authors = nullptr, *journal = nullptr, *year = nullptr, *url = nullptr;
    QComboBox *level = nullptr;
    card::RichTextArea *formNotes = nullptr;
    QPushButton *submit = nullptr, *cancel = nullptr;
    card::RichTextArea *notes = nullptr;
    media::DropOverlay *overlay = nullptr;
    media::DropZone *dropZone = nullptr;
    QString emptyShown;

    // What the open form works on: a position and the entry list as it stood when the form opened.
    // The two belong together, since the position may mean another reference in a newer list.
    struct Editing {
        int index = -1; // -1: a new reference
        QJsonArray seen;
    };
    std::optional<Editing> editing;
    // The viewer is a child of a row and is deleted with it, hence the guarded pointer.
    QPointer<QWidget> inlineViewer;
    // Media id of the paper whose inline preview is open, 0 for none.
    qint64 previewing = 0;
    // Stops a second look-up started with Return, which the disabled button does not block.
    bool fetching = false;
    bool uploading = false;
    QStringList fileNames;
    QStringList refTitles;

    bool section() const { return target.isSection(); }
    // A section page has Papers at 0 and References at 1; the key papers tab moves both up by one
    // on a procedure page.
    int refsTab() const { return section() ? 1 : 2; }
    // Looks the name up in the store on each call, so a rename is picked up. A record that is gone
    // gives an empty string.
    QString name() const
    {
        const auto held = g.store.snapshot();
        if (section()) {
            const auto s = shell::findById(held->customSections, target.sectionId);
            return s ? s->name : QString();
        }
        const auto p = shell::findById(held->procedures, target.procedureId);
        return p ? p->name : QString();
    }

    void build();
    void buildForm(QWidget *parent, QVBoxLayout *layout);
    QScrollArea *tabPage(QVBoxLayout **list);
    void updateBar();
    void updateTabs();
    void showKey();
    void showFiles();
    void showRefs();
    void openForm(std::optional<int> index);
    void closeForm();
    void submitForm();
    void startFetch();
    void applyCitation(const CitationResult &r);
    void addPaper(const FoundationalPaper &p);
    void pickAndUpload();
    void addStaged(const media::StagedFile &staged);
    void togglePreview(const db::MediaItem &m, QWidget *row, QPushButton *button);
    void openViewer(const QList<db::MediaItem> &openable, int at);
    void loadTables();
    void notice(const QString &text) { g.nav.setUploadNotice(text); }
};

// Makes one scrolling tab and hands back, through list, the inner layout its rows go into. The
// stretch that keeps rows at the top sits in the outer column, so clearing the inner layout leaves
// it in place. The inner layout's parentWidget is the body, which is where new rows get their
// parent from.
QScrollArea *EvidenceLibraryPagePrivate::tabPage(QVBoxLayout **list)
{
    auto *scroll = new QScrollArea(stack);
    scroll->setObjectName(QStringLiteral("libraryPageScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("libraryPageBody"));
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 8, 0, 16);
    col->setSpacing(8);
    auto *inner = new QVBoxLayout;
    inner->setSpacing(8);
    col->addLayout(inner);
    col->addStretch(1);
    scroll->setWidget(body);
    *list = inner;
    return scroll;
}

// Creates the widgets and connections once; the other methods fill them. They use the pointers set
// here without testing them, apart from keyList, so this has to run first.
void EvidenceLibraryPagePrivate::build()
{
    auto *col = new QVBoxLayout(q);
    col->setContentsMargins(28, 18, 28, 12);
    col->setSpacing(10);

    // 1. The bar.
    auto *bar = new QHBoxLayout;
    back = libraryBarButton(QStringLiteral("← All Library"), q);
    crumb = textLabel(QString(), "libraryCrumb", q, false);
    pubmed = libraryBarButton(QStringLiteral("PubMed ↗"), q);
    pubmed->setToolTip(section() ? QStringLiteral("Search PubMed") : QStringLiteral("Search PubMed for this procedure"));
    bar->addWidget(back);
    bar->addSpacing(8);
    bar->addWidget(crumb, 1);
    bar->addWidget(pubmed);
    col->addLayout(bar);
    QObject::connect(back, &QPushButton::clicked, q, [this] {
        // Going back clears the selection that belongs to this page's kind; a video target changes
        // neither.
        if (target.kind == LibraryKind::Video)
            return;
        if (section())
            g.nav.setSelectedEvidenceCustomSection(std::nullopt);
        else
            g.nav.setSelectedEvidenceProc(std::nullopt);
    });
    QObject::connect(pubmed, &QPushButton::clicked, q, [this] { openStoredLink(pubmedSearchUrl(name())); });

    // 2. The action bar.
    auto *actions = new QHBoxLayout;
    upload = libraryBarButton(QStringLiteral("↑ Upload Paper"), q);
    addRef = libraryBarButton(QStringLiteral("+ Add Reference"), q);
    cite = new QLineEdit(q);
    cite->setObjectName(QStringLiteral("libraryCite"));
    cite->setPlaceholderText(QStringLiteral("Paste PubMed, DOI, or journal URL to auto-cite…"));
    cite->setAccessibleName(QStringLiteral("Paste PubMed, DOI, or journal URL to auto-cite"));
    fetch = libraryBarButton(QStringLiteral("Fetch Citation"), q);
    fetch->setEnabled(false);
    actions->addWidget(upload);
    actions->addWidget(addRef);
    actions->addWidget(cite, 1);
    actions->addWidget(fetch);
    col->addLayout(actions);
    citeNotice = textLabel(QStringLiteral("Could not auto-fill. Please fill in manually."), "evidenceNotice", q);
    citeNotice->hide();
    col->addWidget(citeNotice);
    QObject::connect(upload, &QPushButton::clicked, q, [this] { pickAndUpload(); });
    QObject::connect(addRef, &QPushButton::clicked, q, [this] { openForm(std::nullopt); });
    QObject::connect(cite, &QLineEdit::textChanged, q, [this] { fetch->setEnabled(!fetching && !cite->text().trimmed().isEmpty()); });
    QObject::connect(cite, &QLineEdit::returnPressed, q, [this] { startFetch(); });
    QObject::connect(fetch, &QPushButton::clicked, q, [this] { startFetch(); });

    // 3. The tabs.
    tabs = new QTabBar(q);
    tabs->setDrawBase(false);
    tabs->setExpanding(false);
    tabs->setAccessibleName(QStringLiteral("Evidence tabs"));
    // Tabs and stack pages are joined by index alone, so they have to be added in the same order
    // and under the same condition. refsTab and updateTabs count on that order too.
    if (!section()) {
        // QTabBar takes a single ampersand as a shortcut mark, so it is doubled to show as one.
        // The accessible name takes the plain text.
        tabs->addTab(QStringLiteral("Key Papers && Textbooks"));
        tabs->setAccessibleTabName(0, QStringLiteral("Key Papers & Textbooks"));
    }
    tabs->addTab(QStringLiteral("Papers (0)"));
    tabs->addTab(QStringLiteral("References (0)"));
    tabs->addTab(QStringLiteral("Notes"));
    col->addWidget(tabs);
    stack = new QStackedWidget(q);
    col->addWidget(stack, 1);
    if (!section())
        stack->addWidget(tabPage(&keyList));
    stack->addWidget(tabPage(&filesList));
    // The form and the cards share this tab, but the cards get a layout of their own below the
    // form, so showRefs can clear them without deleting the form.
    QVBoxLayout *refsColumn = nullptr;
    stack->addWidget(tabPage(&refsColumn));
    buildForm(refsColumn->parentWidget(), refsColumn);
    refsList = new QVBoxLayout;
    refsList->setSpacing(8);
    refsColumn->addLayout(refsList);

    // Notes.
    auto *notesPage = new QWidget(stack);
    notesPage->setObjectName(QStringLiteral("libraryPageBody"));
    auto *nc = new QVBoxLayout(notesPage);
    nc->setContentsMargins(0, 8, 0, 8);
    if (!section())
        nc->addWidget(textLabel(QStringLiteral("Evidence Notes"), "evidenceSubhead", notesPage, false));
    notes = new card::RichTextArea(notesPage);
    notes->setRows(12);
    notes->setAccessibleName(section() ? QStringLiteral("Notes") : QStringLiteral("Evidence Notes"));
    notes->setPlaceholderText(section() ? QStringLiteral("Add notes, annotations, or commentary for this section…")
                                        : QStringLiteral("Clinical notes, teaching points, or general evidence commentary for this procedure…"));
    nc->addWidget(notes);
    nc->addStretch(1);
    stack->addWidget(notesPage);
    // Saves the notes as they change. A sealed placeholder is never written back, and html equal
    // to content.notes is skipped. A successful save moves content.notes on to the new html; after
    // a failure it keeps the old value, so the next change tries again.
    QObject::connect(notes, &card::RichTextArea::htmlChanged, q, [this](const QString &html) {
        if (store::isSealedPlaceholder(content.notes) || html == content.notes)
            return;
        const LibraryEdit saved = g.library.saveNotes(target, html);
        if (saved.ok())
            content.notes = html;
        else
            notice(QStringLiteral("The notes could not be saved: ") + saved.error);
    });
    QObject::connect(tabs, &QTabBar::currentChanged, stack, &QStackedWidget::setCurrentIndex);

    // Papers dropped anywhere on the page.
    overlay = new media::DropOverlay(q, QStringLiteral("Drop papers here"));
    // The whole page takes drops. Accepted files reach addFiles as bytes, while the picker hands
    // over a path; refused ones end in a notice.
    media::DropZoneOptions options;
    options.accept = media::DOCUMENT_EXTENSIONS;
    options.multiple = true;
    options.onFiles = [this](QList<media::DroppedFile> files) { q->addFiles(files); };
    options.onReject = [this](const QString &text) { notice(text + QStringLiteral(" Papers accept PDF, Word, PowerPoint and images.")); };
    options.onOverChanged = [this](bool over) { overlay->setShown(over); };
    dropZone = new media::DropZone(q, std::move(options));
}

void EvidenceLibraryPagePrivate::buildForm(QWidget *parent, QVBoxLayout *layout)
{
    form = new QFrame(parent);
    form->setObjectName(QStringLiteral("evidenceForm"));
    form->setAccessibleName(QStringLiteral("Reference form"));
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(12, 12, 12, 12);
    formHeading = textLabel(QStringLiteral("New Reference"), "evidenceSubhead", form, false);
    column->addWidget(formHeading);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(4);
    // Puts a label above its widget: form row r takes grid rows 2r and 2r + 1. Year, at row 2 and
    // column 1, gets its label in grid row 4 and its field in row 5. The accessible name drops the
    // required mark, so "Title *" becomes "Title".
    auto field = [&](const QString &label, QWidget *w, int row, int col, int span = 1) {
        auto *l = textLabel(label, "evidenceMuted", form, false);
        l->setBuddy(w);
        w->setAccessibleName(QString(label).remove(QStringLiteral(" *")));
        grid->addWidget(l, row * 2, col, 1, span);
        grid->addWidget(w, row * 2 + 1, col, 1, span);
    };
    title = new QLineEdit(form);
    title->setPlaceholderText(section() ? QStringLiteral("Study title...") : QStringLiteral("Article or study title"));
    field(QStringLiteral("Title *"), title, 0, 0, 2);
    authors = new QLineEdit(form);
    authors->setPlaceholderText(section() ? QStringLiteral("Smith J, Jones A") : QStringLiteral("Smith J, Jones A, Brown K, et al."));
    field(QStringLiteral("Authors"), authors, 1, 0, 2);
    journal = new QLineEdit(form);
    journal->setPlaceholderText(section() ? QStringLiteral("Journal name") : QStringLiteral("J Bone Joint Surg Am"));
    field(QStringLiteral("Journal"), journal, 2, 0);
    year = new QLineEdit(form);
    year->setPlaceholderText(QStringLiteral("2024"));
    year->setMaxLength(4);
    field(QStringLiteral("Year"), year, 2, 1);
    level = new QComboBox(form);
    // The first entry carries an empty string as data, so a reference saved with no level chosen
    // gets an empty level.
    level->addItem(QStringLiteral("Select level..."), QString());
    for (const QString &l : evidenceLevels())
        level->addItem(l, l);
    field(QStringLiteral("Evidence Level"), level, 3, 0);
    url = new QLineEdit(form);
    url->setPlaceholderText(pubmedPageUrl(QStringLiteral("12345678")));
    field(QStringLiteral("URL / DOI"), url, 3, 1);
    formNotes = new card::RichTextArea(form);
    formNotes->setRows(3);
    formNotes->setPlaceholderText(QStringLiteral("Key findings, clinical relevance..."));
    field(QStringLiteral("Notes / Summary"), formNotes, 4, 0, 2);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    column->addLayout(grid);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel = new QPushButton(QStringLiteral("Cancel"), form);
    submit = new QPushButton(QStringLiteral("Add Reference"), form);
    submit->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(submit);
    column->addLayout(buttons);
    form->hide();
    layout->addWidget(form);
    // The title is the one required field. openForm sets the button state itself as well, because
    // setting the text a field already holds sends no textChanged.
    QObject::connect(title, &QLineEdit::textChanged, q, [this] { submit->setEnabled(!title->text().trimmed().isEmpty()); });
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { closeForm(); });
    QObject::connect(submit, &QPushButton::clicked, q, [this] { submitForm(); });
}

// Builds the crumb from the store, for example "Spine › Laminectomy", or just "Laminectomy" when
// the subspecialty is not found. An empty procedure name reads "Procedure".
void EvidenceLibraryPagePrivate::updateBar()
{
    const QString n = name();
    if (section()) {
        crumb->setText(QStringLiteral("Custom Section › ") + n);
    } else {
        const auto held = g.store.snapshot();
        const auto p = shell::findById(held->procedures, target.procedureId);
        const auto s = p ? shell::findById(held->subspecialties, p->subspecialty_id) : nullptr;
        const QString shown = n.isEmpty() ? QStringLiteral("Procedure") : n;
        crumb->setText(s ? s->name + QStringLiteral(" › ") + shown : shown);
    }
    crumb->setAccessibleName(crumb->text());
    // Key papers are matched by name, so a renamed procedure needs that tab rebuilt. Other changes
    // in the watched tables stop here.
    if (!section() && n != procName) {
        procName = n;
        showKey();
    }
}

// Counts come from content, so this runs after it is read. With 3 files and 5 entries a procedure
// page gets "Papers (3)" at index 1 and "References (5)" at index 2; a section page has them at 0
// and 1.
void EvidenceLibraryPagePrivate::updateTabs()
{
    const int base = section() ? 0 : 1;
    tabs->setTabText(base, QStringLiteral("Papers (%1)").arg(content.files.size()));
    tabs->setTabText(base + 1, QStringLiteral("References (%1)").arg(content.entries.size()));
}

// ---- Key papers and textbooks ----------------------------------------------------------------------

void EvidenceLibraryPagePrivate::loadTables()
{
    if (section())
        return;
    using Tables = std::pair<std::shared_ptr<const PaperIndex>, std::shared_ptr<const TextbookIndex>>;
    // The tables are loaded on a worker thread and taken over on the page's thread. The watcher is
    // a child of the page and the page is the slot's context, so a page closed early gets no late
    // result. The connection is made before setFuture, so a load that ends at once is not missed.
    auto *watcher = new QFutureWatcher<Tables>(q);
    QObject::connect(watcher, &QFutureWatcher<Tables>::finished, q, [this, watcher] {
        const Tables t = watcher->result();
        watcher->deleteLater();
        papers = t.first;
        readings = t.second;
        showKey();
    });
    watcher->setFuture(QtConcurrent::run([] { return Tables{loadFoundationalPapers(), loadTextbookReadings()}; }));
}

// Rebuilds the key papers tab from the tables, the procedure name and the current references. The
// constructor's reload runs it before the tables have arrived, so the match functions must accept
// null; loadTables runs it again once they are in.
void EvidenceLibraryPagePrivate::showKey()
{
    if (!keyList)
        return;
    clearPageLayout(keyList);
    QWidget *parent = keyList->parentWidget();
    const std::vector<FoundationalPaper> list = matchFoundationalPapers(papers.get(), procName);
    const auto refsOf = matchTextbookReadings(readings.get(), procName);
    const std::vector<TextbookRow> rows = refsOf && readings ? textbookRows(*readings, *refsOf) : std::vector<TextbookRow>{};
    if (list.empty() && rows.empty()) {
        keyList->addWidget(libraryEmptyBlock(QStringLiteral("No key papers or textbook chapters are listed for this procedure"),
                                      QStringLiteral("Your own papers and references are in the other tabs."), parent));
        return;
    }
    const std::vector<EvidenceReference> refs = referencesFromJson(content.entries);
    if (!list.empty())
        keyList->addWidget(textLabel(QStringLiteral("Foundational papers"), "evidenceSubhead", parent, false));
    for (size_t i = 0; i < list.size(); ++i) {
        const FoundationalPaper &p = list[i];
        auto *row = new QFrame(parent);
        row->setObjectName(QStringLiteral("evidenceRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 8, 10, 8);
        line->addWidget(textLabel(QString::number(i + 1), "evidenceRank", row, false), 0, Qt::AlignTop);
        auto *text = new QVBoxLayout;
        auto *t = linkLabel(p.title, pubmedPageUrl(p.pmid), QStringLiteral("Open on PubMed"), row);
        QObject::connect(t, &QLabel::linkActivated, q, [](const QString &u) { openStoredLink(u); });
        text->addWidget(t);
        QStringList parts;
        // Empty parts are left out so that no separator stands alone, and a year of 0 counts as
        // unknown. Authors "Smith J", no journal and year 0 give just "Smith J".
        for (const QString &s : {p.authors, p.journal, p.year ? QString::number(p.year) : QString()})
            if (!s.isEmpty())
                parts << s;
        text->addWidget(textLabel(parts.join(QStringLiteral(" · ")), "evidenceLine", row));
        if (!p.why.isEmpty())
            text->addWidget(textLabel(p.why, "evidenceWhy", row));
        auto *chips = new QHBoxLayout;
        chips->addWidget(makeBadge(p.type.isEmpty() ? QStringLiteral("Review") : p.type, paperTypeTone(p.type), row));
        chips->addStretch();
        const bool already = paperInReferences(p, refs);
        auto *add = new QPushButton(already ? QStringLiteral("In my references") : QStringLiteral("Add to my references"), row);
        add->setEnabled(!already);
        add->setAccessibleName(add->text() + QStringLiteral(": ") + p.title);
        // The paper is captured by value because list is gone by the time of the click.
        QObject::connect(add, &QPushButton::clicked, q, [this, p] { addPaper(p); });
        chips->addWidget(add);
        text->addLayout(chips);
        line->addLayout(text, 1);
        keyList->addWidget(row);
    }
    if (!rows.empty())
        keyList->addWidget(textLabel(QStringLiteral("Textbook readings"), "evidenceSubhead", parent, false));
    for (const TextbookRow &r : rows) {
        auto *row = new QFrame(parent);
        row->setObjectName(QStringLiteral("evidenceRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 10, 6);
        const bool oku = r.kind == QLatin1String("OKU");
        line->addWidget(makeBadge(r.kind, oku ? BadgeTone::Info : BadgeTone::Success, row), 0, Qt::AlignVCenter);
        line->addWidget(textLabel(r.source, "evidenceSubhead", row, false));
        auto *link = linkLabel(r.detail, r.url, oku ? QStringLiteral("Open this book on the AAOS store")
                                                    : QStringLiteral("Open the free chapter on NCBI Bookshelf"), row);
        QObject::connect(link, &QLabel::linkActivated, q, [](const QString &u) { openStoredLink(u); });
        line->addWidget(link, 1);
        keyList->addWidget(row);
    }
}

// Appends the paper as a reference. The check is made again inside the edit, on the list as it
// stands then, because the button's state dates from the last rebuild; a paper already there
// leaves the list unchanged. The reload brings the button and the tab count up to date.
void EvidenceLibraryPagePrivate::addPaper(const FoundationalPaper &p)
{
    const EvidenceReference r = referenceFromPaper(p);
    const LibraryEdit saved = g.library.editList(target, [p, r](const QJsonArray &now) -> std::optional<QJsonArray> {
        if (paperInReferences(p, referencesFromJson(now)))
            return now;
        QJsonArray next = now;
        next.append(referenceToJson(r));
        return next;
    });
    if (!saved.ok())
        notice(QStringLiteral("The reference could not be saved: ") + saved.error);
    q->reload();
}

// ---- Papers ----------------------------------------------------------------------------------------

void EvidenceLibraryPagePrivate::showFiles()
{
    // The inline viewer is a child of one of these rows and goes with it, so its pointer and the
    // previewed id are reset too. A reload therefore closes an open preview.
    clearPageLayout(filesList);
    inlineViewer = nullptr;
    previewing = 0;
    fileNames.clear();
    QWidget *parent = filesList->parentWidget();
    if (content.files.isEmpty()) {
        filesList->addWidget(libraryEmptyBlock(QStringLiteral("No papers uploaded yet"),
                                        QStringLiteral("Click \"Upload Paper\" above to add PDFs, Word docs, or other documents"), parent));
        return;
    }
    // A paper whose upload finished keeps only its cloud copy; it opens from there.
    QList<db::MediaItem> openable;
    // The full-window viewer pages over this shorter list, so positions in it differ from row
    // numbers. With a.pdf, b.pptx and c.docx all stored, openable holds a.pdf and c.docx, and at
    // below is 0, -1 and 1. A row with -1 gets a plain label and no preview button.
    for (const db::MediaItem &m : std::as_const(content.files))
        if (isPaperDocument(m.file_name) &&
            (QFileInfo::exists(media::repairMediaPath(m.file_path)) || !m.storage_path.value_or(QString()).isEmpty()))
            openable << m;
    for (const db::MediaItem &m : std::as_const(content.files)) {
        const QString name = shownFileName(m.file_name);
        fileNames << name;
        const QString path = media::repairMediaPath(m.file_path);
        const bool local = !path.isEmpty() && QFileInfo::exists(path);
        const int at = int(openable.indexOf(m));
        auto *row = new QFrame(parent);
        row->setObjectName(QStringLiteral("evidenceRow"));
        row->setAccessibleName(name);
        auto *rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(10, 6, 6, 6);
        auto *line = new QHBoxLayout;
        rowColumn->addLayout(line);
        auto *icon = textLabel(fileBadge(name), "evidenceRank", row, false);
        icon->setAccessibleName(fileBadge(name) + QStringLiteral(" file"));
        line->addWidget(icon);
        if (at >= 0) {
            auto *link = new QPushButton(name, row);
            link->setFlat(true);
            link->setToolTip(QStringLiteral("Click to preview and annotate"));
            link->setAccessibleName(name);
            // The list is captured with the index, so the two still fit together if content.files
            // is read again.
            QObject::connect(link, &QPushButton::clicked, q, [this, openable, at] { openViewer(openable, at); });
            line->addWidget(link);
        } else {
            line->addWidget(textLabel(name, "evidenceSubhead", row, false));
        }
        line->addWidget(textLabel(usShortDate(m.created_at), "evidenceMuted", row, false));
        line->addStretch();
        if (at >= 0) {
            auto *pv = new QPushButton(previewing == m.id ? QStringLiteral("▲ Hide") : QStringLiteral("▼ Preview"), row);
            pv->setAccessibleName(QStringLiteral("Preview ") + name);
            QObject::connect(pv, &QPushButton::clicked, q, [this, m, row, pv] { togglePreview(m, row, pv); });
            line->addWidget(pv);
        }
        if (local || m.storage_path) {
            auto *down = card::smallButton(QStringLiteral("⬇"), QStringLiteral("Download"), row);
            down->setAccessibleName(QStringLiteral("Download ") + name);
            QObject::connect(down, &QToolButton::clicked, q, [m] { savePaperCopy(m); });
            line->addWidget(down);
        }
        // Opening with the system needs a file on this disk; a cloud copy alone gives no Open
        // button.
        if (local) {
            auto *open = new QPushButton(QStringLiteral("Open"), row);
            open->setAccessibleName(QStringLiteral("Open ") + name);
            QObject::connect(open, &QPushButton::clicked, q, [path, name] { media::openWithSystem(path, name); });
            line->addWidget(open);
        }
        auto *remove = card::smallButton(QStringLiteral("×"), QStringLiteral("Remove"), row);
        remove->setAccessibleName(QStringLiteral("Remove ") + name);
        const qint64 id = m.id;
        // The deletion waits for the next turn of the event loop. deleteFile asks a question and
        // rebuilds the rows, this button's included, so the click has to return first.
        QObject::connect(remove, &QToolButton::clicked, q, [this, id] {
            QTimer::singleShot(0, q, [this, id] { q->deleteFile(id); });
        });
        line->addWidget(remove);
        filesList->addWidget(row);
    }
}

// Opens the preview under a row, or closes it if it was open there. One preview is open at a time:
// with paper 7 open, a click on paper 9 removes the viewer of 7, resets its button and opens 9. A
// second click on 9 leaves previewing at 0.
void EvidenceLibraryPagePrivate::togglePreview(const db::MediaItem &m, QWidget *row, QPushButton *button)
{
    if (inlineViewer) {
        inlineViewer->hide();
        inlineViewer->deleteLater();
        inlineViewer = nullptr;
    }
    const bool same = previewing == m.id;
    // The button used before is not remembered but found by its text, so these captions must match
    // those set in showFiles.
    for (QPushButton *b : filesList->parentWidget()->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("▲ Hide"))
            b->setText(QStringLiteral("▼ Preview"));
    if (same) {
        previewing = 0;
        return;
    }
    previewing = m.id;
    button->setText(QStringLiteral("▲ Hide"));
    const bool pdf = QFileInfo(m.file_name).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0;
    QWidget *viewer = nullptr;
    // Both doc and docx go to the Word reader; isPaperDocument lets through no other suffix
    // besides pdf.
    if (pdf)
        viewer = new media::PdfViewer(g.annotations.get(), row);
    else
        viewer = new media::DocxViewer(g.annotations.get(), row);
    viewer->setMinimumHeight(520);
    // The cast relies on showFiles giving the row a QVBoxLayout.
    static_cast<QVBoxLayout *>(row->layout())->addWidget(viewer);
    inlineViewer = viewer;
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would be lost, because the lambda object ends with this call while
    // the read may still be waiting.
    auto run = [](QPointer<QWidget> viewer, media::SettingsMediaActions *media, db::MediaItem item, bool pdf) -> QCoro::Task<> {
        std::optional<QByteArray> bytes;
        try {
            // The local copy read off the GUI thread, else the cloud copy; within the single-file limit.
            QCoro::Task<std::optional<QByteArray>> reading = media->fileBytes(item);
            bytes = co_await reading;
        } catch (...) {
            log::warn("BrambleEvidence", QStringLiteral("A paper could not be previewed: ") + bc::errorText(std::current_exception()));
        }
        // The preview may have been closed or its row rebuilt during the read; the bytes are
        // dropped then.
        if (!viewer)
            co_return;
        // A failed read and a paper with no copy both get here with bytes empty and show the same
        // text; the log entry above tells them apart.
        const QString missing = QStringLiteral("No local or cloud copy of this file is available.");
        if (pdf) {
            auto *reader = static_cast<media::PdfViewer *>(viewer.data());
            bytes ? reader->openBytes(*bytes, item.id) : reader->showFailure(missing);
        } else {
            auto *reader = static_cast<media::DocxViewer *>(viewer.data());
            bytes ? reader->openBytes(*bytes, item.file_name, item.id) : reader->showFailure(missing);
        }
    };
    run(QPointer<QWidget>(viewer), &g.media, m, pdf);
}

// The full-window viewer: the PDF reader in its automatic fit or the Word reader, paged over the
// papers that can be opened.
void EvidenceLibraryPagePrivate::openViewer(const QList<db::MediaItem> &openable, int at)
{
    card::DocumentPreviewOps ops;
    media::SettingsMediaActions *media = &g.media;
    ops.bytes = [media](db::MediaItem item) { return media->fileBytes(std::move(item)); };
    ops.download = [](const db::MediaItem &m) { savePaperCopy(m); };
    ops.annotations = g.annotations;
    card::DocumentPreview::open(q->window(), openable, at, std::move(ops));
}

// Lets the user pick one document and adds it. The uploading flag and the disabled button cover
// the time the picker is open and are cleared before the file is added. With neither a pick nor a
// failure, it ends without a notice.
void EvidenceLibraryPagePrivate::pickAndUpload()
{
    if (uploading)
        return;
    uploading = true;
    upload->setText(QStringLiteral("Uploading…"));
    upload->setEnabled(false);
    auto run = [](QPointer<EvidenceLibraryPage> self, EvidenceLibraryPagePrivate *d) -> QCoro::Task<> {
        std::optional<media::PickedLocalFile> picked;
        QString failure;
        try {
            QCoro::Task<std::optional<media::PickedLocalFile>> picking = media::pickDocumentFile();
            picked = co_await picking;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        // This check comes before d is used, because the page owns d and may have been closed
        // while the picker was open.
        if (!self)
            co_return;
        d->uploading = false;
        d->upload->setText(QStringLiteral("↑ Upload Paper"));
        d->upload->setEnabled(true);
        if (!failure.isEmpty())
            d->notice(QStringLiteral("That file could not be added: ") + failure);
        else if (picked)
            d->addStaged({picked->filePath, picked->fileName, std::nullopt});
    };
    run(QPointer<EvidenceLibraryPage>(q), this);
}

// Common end of picking and dropping a file. The page is reloaded after a failure as well, so the
// rows show what is stored.
void EvidenceLibraryPagePrivate::addStaged(const media::StagedFile &staged)
{
    try {
        g.library.addFile(target, staged);
    } catch (...) {
        notice(QStringLiteral("That file could not be added: ") + bc::errorText(std::current_exception()));
    }
    q->reload();
}

// ---- References ------------------------------------------------------------------------------------

void EvidenceLibraryPagePrivate::showRefs()
{
    // The empty block below is held back while the form is on screen, so openForm and closeForm
    // show or hide the form before they call this.
    clearPageLayout(refsList);
    refTitles.clear();
    QWidget *parent = refsList->parentWidget();
    const std::vector<EvidenceReference> refs = referencesFromJson(content.entries);
    if (refs.empty() && !form->isVisible()) {
        refsList->addWidget(libraryEmptyBlock(QStringLiteral("No references yet"),
                                       QStringLiteral("Paste a URL above to auto-cite, or click \"Add Reference\" to enter manually."), parent));
        return;
    }
    for (int i = 0; i < int(refs.size()); ++i) {
        refTitles << refs[size_t(i)].title;
        ReferenceCardActions actions;
        // Both actions wait for the next turn of the event loop, because openForm and
        // deleteReference can rebuild the cards, including the one that was clicked. The position
        // i refers to content.entries as parsed above.
        actions.edit = [this, i] { QTimer::singleShot(0, q, [this, i] { openForm(i); }); };
        actions.remove = [this, i] { QTimer::singleShot(0, q, [this, i] { q->deleteReference(i); }); };
        refsList->addWidget(makeReferenceCard(refs[size_t(i)], true, std::move(actions), parent));
    }
}

// Fills the form for a new reference, or for the one at index, and brings it up. An index out of
// range changes nothing. The order at the end matters: the tab is selected first because a widget
// in a hidden tab is not visible, the form is shown next, and showRefs then sees it and leaves out
// the empty block.
void EvidenceLibraryPagePrivate::openForm(std::optional<int> index)
{
    Editing e;
    EvidenceReference r;
    const std::vector<EvidenceReference> refs = referencesFromJson(content.entries);
    if (index) {
        if (*index < 0 || *index >= int(refs.size()))
            return;
        e.index = *index;
        // submitForm bases the replacement on this copy. For a new reference it stays empty and
        // the index stays -1.
        e.seen = content.entries;
        r = refs[size_t(*index)];
    }
    editing = e;
    formHeading->setText(index ? QStringLiteral("Edit Reference") : QStringLiteral("New Reference"));
    submit->setText(index ? QStringLiteral("Update") : QStringLiteral("Add Reference"));
    title->setText(r.title);
    authors->setText(r.authors);
    journal->setText(r.journal);
    year->setText(r.year);
    // A level the combo box does not offer gives -1 and falls back to entry 0, the placeholder.
    const int at = level->findData(r.level);
    level->setCurrentIndex(at < 0 ? 0 : at);
    url->setText(r.url);
    formNotes->setHtml(r.notes);
    submit->setEnabled(!r.title.trimmed().isEmpty());
    tabs->setCurrentIndex(refsTab());
    form->show();
    showRefs();
    title->setFocus();
}

// Drops the edit without saving. The form is hidden before showRefs, so an empty list gets its
// empty block back.
void EvidenceLibraryPagePrivate::closeForm()
{
    editing.reset();
    form->hide();
    citeNotice->hide();
    showRefs();
}

// Writes the form to the stored list. If the list changed meanwhile or the save failed, the form
// stays open with its text, so nothing typed is lost. On success it is hidden before reload,
// because reload leaves the cards alone while the form is visible.
void EvidenceLibraryPagePrivate::submitForm()
{
    if (!editing || title->text().trimmed().isEmpty())
        return;
    formNotes->flushChange();
    EvidenceReference r;
    r.title = title->text().trimmed();
    r.authors = authors->text().trimmed();
    r.journal = journal->text().trimmed();
    r.year = year->text().trimmed();
    r.level = level->currentData().toString();
    r.url = url->text().trimmed();
    r.notes = text::sanitizeHtml(formNotes->html()).trimmed();
    ListChange change;
    if (editing->index >= 0) {
        const std::vector<EvidenceReference> seen = referencesFromJson(editing->seen);
        // An edit keeps the reference's id. openForm checked the index against this same list, so
        // it is in range here.
        r.id = seen[size_t(editing->index)].id;
        change = LibraryActions::replaceReference(editing->seen, editing->index, r);
    } else {
        r.id = nextEntryId();
        change = LibraryActions::addReference(r);
    }
    const LibraryEdit saved = g.library.editList(target, change);
    if (saved.result == LibraryEdit::Changed) {
        notice(EvidenceLibraryPage::kChangedWhileEditing);
        return;
    }
    if (!saved.ok()) {
        notice(QStringLiteral("The reference could not be saved: ") + saved.error);
        return;
    }
    editing.reset();
    form->hide();
    citeNotice->hide();
    q->reload();
}

// ---- Auto-cite -------------------------------------------------------------------------------------

void EvidenceLibraryPagePrivate::startFetch()
{
    // Return in the field comes here even while the button is disabled, so blank text and a
    // running look-up are tested again.
    const QString text = cite->text().trimmed();
    if (fetching || text.isEmpty())
        return;
    fetching = true;
    fetch->setText(QStringLiteral("Fetching…"));
    fetch->setEnabled(false);
    citeNotice->hide();
    auto lookup = g.hooks.citation ? g.hooks.citation : [](QString t) { return fetchCitation(std::move(t)); };
    auto run = [](QPointer<EvidenceLibraryPage> self, EvidenceLibraryPagePrivate *d, decltype(lookup) lookup, QString text) -> QCoro::Task<> {
        // Starts as the stub marked as a fallback, so an exception in the look-up still leaves
        // applyCitation something to fill in and makes the notice appear.
        CitationResult result{stubCitation(text), true};
        try {
            result = co_await lookup(text);
        } catch (...) {
            bc::logCaught(QStringLiteral("citation look-up"));
        }
        if (self)
            d->applyCitation(result);
    };
    run(QPointer<EvidenceLibraryPage>(q), this, lookup, text);
}

// Puts a look-up result into the form. A form already open on screen is kept and filled over;
// otherwise a new one is opened. The result's level and notes are not taken over.
void EvidenceLibraryPagePrivate::applyCitation(const CitationResult &result)
{
    fetching = false;
    fetch->setText(QStringLiteral("Fetch Citation"));
    const EvidenceReference &r = result.reference;
    // The look-up fell back to the stub, or found neither title nor authors.
    citeNotice->setVisible(result.fellBack || (r.title.isEmpty() && r.authors.isEmpty()));
    if (!editing || !form->isVisible())
        openForm(std::nullopt);
    // An empty value leaves the field alone, so a partial result does not wipe what was typed.
    // With "Hip study" typed as the title and a result with no title and the year "2019 Mar", the
    // title stays and the year becomes "2019".
    auto merge = [](QLineEdit *field, const QString &value) {
        if (!value.isEmpty())
            field->setText(value);
    };
    merge(title, r.title);
    merge(authors, r.authors);
    merge(journal, r.journal);
    merge(year, r.year.left(4));
    merge(url, r.url);
    // This runs the textChanged handler if there was text, and the button stays disabled until
    // something new is entered.
    cite->clear();
    tabs->setCurrentIndex(refsTab());
    emit q->citationApplied();
}

// ---- The page --------------------------------------------------------------------------------------

EvidenceLibraryPage::EvidenceLibraryPage(LibraryGroups groups, LibraryTarget target, QWidget *parent)
    : QWidget(parent), d(std::make_unique<EvidenceLibraryPagePrivate>(this, std::move(groups), std::move(target)))
{
    // The sheet's QWidget#libraryPage rule matches this name. build comes before the binding,
    // loadTables and reload because what they run writes to the widgets it creates.
    setObjectName(QStringLiteral("libraryPage"));
    widgets::setThemedStyle(this, evidencePageSheet());
    d->build();
    // The selector picks the three tables the crumb is made from, so a rename or a move to another
    // subspecialty runs updateBar.
    store::bindSelector(
        this, d->g.store, [](const store::StoreState &s) { return std::make_tuple(s.procedures, s.subspecialties, s.customSections); },
        [this](const auto &) { d->updateBar(); });
    d->loadTables();
    reload();
}

// Cuts the children's signals to this page before the members go. d is destroyed when this body
// ends, but the child widgets live until the QWidget destructor deletes them, and a signal sent
// during that would run a lambda on a d that is gone.
EvidenceLibraryPage::~EvidenceLibraryPage()
{
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        disconnect(child, nullptr, this, nullptr);
}

const LibraryTarget &EvidenceLibraryPage::target() const { return d->target; }

// Reads the page again and redraws it. content is replaced first, since the methods called after
// it draw from it. A read error is announced and whatever was read is still shown. The key papers
// are redrawn too, because their buttons depend on the reference list.
void EvidenceLibraryPage::reload()
{
    d->content = d->g.library.readPage(d->target);
    if (!d->content.error.isEmpty())
        d->notice(QStringLiteral("This page could not be read in full: ") + d->content.error);
    d->updateTabs();
    d->showFiles();
    if (!d->form->isVisible())
        d->showRefs();
    d->showKey();
    {
        // Loading the text must not count as an edit: with signals on, htmlChanged would run the
        // save handler.
        const QSignalBlocker block(d->notes);
        d->notes->setHtml(d->content.notes);
    }
    // A value this device cannot decrypt is shown as it reads, never saved over.
    d->notes->setReadOnly(store::isSealedPlaceholder(d->content.notes));
}

QLabel *EvidenceLibraryPage::breadcrumb() const { return d->crumb; }
QPushButton *EvidenceLibraryPage::backButton() const { return d->back; }
QPushButton *EvidenceLibraryPage::pubmedButton() const { return d->pubmed; }
QTabBar *EvidenceLibraryPage::tabs() const { return d->tabs; }
QLineEdit *EvidenceLibraryPage::citeInput() const { return d->cite; }
QPushButton *EvidenceLibraryPage::fetchButton() const { return d->fetch; }
QLabel *EvidenceLibraryPage::citeNotice() const { return d->citeNotice; }
QPushButton *EvidenceLibraryPage::addReferenceButton() const { return d->addRef; }
QPushButton *EvidenceLibraryPage::uploadButton() const { return d->upload; }
QWidget *EvidenceLibraryPage::form() const { return d->form; }
QLabel *EvidenceLibraryPage::formHeading() const { return d->formHeading; }
QLineEdit *EvidenceLibraryPage::titleField() const { return d->title; }
QPushButton *EvidenceLibraryPage::formSubmit() const { return d->submit; }
card::RichTextArea *EvidenceLibraryPage::notes() const { return d->notes; }
QStringList EvidenceLibraryPage::referenceTitles() const { return d->refTitles; }
QStringList EvidenceLibraryPage::fileNames() const { return d->fileNames; }

// Gives the title of the empty block on the current tab, or an empty string if there is none. It
// tests isHidden and not isVisible, so the answer does not depend on the page being on screen, and
// blocks cleared but not yet deleted are passed over.
QString EvidenceLibraryPage::emptyText() const
{
    QWidget *page = d->stack->currentWidget();
    for (QWidget *w : page->findChildren<QWidget *>(QStringLiteral("libraryEmpty")))
        if (!w->isHidden() && w->parentWidget() && !w->parentWidget()->isHidden())
            return w->accessibleName();
    return {};
}

void EvidenceLibraryPage::startEdit(int index) { d->openForm(index); }

// Asks, then deletes the reference at this position; an index outside the list is ignored. The
// list is copied before the question and the removal is based on that copy, so a list that changed
// in the meantime is reported through kChangedNotDeleted.
void EvidenceLibraryPage::deleteReference(int index)
{
    const QJsonArray seen = d->content.entries;
    const std::vector<EvidenceReference> refs = referencesFromJson(seen);
    if (index < 0 || index >= int(refs.size()))
        return;
    const QString label = refs[size_t(index)].title.trimmed().isEmpty() ? QStringLiteral("this reference") : refs[size_t(index)].title;
    if (!store::confirmDialog(QStringLiteral("Delete reference \"%1\"?").arg(label)))
        return;
    const LibraryEdit saved = d->g.library.editList(d->target, LibraryActions::removeReference(seen, index));
    if (saved.result == LibraryEdit::Changed)
        d->notice(kChangedNotDeleted);
    else if (!saved.ok())
        d->notice(QStringLiteral("The reference could not be deleted: ") + saved.error);
    reload();
}

// Deletes one paper after a question; an id that is not in content is ignored. The iterator is not
// used after the dialog, since content.files may have been read again by then, and the id alone is
// used from there.
void EvidenceLibraryPage::deleteFile(qint64 mediaId)
{
    const auto it = std::find_if(d->content.files.begin(), d->content.files.end(), [mediaId](const db::MediaItem &m) { return m.id == mediaId; });
    if (it == d->content.files.end())
        return;
    if (!store::confirmDialog(QStringLiteral("Delete \"%1\"?").arg(shownFileName(it->file_name))))
        return;
    if (d->previewing == mediaId)
        d->previewing = 0;
    d->g.media.tryDeleteMedia(mediaId);
    reload();
}

// Stores dropped files one by one, with a try for each, so one that fails does not stop the rest.
// The catch covers staging; addStaged reports its own failures and reloads the page, so three
// staged files mean three reloads.
void EvidenceLibraryPage::addFiles(const QList<media::DroppedFile> &files)
{
    for (const media::DroppedFile &f : files) {
        try {
            if (const std::optional<media::StagedFile> staged = media::stageBytesInMediaFolder(f.fileName, f.bytes))
                d->addStaged(*staged);
        } catch (...) {
            d->notice(QStringLiteral("That file could not be added: ") + bc::errorText(std::current_exception()));
        }
    }
}

} // namespace bc::evidence
