// The page body as it opens, the home's and the sidebar's searches, and the debounced saves that
// always reach the page they were typed on.
#include "core/clock.h"
#include "db/vaultCrypto.h"
#include "notes/noteModel.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::notes;

namespace {

// Sections and pages go in out of order on purpose: ns_2 before ns_1, np_h2 before np_h1. A result
// in sort order therefore shows that the search sorts, not that it kept the order it was given.
store::StoreState notebook()
{
    store::StoreState s;
    std::vector<store::Rec<db::NoteSection>> sections{
        store::makeRec(db::NoteSection{"ns_2", "Knee Research", 20, "2026-01-01T00:00:02Z"}),
        store::makeRec(db::NoteSection{"ns_1", "Hip Ideas", 10, "2026-01-01T00:00:01Z"}),
        store::makeRec(db::NoteSection{"ns_3", "Empty", 30, "2026-01-01T00:00:03Z"})};
    std::vector<store::Rec<db::NotePage>> pages;
    auto page = [&](const QString &id, const QString &section, const QString &title, qint64 order) {
        db::NotePage p;
        p.id = id;
        p.section_id = section;
        p.title = title;
        p.sort_order = order;
        pages.push_back(store::makeRec(p));
    };
    for (int i = 1; i <= 7; ++i)
        page(QStringLiteral("np_k%1").arg(i), "ns_2", QStringLiteral("Knee page %1").arg(i), i * 10);
    page("np_h2", "ns_1", "Anterior approach", 20);
    // This title puts "knee" inside Hip Ideas, so one query hits ns_2 by its name and ns_1 by a
    // single title.
    page("np_h1", "ns_1", "Implant choice for the knee revision", 10);
    s.noteSections = store::makeList(std::move(sections));
    s.notePages = store::makeList(std::move(pages));
    return s;
}

// Flattens each section to "id:page,page", so one comparison checks which sections came back,
// which pages, and the order of both. A section without pages gives "ns_3:", with nothing after
// the colon.
QStringList ids(const std::vector<HomeSection> &sections)
{
    QStringList out;
    for (const HomeSection &s : sections) {
        QStringList pages;
        for (const auto &p : s.pages)
            pages << p->id;
        out << s.section->id + ":" + pages.join(",");
    }
    return out;
}

} // namespace

TEST(NoteDocument, OpensWhatIsStoredOrAnEmptyPageAndMarksLockedContent)
{
    const QJsonObject doc{{"type", "doc"}, {"content", QJsonArray{QJsonObject{{"type", "paragraph"}}}}};
    // Valid JSON is not enough to be a document: an object without a type and an array both count
    // as unreadable, while "{}" is accepted. A placeholder is still recognised with white space
    // around it.
    struct Case {
        QString stored;
        NoteDocument::State state;
        // True when the opened doc must equal the stored one. In the other rows, locked and
        // unreadable ones included, it must be the empty document.
        bool keepsDoc;
    } cases[] = {
        {noteDocumentText(doc), NoteDocument::State::Document, true},
        {"{}", NoteDocument::State::Document, false}, // a new page
        {"plain words from an old version", NoteDocument::State::Unreadable, false},
        {"{\"content\": []}", NoteDocument::State::Unreadable, false},
        {"[1, 2]", NoteDocument::State::Unreadable, false},
        {db::LOCKED_PLACEHOLDER, NoteDocument::State::Locked, false},
        {"  " + db::UNVERIFIED_PLACEHOLDER + "\n", NoteDocument::State::Locked, false},
    };
    for (const Case &c : cases) {
        const NoteDocument opened = parseNoteDocument(c.stored);
        EXPECT_EQ(opened.state, c.state) << c.stored.toStdString();
        EXPECT_EQ(opened.doc, c.keepsDoc ? doc : emptyNoteDocument()) << c.stored.toStdString();
    }
}

TEST(NoteAttachment, KeepsItsFieldsThroughJsonAndSkipsEntriesThatAreNotObjects)
{
    // The bare string in the middle must be dropped without losing the entry after it. The first
    // object has no storagePath key and the second has an empty filePath.
    const QString text = R"([{"id":"att_1","fileName":"op.pdf","uploadedAt":"2026-03-01T10:00:00.000Z","filePath":"/d/bramblecrest_media/1_op.pdf"},
                             "junk",
                             {"id":"att_2","fileName":"plan.docx","filePath":"","storagePath":"u/np_1/note_attachment/2000_plan.docx"}])";
    const QList<NoteAttachment> list = attachmentsFromText(text);
    // Stops the test here on a wrong size, since the lines below index both entries.
    ASSERT_EQ(list.size(), 2);
    // A missing key reads as no value, not as an empty string.
    EXPECT_FALSE(list[0].storagePath);
    EXPECT_EQ(list[1].storagePath.value_or(""), "u/np_1/note_attachment/2000_plan.docx");
    EXPECT_EQ(attachmentsFromJson(attachmentsToJson(list)), list);
    EXPECT_TRUE(attachmentsFromText("not json").isEmpty());
    EXPECT_EQ(attachmentKind("A.PDF"), AttachmentKind::Pdf);
    EXPECT_EQ(attachmentKind("x.doc"), AttachmentKind::Word);
    // Only the last suffix decides, so ".docx" in the middle of a name does not make it a Word
    // file.
    EXPECT_EQ(attachmentKind("x.docx.zip"), AttachmentKind::Other);
}

