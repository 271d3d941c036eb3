/*
 * Builds the Evidence tab of a card: a search box over landmark papers, textbook readings,
 * uploaded files, an editable reference list and free notes. Store selectors bound in the
 * constructor drive the redraws, so a change made here or elsewhere reaches the widgets by the
 * same path. Reference edits start from the store's present list, find the entry again by what the
 * user saw, and write the whole list back. Slow work (table loading, file copying, citation
 * look-up) finishes later and must check that the tab still exists before touching its private
 * state.
 */
#include "evidence/ui/evidenceTab.h"

#include "card/tabs.h"
#include "card/ui/cardScreen.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/documentPreview.h"
#include "card/ui/sectionCard.h"
#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "evidence/referenceList.h"
#include "evidence/ui/evidenceBadges.h"
#include "evidence/ui/referenceCard.h"
#include "media/mediaExport.h"
#include "media/offThread.h"
#include "media/settingsMediaActions.h"
#include "shell/filePickers.h"
#include "store/cardActions.h"
#include "store/dialogs.h"
#include "store/saveActions.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace bc::evidence {

namespace {

// With 14 matching references the batches hold 6, 3, 3 and 2 cards.
constexpr int kFirstCards = 6; // the first screenful, built at once
constexpr int kLaterCards = 3; // then this many after each paint, so no turn of the event loop runs long

// The selectors go by object name, such as evidenceRow, evidenceForm and the names given to the
// labels below, so a name changed on one side alone loses its styling. The {--name} parts are
// theme tokens and not valid style sheet syntax, so this text has to go through setThemedStyle.
QString sheet()
{
    return QStringLiteral(
        "QLabel#evidenceHint { color: {--text-secondary}; font-size: 12px; }"
        "QLabel#evidenceMuted { color: {--text-muted}; font-size: 12px; }"
        "QLabel#evidenceRank { color: {--text-muted}; font-weight: 700; min-width: 18px; }"
        "QLabel#evidenceLine { color: {--text-secondary}; font-size: 12px; }"
        "QLabel#evidenceWhy { color: {--text-primary}; font-size: 12px; }"
        "QLabel#evidenceNotice { color: {--warn-text}; background: {--warn-bg}; border: 1px solid {--warn-border};"
        " border-radius: 6px; padding: 6px 8px; font-size: 12px; }"
        "QLabel#evidenceEmptyTitle { color: {--text-primary}; font-weight: 600; font-size: 14px; }"
        "QFrame#evidenceRow, QFrame#referenceCard { background: {--bg-white}; border: 1px solid {--border}; border-radius: 8px; }"
        "QFrame#evidenceForm { background: {--bg-hover}; border: 1px solid {--border}; border-radius: 8px; }"
        "QLabel#referenceNotes { color: {--text-secondary}; background: {--bg-hover}; border-left: 3px solid {--border};"
        " padding: 6px 8px; font-size: 12px; }"
        "QLabel#referenceJournal { color: {--text-secondary}; font-style: italic; font-size: 12px; }"
        "QLabel#evidenceSubhead { color: {--text-primary}; font-weight: 600; }");
}

// Empties a list layout before it is filled again. Only the layout's direct items are visited,
// which is enough because each row is a single widget that owns the layouts inside it.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop because the button whose click led here may sit in
            // one of these rows; adding a paper, for instance, redraws the list that holds the
            // button. Hiding at once keeps the old rows from showing beside the new ones until
            // then.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands the item over to the caller, and deleting it does not delete the widget it
        // pointed to.
        delete item;
    }
}

} // namespace

// Holds the tab's widgets, its drawn state and its operations. The tab owns this object, so
// callbacks that may run after the tab has gone test a QPointer to the tab before they use it.
class EvidenceTabPrivate {
public:
    EvidenceTabPrivate(EvidenceTab *tab, const card::CardGroups &g) : q(tab), g(g) {}

    EvidenceTab *q;
    card::CardGroups g;
    // The default look-up; setCitationLookup can put another in its place.
    EvidenceTab::CitationLookup lookup = [](QString text) { return fetchCitation(std::move(text)); };

    // Both tables stay null until loadTables or setReferenceTables supplies them, and the matchers
    // are given that null pointer in the meantime.
    std::shared_ptr<const PaperIndex> papers;
    std::shared_ptr<const TextbookIndex> readings;
    bool tablesReady = false;
    // Set once tables are handed in from outside, so that a background load finishing later does
    // not replace them.
    bool tablesGiven = false;
    QString procName;

    QLineEdit *search = nullptr;
    QToolButton *clearSearch = nullptr;
    card::SectionCard *papersCard = nullptr;
    QVBoxLayout *papersList = nullptr;
    // Holds the add buttons of the rows now drawn; refreshPapers clears it together with the rows.
    QList<QPushButton *> paperButtons;
    card::SectionCard *readingsCard = nullptr;
    QVBoxLayout *readingsList = nullptr;
    QPushButton *upload = nullptr;
    QVBoxLayout *uploadsList = nullptr;
    QLineEdit *cite = nullptr;
    QPushButton *fetch = nullptr;
    QLabel *citeNotice = nullptr;
    QLabel *count = nullptr;
    QPushButton *exportAll = nullptr;
    QPushButton *addManually = nullptr;
    QFrame *form = nullptr;
    QLabel *formHeading = nullptr;
    QLineEdit *title = nullptr, *authors = nullptr, *journal = nullptr, *year = nullptr, *url = nullptr;
    QComboBox *level = nullptr;
    QPlainTextEdit *notes = nullptr;
    QPushButton *submit = nullptr, *cancel = nullptr;
    QWidget *cardsHost = nullptr;
    QVBoxLayout *cardsList = nullptr;
    QList<QWidget *> cards;   // in shown order
    QList<QWidget *> batches; // the cards' holders, built a screenful at a time
    QWidget *empty = nullptr;
    QLabel *emptyTitle = nullptr, *emptyText = nullptr;
    QPlainTextEdit *evidenceNotes = nullptr;

    std::vector<EvidenceReference> refs; // the list as the store held it when last drawn
    std::vector<int> shown;              // indices into refs of the cards shown
    // What the open form is working on. The list and index from the moment editing began are kept,
    // because the store's list can change while the form is open and an index alone would then
    // point at another entry.
    struct Editing {
        bool isEdit = false;
        std::optional<EvidenceReference> original; // id and content of the edited reference
        int index = -1;                            // its index in seen
        std::vector<EvidenceReference> seen;       // the list when editing began
        int generation = 0;
    };
    std::optional<Editing> editing;
    // Counts form openings. A save compares it before closing the form, so it does not close one
    // that was opened in the meantime.
    int generation = 0;
    // True while saveList runs. It holds back the selector's redraw and turns away a second add,
    // update or delete started before the first has returned.
    bool saving = false;
    bool fetching = false;
    bool uploading = false;
    // Goes up with every redraw of the reference list; a queued batch carrying an older number
    // gives up.
    int buildTicket = 0;

    // Reads the list straight from the store, whereas refs is the list as last drawn. Changes
    // begin from this one so that entries which arrived since the last draw are kept. With no
    // shared content the result is an empty list.
    std::vector<EvidenceReference> current() const
    {
        const auto s = g.snapshot();
        return s->sharedContent ? referencesFromJson(s->sharedContent->evidence) : std::vector<EvidenceReference>{};
    }
    QString query() const { return search->text().trimmed(); }

