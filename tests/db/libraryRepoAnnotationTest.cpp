// Planning layers over pictures (one per picture, their plan-picture links) and document highlights
// and notes: their reads, updates that refuse unknown columns, and the read-only guard.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/annotationRepo.h"
#include "db/mediaRepo.h"

#include <QJsonArray>
#include <QJsonDocument>

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {


// Checks the annotation functions against a personal vault opened for each test, comparing the
// structs they return and the raw rows underneath. SetUp seeds two procedures, picture() adds the
// media rows that layers and annotations hang on, and each test carries on from the ids it gets
// back. Stored times come from the fake clock, so a test that compares them advances it between
// writes. Unparsable layers are planted with plain SQL, because saveImageAnnotation takes a
// QJsonObject and cannot produce them.
class AnnotationRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
        dbExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('knee', 'Knee')"));
        dbExecute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', 'Total Knee')"));
        dbExecute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('acl', 'knee', 'ACL')"));
    }

    // Creates the media row but no file under /data, so a test may rely on the returned id but not
    // on the path.
    static qint64 picture(const QString &procedureId, const QString &name = QStringLiteral("x.png"))
    {
        NewMedia m;
        m.procedureId = procedureId;
        m.fileName = name;
        m.filePath = QStringLiteral("/data/") + name;
        return addMedia(m);
    }

    // Color and text stay unset, so a stored highlight shows the defaults it gets on adding.
    static NewAnnotation highlight(qint64 mediaId, const OptInt &page, const QJsonObject &anchor)
    {
        NewAnnotation a;
        a.mediaId = mediaId;
        a.type = QStringLiteral("highlight");
        a.page = page;
        a.anchor = anchor;
        return a;
    }

    static Rows annotationRows() { return dbSelect(QStringLiteral("SELECT * FROM document_annotations ORDER BY id")); }

};

} // namespace

TEST_F(AnnotationRepo, OneLayerPerPicture)
{
    const qint64 pic = picture(QStringLiteral("tka"));
    EXPECT_EQ(getImageAnnotation(pic), std::nullopt);

    saveImageAnnotation(pic, {{QStringLiteral("shapes"), QJsonArray{1}}});
    // 3000 ms takes the clock from 22:13:20 to 22:13:23, so the updated_at check below proves that
    // the second save renewed the time and did not keep the first one.
    fake.advance(3000);
    const QJsonObject second{{QStringLiteral("shapes"), QJsonArray{1, 2}}, {QStringLiteral("planMediaId"), 42}};
    saveImageAnnotation(pic, second);
    EXPECT_EQ(getImageAnnotation(pic), second);
    EXPECT_EQ(getImageAnnotationForEditing(pic), second);
    const QList<ImageAnnotation> all = getAllImageAnnotations();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0].media_id, pic);
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT updated_at FROM image_annotations")).value(0).text(QStringLiteral("updated_at")),
              QStringLiteral("2023-11-14 22:13:23"));

    // Without a layer argument the row stays and holds "{}", which reads back as an empty object.
    // That differs from nullopt, the answer for a picture with no row.
    saveImageAnnotation(pic);
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT layer_data FROM image_annotations")).value(0).text(QStringLiteral("layer_data")),
              QStringLiteral("{}"));
    EXPECT_EQ(getImageAnnotation(pic), QJsonObject());

    // A layer that does not parse reads as none.
    dbExecute(QStringLiteral("UPDATE image_annotations SET layer_data = '{broken' WHERE media_id = ?"), {pic});
    EXPECT_EQ(getImageAnnotation(pic), std::nullopt);

    deleteImageAnnotation(pic);
    EXPECT_TRUE(getAllImageAnnotations().isEmpty());
}