TEST(NotesSearch, SectionNameShowsAllItsPagesTitlesFilterOthers)
{
    const store::StoreState s = notebook();
    // No query: every section in order, pages by sort order.
    EXPECT_EQ(ids(homeSections(s, "  ")),
              (QStringList{"ns_1:np_h1,np_h2", "ns_2:np_k1,np_k2,np_k3,np_k4,np_k5,np_k6,np_k7", "ns_3:"}));
    // The section's name matches: all seven pages, though no title holds "research".
    const auto byName = homeSections(s, "RESEARCH");
    EXPECT_EQ(ids(byName), (QStringList{"ns_2:np_k1,np_k2,np_k3,np_k4,np_k5,np_k6,np_k7"}));
    EXPECT_TRUE(byName.front().nameMatched);
    EXPECT_EQ(homeSummary(byName), "7 pages in 1 section");
    // "knee" is in one section's name and one page title of the other.
    const auto mixed = homeSections(s, "knee");
    EXPECT_EQ(ids(mixed), (QStringList{"ns_1:np_h1", "ns_2:np_k1,np_k2,np_k3,np_k4,np_k5,np_k6,np_k7"}));
    EXPECT_EQ(homeSummary(mixed), "8 pages in 2 sections");
    // With no match the list is empty; ns_3, which has no pages, is not kept either.
    EXPECT_TRUE(homeSections(s, "femur").empty());
    EXPECT_EQ(homeSummary({}), "No results found.");
    // The query is trimmed and compared without case: " PAGE " becomes "page", found at index 5 of
    // "Knee page 1" with length 4.
    EXPECT_EQ(firstMatch("Knee page 1", " PAGE "), (std::pair<int, int>(5, 4)));
    // An empty query gives no match at all, rather than a match of length 0 at the start.
    EXPECT_FALSE(firstMatch("Knee", ""));
    EXPECT_EQ(pageCountText(1), "1 page");
    EXPECT_EQ(pageCountText(0), "0 pages");
}

TEST(NotesSearch, SidebarKeepsSectionsByNameOrTitle)
{
    const store::StoreState s = notebook();
    EXPECT_EQ(ids(sidebarSections(s, "approach")), (QStringList{"ns_1:np_h2"}));
    // ns_3 has no pages, so its name alone must be enough to keep it.
    EXPECT_EQ(ids(sidebarSections(s, "empty")), (QStringList{"ns_3:"}));
    EXPECT_EQ(sidebarSections(s, "").size(), 3u);
}

TEST(NoteSaveQueue, SavesToThePageTypedOnAfterTheLastChange)
{
    // Declared before the queue so that it is destroyed after it: the queue cancels its timers on
    // this clock when it goes.
    FakeClock clock;
    QList<std::pair<QString, QJsonObject>> saved;
    NoteSaveQueue queue([&](const QString &page, const QJsonObject &fields) { saved.append({page, fields}); }, clock);

    // Each key restarts the title's timer.
    queue.schedule("np_a", "title", "Dra", NoteSaveQueue::kTitleDelayMs);
    // The second key comes at 400 ms and restarts the wait. At 800 ms only 400 have passed since
    // then, so nothing is saved; at 900 ms it is 500, and one save carries "Draft" but not "Dra".
    clock.advance(400);
    queue.schedule("np_a", "title", "Draft", NoteSaveQueue::kTitleDelayMs);
    clock.advance(400);
    EXPECT_TRUE(saved.isEmpty());
    clock.advance(100);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0], (std::pair<QString, QJsonObject>("np_a", QJsonObject{{"title", "Draft"}})));

    // Leaving a page writes its waiting title and body at once, as one save, to that page.
    queue.schedule("np_a", "title", "Final", NoteSaveQueue::kTitleDelayMs);
    queue.schedule("np_a", "content", "{\"type\":\"doc\"}", NoteSaveQueue::kContentDelayMs);
    queue.schedule("np_b", "title", "Other", NoteSaveQueue::kTitleDelayMs);
    // Only np_a is written. The title of np_b keeps its own timer and arrives as the third save
    // below.
    queue.flush("np_a");
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[1].first, "np_a");
    EXPECT_EQ(saved[1].second, (QJsonObject{{"title", "Final"}, {"content", "{\"type\":\"doc\"}"}}));
    EXPECT_FALSE(queue.pending("np_a"));
    clock.advance(1000); // nothing of np_a fires again
    ASSERT_EQ(saved.size(), 3);
    EXPECT_EQ(saved[2].first, "np_b");

    // A deleted page's waiting save is dropped.
    queue.schedule("np_c", "title", "Gone", NoteSaveQueue::kTitleDelayMs);
    // Unlike flush, this discards the waiting fields without calling the save function.
    queue.forget("np_c");
    clock.advance(1000);
    EXPECT_EQ(saved.size(), 3);
}

TEST(NoteSaveQueue, FlushAllWritesEveryPageAndTheQueueCancelsItsTimersWhenItGoes)
{
    FakeClock clock;
    // Lives outside the inner block, so it can still be read after the queue is destroyed.
    int saves = 0;
    {
        NoteSaveQueue queue([&](const QString &, const QJsonObject &) { ++saves; }, clock);
        queue.schedule("np_a", "title", "A", 500);
        queue.schedule("np_b", "content", "{}", 600);
        // One save per page, so the two waiting pages make 2.
        queue.flushAll();
        EXPECT_EQ(saves, 2);
        // Still waiting when the block ends. The destructor must cancel it without writing it, so
        // the count stays at 2.
        queue.schedule("np_c", "title", "C", 500);
    }
    // A timer left on the clock would fire in the advance below, after its queue is gone.
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(1000);
    EXPECT_EQ(saves, 2);
}