    void build(QVBoxLayout *column);
    void buildReferences(card::SectionCard *section);
    void buildForm(QWidget *parent);
    void loadTables();
    void refreshAll();
    void refreshPapers();
    void refreshReadings();
    void refreshUploads();
    void refreshReferences();
    QWidget *makeCard(QWidget *parent, int shownPos, int refIndex);
    void appendCards(int from, int ticket);
    void openForm(std::optional<int> refIndex);
    void closeForm();
    void updateSubmit();
    void submitForm();
    bool saveList(const std::vector<EvidenceReference> &list);
    void deleteAt(int refIndex);
    void exportOne(int shownPos);
    void doExportAll();
    void startFetch();
    void applyCitation(const CitationResult &r);
    void addPaper(const FoundationalPaper &p);
    void startUpload();
    void finishUpload(const QString &staged, const QString &name, const QString &failure);
    std::vector<db::MediaItem> uploadedPapers() const;
    void openPaper(const QList<db::MediaItem> &openable, int at);
    void downloadPaper(const db::MediaItem &m);
    void saveNotes();
};

// ---- Layout -----------------------------------------------------------------------------------------

void EvidenceTabPrivate::build(QVBoxLayout *column)
{
    // 1. Search.
    auto *searchRow = new QHBoxLayout;
    search = new QLineEdit(q);
    search->setPlaceholderText(QStringLiteral("Search uploaded papers and references…"));
    search->setAccessibleName(QStringLiteral("Search uploaded papers and references"));
    clearSearch = card::smallButton(QStringLiteral("✕"), QStringLiteral("Clear search"), q);
    clearSearch->hide();
    searchRow->addWidget(search, 1);
    searchRow->addWidget(clearSearch);
    column->addLayout(searchRow);
    // Each keystroke redraws the lists that the query filters. Textbook readings depend on the
    // procedure alone, so they are left as they are.
    QObject::connect(search, &QLineEdit::textChanged, q, [this](const QString &text) {
        clearSearch->setVisible(!text.isEmpty());
        refreshPapers();
        refreshUploads();
        refreshReferences();
    });
    // Clearing the box emits textChanged, and the handler above then hides this button and redraws
    // the lists.
    QObject::connect(clearSearch, &QToolButton::clicked, q, [this] { search->clear(); });

    // 2. Foundational papers.
    papersCard = new card::SectionCard(QStringLiteral("Foundational papers"), QString(), card::SectionCard::Badge::Shared, true, q);
    papersCard->badgeLabel()->hide();
    papersCard->bodyLayout()->addWidget(textLabel(
        QStringLiteral("The landmark papers for this operation. Titles open on PubMed; \"Free full text\" opens the free copy."),
        "evidenceHint", papersCard->body()));
    papersList = new QVBoxLayout;
    papersList->setSpacing(8);
    papersCard->bodyLayout()->addLayout(papersList);
    // The card stays hidden until refreshPapers finds a paper for the procedure.
    papersCard->hide();
    column->addWidget(papersCard);

    // 3. Textbook readings.
    readingsCard = new card::SectionCard(QStringLiteral("Textbook readings"), QString(), card::SectionCard::Badge::Shared, true, q);
    readingsCard->badgeLabel()->hide();
    readingsCard->bodyLayout()->addWidget(textLabel(
        QStringLiteral("OKU chapters open the book on the AAOS store (AAOS members and many hospital libraries have the "
                       "eBook). StatPearls chapters are free."),
        "evidenceHint", readingsCard->body()));
    readingsList = new QVBoxLayout;
    readingsList->setSpacing(6);
    readingsCard->bodyLayout()->addLayout(readingsList);
    readingsCard->hide();
    column->addWidget(readingsCard);

    // 4. Uploaded papers.
    auto *uploads = new card::SectionCard(QStringLiteral("Uploaded Papers"), QString(), card::SectionCard::Badge::Shared, true, q);
    uploads->badgeLabel()->hide();
    auto *uploadRow = new QHBoxLayout;
    upload = new QPushButton(QStringLiteral("+ Upload Paper / Document"), uploads->body());
    upload->setAccessibleName(QStringLiteral("+ Upload Paper / Document"));
    uploadRow->addWidget(upload);
    uploadRow->addWidget(textLabel(QStringLiteral("PDF, Word, PowerPoint, JPEG"), "evidenceMuted", uploads->body(), false));
    uploadRow->addStretch();
    uploads->bodyLayout()->addLayout(uploadRow);
    uploadsList = new QVBoxLayout;
    uploadsList->setSpacing(6);
    uploads->bodyLayout()->addLayout(uploadsList);
    column->addWidget(uploads);
    QObject::connect(upload, &QPushButton::clicked, q, [this] { startUpload(); });

    // 5. References.
    auto *references = new card::SectionCard(QStringLiteral("References"), QStringLiteral("SHARED"), card::SectionCard::Badge::Shared, true, q);
    buildReferences(references);
    column->addWidget(references);

    // 6. Evidence notes.
    auto *notesCard = new card::SectionCard(QStringLiteral("Evidence Notes"), QStringLiteral("SHARED"), card::SectionCard::Badge::Shared, true, q);
    evidenceNotes = new QPlainTextEdit(notesCard->body());
    evidenceNotes->setPlaceholderText(
        QStringLiteral("Add clinical notes, teaching points, or general evidence commentary for this procedure..."));
    evidenceNotes->setAccessibleName(QStringLiteral("Evidence Notes"));
    // Tab moves on to the next control instead of typing a tab character, so keyboard users can
    // leave the box.
    evidenceNotes->setTabChangesFocus(true);
    // The height is five text lines plus 16 pixels for the frame and margins: a line spacing of 17
    // gives 101.
    const int line = evidenceNotes->fontMetrics().lineSpacing();
    evidenceNotes->setFixedHeight(line * 5 + 16);
    notesCard->bodyLayout()->addWidget(evidenceNotes);
    column->addWidget(notesCard);
    // Notes are saved on each change, with no save button. Text that comes from the store is set
    // with this signal blocked, or it would be written straight back.
    QObject::connect(evidenceNotes, &QPlainTextEdit::textChanged, q, [this] { saveNotes(); });
}

