// The evidence and video libraries: the index (groups, counters, search, sections), its vault read,
// and the pages' writes applied to the list the vault holds now.
#include "store/cardFixture.h"

#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/vaultCrypto.h"
#include "db/sectionRepo.h"
#include "evidence/libraryActions.h"
#include "media/settingsMediaActions.h"
#include "store/saveActions.h"
#include "store/structureActions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

using namespace bc;
using namespace bc::evidence;
using bc::test::CardStoreTest;

namespace {

// A reference with nothing but an id and a title. The id is fixed by the caller, so a test can
// name the same entry again later.
EvidenceReference entry(qint64 id, const QString &title)
{
    EvidenceReference r;
    r.id = id;
    r.title = title;
    return r;
}

// The stored form of a reference. An id of 0 leaves the key out, as in a row without id. The level
// is written even when empty, so "" has to count as no level.
QJsonObject ref(const QString &title, const QString &level = {}, qint64 id = 0)
{
    QJsonObject o{{"title", title}, {"level", level}};
    if (id)
        o.insert("id", id);
    return o;
}

// An item without a title still adds an empty string, so the result is as long as the list and a
// stray entry shows up in a comparison.
QStringList titles(const QJsonArray &list)
{
    QStringList out;
    for (const QJsonValue &v : list)
        out << v.toObject().value("title").toString();
    return out;
}

// Adds a hip specialty with one procedure to the card fixture and gives the tests a LibraryActions
// and a view of the sync queue.
class Library : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 1});
        db::createProcedure({QStringLiteral("tha"), QStringLiteral("hip"), QStringLiteral("Total Hip"), {}});
        restart();
        // The rows above went straight into the vault, past the store, so the store's lists are
        // filled from the vault by hand.
        services->store.set([](store::StoreState &s) {
            s.subspecialties = listOf(db::getSubspecialties());
            s.procedures = listOf(db::getProcedures());
        });
    }
    // Builds a new object on every call, so what a test reads back cannot come from state kept in
    // an earlier one. The call also destroys the previous object: do not hold on to the returned
    // reference across another act().
    LibraryActions &act()
    {
        rebound = std::make_unique<LibraryActions>(*services);
        return *rebound;
    }
    // Keeps the object alive after act() returns, which matters for readIndex, whose answer comes
    // later.
    std::unique_ptr<LibraryActions> rebound;
    static QStringList outbox()
    {
        QStringList out;
        // Keys in the order they were queued. They read as table, action and id, such as
        // "procedure_shared:push:tka".
        for (const db::Row &r : db::dbSelect(QStringLiteral("SELECT dedupe_key FROM sync_outbox ORDER BY id")))
            out << r.value("dedupe_key").toString();
        return out;
    }
};

