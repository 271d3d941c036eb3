// The bundle format: its written layout, the catalogue conversion, the note on left-out videos, the
// one-card share form, and what a bundle from outside may not carry.
#include "core/error.h"
#include "formats/bundle.h"

#include <gtest/gtest.h>

#include <limits>

using namespace bc::formats;

namespace {

// A parser error is recorded as a failure but does not stop the test, because a function that
// returns a value cannot use the ASSERT macros. The message quotes the text, so the bad row shows
// in the table tests.
Json parsed(const char *text)
{
    QString error;
    Json j = parseJson(QByteArray(text), &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString() << " in " << text;
    return j;
}

TEST(BundleFormat, WrittenInTheFormatsKeyOrder)
{
    TemplateBundle b;
    b.exported_at = QStringLiteral("2026-12-16T14:37:13.123Z");
    BundleProcedure p;
    p.id = QStringLiteral("tka");
    p.name = QStringLiteral("TKA");
    p.subspecialty_id = QStringLiteral("knee");
    p.subspecialty_name = QStringLiteral("Knee");
    BundleSurgeonCard c;
    c.surgeon_id = QStringLiteral("dr_a");
    c.surgeon_name = QStringLiteral("A");
    // step_text comes before step_number here, the reverse of alphabetical order, and the expected
    // output keeps it that way. Rows inside steps therefore hold their own key order, while the
    // outer objects follow the format's.
    c.steps = parsed(R"([{"step_text": "Incise", "step_number": 1}])");
    p.surgeon_data.push_back(c);
    TemplateMedia m;
    m.export_key = 7;
    m.file_name = QStringLiteral("x.png");
    m.context = QStringLiteral("procedure");
    m.data = QStringLiteral("AAAA");
    p.media.push_back(m);
    p.skipped_videos = 1;
    b.procedures.push_back(p);

    // The comparison is byte for byte, so it pins the two-space indent and the absence of a
    // newline at the end. It also pins what unset fields turn into: an empty body_part, a null
    // override, media_type "image" and sort_order 0. The empty cpt_codes list leaves no key at
    // all.
    EXPECT_EQ(bundleText(b), QByteArray(R"({
  "version": "1.0",
  "app": "Bramblecrest",
  "exported_at": "2026-12-16T14:37:13.123Z",
  "procedures": [
    {
      "id": "tka",
      "name": "TKA",
      "subspecialty_id": "knee",
      "subspecialty_name": "Knee",
      "body_part": "",
      "shared_content": {},
      "surgeon_data": [
        {
          "surgeon_id": "dr_a",
          "surgeon_name": "A",
          "override": null,
          "steps": [
            {
              "step_text": "Incise",
              "step_number": 1
            }
          ],
          "instruments": [],
          "implants": []
        }
      ],
      "media": [
        {
          "export_key": 7,
          "file_name": "x.png",
          "context": "procedure",
          "media_type": "image",
          "sort_order": 0,
          "surgeon_id": null,
          "data": "AAAA",
          "image_annotation": null,
          "doc_annotations": []
        }
      ],
      "video_refs": [],
      "skipped_videos": 1
    }
  ]
})"));
    // Read back, it is the same bundle.
    EXPECT_EQ(bundleText(readBundle(parseJson(bundleText(b)))), bundleText(b));
}

TEST(BundleFormat, CatalogueFilesBecomeProcedureLists)
{
    const Json doc = parsed(R"({"type": "procedure_names_only", "subspecialties": [
        {"subspecialty": "Knee", "procedures": ["TKA", {"name": "UKA", "cpt": ["27446"]}, {"cpt": ["1"]}, ""]},
        {"procedures": ["Loose"]}]})");
    const Json out = normalizeCatalogFile(doc);
    ASSERT_TRUE(out["procedures"].isArray());
    // Knee lists four entries, but the object without a name and the empty string are dropped,
    // which leaves TKA and UKA. Loose from the second group makes three. A wrong size must stop
    // the test here, since the lines below index into the list.
    ASSERT_EQ(out["procedures"].size(), 3u);
    const Json &uka = out["procedures"].items()[1];
    // The source key cpt becomes cpt_codes and the group's heading moves into each entry as
    // subspecialty_name. Empty shared_content, surgeon_data and media are added, so the entry has
    // the shape of a bundle procedure.
    EXPECT_EQ(writeJson(uka), QByteArray(R"({
  "name": "UKA",
  "subspecialty_name": "Knee",
  "cpt_codes": [
    "27446"
  ],
  "shared_content": {},
  "surgeon_data": [],
  "media": []
})"));
    EXPECT_EQ(out["procedures"].items()[0]["cpt_codes"].size(), 0u);
    // The second group has no heading, yet its procedure is still kept. QString compares null and
    // empty as equal, so this holds for either.
    EXPECT_EQ(out["procedures"].items()[2]["subspecialty_name"].toString(), QString());