// Each picture carries a different state of planMediaId: missing, a number, a numeric string,
// unparsable, zero, and one under another procedure. The last picture has no layer at all and must
// appear in no result.
TEST_F(AnnotationRepo, PlanLinksOfAProcedure)
{
    const qint64 plain = picture(QStringLiteral("tka"), QStringLiteral("plain.png"));
    const qint64 planned = picture(QStringLiteral("tka"), QStringLiteral("planned.png"));
    const qint64 textId = picture(QStringLiteral("tka"), QStringLiteral("text.png"));
    const qint64 broken = picture(QStringLiteral("tka"), QStringLiteral("broken.png"));
    const qint64 zero = picture(QStringLiteral("tka"), QStringLiteral("zero.png"));
    const qint64 elsewhere = picture(QStringLiteral("acl"), QStringLiteral("acl.png"));
    picture(QStringLiteral("tka"), QStringLiteral("no_layer.png"));

    saveImageAnnotation(plain, {{QStringLiteral("shapes"), QJsonArray()}});
    // A 16-digit id passes through JSON as a double. Being below 2^53 (9007199254740992) it is
    // held exactly, so 1700000000000123 must come back with its last digits intact.
    saveImageAnnotation(planned, {{QStringLiteral("planMediaId"), 1700000000000123.0}});
    saveImageAnnotation(textId, {{QStringLiteral("planMediaId"), QStringLiteral("77")}});
    saveImageAnnotation(broken, {});
    dbExecute(QStringLiteral("UPDATE image_annotations SET layer_data = 'not json' WHERE media_id = ?"), {broken});
    saveImageAnnotation(zero, {{QStringLiteral("planMediaId"), 0}});
    saveImageAnnotation(elsewhere, {{QStringLiteral("planMediaId"), 5}});

    QList<qint64> annotated = getAnnotatedImageIds(QStringLiteral("tka"));
    std::sort(annotated.begin(), annotated.end());
    // Having a layer row is enough here, so broken and zero are listed although neither yields a
    // plan link. The expected order is that of creation, because media ids rise with each add.
    EXPECT_EQ(annotated, (QList<qint64>{plain, planned, textId, broken, zero}));

    QList<qint64> plans = getPlanImageIds(QStringLiteral("tka"));
    std::sort(plans.begin(), plans.end());
    // The string "77" is converted to a number, and 0 counts as no link. No media row has the id
    // 77, so the link is reported without checking that its target exists.
    EXPECT_EQ(plans, (QList<qint64>{77, 1700000000000123}));

    QList<PlanLink> links = getPlanLinks(QStringLiteral("tka"));
    std::sort(links.begin(), links.end(), [](const PlanLink &a, const PlanLink &b) { return a.sourceId < b.sourceId; });
    EXPECT_EQ(links, (QList<PlanLink>{{planned, 1700000000000123}, {textId, 77}}));
    EXPECT_EQ(getPlanLinks(QStringLiteral("acl")), (QList<PlanLink>{{elsewhere, 5}}));

    // collectPlanLinks keeps only the rows of the given media ids.
    const QList<PlanLink> some = collectPlanLinks(getAllImageAnnotations(), {QString::number(elsewhere), QStringLiteral("999")});
    // Media ids are passed as strings. Of the three rows with a usable link only elsewhere is
    // named, so planned and textId drop out, and 999, which matches nothing, adds nothing.
    EXPECT_EQ(some, (QList<PlanLink>{{elsewhere, 5}}));
}

TEST_F(AnnotationRepo, DocumentAnnotationsAddReadUpdateDelete)
{
    const qint64 doc = picture(QStringLiteral("tka"), QStringLiteral("op.pdf"));
    const QJsonObject anchor{{QStringLiteral("start"), 10}, {QStringLiteral("end"), 42}, {QStringLiteral("quote"), QStringLiteral("ACL")}};
    const qint64 first = addAnnotation(highlight(doc, 3, anchor));
    fake.advance(1000);
    NewAnnotation note = highlight(doc, std::nullopt, {});
    note.type = QStringLiteral("note");
    note.color = QStringLiteral("#93c5fd");
    note.text = QStringLiteral("Check the tunnel position");
    const qint64 second = addAnnotation(note);
    EXPECT_GT(second, first);

    const QList<DocumentAnnotation> rows = getAnnotationsForMedia(doc);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].id, first);
    EXPECT_EQ(rows[0].page, 3);
    EXPECT_EQ(rows[0].color, QStringLiteral("#fde047"));
    EXPECT_EQ(rows[0].text, QString());
    // The anchor is stored as text; parsing it before comparing keeps key order and spacing out of
    // the test.
    EXPECT_EQ(QJsonDocument::fromJson(rows[0].anchor.toUtf8()).object(), anchor);
    EXPECT_EQ(rows[0].created_at, QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(rows[1].id, second);
    EXPECT_EQ(rows[1].page, std::nullopt);
    EXPECT_EQ(rows[1].anchor, QStringLiteral("{}"));
    EXPECT_EQ(rows[1].text, QStringLiteral("Check the tunnel position"));
    EXPECT_EQ(getAnnotationById(second), rows[1]);
    EXPECT_EQ(getAnnotationById(1), std::nullopt);

    const QJsonObject moved{{QStringLiteral("start"), 12}, {QStringLiteral("end"), 50}};
    updateAnnotation(first, {{QStringLiteral("color"), QStringLiteral("#fca5a5")},
                             {QStringLiteral("text"), QStringLiteral("Graft size")},
                             {QStringLiteral("anchor"), moved}});
    const auto updated = getAnnotationById(first);
    EXPECT_EQ(updated->color, QStringLiteral("#fca5a5"));
    EXPECT_EQ(updated->text, QStringLiteral("Graft size"));
    EXPECT_EQ(QJsonDocument::fromJson(updated->anchor.toUtf8()).object(), moved);
    EXPECT_EQ(getAllDocumentAnnotations().size(), 2);

    deleteAnnotation(first);
    EXPECT_EQ(getAnnotationById(first), std::nullopt);
    EXPECT_EQ(getAllDocumentAnnotations().size(), 1);
}