// Lays out the references card from top to bottom: the auto-cite row and its notice, the count and
// action row, the form, the cards, and the empty state. The form and the empty state take turns
// with the other parts, and refreshReferences decides which of them show.
void EvidenceTabPrivate::buildReferences(card::SectionCard *section)
{
    QWidget *body = section->body();
    auto *layout = section->bodyLayout();
    layout->setSpacing(10);
    layout->addWidget(textLabel(QStringLiteral("Auto-cite from URL"), "evidenceSubhead", body, false));
    auto *citeRow = new QHBoxLayout;
    cite = new QLineEdit(body);
    cite->setPlaceholderText(QStringLiteral("Paste PubMed, DOI, or journal URL…"));
    cite->setAccessibleName(QStringLiteral("Paste PubMed, DOI, or journal URL"));
    fetch = new QPushButton(QStringLiteral("Fetch Citation"), body);
    fetch->setAccessibleName(QStringLiteral("Fetch Citation"));
    fetch->setEnabled(false);
    citeRow->addWidget(cite, 1);
    citeRow->addWidget(fetch);
    layout->addLayout(citeRow);
    citeNotice = textLabel(QStringLiteral("Could not auto-fill citation. Fill in manually below."), "evidenceNotice", body);
    citeNotice->hide();
    layout->addWidget(citeNotice);
    // The button needs non-blank text and no look-up under way, so typing during a fetch does not
    // enable it early.
    QObject::connect(cite, &QLineEdit::textChanged, q, [this] { fetch->setEnabled(!fetching && !cite->text().trimmed().isEmpty()); });
    // Return does not pass through the button, so its disabled state gives no protection here;
    // startFetch checks for blank text and a running fetch itself.
    QObject::connect(cite, &QLineEdit::returnPressed, q, [this] { startFetch(); });
    QObject::connect(fetch, &QPushButton::clicked, q, [this] { startFetch(); });

    auto *countRow = new QHBoxLayout;
    count = textLabel(QString(), "evidenceMuted", body, false);
    exportAll = new QPushButton(QStringLiteral("Export .bib"), body);
    exportAll->setToolTip(QStringLiteral("Export all references as BibTeX"));
    exportAll->setAccessibleName(QStringLiteral("Export .bib"));
    addManually = new QPushButton(QStringLiteral("+ Add Manually"), body);
    addManually->setAccessibleName(QStringLiteral("+ Add Manually"));
    countRow->addWidget(count, 1);
    countRow->addWidget(exportAll);
    countRow->addWidget(addManually);
    layout->addLayout(countRow);
    QObject::connect(exportAll, &QPushButton::clicked, q, [this] { doExportAll(); });
    QObject::connect(addManually, &QPushButton::clicked, q, [this] { openForm(std::nullopt); });

    // buildForm creates the form widget, so it has to run before the form is placed.
    // refreshReferences also reads the form's visibility and needs it to exist.
    buildForm(body);
    layout->addWidget(form);

    // The batches of cards go into a host of their own, so a redraw can replace them without
    // disturbing the form above or the empty state below.
    cardsHost = new QWidget(body);
    cardsList = new QVBoxLayout(cardsHost);
    cardsList->setContentsMargins(0, 0, 0, 0);
    cardsList->setSpacing(8);
    layout->addWidget(cardsHost);

    empty = new QWidget(body);
    auto *emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(0, 12, 0, 12);
    emptyTitle = textLabel(QString(), "evidenceEmptyTitle", empty, false);
    emptyTitle->setAlignment(Qt::AlignHCenter);
    emptyText = textLabel(QString(), "evidenceMuted", empty, false);
    emptyText->setAlignment(Qt::AlignHCenter);
    emptyColumn->addWidget(emptyTitle);
    emptyColumn->addWidget(emptyText);
    layout->addWidget(empty);
}

void EvidenceTabPrivate::buildForm(QWidget *parent)
{
    form = new QFrame(parent);
    form->setObjectName(QStringLiteral("evidenceForm"));
    form->setAccessibleName(QStringLiteral("Reference form"));
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(12, 12, 12, 12);
    formHeading = textLabel(QStringLiteral("Add Reference"), "evidenceSubhead", form, false);
    column->addWidget(formHeading);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(4);
    // Each field takes two grid rows, its label above its input: logical row 4, the notes, lands
    // on grid rows 8 and 9. A span of 2 covers both columns.
    auto field = [&](const QString &label, QWidget *w, int row, int col, int span = 1) {
        auto *l = textLabel(label, "evidenceMuted", form, false);
        l->setBuddy(w);
        // The required mark is dropped from the spoken name, so "Title *" is announced as "Title".
        w->setAccessibleName(QString(label).remove(QStringLiteral(" *")));
        grid->addWidget(l, row * 2, col, 1, span);
        grid->addWidget(w, row * 2 + 1, col, 1, span);
    };
    title = new QLineEdit(form);
    title->setPlaceholderText(QStringLiteral("Article or study title"));
    field(QStringLiteral("Title *"), title, 0, 0, 2);
    authors = new QLineEdit(form);
    authors->setPlaceholderText(QStringLiteral("Smith J, Jones A, Brown K, et al."));
    field(QStringLiteral("Authors"), authors, 1, 0, 2);
    journal = new QLineEdit(form);
    journal->setPlaceholderText(QStringLiteral("J Bone Joint Surg Am"));
    field(QStringLiteral("Journal"), journal, 2, 0);
    year = new QLineEdit(form);
    year->setPlaceholderText(QStringLiteral("2024"));
    field(QStringLiteral("Year"), year, 2, 1);
    level = new QComboBox(form);
    // The first entry carries an empty string as its data, and submitForm reads the data and not
    // the label, so a reference saved without a choice gets an empty level.
    level->addItem(QStringLiteral("Select level..."), QString());
    for (const QString &l : evidenceLevels())
        level->addItem(l, l);
    field(QStringLiteral("Evidence Level"), level, 3, 0);
    url = new QLineEdit(form);
    url->setPlaceholderText(pubmedPageUrl(QStringLiteral("12345678")));
    field(QStringLiteral("URL / DOI"), url, 3, 1);
    notes = new QPlainTextEdit(form);
    notes->setPlaceholderText(QStringLiteral("Key findings, clinical relevance..."));
    notes->setTabChangesFocus(true);
    notes->setFixedHeight(notes->fontMetrics().lineSpacing() * 3 + 16);
    field(QStringLiteral("Notes / Summary"), notes, 4, 0, 2);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    column->addLayout(grid);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel = new QPushButton(QStringLiteral("Cancel"), form);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    submit = new QPushButton(QStringLiteral("Add Reference"), form);
    submit->setAccessibleName(QStringLiteral("Add Reference"));
    submit->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(submit);
    column->addLayout(buttons);
    form->hide();
    // This also catches titles filled in by a citation look-up, not just typed ones.
    QObject::connect(title, &QLineEdit::textChanged, q, [this] { updateSubmit(); });
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { closeForm(); });
    QObject::connect(submit, &QPushButton::clicked, q, [this] { submitForm(); });
}

// ---- Reference tables ----------------------------------------------------------------------------------

void EvidenceTabPrivate::loadTables()
{
    // The first read of a table parses and indexes it: off the GUI thread.
    using Tables = std::pair<std::shared_ptr<const PaperIndex>, std::shared_ptr<const TextbookIndex>>;
    // The watcher is a child of the tab, so if the tab goes first the watcher goes with it and the
    // result is dropped.
    auto *watcher = new QFutureWatcher<Tables>(q);
    QObject::connect(watcher, &QFutureWatcher<Tables>::finished, q, [this, watcher] {
        const Tables t = watcher->result();
        watcher->deleteLater();
        // Tables handed in while the load was running win over the loaded ones.
        if (tablesGiven)
            return;
        papers = t.first;
        readings = t.second;
        tablesReady = true;
        refreshPapers();
        refreshReadings();
    });
    // The future is set after the signal is connected, so that a load which finishes very quickly
    // is still noticed.
    watcher->setFuture(QtConcurrent::run([] { return Tables{loadFoundationalPapers(), loadTextbookReadings()}; }));
}

void EvidenceTabPrivate::refreshAll()
{
    refreshPapers();
    refreshReadings();
    refreshUploads();
    refreshReferences();
}