    // Anything else comes back as it is.
    for (const char *other : {R"({"procedures": []})", R"({"type": "procedure_names_only", "subspecialties": {}})", "[1]"}) {
        const Json d = parsed(other);
        // The inputs are a document without the type, one with the right type but an object where
        // the list belongs, and a bare array. The conversion has to pass them through without
        // throwing.
        EXPECT_EQ(normalizeCatalogFile(d), d) << other;
    }
}

TEST(BundleFormat, SkippedVideosNote)
{
    auto withSkipped = [](std::initializer_list<qint64> counts) {
        std::vector<BundleProcedure> ps;
        for (qint64 n : counts) {
            BundleProcedure p;
            p.skipped_videos = n;
            ps.push_back(p);
        }
        return ps;
    };
    // With nothing skipped the note is empty. Otherwise it begins with a space, so it can be put
    // straight after another sentence.
    EXPECT_EQ(skippedVideosNote(withSkipped({0, 0})), QString());
    EXPECT_EQ(skippedVideosNote(withSkipped({1})),
              QString::fromUtf8(" 1 video file left out to keep the file small — video links are included."));
    // The number is the sum over the procedures, 2 + 0 + 1 = 3, not the count of procedures with
    // skipped videos. A total above one also switches the wording to "files".
    EXPECT_EQ(skippedVideosNote(withSkipped({2, 0, 1})),
              QString::fromUtf8(" 3 video files left out to keep the file small — video links are included."));
}

// Each entry would reach a folder, a storage key or the vault in a form it must not have.
TEST(BundleFormat, HostileProceduresAreRefusedWithAClearMessage)
{
    BundleLimits small;
    // Eight characters let the size rows stay short: "AAAA" has 4 and passes, twelve letters are
    // too many. The expected message still says 150 MB, so that wording does not follow the limit
    // passed in.
    small.maxBase64Chars = 8;
    const struct {
        const char *json;
        // A fragment that the error text must contain, not the whole message. In the raw strings a
        // double backslash is JSON's escape for a single one.
        const char *message;
    } cases[] = {
        {R"({"name": "P", "media": [{"file_name": "a.png", "context": "../../etc", "data": "AAAA"}]})", "the place \"../../etc\" is not allowed"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "context": "..", "data": "AAAA"}]})", "the place \"..\" is not allowed"},
        {R"({"name": "P", "media": [{"file_name": "..", "data": "AAAA"}]})", "the file name \"..\" is not allowed"},
        {R"({"name": "P", "media": [{"file_name": "../../x.png", "data": "AAAA"}]})", "the file name \"../../x.png\" is not allowed"},
        {R"({"name": "P", "media": [{"file_name": "a\\b.png", "data": "AAAA"}]})", "is not allowed"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "surgeon_id": "../dr", "data": "AAAA"}]})", "the surgeon id \"../dr\" is not allowed"},
        {R"({"name": "P", "surgeon_data": [{"surgeon_id": "..", "surgeon_name": "X"}]})", "the surgeon id \"..\" is not allowed"},
        {R"({"name": "P", "surgeon_data": [{"surgeon_name": "X", "surgeon_photo": "AAAA", "surgeon_photo_name": "../p.jpg"}]})", "the photo name"},
        {R"({"name": "P", "video_refs": [{"file_name": "v.mp4", "storage_path": "u/../../other/v.mp4"}]})", "the storage path"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAAAAAAAAAA"}]})", "\"a.png\" is larger than 150 MB"},
        {R"({"name": "P", "surgeon_data": [{"surgeon_name": "X", "surgeon_photo": "AAAAAAAAAAAA", "surgeon_photo_name": "p.jpg"}]})", "The surgeon photo is larger than 150 MB"},
        {R"({"name": "P", "surgeon_data": "everyone"})", "\"surgeon_data\" is not a list"},
        {R"({"name": "P", "surgeon_data": [{"surgeon_name": "X", "override": "setup"}]})", "\"override\" is not an object"},
        {R"({"name": "P", "surgeon_data": [{"surgeon_name": "X", "steps": [1]}]})", "an entry of \"steps\" is not an object"},
        {R"({"name": "P", "shared_content": []})", "\"shared_content\" is not an object"},
        {R"({"name": {"first": "P"}})", "\"name\" is not text"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "sort_order": "soon"}]})", "\"sort_order\" is not a number"},
        {R"("just text")", "not an object"},
    };
    for (const auto &c : cases) {
        try {
            // The rows are valid JSON, even the bare string in the last one, so the refusal has to
            // come from readProcedure and not from the parser. The try sits inside the loop so
            // that one failing row does not hide the rest.
            readProcedure(parsed(c.json), small);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const bc::Error &e) {
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.message))) << e.message().toStdString() << " for " << c.json;
        }
    }
}