TEST_F(AnnotationRepo, UpdateAnnotationRefusesUnknownColumnsAndIgnoresFixedOnes)
{
    const qint64 doc = picture(QStringLiteral("tka"), QStringLiteral("op.pdf"));
    const qint64 id = addAnnotation(highlight(doc, 1, {}));
    const Rows before = annotationRows();

    // These are real columns that stay fixed after adding. The call must return without an error
    // and write nothing, unlike the unknown names below, which throw.
    updateAnnotation(id, {{QStringLiteral("media_id"), 5}, {QStringLiteral("type"), QStringLiteral("note")},
                          {QStringLiteral("page"), 9}});
    EXPECT_EQ(annotationRows(), before) << "columns outside color, text and anchor are not written";

    for (const QString &bad : {QStringLiteral("colour"), QStringLiteral("text = 'x' WHERE 1 --")}) {
        // The valid color beside the bad key must not be written either: the call is refused as a
        // whole. The second name is an SQL fragment that, pasted into a SET clause, would comment
        // out the condition on the id and change every row.
        EXPECT_THROW(updateAnnotation(id, {{QStringLiteral("color"), QStringLiteral("#000000")}, {bad, 1}}), Error)
            << bad.toStdString();
        EXPECT_EQ(annotationRows(), before);
    }
}

TEST_F(AnnotationRepo, WritesAreRefusedWhileReadOnly)
{
    const qint64 doc = picture(QStringLiteral("tka"), QStringLiteral("op.pdf"));
    const qint64 id = addAnnotation(highlight(doc, 1, {}));
    saveImageAnnotation(doc, {{QStringLiteral("a"), 1}});
    setScopeReadOnly(true);
    const Rows notes = annotationRows();
    const Rows layers = dbSelect(QStringLiteral("SELECT * FROM image_annotations"));

    const std::function<void()> writes[] = {
        [&] { saveImageAnnotation(doc, {}); },
        [&] { deleteImageAnnotation(doc); },
        [&] { addAnnotation(highlight(doc, 2, {})); },
        [&] { updateAnnotation(id, {{QStringLiteral("text"), QStringLiteral("x")}}); },
        [&] { deleteAnnotation(id); },
    };
    for (const auto &write : writes) {
        try {
            write();
            // Reached only when the write did not throw. It records the failure and lets the loop
            // go on, so one write that gets through does not hide the others.
            ADD_FAILURE() << "write passed";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), READ_ONLY_MESSAGE);
        }
    }
    EXPECT_EQ(annotationRows(), notes);
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT * FROM image_annotations")), layers);
}

TEST_F(AnnotationRepo, ALayerThatDoesNotParseReadsAsNoneButStopsAnEditor)
{
    const qint64 pic = picture(QStringLiteral("tka"));
    // A missing row is a normal state, for the editor too, and gives nullopt. A row whose text
    // does not parse is what makes this read throw.
    EXPECT_EQ(getImageAnnotationForEditing(pic), std::nullopt);
    dbExecute(QStringLiteral("INSERT INTO image_annotations (media_id, layer_data, updated_at) VALUES (?, ?, datetime('now'))"),
              {pic, QStringLiteral("{\"objects\": [")});
    // Readers that only look (exports, borrowing) skip it; the editor must not take it for an empty plan.
    EXPECT_EQ(getImageAnnotation(pic), std::nullopt);
    EXPECT_THROW(getImageAnnotationForEditing(pic), bc::Error);
}