TEST_F(Library, TheIndexListsEveryProcedureBySpecialtyAndCountsOnlyThoseWithContent)
{
    // A copy: the procedures and sections set below never reach the store.
    store::StoreState st = state();
    auto procedure = [](const char *id, const char *specialty, const char *name) {
        db::Procedure p;
        p.id = id;
        p.subspecialty_id = specialty;
        p.name = name;
        return p;
    };
    // The specialty "gone" matches no known one, which is what should send "Odd Case" to the
    // "Other" group.
    st.procedures = listOf(QList<db::Procedure>{procedure("tka", "knee", "TKA"), procedure("uka", "knee", "UKA"),
                                                procedure("tha", "hip", "Total Hip"), procedure("orphan", "gone", "Odd Case")});
    // Section types: a missing one counts as "evidence".
    auto section = [](const char *id, const char *name, qint64 order, const char *type) {
        db::CustomSection c;
        c.id = id;
        c.name = name;
        c.sort_order = order;
        c.section_type = type;
        return c;
    };
    st.customSections = listOf(QList<db::CustomSection>{section("cs_1", "Reading", 0, "evidence"), section("cs_2", "Clips", 10, "video"),
                                                        section("cs_3", "Trauma papers", 20, "")});
    LibraryIndexRead read;
    // Four of these five have a level, one more than a card shows: A, C and D fill the three
    // places, B is passed over, and the "Level III" of E is left out.
    read.lists.insert("tka", QJsonArray{ref("A", "Level I"), ref("B"), ref("C", "RCT"), ref("D", "Level II"), ref("E", "Level III")});
    // An empty list, unlike no list at all, must still not count as content.
    read.lists.insert("tha", QJsonArray{});
    read.procedureFiles.insert("uka", 2);
    read.sectionFiles.insert("cs_1", 3);
    // The counts are looked up by the procedure's name, not its id.
    const auto counts = [](const QString &name) { return name == "TKA" ? ReferenceCounts{2, 1, 4} : ReferenceCounts{}; };

    const LibraryIndexView all = libraryIndexView(LibraryKind::Evidence, st, read, {}, counts);
    EXPECT_EQ(all.entries, 5);
    // Only the two files of UKA; the three files of the section "Reading" are not part of this
    // total.
    EXPECT_EQ(all.files, 2);
    EXPECT_EQ(all.procedures, 2) << "TKA has references and UKA files; Total Hip has neither";
    ASSERT_EQ(all.groups.size(), 3u);
    EXPECT_EQ(all.groups[0].name, "Knee");
    EXPECT_EQ(all.groups[1].name, "Hip");
    EXPECT_EQ(all.groups[2].name, "Other") << "a procedure of no known specialty is still listed";
    ASSERT_EQ(all.groups[0].procedures.size(), 2u);
    const LibraryProcedureCard &tka = all.groups[0].procedures[0];
    EXPECT_EQ(tka.entries, 5);
    EXPECT_EQ(tka.levels, (QStringList{"Level I", "RCT", "Level II"})) << "the first three references that have a level";
    EXPECT_EQ(tka.reference, (ReferenceCounts{2, 1, 4}));
    EXPECT_EQ(all.groups[0].procedures[1].files, 2);
    EXPECT_EQ(all.groups[1].procedures[0].name, "Total Hip");
    // "Clips" is missing because it is a video section, while "Trauma papers", which has no type,
    // is listed.
    ASSERT_EQ(all.sections.size(), 2u);
    EXPECT_EQ(all.sections[0].name, "Reading");
    EXPECT_EQ(all.sections[0].files, 3);
    EXPECT_EQ(all.sections[1].name, "Trauma papers");

    struct Case {
        LibraryKind kind;
        QString query;
        QStringList groups;
        QStringList sections;
    };
    // The search is trimmed and ignores case: "  ka " finds TKA and UKA, so only their group is
    // left. A procedure group and a section are matched separately, so "PAPERS" leaves a section
    // and no group. An empty query keeps everything of that kind.
    const std::vector<Case> cases = {
        {LibraryKind::Evidence, "  ka ", {"Knee"}, {}},
        {LibraryKind::Evidence, "PAPERS", {}, {"Trauma papers"}},
        {LibraryKind::Evidence, "hip", {"Hip"}, {}},
        {LibraryKind::Video, "", {"Knee", "Hip", "Other"}, {"Clips"}},
        {LibraryKind::Video, "zzz", {}, {}},
    };
    for (const Case &c : cases) {
        const LibraryIndexView v = libraryIndexView(c.kind, st, read, c.query);
        QStringList groups, sections;
        for (const auto &g : v.groups)
            groups << g.name;
        for (const auto &s : v.sections)
            sections << s.name;
        EXPECT_EQ(groups, c.groups) << c.query.toStdString();
        EXPECT_EQ(sections, c.sections) << c.query.toStdString();
        EXPECT_EQ(v.procedures, 2) << "the counters never follow the search";
    }
}