TEST(BundleFormat, NumbersOutOfRangeAreRefusedWithTheFieldNamed)
{
    const struct {
        const char *json;
        const char *message; // nullptr: read
    } cases[] = {
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "sort_order": 1e300}]})", "\"sort_order\" is out of range"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "sort_order": -1e300}]})", "\"sort_order\" is out of range"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "sort_order": 1e400}]})", "\"sort_order\" is out of range"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "sort_order": 9223372036854775808}]})", "\"sort_order\" is out of range"},
        {R"({"name": "P", "skipped_videos": -1e400})", "\"skipped_videos\" is out of range"},
        {R"({"name": "P", "video_refs": [{"file_name": "v.mp4", "export_key": 1e19}]})", "\"export_key\" is out of range"},
        {R"({"name": "P", "surgeon_data": [{"surgeon_name": "X", "implants": [{"name": "Cup", "quantity": 1e300}]}]})", "\"quantity\" is out of range"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "doc_annotations": [{"page": 1e400}]}]})", "\"page\" is out of range"},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "image_annotation": {"shapes": [[1e999, 2]]}}]})", "\"shapes\" is out of range"},
        {R"({"name": 1e400})", "\"name\" is out of range"},
        // In range: the largest and smallest integers, fractions, and numbers too small to tell from zero.
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "sort_order": -9223372036854775808}]})", nullptr},
        {R"({"name": "P", "media": [{"file_name": "a.png", "data": "AAAA", "sort_order": 9223372036854774784, "image_annotation": {"x": 0.25, "y": 1e-400}}]})", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            const BundleProcedure p = readProcedure(parsed(c.json));
            EXPECT_EQ(c.message, nullptr) << "accepted";
            // Rows meant to be read carry one media entry, but a row that was accepted by mistake
            // may have none, and front() on an empty vector is undefined.
            if (!p.media.empty()) {
                // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, since doubles
                // of that size lie 1024 apart. The table's 9223372036854775808 is 2^63 itself, one
                // more than a qint64 can hold, whereas -2^63 fits exactly.
                EXPECT_TRUE(p.media.front().sort_order.value() == std::numeric_limits<qint64>::min() ||
                            p.media.front().sort_order.value() == 9223372036854774784LL);
            }
        } catch (const bc::Error &e) {
            // This must stop the test when a readable row is refused. A null message would turn
            // into an empty string below, and since every text contains that, the check would
            // pass.
            ASSERT_NE(c.message, nullptr) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.message))) << e.message().toStdString();
        }
    }
    // A number beyond a double is kept as infinite, never read as zero, and is refused by any integer read.
    EXPECT_FALSE(parsed("1e400").isIntegerRange());
    EXPECT_EQ(parsed("-1e400").toDouble(), -std::numeric_limits<double>::infinity());
    // 1e300 is finite as a double but far beyond 64 bits, so the read gives back the fallback
    // passed to it, 7.
    EXPECT_EQ(parsed("[1e300]").items().front().toInteger(7), 7);
    // A huge exponent on a zero mantissa is still zero and must not be taken for an overflow.
    EXPECT_EQ(parsed("0.000e999").toDouble(), 0.0);
}