void EvidenceTabPrivate::refreshPapers()
{
    // The rows and the button list are cleared together, since the buttons die with their rows and
    // the list must not keep pointers to them.
    clearLayout(papersList);
    paperButtons.clear();
    const QString qy = query();
    std::vector<FoundationalPaper> list;
    // The procedure's name picks the papers, and the search text then narrows them.
    for (const FoundationalPaper &p : matchFoundationalPapers(papers.get(), procName))
        if (paperMatches(p, qy))
            list.push_back(p);
    // The whole card disappears when no paper is left, whether the procedure has none or the
    // search excludes them all.
    papersCard->setVisible(!list.empty());
    QWidget *parent = papersCard->body();
    for (size_t i = 0; i < list.size(); ++i) {
        const FoundationalPaper &p = list[i];
        auto *row = new QFrame(parent);
        row->setObjectName(QStringLiteral("evidenceRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 8, 10, 8);
        // The rank is the position in the filtered list: if a search drops the first of three
        // papers, the second is shown as 1.
        line->addWidget(textLabel(QString::number(i + 1), "evidenceRank", row, false), 0, Qt::AlignTop);
        auto *text = new QVBoxLayout;
        text->setSpacing(2);
        auto *titleLink = linkLabel(p.title, pubmedPageUrl(p.pmid), QStringLiteral("Open on PubMed"), row);
        QObject::connect(titleLink, &QLabel::linkActivated, q, [](const QString &u) { openStoredLink(u); });
        text->addWidget(titleLink);
        QStringList parts;
        // Empty parts are left out so that no stray separator appears, and a year of 0 counts as
        // unknown. Authors "Smith J" with no journal and year 0 give just "Smith J".
        for (const QString &s : {p.authors, p.journal, p.year ? QString::number(p.year) : QString()})
            if (!s.isEmpty())
                parts << s;
        text->addWidget(textLabel(parts.join(QStringLiteral(" · ")), "evidenceLine", row));
        if (!p.why.isEmpty())
            text->addWidget(textLabel(p.why, "evidenceWhy", row));
        auto *chips = new QHBoxLayout;
        // A paper without a type is labelled "Review", while its tone is still looked up from the
        // empty type.
        chips->addWidget(makeBadge(p.type.isEmpty() ? QStringLiteral("Review") : p.type, paperTypeTone(p.type), row), 0,
                         Qt::AlignVCenter);
        if (!p.pmc.isEmpty()) {
            auto *free = new QPushButton(QStringLiteral("Free full text"), row);
            free->setFlat(true);
            free->setToolTip(QStringLiteral("Open the free full text"));
            free->setAccessibleName(QStringLiteral("Free full text"));
            const QString pmc = pmcPageUrl(p.pmc);
            QObject::connect(free, &QPushButton::clicked, q, [pmc] { openStoredLink(pmc); });
            chips->addWidget(free);
        }
        chips->addStretch();
        // This is judged against the list as last drawn, which is why refreshReferences redraws
        // the papers after it reloads that list. addPaper checks again against the store before it
        // adds anything.
        const bool already = paperInReferences(p, refs);
        auto *add = new QPushButton(already ? QStringLiteral("In my references") : QStringLiteral("Add to my references"), row);
        add->setEnabled(!already);
        add->setToolTip(already ? QStringLiteral("Already in your references") : QStringLiteral("Copy into your References list below"));
        // The buttons share the same text from row to row, so the paper's title is added to tell
        // them apart for a screen reader.
        add->setAccessibleName(add->text() + QStringLiteral(": ") + p.title);
        // The paper is captured by value because the list it comes from is local and gone by the
        // time of the click.
        QObject::connect(add, &QPushButton::clicked, q, [this, p] { addPaper(p); });
        paperButtons << add;
        chips->addWidget(add);
        text->addLayout(chips);
        line->addLayout(text, 1);
        papersList->addWidget(row);
    }
}

void EvidenceTabPrivate::refreshReadings()
{
    clearLayout(readingsList);
    const auto refsOf = matchTextbookReadings(readings.get(), procName);
    // The table is dereferenced only when the match holds a value, so this relies on the matcher
    // returning nothing for a null table.
    const std::vector<TextbookRow> rows = refsOf ? textbookRows(*readings, *refsOf) : std::vector<TextbookRow>{};
    readingsCard->setVisible(!rows.empty());
    QWidget *parent = readingsCard->body();
    for (const TextbookRow &r : rows) {
        auto *row = new QFrame(parent);
        row->setObjectName(QStringLiteral("evidenceRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 10, 6);
        // A kind other than OKU is treated as a free chapter: it gets the success tone and the
        // Bookshelf tooltip.
        const bool oku = r.kind == QLatin1String("OKU");
        line->addWidget(makeBadge(r.kind, oku ? BadgeTone::Info : BadgeTone::Success, row), 0, Qt::AlignVCenter);
        line->addWidget(textLabel(r.source, "evidenceSubhead", row, false));
        auto *link = linkLabel(r.detail, r.url,
                               oku ? QStringLiteral("Open this book on the AAOS store") : QStringLiteral("Open the free chapter on NCBI Bookshelf"),
                               row);
        QObject::connect(link, &QLabel::linkActivated, q, [](const QString &u) { openStoredLink(u); });
        line->addWidget(link, 1);
        readingsList->addWidget(row);
    }
}

// ---- Uploaded papers -----------------------------------------------------------------------------------

std::vector<db::MediaItem> EvidenceTabPrivate::uploadedPapers() const
{
    // Holding the snapshot keeps the media list alive and unchanged for the whole loop.
    const auto s = g.snapshot();
    const QString procId = s->selectedProcId.value_or(QString());
    const QString surgeon = s->activeSurgeonId.value_or(QString());
    std::vector<db::MediaItem> out;
    for (const auto &m : *s->media) {
        // Missing ids are compared as empty strings, so with no procedure selected the rows that
        // match are those without a procedure.
        if (m->context != QLatin1String("evidence") || m->procedure_id.value_or(QString()) != procId)
            continue;
        // A row without a surgeon is shown whoever is active; a row with one is shown only while
        // that surgeon is active.
        const QString owner = m->surgeon_id.value_or(QString());
        if (owner.isEmpty() || owner == surgeon)
            out.push_back(*m);
    }
    return out;
}

void EvidenceTabPrivate::refreshUploads()
{
    clearLayout(uploadsList);
    const QString qy = query();
    QList<db::MediaItem> openable;
    std::vector<db::MediaItem> list;
    for (const db::MediaItem &m : uploadedPapers())
        if (fileNameMatches(shownFileName(m.file_name), qy))
            list.push_back(m);
    QWidget *parent = upload->parentWidget();
    if (list.empty()) {
        uploadsList->addWidget(textLabel(QStringLiteral("No papers uploaded yet."), "evidenceMuted", parent, false));
        return;
    }
    // A paper whose upload finished keeps only its cloud copy; it opens and downloads from there.
    const auto hasCopy = [](const db::MediaItem &m) {
        // The local path counts only if the file is still on disk, while a cloud path counts by
        // being present, without asking the server.
        return (!m.file_path.isEmpty() && QFileInfo::exists(m.file_path)) || !m.storage_path.value_or(QString()).isEmpty();
    };
    // The preview steps through this list, so it leaves out rows that have no copy to open and
    // keeps the order in which the rows are shown.
    for (const db::MediaItem &m : list)
        if (hasCopy(m))
            openable << m;
    for (const db::MediaItem &m : list) {
        const QString name = shownFileName(m.file_name);
        const bool copy = hasCopy(m);
        auto *row = new QFrame(parent);
        row->setObjectName(QStringLiteral("evidenceRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 6, 6);
        auto *icon = textLabel(fileBadge(name), "evidenceRank", row, false);
        icon->setAccessibleName(fileBadge(name) + QStringLiteral(" file"));
        line->addWidget(icon);
        // The index is into the openable list, not the rows: with three papers of which the second
        // has no copy, the third gets index 1. A row without a copy gets -1 and is given no
        // preview control.
        const int at = int(openable.indexOf(m));
        // The list is captured by value, so the preview still has it after this function returns.
        auto preview = [this, openable, at] { openPaper(openable, at); };
        const QString ext = QFileInfo(name).suffix().toLower();
        // PDF and Word names become links that open the preview; other types show a plain name and
        // rely on the Preview button. The suffix is lowercased first, so "Scan.PDF" counts as a
        // PDF.
        const bool doc = ext == QLatin1String("pdf") || ext == QLatin1String("doc") || ext == QLatin1String("docx");
        if (doc && copy) {
            auto *link = new QPushButton(name, row);
            link->setFlat(true);
            link->setToolTip(QStringLiteral("Click to preview and annotate"));
            link->setAccessibleName(name);
            QObject::connect(link, &QPushButton::clicked, q, preview);
            line->addWidget(link);
        } else {
            line->addWidget(textLabel(name, "evidenceSubhead", row, false));
        }
        // The date is the user's local one: a row stamped 23:30 UTC shows the next day in a zone
        // two hours ahead. A stamp that cannot be parsed leaves the label blank.
        const QDateTime added = QDateTime::fromString(m.created_at, Qt::ISODate);
        line->addWidget(textLabel(added.isValid() ? QLocale().toString(added.toLocalTime().date(), QLocale::ShortFormat) : QString(),
                                  "evidenceMuted", row, false));
        line->addStretch();
        if (copy) {
            auto *pv = new QPushButton(QStringLiteral("Preview"), row);
            pv->setAccessibleName(QStringLiteral("Preview ") + name);
            QObject::connect(pv, &QPushButton::clicked, q, preview);
            line->addWidget(pv);
            auto *down = new QPushButton(QStringLiteral("⬇ Download"), row);
            down->setAccessibleName(QStringLiteral("Download ") + name);
            QObject::connect(down, &QPushButton::clicked, q, [this, m] { downloadPaper(m); });
            line->addWidget(down);
        }
        auto *remove = card::smallButton(QStringLiteral("×"), QStringLiteral("Remove"), row);
        remove->setAccessibleName(QStringLiteral("Remove ") + name);
        // The id and not a row position is captured, so the deletion still aims at the right paper
        // if the list changes while the question is open.
        const qint64 id = m.id;
        QObject::connect(remove, &QToolButton::clicked, q, [this, id, name] {
            if (!q->live() || !store::confirmDialog(QStringLiteral("Delete \"%1\"?").arg(name)))
                return;
            // Nothing is redrawn here; the row goes once the store's media list changes and the
            // selector bound in the constructor runs.
            g.media.tryDeleteMedia(id);
        });
        line->addWidget(remove);
        uploadsList->addWidget(row);
    }
}

void EvidenceTabPrivate::openPaper(const QList<db::MediaItem> &openable, int at)
{
    // An index of -1 means the paper was not among the openable ones.
    if (at < 0 || !q->live())
        return;
    card::DocumentPreviewOps ops;
    // The byte loader captures the media service's address and not this object, so fetching bytes
    // does not go through the tab's private state.
    media::SettingsMediaActions *media = &g.media;
    ops.bytes = [media](db::MediaItem item) { return media->fileBytes(std::move(item)); };
    ops.download = [this](const db::MediaItem &m) { downloadPaper(m); };
    ops.annotations = g.annotations;
    ops.noPreviewLine = QStringLiteral("This file type cannot be previewed inline.");
    card::DocumentPreview::open(q->window(), openable, at, std::move(ops));
}

// The local copy, else the cloud copy's bytes, saved where the user chooses; a failure is logged and
// told.
void EvidenceTabPrivate::downloadPaper(const db::MediaItem &m)
{
    // With neither copy there is nothing to save. The buttons are built from the same test, but a
    // local file can vanish between the drawing of the row and the click.
    if ((m.file_path.isEmpty() || !QFileInfo::exists(m.file_path)) && m.storage_path.value_or(QString()).isEmpty()) {
        log::warn("BrambleEvidence", QStringLiteral("Download failed: no local or cloud copy available"));
        return;
    }
    // The failure may be reported after the tab has closed. The service groups are reached through
    // this object, which dies with the tab, so the pointer is tested first.
    media::saveMediaToDiskTold(m, "BrambleEvidence", [self = QPointer<EvidenceTab>(q), this](const QString &failure) {
        if (self)
            g.nav.setUploadNotice(failure);
    });
}

void EvidenceTabPrivate::startUpload()
{
    // One upload runs at a time; the flag is cleared in finishUpload.
    if (uploading || !q->live())
        return;
    shell::PickFilesOptions options;
    options.extensions = {QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("ppt"),
                          QStringLiteral("pptx"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png")};
    options.filterName = QStringLiteral("Documents & Images");
    // The picker is told not to stage the file, because the copy is made off the GUI thread
    // further down and a large file would otherwise hold up the window.
    options.stage = false;
    QList<shell::PickedFile> picked;
    try {
        picked = shell::pickFiles(options);
    } catch (...) {
        g.nav.setUploadNotice(QStringLiteral("That file could not be added: ") + bc::errorText(std::current_exception()));
        return;
    }
    if (picked.isEmpty())
        return;
    // Only the first picked file is used.
    const QString path = picked.first().localPath;
    const QString name = picked.first().fileName;
    uploading = true;
    upload->setText(QStringLiteral("Uploading…"));
    upload->setEnabled(false);
    // The coroutine lambda captures nothing and takes what it needs as parameters. Parameters are
    // copied into the coroutine's frame, whereas captures would live in the lambda object, which
    // is destroyed when startUpload returns while the copy is still running.
    auto run = [](QPointer<EvidenceTab> self, EvidenceTabPrivate *d, QString path, QString name) -> QCoro::Task<> {
        QString staged, failure;
        try {
            // Copied off the GUI thread into the program's media folder; the row points at the copy.
            QCoro::Task<QString> copying = media::awaitOffThread<QString>([path, name] { return bc::stageFile(path, name); });
            staged = co_await copying;
        } catch (...) {
            // An error is carried as text to finishUpload, so success and failure leave by the
            // same path and the button is reset in both cases.
            failure = bc::errorText(std::current_exception());
        }
        // The private object belongs to the tab, so its pointer may be used only while the tab
        // still exists.
        if (self)
            d->finishUpload(staged, name, failure);
    };
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    run(QPointer<EvidenceTab>(q), this, path, name);
}

void EvidenceTabPrivate::finishUpload(const QString &staged, const QString &name, const QString &failure)
{
    // The flag and the button are reset before any early return, so a failed copy does not leave
    // uploading blocked.
    uploading = false;
    upload->setText(QStringLiteral("+ Upload Paper / Document"));
    upload->setEnabled(true);
    if (!failure.isEmpty()) {
        g.nav.setUploadNotice(QStringLiteral("That file could not be added: ") + failure);
        return;
    }
    if (!q->live())
        return;
    media::CardMediaInput input;
    input.filePath = staged;
    input.fileName = name;
    input.context = QStringLiteral("evidence");
    // The new row appears through the media selector when the store's list changes, not through a
    // redraw from here.
    g.media.tryAddMedia(input);
}

// ---- References ----------------------------------------------------------------------------------------

void EvidenceTabPrivate::refreshReferences()
{
    // Takes the store's list as the one now drawn. Every index held by a card refers to this copy,
    // so the cards have to be rebuilt whenever it is replaced.
    refs = current();
    const QString qy = query();
    // Maps card positions to positions in refs: if a search matches the second and fourth of five
    // references, shown holds 1 and 3, and card 0 stands for refs[1].
    shown.clear();
    for (int i = 0; i < int(refs.size()); ++i)
        if (referenceMatches(refs[size_t(i)], qy))
            shown.push_back(i);
    count->setText(referenceCountLine(int(shown.size()), int(refs.size()), !qy.isEmpty()));
    // The button depends on the full list and not on the search, since the export covers all
    // references whatever is filtered.
    exportAll->setVisible(!refs.empty());
    addManually->setVisible(!form->isVisible());
    // The old batches are hidden now and deleted later, because this redraw can be started by a
    // button on one of their cards.
    for (QWidget *b : std::as_const(batches)) {
        cardsList->removeWidget(b);
        b->hide();
        b->deleteLater();
    }
    batches.clear();
    cards.clear();
    // Raising the ticket cancels batches still queued for the previous list, whose positions no
    // longer fit the new one.
    const int ticket = ++buildTicket;
    appendCards(0, ticket);
    // There are three cases. An empty list with the form closed invites a first reference, a
    // search without matches names the search text, and otherwise the block is hidden. With the
    // form open on an empty list the invitation would only be in the way.
    if (refs.empty() && !form->isVisible()) {
        emptyTitle->setText(QStringLiteral("No references yet"));
        emptyText->setText(QStringLiteral("Paste a URL above to auto-cite, or add manually."));
        emptyText->show();
        empty->show();
    } else if (!refs.empty() && shown.empty() && !qy.isEmpty()) {
        emptyTitle->setText(QStringLiteral("No references match \"%1\"").arg(qy));
        emptyText->hide();
        empty->show();
    } else {
        empty->hide();
    }
    // The papers' "In my references" follows the list.
    if (tablesReady)
        refreshPapers();
}

// Cards are built a screenful at a time: the first at once, the rest after the window has painted.
void EvidenceTabPrivate::appendCards(int from, int ticket)
{
    // A newer redraw has taken over, so this batch would add cards from an old list.
    if (ticket != buildTicket)
        return;
    // The batch ends at the list's end at the latest: from 12 with 14 shown, the sum is 15 and the
    // end becomes 14. An empty list gives an end equal to the start, and the next test returns.
    const int end = std::min<int>(int(shown.size()), from + (from == 0 ? kFirstCards : kLaterCards));
    if (end <= from)
        return;
    // A batch is built whole before it is shown, so its layout is worked out once, not per card.
    auto *batch = new QWidget(cardsHost);
    auto *column = new QVBoxLayout(batch);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    for (int i = from; i < end; ++i) {
        // The card is given both its position on screen and its index in refs, as its actions need
        // one or the other.
        QWidget *c = makeCard(batch, i, shown[size_t(i)]);
        cards << c;
        column->addWidget(c);
    }
    batch->ensurePolished(); // its style sheet fonts before anything measures it
    batches << batch;
    cardsList->addWidget(batch);
    batch->show();
    // Showing the batch lays its ancestors out at once, inside the height the scroll area last gave the
    // card's body, which the new batch does not fit: the column squeezed its largest batch (the first
    // screenful) until the scroll area caught up a turn later. Asked now, it grows the body first.
    if (batch->isVisible())
        for (QWidget *w = cardsHost->parentWidget(); w; w = w->parentWidget())
            if (auto *area = qobject_cast<QScrollArea *>(w)) {
                // sendEvent delivers the request before it returns; a posted event would wait for
                // the next turn of the loop, after the squeezed layout could have been painted.
                // The walk upwards stops at the nearest scroll area.
                QEvent request(QEvent::LayoutRequest);
                QCoreApplication::sendEvent(area, &request);
                break;
            }
    // The next call starts where this one ended, and the ticket goes along so that it can tell
    // whether the list is still the same.
    if (end < int(shown.size()))
        card::afterPaint(q, [this, end, ticket] { appendCards(end, ticket); });
}

// Edit and delete use the index in refs, while the BibTeX export uses the position on screen,
// which also numbers the entry. The captured numbers hold until the next refreshReferences, which
// replaces the cards along with both lists.
QWidget *EvidenceTabPrivate::makeCard(QWidget *parent, int shownPos, int refIndex)
{
    ReferenceCardActions actions;
    actions.edit = [this, refIndex] { openForm(refIndex); };
    actions.remove = [this, refIndex] { deleteAt(refIndex); };
    actions.bibtex = [this, shownPos] { exportOne(shownPos); };
    return makeReferenceCard(refs[size_t(refIndex)], false, std::move(actions), parent);
}

// Opens the form blank when no index is given, or filled from the drawn reference at that index.
// An index outside the drawn list is ignored and leaves the present form as it is. Opening it
// again replaces the fields and the editing state together.
void EvidenceTabPrivate::openForm(std::optional<int> refIndex)
{
    if (!q->live())
        return;
    Editing e;
    e.generation = ++generation;
    EvidenceReference r;
    if (refIndex) {
        if (*refIndex < 0 || *refIndex >= int(refs.size()))
            return;
        e.isEdit = true;
        e.index = *refIndex;
        // The drawn list is copied whole, because locateReference later needs it to find this
        // entry in a list that may have moved on.
        e.seen = refs;
        e.original = refs[size_t(*refIndex)];
        r = *e.original;
    }
    editing = e;
    formHeading->setText(e.isEdit ? QStringLiteral("Edit Reference") : QStringLiteral("Add Reference"));
    submit->setText(e.isEdit ? QStringLiteral("Update") : QStringLiteral("Add Reference"));
    submit->setAccessibleName(submit->text());
    title->setText(r.title);
    authors->setText(r.authors);
    journal->setText(r.journal);
    year->setText(r.year);
    // A level the box does not offer gives -1 and falls back to entry 0, "Select level...".
    const int at = level->findData(r.level);
    level->setCurrentIndex(at < 0 ? 0 : at);
    url->setText(r.url);
    notes->setPlainText(r.notes);
    form->show();
    addManually->hide();
    empty->hide();
    // Called directly because setText emits no signal when the text stays the same, for instance
    // when a blank form opens over an empty title field.
    updateSubmit();
    title->setFocus();
}

void EvidenceTabPrivate::closeForm()
{
    // The editing state and the form go before the redraw, since refreshReferences reads the
    // form's visibility to decide on the "+ Add Manually" button and the empty state.
    editing.reset();
    form->hide();
    citeNotice->hide();
    refreshReferences();
}

void EvidenceTabPrivate::updateSubmit() { submit->setEnabled(!title->text().trimmed().isEmpty()); }

// Writes the complete list as the one shared field "evidence" and returns whether that worked.
// Callers build the list from current() just before, so that entries added elsewhere are not
// dropped. A failure is reported here, and callers need the result only to decide what to do next.
bool EvidenceTabPrivate::saveList(const std::vector<EvidenceReference> &list)
{
    // Set around the save so that the selector does not redraw in the middle of it; the one redraw
    // comes below.
    saving = true;
    const bool done = card::runIgnoringRemovedElsewhere(
        [&] { return g.save.saveSharedField(QStringLiteral("evidence"), referencesToJson(list)); },
        [this](std::exception_ptr error) { g.card.reportSaveError(error); });
    saving = false;
    // The tab can be torn down while the save runs. The redraw also follows a failed save, so the
    // cards show what the store really holds.
    if (!q->tornDown())
        refreshReferences();
    return done;
}

void EvidenceTabPrivate::submitForm()
{
    if (saving || !editing || !q->live() || title->text().trimmed().isEmpty())
        return;
    // A copy, because the editing state can be replaced or reset while the save runs.
    const Editing e = *editing;
    EvidenceReference r;
    // An edited reference keeps the id it had, even if it had none; a new one gets a fresh id.
    r.id = e.isEdit ? e.original->id : std::optional<qint64>(nextEntryId());
    r.title = title->text().trimmed();
    r.authors = authors->text().trimmed();
    r.journal = journal->text().trimmed();
    r.year = year->text().trimmed();
    r.level = level->currentData().toString();
    r.url = url->text().trimmed();
    r.notes = notes->toPlainText().trimmed();
    std::vector<EvidenceReference> list = current();
    if (e.isEdit) {
        // The entry opened at index 2 may sit at 1 by now if an earlier one was deleted elsewhere,
        // so it is looked up by what was seen and not by its old index.
        const int at = locateReference(list, e.seen, e.index);
        if (at < 0) {
            // Returning here leaves the form open with the user's text in it, as the notice says.
            g.nav.setUploadNotice(EvidenceTab::kChangedWhileEditing);
            return;
        }
        list[size_t(at)] = r;
    } else {
        list.push_back(r);
    }
    // The form closes only after a successful save and only if it is still the same form: had the
    // user opened another one meanwhile, the generation would have gone from 4 to 5 and that form
    // would stay.
    if (saveList(list) && !q->tornDown() && editing && editing->generation == e.generation)
        closeForm();
}

void EvidenceTabPrivate::deleteAt(int refIndex)
{
    if (saving || !q->live() || refIndex < 0 || refIndex >= int(refs.size()))
        return;
    // A copy, because refs can be redrawn while the question is on screen, and the index belongs
    // to the list the user was looking at.
    const std::vector<EvidenceReference> seen = refs;
    // A reference with a blank title would otherwise be asked about with empty quotes.
    const QString label = seen[size_t(refIndex)].title.trimmed().isEmpty() ? QStringLiteral("this reference")
                                                                           : seen[size_t(refIndex)].title;
    if (!store::confirmDialog(QStringLiteral("Delete reference \"%1\"?").arg(label)))
        return;
    // Checked again, since a save may have begun or the card may have closed while the dialog was
    // open.
    if (saving || !q->live())
        return;
    std::vector<EvidenceReference> list = current();
    // Nothing is deleted unless the entry is found again; guessing by index could remove a
    // different reference.
    const int at = locateReference(list, seen, refIndex);
    if (at < 0) {
        g.nav.setUploadNotice(EvidenceTab::kChangedNotDeleted);
        return;
    }
    list.erase(list.begin() + at);
    saveList(list);
}

void EvidenceTabPrivate::exportOne(int shownPos)
{
    if (shownPos < 0 || shownPos >= int(shown.size()))
        return;
    // Goes from the card's position through shown to the drawn list, so the file holds the
    // reference as the user sees it.
    const EvidenceReference &r = refs[size_t(shown[size_t(shownPos)])];
    try {
        // The number given to the entry counts from 1, so the first card exports as 1, and it
        // follows the filtered order.
        saveBibtexFile(toBibtex(r, shownPos + 1), bibtexFileName(r));
    } catch (...) {
        g.nav.setUploadNotice(QStringLiteral("The BibTeX file could not be saved: ") + bc::errorText(std::current_exception()));
    }
}

void EvidenceTabPrivate::doExportAll()
{
    // Reads the store and not the shown cards, so an active search does not shorten the exported
    // file.
    const std::vector<EvidenceReference> all = current();
    if (all.empty())
        return;
    try {
        saveBibtexFile(toBibtexLibrary(all), QStringLiteral("evidence.bib"));
    } catch (...) {
        g.nav.setUploadNotice(QStringLiteral("The BibTeX file could not be saved: ") + bc::errorText(std::current_exception()));
    }
}

void EvidenceTabPrivate::addPaper(const FoundationalPaper &p)
{
    if (saving || !q->live())
        return;
    std::vector<EvidenceReference> list = current();
    // The button may date from before the paper was added elsewhere. The redraw then switches it
    // to "In my references" without storing a duplicate.
    if (paperInReferences(p, list))
        return refreshReferences();
    list.push_back(referenceFromPaper(p));
    // The redraw that follows the save also updates the paper's button.
    saveList(list);
}

// ---- Auto-cite -----------------------------------------------------------------------------------------

void EvidenceTabPrivate::startFetch()
{
    const QString text = cite->text().trimmed();
    // One look-up runs at a time; fetching is cleared in applyCitation.
    if (fetching || text.isEmpty() || !q->live())
        return;
    fetching = true;
    fetch->setText(QStringLiteral("Fetching…"));
    fetch->setEnabled(false);
    citeNotice->hide();
    // As with the upload, all state travels as parameters of a lambda without captures. The
    // look-up function is copied too, so replacing it during a fetch does not disturb the one
    // under way.
    auto run = [](QPointer<EvidenceTab> self, EvidenceTabPrivate *d, EvidenceTab::CitationLookup lookup, QString text) -> QCoro::Task<> {
        // The fallback is prepared first, built from the pasted text and marked as such, so a
        // look-up that throws still gives applyCitation something to fill in.
        CitationResult result{stubCitation(text), true};
        try {
            result = co_await lookup(text);
        } catch (...) {
            bc::logCaught(QStringLiteral("citation look-up"));
        }
        if (self)
            d->applyCitation(result);
    };
    run(QPointer<EvidenceTab>(q), this, lookup, text);
}

void EvidenceTabPrivate::applyCitation(const CitationResult &result)
{
    // Reset ahead of the torn-down check, so the flag does not stay set after a look-up has ended.
    fetching = false;
    fetch->setText(QStringLiteral("Fetch Citation"));
    if (q->tornDown())
        return;
    const EvidenceReference &r = result.reference;
    // The notice also shows when the look-up succeeded but found neither title nor authors, since
    // the user then has to fill those in.
    citeNotice->setVisible(result.fellBack || (r.title.isEmpty() && r.authors.isEmpty()));
    // A form that is already open is kept, whether adding or editing, and the citation is merged
    // into it.
    if (!editing || !form->isVisible())
        openForm(std::nullopt);
    // Only what the look-up found replaces the form's fields: what the user typed stays otherwise.
    auto merge = [](QLineEdit *field, const QString &value) {
        if (!value.isEmpty())
            field->setText(value);
    };
    // If the user typed the year 2020 and the look-up returns only a title, the title is replaced
    // and 2020 stays. Level and notes are not part of the merge.
    merge(title, r.title);
    merge(authors, r.authors);
    merge(journal, r.journal);
    merge(year, r.year);
    merge(url, r.url);
    cite->clear();
    // Clearing a box that is already empty emits no signal, so the button is disabled here as
    // well.
    fetch->setEnabled(false);
    updateSubmit();
    // Sent last, so a listener finds the fields filled and the buttons settled.
    emit q->citationApplied();
}

// ---- Notes ---------------------------------------------------------------------------------------------

void EvidenceTabPrivate::saveNotes()
{
    // The box is read-only while it shows the placeholder for a value that cannot be decrypted,
    // and saving that placeholder would overwrite the real notes.
    if (!q->live() || evidenceNotes->isReadOnly())
        return;
    const QString text = evidenceNotes->toPlainText();
    const auto s = g.snapshot();
    // Text equal to the stored notes needs no write.
    if (s->sharedContent && s->sharedContent->evidence_notes == text)
        return;
    g.save.trySaveSharedField(QStringLiteral("evidence_notes"), text);
}

// ---- The tab -------------------------------------------------------------------------------------------

EvidenceTab::EvidenceTab(const card::CardGroups &services, QWidget *parent)
    : CardBody(services, parent), d(std::make_unique<EvidenceTabPrivate>(this, services))
{
    widgets::setThemedStyle(this, sheet() + badgeSheet());
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    // The widgets have to exist before the selectors are bound, because the callbacks below write
    // to them.
    d->build(column);
    column->addStretch();
    store::bindSelector(
        this, services_.store,
        [](const store::StoreState &s) {
            // The name stays empty when no procedure is selected or its id is not in the list.
            QString name;
            for (const auto &p : *s.procedures)
                if (s.selectedProcId && p->id == *s.selectedProcId)
                    name = p->name;
            return name;
        },
        [this](const QString &name) {
            // Both tables are matched by this name, so it is stored before either card is redrawn.
            d->procName = name;
            d->refreshPapers();
            d->refreshReadings();
        });
    store::bindSelector(
        this, services_.store,
        [](const store::StoreState &s) { return s.sharedContent ? s.sharedContent->evidence : QJsonArray(); },
        [this](const QJsonArray &) {
            // A save refreshes once it has finished.
            if (!tornDown() && !d->saving)
                d->refreshReferences();
        });
    // Watches the whole media list; uploadedPapers picks out the rows that belong to this tab.
    store::bindSelector(
        this, services_.store, [](const store::StoreState &s) { return s.media; },
        [this](const store::List<db::MediaItem> &) {
            if (!tornDown())
                d->refreshUploads();
        });
    store::bindSelector(
        this, services_.store,
        [](const store::StoreState &s) { return s.sharedContent ? s.sharedContent->evidence_notes : QString(); },
        [this](const QString &text) {
            // The user's own typing comes back through the store. Setting equal text again would
            // move the cursor to the start and drop the undo history.
            if (tornDown() || d->evidenceNotes->toPlainText() == text)
                return;
            // Blocks textChanged, so notes arriving from the store do not trigger a save.
            const QSignalBlocker block(d->evidenceNotes);
            d->evidenceNotes->setPlainText(text);
            // A value this device cannot decrypt is shown as it reads, never saved over.
            d->evidenceNotes->setReadOnly(store::isSealedPlaceholder(text));
        });
    d->loadTables();
}

EvidenceTab::~EvidenceTab()
{
    // Comes first, so that callbacks which ask tornDown() stop before anything is taken apart.
    tearDown();
    // The private object is destroyed before the QWidget base deletes the child widgets. A signal
    // sent by a child during that deletion would run a lambda on freed state, so every connection
    // from a child to this tab is cut here.
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        disconnect(child, nullptr, this, nullptr);
}

// Takes effect with the next fetch.
void EvidenceTab::setCitationLookup(CitationLookup lookup) { d->lookup = std::move(lookup); }

// Supplies the tables directly and redraws both cards. The background load started by the
// constructor may still be running, and its result is then ignored.
void EvidenceTab::setReferenceTables(std::shared_ptr<const PaperIndex> papers, std::shared_ptr<const TextbookIndex> readings)
{
    d->tablesGiven = true;
    d->papers = std::move(papers);
    d->readings = std::move(readings);
    d->tablesReady = true;
    d->refreshPapers();
    d->refreshReadings();
}
QLineEdit *EvidenceTab::searchBox() const { return d->search; }
QWidget *EvidenceTab::papersSection() const { return d->papersCard; }
QWidget *EvidenceTab::readingsSection() const { return d->readingsCard; }
// The pointers are good until the next redraw of the papers, which also happens on each reference
// redraw once the tables are ready.
QList<QPushButton *> EvidenceTab::paperAddButtons() const { return d->paperButtons; }
QLineEdit *EvidenceTab::citeInput() const { return d->cite; }
QPushButton *EvidenceTab::fetchButton() const { return d->fetch; }
QLabel *EvidenceTab::citeNotice() const { return d->citeNotice; }
QLabel *EvidenceTab::countLine() const { return d->count; }
QPushButton *EvidenceTab::exportButton() const { return d->exportAll; }
QPushButton *EvidenceTab::addManuallyButton() const { return d->addManually; }
QWidget *EvidenceTab::form() const { return d->form; }
QLabel *EvidenceTab::formHeading() const { return d->formHeading; }
QLineEdit *EvidenceTab::titleField() const { return d->title; }
QLineEdit *EvidenceTab::authorsField() const { return d->authors; }
QComboBox *EvidenceTab::levelField() const { return d->level; }
QPlainTextEdit *EvidenceTab::notesField() const { return d->notes; }
QPushButton *EvidenceTab::formSubmit() const { return d->submit; }
QPushButton *EvidenceTab::formCancel() const { return d->cancel; }
// Holds the cards built so far: right after a redraw of 14 references it has 6, and the rest
// follow after later paints.
QList<QWidget *> EvidenceTab::referenceCards() const { return d->cards; }
// Visibility is asked relative to the tab, so the answer is right even when the tab itself is not
// on screen. Null means that no empty state is showing.
QLabel *EvidenceTab::emptyState() const { return d->emptyTitle->isVisibleTo(this) && d->empty->isVisibleTo(this) ? d->emptyTitle : nullptr; }
QPlainTextEdit *EvidenceTab::evidenceNotes() const { return d->evidenceNotes; }
bool EvidenceTab::tablesReady() const { return d->tablesReady; }

// Takes a position among the shown cards and turns it into an index in refs: with shown holding 1
// and 3, position 1 opens refs[3]. Positions out of range do nothing.
void EvidenceTab::startEdit(int shownIndex)
{
    if (shownIndex >= 0 && shownIndex < int(d->shown.size()))
        d->openForm(d->shown[size_t(shownIndex)]);
}

// Maps the position as startEdit does; the confirmation question is still asked.
void EvidenceTab::deleteReference(int shownIndex)
{
    if (shownIndex >= 0 && shownIndex < int(d->shown.size()))
        d->deleteAt(d->shown[size_t(shownIndex)]);
}

// The position is passed on unchanged, because the private method checks and maps it itself.
void EvidenceTab::exportOne(int shownIndex) { d->exportOne(shownIndex); }

// Ties the tab name "Evidence" to this class, so the card screen can build the tab without knowing
// its type. The string has to match the tab's name exactly, and the new body is owned through the
// parent it is given.
void registerEvidenceTab()
{
    card::CardScreen::setTabBodyFactory(QStringLiteral("Evidence"), [](const card::CardGroups &g, QWidget *parent) -> card::CardBody * {
        return new EvidenceTab(g, parent);
    });
}

} // namespace bc::evidence