TEST_F(Library, TheIndexReadCountsEachLibrarysFilesAndListsFromTheVault)
{
    db::SharedContent shared;
    shared.evidence = QJsonArray{ref("A"), ref("B")};
    shared.video_links = QJsonArray{QJsonObject{{"id", 1}, {"url", "https://example.org/v"}, {"title", ""}}};
    db::upsertSharedContent("tka", shared);
    // The three files of tka differ in surgeon and context. An evidence count of 2 shows that the
    // context narrows the count and the surgeon does not. The section's file further down must not
    // be added to the procedure's number.
    db::addMedia({QStringLiteral("tka"), {}, QStringLiteral("dr_a"), "/x/a.pdf", "a.pdf", "evidence", {}});
    db::addMedia({QStringLiteral("tka"), {}, QStringLiteral("dr_b"), "/x/b.pdf", "b.pdf", "evidence", {}});
    db::addMedia({QStringLiteral("tka"), {}, QStringLiteral("dr_b"), "/x/c.mp4", "c.mp4", "video", {}});
    const QString section = services->structure.addCustomSection("Reading");
    db::addMedia({{}, section, QStringLiteral("dr_a"), "/x/d.pdf", "d.pdf", "evidence", {}});

    const LibraryIndexRead evidence = readLibraryIndex(LibraryKind::Evidence);
    EXPECT_TRUE(evidence.error.isEmpty());
    EXPECT_EQ(titles(evidence.lists.value("tka")), (QStringList{"A", "B"}));
    EXPECT_EQ(evidence.procedureFiles.value("tka"), 2) << "every surgeon's papers";
    EXPECT_EQ(evidence.sectionFiles.value(section), 1);
    const LibraryIndexRead video = readLibraryIndex(LibraryKind::Video);
    EXPECT_EQ(video.lists.value("tka").size(), 1);
    EXPECT_EQ(video.procedureFiles.value("tka"), 1);

    // The read off the GUI thread answers the same.
    std::optional<LibraryIndexRead> answered;
    QObject receiver;
    act().readIndex(LibraryKind::Evidence, &receiver, [&](LibraryIndexRead r) { answered = r; });
    // The callback runs from this thread's event loop, so the test has to keep processing events.
    // The deadline of 30 seconds turns an answer that never comes into a failure rather than a
    // hang.
    QDeadlineTimer deadline(30'000);
    while (!answered && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Stops here if nothing came, since the next line dereferences the optional.
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, evidence);

    // A damaged list is reported, and the counts are still read.
    db::dbExecute(QStringLiteral("UPDATE procedure_shared SET evidence = 'not json' WHERE procedure_id = 'tka'"));
    // The bad text went in through SQL because SharedContent holds a JSON array and could not
    // carry it.
    const LibraryIndexRead broken = readLibraryIndex(LibraryKind::Evidence);
    EXPECT_FALSE(broken.error.isEmpty());
    EXPECT_EQ(broken.procedureFiles.value("tka"), 2);
}

TEST_F(Library, APageEditAppliesToTheListTheVaultHoldsNow)
{
    // The card has to be open: saveSharedField names no procedure, and the check on sharedContent
    // below reads the open card.
    open("tka", "dr_a");
    // A target is the kind, the procedure and the section; a page fills in one of the last two and
    // leaves the other empty.
    const LibraryTarget page{LibraryKind::Evidence, "tka", {}};
    ASSERT_TRUE(act().editList(page, LibraryActions::addReference(entry(1, "First"))).ok());
    // Kept unchanged while the vault moves on, as a page left open would have it. The later
    // replaceReference is given this old list on purpose.
    const QJsonArray seen = act().readPage(page).entries;
    ASSERT_EQ(titles(seen), QStringList{"First"});

    // The card's tab adds another meanwhile: the page's add keeps it.
    services->save.saveSharedField("evidence", QJsonArray{ref("First", {}, 1), ref("From the card", {}, 2)});
    ASSERT_TRUE(act().editList(page, LibraryActions::addReference(entry(3, "From the page"))).ok());
    EXPECT_EQ(titles(act().readPage(page).entries), (QStringList{"First", "From the card", "From the page"}));
    EXPECT_EQ(titles(state().sharedContent->evidence), (QStringList{"First", "From the card", "From the page"}))
        << "the open card shows it too";

    // An edit of an entry changed elsewhere saves nothing.
    services->save.saveSharedField("evidence", QJsonArray{ref("First (edited elsewhere)", {}, 1), ref("From the card", {}, 2),
                                                          ref("From the page", {}, 3)});
    const EvidenceReference edited = entry(1, "Mine");
    // The entry at index 0 of the old list no longer exists in that form, so the result is Changed
    // and the other edit survives.
    EXPECT_EQ(act().editList(page, LibraryActions::replaceReference(seen, 0, edited)).result, LibraryEdit::Changed);
    EXPECT_EQ(titles(act().readPage(page).entries).first(), "First (edited elsewhere)");
    // Removing the entry the page saw finds it by its unchanged content even after a move.
    const QJsonArray now = act().readPage(page).entries;
    // Rotates the list: "From the card" moves from index 1 to index 2. Removing by index alone
    // would now delete "First (edited elsewhere)".
    services->save.saveSharedField("evidence", QJsonArray{now[2], now[0], now[1]});
    ASSERT_TRUE(act().editList(page, LibraryActions::removeReference(now, 1)).ok());
    EXPECT_EQ(titles(act().readPage(page).entries), (QStringList{"From the page", "First (edited elsewhere)"}));

    // Drops the keys that the edits above have already queued.
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
    ASSERT_TRUE(act().saveNotes(page, "<p>teaching</p>").ok());
    EXPECT_EQ(act().readPage(page).notes, "<p>teaching</p>");
    // Moves the test clock on before the queue is read, so that a push held back for a while is in
    // it.
    clock.advance(2000);
    EXPECT_TRUE(outbox().contains("procedure_shared:push:tka")) << outbox().join(", ").toStdString();
}

TEST_F(Library, NotesEncryptedOnThisDeviceAreNotReplacedWithoutTheKey)
{
    db::setVaultKey(bc::test::kUser);
    // The key has to be ready before encryptText is called.
    db::waitForVaultKey();
    const QString sealed = db::encryptText("<p>teaching</p>");
    // Written by SQL, so the row holds exactly the sealed text that is compared at the end.
    db::dbExecute("INSERT INTO procedure_shared (procedure_id, evidence_notes) VALUES ('tka', ?)", {sealed});
    // From here on the device holds encrypted notes but no key to read them.
    db::setVaultKey(QString());
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));

    const LibraryEdit saved = act().saveNotes({LibraryKind::Evidence, "tka", {}}, "<p>typed without the key</p>");
    EXPECT_EQ(saved.result, LibraryEdit::Failed);
    EXPECT_EQ(saved.error, db::SEALED_WRITE_REFUSAL) << "the page shows it as its notice";
    // The stored text must be identical to the sealed one: a refused save may not alter the row,
    // or the notes would be lost.
    EXPECT_EQ(db::dbSelect("SELECT evidence_notes FROM procedure_shared").value(0).text("evidence_notes"), sealed);
    clock.advance(2000);
    // The refusal also has to keep the row out of the sync queue, even after the delay has passed.
    EXPECT_TRUE(outbox().isEmpty()) << outbox().join(", ").toStdString();
}