TEST(BundleFormat, OddNamesAreCleanedAndUnknownKeysKeptOnlyInWholeRows)
{
    // Unknown keys sit at five levels. Those on the procedure, the card and the media entry are
    // dropped, while those inside override and a step survive because these are kept as whole Json
    // values.
    const BundleProcedure p = readProcedure(parsed(R"({
        "name": "P", "mystery": {"deep": 1},
        "surgeon_data": [{"surgeon_name": "X", "extra": 1,
                          "override": {"setup": "s", "future_field": "kept"},
                          "steps": [{"step_text": "a", "future": 2}]}],
        "media": [{"file_name": "my photo (1).png", "context": "stepimg_ab12_3", "data": "AAAA", "extra": true}]})"));
    // Each character outside the permitted set becomes one underscore, so the space and the
    // opening bracket together give two in a row.
    EXPECT_EQ(p.media.front().file_name, QStringLiteral("my_photo__1_.png"));
    EXPECT_EQ(*p.media.front().context, QStringLiteral("stepimg_ab12_3"));
    EXPECT_EQ(p.surgeon_data.front().override_["future_field"].toString(), QStringLiteral("kept"));
    EXPECT_EQ(p.surgeon_data.front().steps.items().front()["future"].toInteger(), 2);
    const QByteArray written = writeJson(toJson(p));
    EXPECT_FALSE(written.contains("mystery"));
    // The quotes make this look for the key itself. One search covers both the card's and the
    // media entry's extra.
    EXPECT_FALSE(written.contains("\"extra\""));
}

TEST(BundleFormat, SafeSegments)
{
    EXPECT_EQ(safeSegment(QStringLiteral("x-ray 1.png")), QStringLiteral("x-ray_1.png"));
    // Letters outside ASCII are replaced too, not kept.
    EXPECT_EQ(safeSegment(QStringLiteral("É.jpg")), QStringLiteral("_.jpg"));
    // These are refused outright instead of being cleaned: an empty name, the two dot names, both
    // kinds of separator and an embedded null character. Replacing the separator in "a/b" would
    // quietly turn a path into a different, valid name.
    for (const QString &bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                               QStringLiteral("a\\b"), QStringLiteral("a") + QChar(0)})
        EXPECT_FALSE(safeSegment(bad)) << bad.toStdString();
}

