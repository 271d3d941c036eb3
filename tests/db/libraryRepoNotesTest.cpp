// The notebook: sections and pages in their orders, page content encrypted at rest and decrypted on
// read (a placeholder without the key), partial page updates, attachments, cascades and the guard.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/notesRepo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {


// The one text node holds "Patella", the word the encryption test searches for in the stored
// column. Serialised compactly, this object is also the exact text both ways of passing content
// must read back as.
const QJsonObject kDocument{
    {QStringLiteral("type"), QStringLiteral("doc")},
    {QStringLiteral("content"),
     QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("paragraph")},
                            {QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                              {QStringLiteral("text"), QStringLiteral("Patella tracking check")}}}}}}}};

// Calls to the note functions act on the vault that SetUp opens, so tests pass no database handle
// around. The key is left to the tests: two of them set one, the others run without.
class NotesRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
    }

    // Static, so the captureless lambdas in the read-only test can call it too. The default sort
    // order of 0 makes pages of one section tie, which leaves their creation time to decide the
    // order.
    static void page(const QString &id, const QString &sectionId, const QString &title, qint64 sortOrder = 0)
    {
        createNotePage({id, sectionId, title, sortOrder});
    }

    // Reads the column with plain SQL, past the decryption in getNotePages, so a test sees what is
    // really stored.
    static QVariant storedContent(const QString &id)
    {
        return dbSelect(QStringLiteral("SELECT content FROM note_pages WHERE id = ?"), {id}).value(0).value(QStringLiteral("content"));
    }

    static Rows table(const QString &name) { return bc::test::tableRows(name); }

};

} // namespace

TEST_F(NotesRepo, SectionsInOrder)
{
    // The sections are created out of order on purpose. s2 has sort order 1 at 22:13:20, s1 has 0
    // at 22:13:21 and s3 has the default 0 at 22:13:22, so the list must be s1, s3, s2: sort order
    // first, then creation time.
    createNoteSection({QStringLiteral("s2"), QStringLiteral("Fellowship"), 1});
    fake.advance(1000);
    createNoteSection({QStringLiteral("s1"), QStringLiteral("Journal club"), 0});
    fake.advance(1000);
    // Only id and name are filled in, so the sort order of 0 expected below comes from the
    // struct's own default.
    NewNoteSection s3;
    s3.id = QStringLiteral("s3");
    s3.name = QStringLiteral("Boards");
    createNoteSection(s3);
    renameNoteSection(QStringLiteral("s3"), QStringLiteral("Board review"));

    const QList<NoteSection> sections = getNoteSections();
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[0].id, QStringLiteral("s1"));
    // The timestamp is the start time plus the two advances of 1000 ms. Comparing the whole struct
    // also shows that the rename changed the name and left order and creation time alone.
    EXPECT_EQ(sections[1], (NoteSection{QStringLiteral("s3"), QStringLiteral("Board review"), 0, QStringLiteral("2023-11-14 22:13:22")}));
    EXPECT_EQ(sections[2].id, QStringLiteral("s2"));
    // An id already in use is refused with an error; the insert does not overwrite or rename the
    // existing section.
    EXPECT_THROW(createNoteSection({QStringLiteral("s1"), QStringLiteral("Again"), 0}), SqlError);
}

