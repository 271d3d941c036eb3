// Row records by column name: the column tables, JSON forms of parsed columns, and value conversion.
#include "db/records.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc::db;

TEST(Records, ColumnTablesNameEveryColumnOnce)
{
    QStringList overrideColumns = [] {
        QStringList l;
        for (const auto &c : columnsOf<ProcedureOverride>())
            l << c.name;
        return l;
    }();
    EXPECT_EQ(overrideColumns.size(), 29) << "id, procedure_id, surgeon_id, updated_at and the 25 card columns";
    // removeDuplicates changes the list in place and returns how many entries it dropped, so the
    // size is checked first and 0 here means that the 29 names all differ.
    EXPECT_EQ(overrideColumns.removeDuplicates(), 0);
    EXPECT_TRUE(isTableColumn<Surgeon>("photo_storage_path"));
    EXPECT_FALSE(isTableColumn<Surgeon>("subspecialty_ids")) << "collected, not a column";
    EXPECT_FALSE(isTableColumn<Surgeon>("name; DROP TABLE surgeons"));
    EXPECT_FALSE(isTableColumn<Procedure>("subspecialty_name"));
    EXPECT_TRUE(isTableColumn<MediaItem>("display_size"));
}

TEST(Records, OverrideRoundTripsThroughItsJsonForm)
{
    // A cloud row carries the JSON columns as text and the flags as numbers.
    const QJsonObject cloud = QJsonDocument::fromJson(R"({
        "id": 7, "procedure_id": "tka", "surgeon_id": "dr_a", "setup": "<p>Supine</p>",
        "postop": "{\"weightbearing\":\"WBAT\"}", "pearls": "[{\"type\":\"pearl\",\"text\":\"x\"}]",
        "custom_cpt": "not json", "tourniquet": 1, "txa_used": 1, "txa_predose": "true", "txa_enddose": 0,
        "unknown_column": "ignored"})").object();
    // postop and pearls arrive as JSON text inside JSON, so they have to be parsed a second time.
    // toJson writes postop as a real object, so the second pass further down reads a different
    // shape and must still give an equal record.
    const auto row = fromJson<ProcedureOverride>(cloud);
    EXPECT_EQ(row.id, 7);
    EXPECT_EQ(row.postop.value("weightbearing").toString(), "WBAT");
    EXPECT_EQ(row.pearls.size(), 1);
    EXPECT_TRUE(row.custom_cpt.isEmpty()) << "unreadable JSON text reads as empty";
    EXPECT_EQ(row.tourniquet, 1);
    EXPECT_TRUE(row.txa_used && row.txa_predose && !row.txa_enddose);

    const auto back = fromJson<ProcedureOverride>(toJson(row));
    EXPECT_EQ(back, row);
    EXPECT_TRUE(toJson(row).value("postop").isObject());
}

TEST(Records, FieldsByNameAndNulls)
{
    MediaItem m;
    EXPECT_EQ(m.context, "procedure");
    EXPECT_TRUE(setField(m, "caption", QJsonValue("Lateral view")));
    EXPECT_TRUE(setField(m, "procedure_id", QJsonValue()));
    EXPECT_TRUE(setField(m, "sort_order", QJsonValue("12")));
    EXPECT_FALSE(setField(m, "nope", QJsonValue(1)));
    EXPECT_EQ(m.caption, QStringLiteral("Lateral view"));
    EXPECT_FALSE(m.procedure_id);
    EXPECT_EQ(m.sort_order, 12);
    // A known column without a value reads as null and an unknown name as undefined, so a caller
    // can tell the two apart.
    EXPECT_TRUE(fieldValue(m, "procedure_id").isNull());
    EXPECT_TRUE(fieldValue(m, "nope").isUndefined());

    ProcedureStep s;
    setField(s, "cloud_order", QJsonValue(3));
    EXPECT_EQ(s.cloud_order, 3);
    // Text that is no number must not leave the earlier 3 standing.
    setField(s, "cloud_order", QJsonValue("x"));
    EXPECT_FALSE(s.cloud_order);

    // Unique ids of about 16 digits survive the JSON form.
    DocumentAnnotation a;
    // JSON numbers may be held as doubles, which are exact for whole numbers up to 2^53, about
    // 9.0e15. This id is about 1.7e15, so no digit is lost.
    a.id = 1'741'234'567'890'123;
    EXPECT_EQ(fromJson<DocumentAnnotation>(toJson(a)).id, a.id);

    struct Case {
        QJsonValue v;
        bool want;
    } flags[] = {{true, true}, {1, true}, {2, true}, {0, false}, {"1", true}, {"true", true},
                 {"0", false}, {"", false}, {QJsonValue(), false}};
    for (const auto &c : flags) {
        // b starts as the opposite of the wanted value, so a conversion that leaves it untouched
        // fails the case. For the empty string and null this shows that false is really written.
        bool b = !c.want;
        json::to(c.v, b);
        EXPECT_EQ(b, c.want);
    }
}