TEST_F(Library, SectionPagesSaveTheirReferencesNotesAndLinksTogether)
{
    const QString evidence = services->structure.addCustomSection("Reading");
    // Keeps the two sections from being created at the same moment.
    clock.advance(1);
    const QString video = services->structure.addCustomSection("Clips", "video");
    const LibraryTarget papers{LibraryKind::Evidence, {}, evidence};
    const LibraryTarget clips{LibraryKind::Video, {}, video};
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));

    // Notes, then references, then notes again: each save must carry over the part it does not
    // change, and this order tests both directions.
    ASSERT_TRUE(act().saveNotes(papers, "<p>n</p>").ok());
    ASSERT_TRUE(act().editList(papers, LibraryActions::addReference(entry(5, "Trial"))).ok());
    const LibraryPageContent read = act().readPage(papers);
    EXPECT_EQ(titles(read.entries), QStringList{"Trial"});
    EXPECT_EQ(read.notes, "<p>n</p>") << "saving references keeps the notes";
    ASSERT_TRUE(act().saveNotes(papers, "<p>m</p>").ok());
    EXPECT_EQ(titles(act().readPage(papers).entries), QStringList{"Trial"}) << "saving notes keeps the references";

    const QJsonObject link{{"id", 7}, {"url", "https://example.org/clip"}, {"title", "Clip"}};
    // An edit is a function from the list the vault holds now to the next one, not a finished
    // list. That is how an append keeps entries the page has never seen. This one always returns a
    // list.
    ASSERT_TRUE(act().editList(clips, [&](const QJsonArray &now) -> std::optional<QJsonArray> {
                         QJsonArray next = now;
                         next.append(link);
                         return next;
                     }).ok());
    EXPECT_EQ(act().readPage(clips).entries, QJsonArray{link});
    EXPECT_TRUE(outbox().contains("custom_sections:push:" + video));
    EXPECT_TRUE(outbox().contains("custom_sections:push:" + evidence));

    // A section that went away reads empty; an edit of it changes nothing that exists.
    services->structure.deleteCustomSection(evidence);
    EXPECT_TRUE(act().readPage(papers).entries.isEmpty());
}