TEST_F(NotesRepo, PagesInOrderAndAcrossSections)
{
    // Section b sorts before a by sort order (0 against 1) but after it by id. That difference
    // lets the check on getAllNotePages tell which of the two it orders by.
    createNoteSection({QStringLiteral("b"), QStringLiteral("B"), 0});
    createNoteSection({QStringLiteral("a"), QStringLiteral("A"), 1});
    page(QStringLiteral("p3"), QStringLiteral("b"), QStringLiteral("Third"), 2);
    page(QStringLiteral("p1"), QStringLiteral("b"), QStringLiteral("First"), 0);
    // p1 and p2 share sort order 0, so this second between them is what puts p1 first. p3 was
    // created before both and still comes last because of its sort order 2.
    fake.advance(1000);
    page(QStringLiteral("p2"), QStringLiteral("b"), QStringLiteral("Second"), 0);
    page(QStringLiteral("pa"), QStringLiteral("a"), QStringLiteral("Other"), 0);

    EXPECT_EQ(bc::test::idsOf(getNotePages(QStringLiteral("b"))),
              (QStringList{QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")}));
    EXPECT_EQ(bc::test::idsOf(getAllNotePages()), (QStringList{QStringLiteral("pa"), QStringLiteral("p1"), QStringLiteral("p2"),
                                                   QStringLiteral("p3")}))
        << "by section id first";
    // An unknown section reads as an empty list, while writing a page into it fails.
    EXPECT_TRUE(getNotePages(QStringLiteral("nope")).isEmpty());
    EXPECT_THROW(page(QStringLiteral("px"), QStringLiteral("nope"), QStringLiteral("Orphan")), SqlError)
        << "a page needs its section";
}

TEST_F(NotesRepo, ANewPageHoldsAnEmptyDocumentAlsoWithAKey)
{
    setVaultKey(kUser);
    waitForVaultKey();
    createNoteSection({QStringLiteral("s"), QStringLiteral("S"), 0});
    page(QStringLiteral("p"), QStringLiteral("s"), QStringLiteral("Fresh"));
    // Even with a key set, the initial content is stored as the bare text {} and not as an
    // encrypted value. Code that inspects this column has to expect both forms.
    EXPECT_EQ(storedContent(QStringLiteral("p")).toString(), QStringLiteral("{}"));
    // value(0) gives a default-constructed page if the list is empty, so a missing page fails the
    // comparisons below instead of indexing out of range.
    const NotePage p = getNotePages(QStringLiteral("s")).value(0);
    EXPECT_EQ(p.content, QStringLiteral("{}"));
    EXPECT_EQ(p.title, QStringLiteral("Fresh"));
    EXPECT_EQ(p.attachments, QStringLiteral("[]"));
    EXPECT_EQ(p.created_at, QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(p.updated_at, QStringLiteral("2023-11-14 22:13:20"));
}

TEST_F(NotesRepo, ContentIsEncryptedAtRestAndReadsLockedWithoutTheKey)
{
    setVaultKey(kUser);
    // Encrypted writes come after this wait, because setVaultKey alone is not relied on to leave
    // the key ready for use.
    waitForVaultKey();
    createNoteSection({QStringLiteral("s"), QStringLiteral("S"), 0});
    page(QStringLiteral("doc"), QStringLiteral("s"), QStringLiteral("As a document"));
    // Sort order 1 places this page after "doc", which fixes pages[0] and pages[1] in the checks
    // below.
    page(QStringLiteral("txt"), QStringLiteral("s"), QStringLiteral("As text"), 1);
    const QString docText = QString::fromUtf8(QJsonDocument(kDocument).toJson(QJsonDocument::Compact));

    // Content may arrive as a JSON object or as text that is already serialised. The object is
    // stored in compact form, so both pages read back as the same docText.
    updateNotePage(QStringLiteral("doc"), {std::nullopt, QJsonValue(kDocument), std::nullopt});
    updateNotePage(QStringLiteral("txt"), {std::nullopt, QJsonValue(docText), std::nullopt});
    for (const QString &id : {QStringLiteral("doc"), QStringLiteral("txt")}) {
        const QVariant stored = storedContent(id);
        // The marker check alone would not show that the text is hidden, so the next line also
        // looks for a word of the document in the stored value.
        EXPECT_TRUE(isEncryptedValue(stored)) << id.toStdString();
        EXPECT_FALSE(stored.toString().contains(QStringLiteral("Patella")));
    }
    QList<NotePage> pages = getNotePages(QStringLiteral("s"));
    EXPECT_EQ(pages[0].content, docText);
    EXPECT_EQ(pages[1].content, docText);
    EXPECT_EQ(getAllNotePages()[0].content, docText);

    // An empty key locks the content again. Reads still return the pages, with the placeholder in
    // place of the content.
    setVaultKey(QString());
    pages = getNotePages(QStringLiteral("s"));
    EXPECT_EQ(pages[0].content, LOCKED_PLACEHOLDER);
    EXPECT_EQ(getAllNotePages()[1].content, LOCKED_PLACEHOLDER);

    // Saving what was read without the key is refused and keeps the stored text.
    const QVariant before = storedContent(QStringLiteral("doc"));
    // The title in this update would be valid by itself. It is sent along to show that the refusal
    // covers the whole update, so the title must not be written before the content is rejected.
    EXPECT_THROW(updateNotePage(QStringLiteral("doc"), {QStringLiteral("Renamed"), QJsonValue(LOCKED_PLACEHOLDER), std::nullopt}),
                 Error);
    EXPECT_EQ(storedContent(QStringLiteral("doc")), before);
    EXPECT_EQ(getNotePages(QStringLiteral("s"))[0].title, QStringLiteral("As a document")) << "nothing else written";
}

TEST_F(NotesRepo, UpdatesTouchOnlyTheGivenParts)
{
    createNoteSection({QStringLiteral("s"), QStringLiteral("S"), 0});
    page(QStringLiteral("p"), QStringLiteral("s"), QStringLiteral("Title"));
    // The page needs content other than the initial {}, or a later update that reset it would go
    // unnoticed.
    updateNotePage(QStringLiteral("p"), {QStringLiteral("Title"), QJsonValue(QStringLiteral("{\"type\":\"doc\"}")), std::nullopt});
    const NotePage before = getNotePages(QStringLiteral("s")).value(0);

    const QJsonArray attachments{QJsonObject{{QStringLiteral("fileName"), QStringLiteral("consent.pdf")},
                                             {QStringLiteral("uploadedAt"), QStringLiteral("2023-11-14T22:15:00Z")}}};
    fake.advance(60'000);
    // The three members are title, content and attachments, and nullopt means "leave as it is".
    // Only attachments are given here, yet updated_at moves on by the 60 seconds, from 22:13:20 to
    // 22:14:20.
    updateNotePage(QStringLiteral("p"), {std::nullopt, std::nullopt, attachments});
    const NotePage after = getNotePages(QStringLiteral("s")).value(0);
    EXPECT_EQ(after.title, before.title);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.updated_at, QStringLiteral("2023-11-14 22:14:20"));
    EXPECT_EQ(getNotePageAttachments(QStringLiteral("p")), attachments);

    fake.advance(60'000);
    // With no member set, the update must not even touch the timestamp. Had it written the row,
    // updated_at would now be 22:15:20.
    updateNotePage(QStringLiteral("p"), {});
    EXPECT_EQ(getNotePages(QStringLiteral("s")).value(0).updated_at, QStringLiteral("2023-11-14 22:14:20"))
        << "nothing given, nothing written";

    updateNotePage(QStringLiteral("p"), {QStringLiteral("New title"), std::nullopt, std::nullopt});
    EXPECT_EQ(getNotePages(QStringLiteral("s")).value(0).title, QStringLiteral("New title"));
    EXPECT_EQ(getNotePages(QStringLiteral("s")).value(0).content, before.content);

    EXPECT_EQ(getNotePageAttachments(QStringLiteral("nope")), QJsonArray());
    // Damaged attachment JSON reads as an empty list, the same result as for an unknown page. The
    // lists of custom sections behave differently: their reads throw.
    dbExecute(QStringLiteral("UPDATE note_pages SET attachments = '[{' WHERE id = 'p'"));
    EXPECT_EQ(getNotePageAttachments(QStringLiteral("p")), QJsonArray());
}

TEST_F(NotesRepo, DeletingASectionRemovesItsPages)
{
    createNoteSection({QStringLiteral("s"), QStringLiteral("S"), 0});
    createNoteSection({QStringLiteral("t"), QStringLiteral("T"), 1});
    page(QStringLiteral("p1"), QStringLiteral("s"), QStringLiteral("One"));
    page(QStringLiteral("p2"), QStringLiteral("s"), QStringLiteral("Two"));
    // A page in another section shows that the delete below is limited to the pages of "s".
    page(QStringLiteral("q"), QStringLiteral("t"), QStringLiteral("Kept"));

    deleteNotePage(QStringLiteral("p2"));
    EXPECT_EQ(bc::test::idsOf(getNotePages(QStringLiteral("s"))), QStringList{QStringLiteral("p1")});

    // p1 still exists at this point and is not deleted by hand, so its absence afterwards is the
    // work of the section delete.
    deleteNoteSection(QStringLiteral("s"));
    EXPECT_EQ(getNoteSections().size(), 1);
    EXPECT_EQ(bc::test::idsOf(getAllNotePages()), QStringList{QStringLiteral("q")});
}

TEST_F(NotesRepo, WritesAreRefusedWhileReadOnly)
{
    createNoteSection({QStringLiteral("s"), QStringLiteral("S"), 0});
    page(QStringLiteral("p"), QStringLiteral("s"), QStringLiteral("One"));
    // The rows above must be written before the guard goes up. Reading stays possible, so the
    // snapshots can be taken afterwards.
    setScopeReadOnly(true);
    const Rows sections = table(QStringLiteral("note_sections"));
    const Rows pages = table(QStringLiteral("note_pages"));

    // The new ids are unused and the other targets exist, so these writes have no reason to fail
    // apart from the guard.
    const std::function<void()> writes[] = {
        [] { createNoteSection({QStringLiteral("t"), QStringLiteral("T"), 0}); },
        [] { renameNoteSection(QStringLiteral("s"), QStringLiteral("x")); },
        [] { deleteNoteSection(QStringLiteral("s")); },
        [] { page(QStringLiteral("q"), QStringLiteral("s"), QStringLiteral("Two")); },
        [] { updateNotePage(QStringLiteral("p"), {QStringLiteral("x"), std::nullopt, std::nullopt}); },
        [] { deleteNotePage(QStringLiteral("p")); },
    };
    for (const auto &write : writes) {
        try {
            write();
            ADD_FAILURE() << "write passed";
        } catch (const Error &e) {
            // Comparing the message separates the guard's refusal from a database error that
            // happens to stop the write.
            EXPECT_EQ(e.message(), READ_ONLY_MESSAGE);
        }
    }
    EXPECT_EQ(table(QStringLiteral("note_sections")), sections);
    EXPECT_EQ(table(QStringLiteral("note_pages")), pages);
}