TEST(ShareBundleForm, OneCardWithinTheShareLimits)
{
    const Json ok = parsed(R"({"version": "1.0", "app": "Bramblecrest", "procedures": [{
        "id": "bad id/..", "subspecialty_id": "knee", "name": "  TKA ", "cpt_codes": ["27447"],
        "surgeon_data": [{"surgeon_name": " A ", "override": {"setup": "Supine"},
                          "steps": [{"step_number": 1, "step_text": "Incise", "is_critical": 1, "is_highlighted": 0}]}]}]})");
    const TemplateBundle b = readShareBundle(ok);
    ASSERT_EQ(b.procedures.size(), 1u);
    const BundleProcedure &p = b.procedures.front();
    // A malformed procedure id does not fail the share form, it is left unset and the rest is
    // read. Compare the surgeon ids above, where readProcedure throws.
    EXPECT_FALSE(p.id) << "an id that is not an id is dropped";
    EXPECT_EQ(*p.subspecialty_id, QStringLiteral("knee"));
    EXPECT_EQ(*p.name, QStringLiteral("TKA"));
    EXPECT_EQ(*p.surgeon_data.front().surgeon_name, QStringLiteral("A"));
    EXPECT_EQ(p.cpt_codes, QStringList{QStringLiteral("27447")});

    Json tooMany = ok;
    {
        // The nested values are copied out, changed and put back from the inside outwards.
        // Changing card alone would leave the document as it was, and insert has to replace the
        // key already there.
        Json proc = tooMany["procedures"].items().front();
        Json card = proc["surgeon_data"].items().front();
        Json steps = Json::array();
        // 201 steps is one more than the limit of 200.
        for (int i = 0; i < 201; ++i)
            steps.append(parsed(R"({"step_text": "s"})"));
        card.insert("steps", steps);
        proc.insert("surgeon_data", Json::array({card}));
        tooMany.insert("procedures", Json::array({proc}));
    }
    Json tooLong = ok;
    {
        Json proc = tooLong["procedures"].items().front();
        Json card = proc["surgeon_data"].items().front();
        Json ov = Json::object();
        // 4001 characters is one over the limit. The new override holds nothing but this text, so
        // no other field can cause the refusal.
        ov.insert("setup", Json(QString(4001, u'x')));
        card.insert("override", ov);
        proc.insert("surgeon_data", Json::array({card}));
        tooLong.insert("procedures", Json::array({proc}));
    }
    // The last two rows show that a share needs exactly one card: no procedure at all, or two
    // cards in one procedure, gets the same general message.
    const struct {
        Json doc;
        const char *message;
    } refused[] = {
        {tooMany, "more than 200 steps"},
        {tooLong, "is over 4,000 characters"},
        {parsed(R"({"procedures": []})"), "could not be read"},
        {parsed(R"({"procedures": [{"name": "a", "surgeon_data": [{}, {}]}]})"), "could not be read"},
    };
    for (const auto &r : refused) {
        try {
            readShareBundle(r.doc);
            ADD_FAILURE() << "accepted " << r.message;
        } catch (const bc::Error &e) {
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(r.message))) << e.message().toStdString();
        }
    }
}

} // namespace

#include "formats/templateFiles.h"

#include <QTemporaryDir>

namespace {

TEST(TemplateFiles, NamesAndReadsWithTheSizeLimit)
{
    // The argument is in milliseconds since 1970 and stands for 14:37:13.123 UTC on that day, the
    // same moment as exported_at in the first test.
    EXPECT_EQ(allTemplatesFileName(1797431833123), QStringLiteral("Bramblecrest_AllTemplates_2026-12-16.brcr"));
    // The space in the name stays, unlike in safeSegment, which would make it an underscore.
    EXPECT_EQ(cardTemplateFileName("TKA", "Alice Adams"), QStringLiteral("Bramblecrest_TKA_Alice Adams.brcr"));

    QTemporaryDir dir;
    // The file is closed when f goes out of scope on return, so the bytes are on disk before the
    // reader opens the path. The folder is deleted with dir, which must outlive the reads.
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    BundleLimits small;
    small.maxFileBytes = 64;
    const TemplateFileRead ok = readTemplateFile(write("ok.brcr", R"({"procedures": []})"), small);
    EXPECT_TRUE(ok.error.isEmpty());
    EXPECT_TRUE(ok.document["procedures"].isArray());
    // 65 bytes is one over the limit of 64. Spaces alone are not valid JSON either, so the message
    // also shows that size is reported ahead of a parse error.
    const TemplateFileRead big = readTemplateFile(write("big.brcr", QByteArray(65, ' ')), small);
    EXPECT_EQ(big.error, QStringLiteral("big.brcr is larger than 150 MB and was not imported."));
    EXPECT_TRUE(big.document.isUndefined());
    const TemplateFileRead bad = readTemplateFile(write("bad.json", "{nope"), small);
    EXPECT_TRUE(bad.error.startsWith("bad.json is not a readable template file")) << bad.error.toStdString();
    // A missing file is reported through the error field like the other failures. An exception
    // here would fail the test.
    EXPECT_FALSE(readTemplateFile(dir.filePath("missing.brcr")).error.isEmpty());
}

} // namespace