TEST_F(Library, FilesAreFiledUnderTheProcedureOrTheSectionWithTheActiveSurgeon)
{
    const QString section = services->structure.addCustomSection("Clips", "video");
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
    // No surgeon is passed in; the row is expected to carry dr_a all the same.
    const qint64 onProcedure = act().addFile({LibraryKind::Evidence, "uka", {}}, {"/data/1_a.pdf", "a.pdf", std::nullopt});
    const qint64 onSection = act().addFile({LibraryKind::Video, {}, section}, {"/data/2_b.mp4", "b.mp4", std::nullopt});
    const auto a = db::getMediaById(onProcedure);
    const auto b = db::getMediaById(onSection);
    // Both optionals are dereferenced below, so a missing row has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->procedure_id, "uka");
    EXPECT_EQ(a->surgeon_id, "dr_a");
    EXPECT_EQ(a->context, "evidence");
    // A section's file has no procedure at all.
    EXPECT_FALSE(b->procedure_id);
    EXPECT_EQ(b->custom_section_id, section);
    EXPECT_EQ(b->context, "video");
    EXPECT_EQ(act().readPage({LibraryKind::Video, {}, section}).files.size(), 1);
    EXPECT_EQ(act().readPage({LibraryKind::Evidence, "uka", {}}).files.size(), 1);
    EXPECT_EQ(outbox().filter(QStringLiteral("media:push")).size(), 2) << outbox().join(", ").toStdString();

    // Deleting the section takes its files with it: the rows, the program's own copies on disk, and
    // their cloud rows (queued); the procedure's file stays.
    QTemporaryDir media;
    // A real file this time, because its removal from disk is checked. The paths under /data above
    // are only names in the rows.
    const QString copy = media.filePath(QStringLiteral("3_c.mp4"));
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("clip");
    // Closed before the delete, so no open handle of the test is left on the file.
    f.close();
    const qint64 secondOnSection = act().addFile({LibraryKind::Video, {}, section}, {copy, "c.mp4", std::nullopt});
    media::SettingsMediaActions mediaActions(*services);
    // Makes the temporary folder the only media root, so the copy lies inside it and the /data
    // paths do not. The lambda refers to `media`, which outlives mediaActions because it is
    // declared first.
    mediaActions.mediaRoots = [&] { return QStringList{media.path()}; };
    // Clears the pushes of the added files, so the counts below cover only what deleting the
    // section queues.
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
    act().deleteSection(section, mediaActions);
    EXPECT_FALSE(db::getMediaById(onSection));
    EXPECT_FALSE(db::getMediaById(secondOnSection));
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_TRUE(db::getMediaById(onProcedure));
    // One delete for each of the section's two files, the one outside the media root included, and
    // one entry for the section itself.
    EXPECT_EQ(outbox().filter(QStringLiteral("media:delete")).size(), 2) << outbox().join(", ").toStdString();
    EXPECT_EQ(outbox().filter(QStringLiteral("custom_sections")).size(), 1) << outbox().join(", ").toStdString();
}

TEST(LibraryTexts, CountsDatesAndThePubMedSearch)
{
    // Only 1 takes the singular; 0 takes the plural.
    EXPECT_EQ(countText(1, "ref", "refs"), "1 ref");
    EXPECT_EQ(countText(0, "ref", "refs"), "0 refs");
    EXPECT_EQ(countText(2, "key paper", "key papers"), "2 key papers");
    // The search adds "orthopedic surgery" to the name and joins words with plus signs. A blank
    // name leaves just those two words, with no plus in front. The & must be escaped, or it would
    // end the term parameter and cut the search to "A".
    EXPECT_EQ(pubmedSearchUrl("ACL Reconstruction"), "https://pubmed.ncbi.nlm.nih.gov/?term=ACL+Reconstruction+orthopedic+surgery");
    EXPECT_EQ(pubmedSearchUrl(" "), "https://pubmed.ncbi.nlm.nih.gov/?term=orthopedic+surgery");
    EXPECT_EQ(pubmedSearchUrl("A&B/C"), "https://pubmed.ncbi.nlm.nih.gov/?term=A%26B%2FC+orthopedic+surgery");
    // Accepts the date with a space or with T and Z before the time, and drops the time. Text that
    // is not a date comes back unchanged.
    EXPECT_EQ(usShortDate("2024-03-05 12:00:00"), "Mar 5, 2024");
    EXPECT_EQ(usShortDate("2023-12-25T08:30:00Z"), "Dec 25, 2023");
    EXPECT_EQ(usShortDate("yesterday"), "yesterday");
}

} // namespace
