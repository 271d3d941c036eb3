// Borrowing from another card: the copy pass over a fake open card (fields, lists, media and the open
// card's identity held in memory), its conflicts, counters, retry set, stop on leaving the card, the
// media copy's matching and renaming, and the done step's texts.
#include "catalogue/borrowEngine.h"
#include "support/logCapture.h"
#include "support/testUtil.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::catalogue;

namespace {

// Rows belong to "dr_src" unless a test changes that, so they pass as the source surgeon's own
// media. FakeCard also builds its copied rows with this, which is why media_type is "image" even
// for rows in the video context.
db::MediaItem mediaRow(qint64 id, const QString &name, const QString &context = QStringLiteral("procedure"))
{
    db::MediaItem m;
    m.id = id;
    m.file_name = name;
    m.context = context;
    m.media_type = QStringLiteral("image");
    m.surgeon_id = QStringLiteral("dr_src");
    return m;
}

db::ProcedureStep step(const QString &text)
{
    db::ProcedureStep s;
    s.step_text = text;
    return s;
}

// The open card, in memory.
struct FakeCard {
    QJsonObject override;
    QList<db::ProcedureStep> steps;
    QList<db::CardInstrument> instruments;
    QList<db::Implant> implants;
    QList<db::MediaItem> media;
    QHash<qint64, QByteArray> bytes; // by media id, the card's and the source's
    // Handed out afresh on each call of the identity port, so a test can change procId in the
    // middle of a run to act as a user who opened another card.
    BorrowCardIdentity identity{QStringLiteral("personal"), std::nullopt, QStringLiteral("tka"), QStringLiteral("dr_me")};
    // Drawing layers by media id. As with the bytes, source rows and the card's own rows share one
    // map, so their ids must not overlap.
    QHash<qint64, QJsonObject> layers;
    // What the source documents hold; annotations written by the copy go to addedAnnotations
    // instead, so the two can be compared.
    QList<db::DocumentAnnotation> annotations;
    QList<BorrowedAnnotation> addedAnnotations;
    QStringList saved; // field names, in order
    QStringList commitLabels;
    // For each step of the last commit, its index in the list before the commit, or -1 for a step
    // that is new.
    std::vector<int> lastSourceOf;
    QStringList refuse;                                   // fields whose save answers false
    std::function<void(const QString &field)> afterSave; // another device, or a switch of card
    // Starts above the ids the tests give by hand, so a new row never collides with a source or
    // card row. Media and annotations draw from the same counter.
    qint64 nextId = 100;
    int afterMediaCalls = 0;

    // The lambdas hold a pointer to this card, so the card must stay in place and outlive the
    // ports. They read and change its fields directly, so one call sees what an earlier one did.
    BorrowMediaPorts mediaPorts()
    {
        BorrowMediaPorts p;
        p.cardMedia = [this] { return media; };
        // A row without an entry in bytes acts as a file that cannot be read. Arguments come by
        // value because a coroutine keeps its own copy of them across a suspension, while a
        // reference could dangle.
        p.readBase64 = [this](db::MediaItem row) -> QCoro::Task<std::optional<QString>> {
            if (!bytes.contains(row.id))
                co_return std::nullopt;
            co_return QString::fromLatin1(bytes.value(row.id).toBase64());
        };
        // Nothing is written: the path is just built from the folder and name it was given, which
        // lets a test check both choices. The copied row gets no entry in bytes.
        p.saveBase64 = [](QString, QString folder, QString name) -> QCoro::Task<std::optional<QString>> {
            co_return QStringLiteral("/data/") + folder + QLatin1Char('/') + name;
        };
        p.copyFile = [](db::MediaItem, QString folder, QString name) -> QCoro::Task<std::optional<QString>> {
            co_return QStringLiteral("/data/") + folder + QLatin1Char('/') + name;
        };
        // The new row has no sort order yet; that arrives through updateMediaMeta, so the copy has
        // to make both calls for the picture to land in its place.
        p.addMedia = [this](QString path, QString name, QString context) {
            db::MediaItem m = mediaRow(nextId++, name, context);
            m.file_path = path;
            media.append(m);
            return m.id;
        };
        // Only the sort order is applied and other fields are dropped. A call without that key
        // would set it to 0.
        p.updateMediaMeta = [this](qint64 id, QJsonObject fields) {
            for (auto &m : media)
                if (m.id == id)
                    m.sort_order = fields.value(QStringLiteral("sort_order")).toInteger();
        };
        p.imageAnnotation = [this](qint64 id) -> std::optional<QJsonObject> {
            if (!layers.contains(id))
                return std::nullopt;
            return layers.value(id);
        };
        p.saveImageAnnotation = [this](qint64 id, QJsonObject layer) { layers.insert(id, layer); };
        p.documentAnnotations = [this](qint64 id) {
            QList<db::DocumentAnnotation> out;
            for (const auto &a : annotations)
                if (a.media_id == id)
                    out << a;
            return out;
        };
        p.addAnnotation = [this](BorrowedAnnotation a) {
            addedAnnotations << a;
            return nextId++;
        };
        p.signedIn = [] { return true; };
        // A fixed clock and tag make the names of copied files predictable. They also mean that
        // two copies with the same extension get the same path in one run.
        p.nowMs = [] { return qint64(1700000000000); };
        p.randomTag = [] { return QStringLiteral("a1b2"); };
        return p;
    }

    // Each port reads the card at the moment it is called, not a snapshot, so changes made from
    // afterSave are visible to the rest of the same pass.
    BorrowPorts ports()
    {
        BorrowPorts p;
        p.identity = [this] { return identity; };
        p.currentOverride = [this] { return override; };
        p.currentSteps = [this] { return steps; };
        p.currentInstruments = [this] { return instruments; };
        p.currentImplants = [this] { return implants; };
        p.saveOverrideField = [this](QString field, QJsonValue value) {
            // Refuses before anything is stored, so a refused field shows up neither in override
            // nor in saved.
            if (refuse.contains(field))
                return false;
            override.insert(field, value);
            saved << field;
            // Runs once the value is stored and listed, which gives a test an exact point between
            // two saves at which to alter the card.
            if (afterSave)
                afterSave(field);
            return true;
        };
        // Receives the whole new list, not just the added steps, and replaces the old one. The
        // second list is ignored here.
        p.commitSteps = [this](QList<db::ProcedureStep> next, QList<db::ProcedureStep>, std::vector<int> sourceOf,
                               QString label) {
            steps = next;
            commitLabels << label;
            lastSourceOf = sourceOf;
            return true;
        };
        p.addInstrument = [this](QString name) {
            db::CardInstrument i;
            i.name = name;
            instruments << i;
            return true;
        };
        // Keeps just the name and size, the two values the duplicate check is tested on; anything
        // else in the object is lost.
        p.addImplant = [this](QJsonObject o) {
            db::Implant i;
            i.implant_name = o.value(QStringLiteral("implant_name")).toString();
            i.size = o.value(QStringLiteral("size")).toString();
            implants << i;
            return true;
        };
        // Calls the real media copy with the in-memory ports and hands on the pass's check, so
        // matching, renaming and re-pointing are tested through a full run and not imitated.
        p.copyMedia = [this](QList<db::MediaItem> rows, std::function<void()> check) {
            return copyBorrowedMedia(mediaPorts(), rows, check);
        };
        p.afterMedia = [this](MediaCopyResult) { ++afterMediaCalls; };
        return p;
    }

    // Runs the coroutine and returns its outcome. The state stays in the card, so a second run on
    // the same card starts from what the first one left.
    BorrowOutcome run(BorrowRequest r) { return test::runTask(runBorrowPass(ports(), std::move(r))); }
};

// The baseline is the card's override as it was when the conflicts were looked at; a field that no
// longer matches it is not overwritten during the pass. Choices, retry set and counters keep their
// defaults until a test fills them.
BorrowRequest request(const QJsonObject &source, const QStringList &sections, const QJsonObject &baseline)
{
    BorrowRequest r;
    r.source.override = source;
    r.sections = sections;
    r.baseline = baseline;
    return r;
}

} // namespace

TEST(BorrowRules, ValueTestsAndCuts)
{
    EXPECT_FALSE(hasData(QJsonValue(QStringLiteral("<p> </p>"))));
    EXPECT_FALSE(hasData(QJsonValue(QJsonValue::Null)));
    EXPECT_TRUE(hasData(QJsonValue(QStringLiteral("<b>x</b>"))));
    // Both sides of a duplicate or conflict check go through this form: tags gone, runs of spaces
    // made one, ends trimmed, lower case. Two texts that differ only in those ways count as equal.
    EXPECT_EQ(comparisonForm(QJsonValue(QStringLiteral("  <b>Expose</b>   the   JOINT "))), QStringLiteral("expose the joint"));
    // A flag may be stored as a boolean, a number or text, so all four spellings must read as set,
    // while other words such as "yes" do not.
    for (const QJsonValue &v : {QJsonValue(true), QJsonValue(1), QJsonValue(QStringLiteral("1")), QJsonValue(QStringLiteral("true"))})
        EXPECT_TRUE(isTrueFlag(v));
    EXPECT_FALSE(isTrueFlag(QJsonValue(QStringLiteral("yes"))));
    // A list may be stored as JSON text; text that does not parse gives an empty list, not an
    // error.
    EXPECT_EQ(listValue(QJsonValue(QStringLiteral("[\"a\"]"))).size(), 1);
    EXPECT_TRUE(listValue(QJsonValue(QStringLiteral("not json"))).isEmpty());
    // The limit counts the text without the ellipsis: 131 characters become 130 plus the mark,
    // while exactly 130 stay untouched.
    EXPECT_EQ(cutText(QString(131, u'x'), 130), QString(130, u'x') + QStringLiteral("…"));
    EXPECT_EQ(cutText(QString(130, u'x'), 130), QString(130, u'x'));
}

TEST(BorrowRules, SectionsHaveDataAndPreviews)
{
    BorrowSource s;
    // The codes are JSON text that mixes an object with a bare string, and the preview has to read
    // both. The empty brace entry must leave no trace in the post-op preview.
    s.override = {{QStringLiteral("setup"), QStringLiteral("<p>Supine</p>")},
                  {QStringLiteral("table_type"), QStringLiteral("Jackson")},
                  {QStringLiteral("custom_cpt"), QStringLiteral("[{\"code\":\"27447\"},\"27446\"]")},
                  {QStringLiteral("postop"), QJsonObject{{QStringLiteral("PT"), QStringLiteral("Day 1")}, {QStringLiteral("brace"), QString()}}}};
    // Six steps against a preview of four, so the last line must count the other two.
    for (int i = 0; i < 6; ++i)
        s.steps << step(QStringLiteral("Step %1").arg(i + 1));
    EXPECT_TRUE(sectionHasData(QStringLiteral("setup"), s));
    EXPECT_FALSE(sectionHasData(QStringLiteral("txa"), s));
    EXPECT_FALSE(sectionHasData(QStringLiteral("draping"), s));
    EXPECT_TRUE(sectionHasData(QStringLiteral("postop"), s));
    // One section gathers several override fields: the setup text without its markup, then the
    // table type with a label.
    EXPECT_EQ(sectionPreview(QStringLiteral("setup"), s), QStringLiteral("Supine · Table: Jackson"));
    EXPECT_EQ(sectionPreview(QStringLiteral("cpt"), s), QStringLiteral("27447, 27446"));
    EXPECT_EQ(sectionPreview(QStringLiteral("postop"), s), QStringLiteral("Physical Therapy: Day 1"));
    EXPECT_EQ(sectionPreview(QStringLiteral("steps"), s),
              QStringLiteral("1. Step 1\n2. Step 2\n3. Step 3\n4. Step 4\n+2 more steps"));
    // Media of other surgeons, evidence and surgeon photos are not offered.
    QList<db::MediaItem> rows{mediaRow(1, QStringLiteral("a.png")), mediaRow(2, QStringLiteral("b.pdf"), QStringLiteral("evidence")),
                              mediaRow(3, QStringLiteral("c.png"), QStringLiteral("surgeon_photo")), mediaRow(4, QStringLiteral("d.png"))};
    // Rows 2 and 3 fall out by context and row 4 now by surgeon, which leaves row 1.
    rows[3].surgeon_id = QStringLiteral("dr_other");
    EXPECT_EQ(borrowableMedia(rows, QStringLiteral("dr_src")).size(), 1);
}

TEST(BorrowRules, ConflictsAndKeepBoth)
{
    const QJsonObject card{{QStringLiteral("draping"), QStringLiteral("Stockinette")},
                           {QStringLiteral("table_type"), QStringLiteral("Flat")},
                           {QStringLiteral("selected_position"), QStringLiteral("supine")},
                           {QStringLiteral("tourniquet_sterile"), QStringLiteral("sterile")},
                           {QStringLiteral("setup"), QStringLiteral("Same <b>text</b>")}};
    const QJsonObject src{{QStringLiteral("draping"), QStringLiteral("Impervious")},
                          {QStringLiteral("table_type"), QStringLiteral("Jackson")},
                          {QStringLiteral("selected_position"), QStringLiteral("lateral")},
                          {QStringLiteral("tourniquet_sterile"), QStringLiteral("non-sterile")},
                          {QStringLiteral("setup"), QStringLiteral("same   TEXT")}};
    // The setup section also brings in the table, the tourniquet and the position, so two sections
    // can raise four conflicts. Their order is fixed by the rule and is checked below.
    const auto conflicts = listConflicts({QStringLiteral("setup"), QStringLiteral("draping")}, card, src);
    QStringList keys;
    // The "!" marks a conflict that cannot keep both, so order and that flag are checked in one
    // list.
    for (const auto &c : conflicts)
        keys << c.key + (c.canKeepBoth ? QString() : QStringLiteral("!"));
    // setup differs only in markup and case: no conflict; single-choice fields cannot keep both.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("table_type"), QStringLiteral("tourniquet_sterile!"),
                                 QStringLiteral("selected_position!"), QStringLiteral("draping")}));
    EXPECT_EQ(conflicts[0].label, QStringLiteral("Table"));
    // The last argument limits the answer to the named fields: three conflicts in this section
    // become one. The retry step relies on this to ask again about nothing else.
    EXPECT_EQ(listConflicts({QStringLiteral("setup")}, card, src, QSet<QString>{QStringLiteral("table_type")}).size(), 1);

    struct Case {
        QString field, current, incoming, merged;
    };
    // Each field has its own joint: a blank line for draping, a slash for the table and a line
    // break tag for setup. In the setup case the paragraph tags go but the entity stays escaped,
    // and the plain "x\ny" becomes "x<br>y", so the merged text is valid markup throughout.
    const QList<Case> cases = {
        {QStringLiteral("draping"), QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("A\n\nB")},
        {QStringLiteral("table_type"), QStringLiteral("Flat"), QStringLiteral("Jackson"), QStringLiteral("Flat / Jackson")},
        {QStringLiteral("setup"), QStringLiteral("<p>a &lt; b</p>"), QStringLiteral("x\ny"), QStringLiteral("a &lt; b<br>x<br>y")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mergeKeepBoth(c.field, c.current, c.incoming), c.merged) << c.field.toStdString();
}

TEST(BorrowEngine, CptCodesAlreadyThereCopyNothing)
{
    FakeCard card;
    card.override = {{QStringLiteral("custom_cpt"), QJsonArray{QJsonObject{{QStringLiteral("code"), QStringLiteral("27447")}}}}};
    // The source holds a bare string with a trailing space, the card an object with a code. They
    // must still match as 27447, so nothing is saved at all.
    const auto out = card.run(request({{QStringLiteral("custom_cpt"), QStringLiteral("[\"27447 \"]")}},
                                      {QStringLiteral("cpt")}, card.override));
    EXPECT_TRUE(card.saved.isEmpty());
    const auto report = borrowReport(out);
    // A pass that finds only duplicates is still a success, not "Nothing was copied", and the
    // skipped item is explained in the notes.
    EXPECT_EQ(report.title, QStringLiteral("Preferences Copied!"));
    EXPECT_EQ(report.imported, QStringLiteral("Nothing new to copy."));
    EXPECT_EQ(report.notes, QStringList{QStringLiteral("Not everything was copied. 1 item was already on this card, so "
                                                       "we skipped it instead of adding a duplicate.")});
}

TEST(BorrowEngine, ChoicesPerConflict)
{
    // Two conflicts kept both, a single-choice field kept, a new CPT code appended in one save.
    FakeCard card;
    card.override = {{QStringLiteral("draping"), QStringLiteral("Stockinette")},
                     {QStringLiteral("table_type"), QStringLiteral("Flat")},
                     {QStringLiteral("selected_position"), QStringLiteral("supine")},
                     {QStringLiteral("custom_cpt"), QJsonArray{QStringLiteral("27447")}}};
    auto r = request({{QStringLiteral("draping"), QStringLiteral("Impervious")},
                      {QStringLiteral("table_type"), QStringLiteral("Jackson")},
                      {QStringLiteral("selected_position"), QStringLiteral("lateral")},
                      {QStringLiteral("tourniquet"), 1},
                      {QStringLiteral("custom_cpt"), QJsonArray{QStringLiteral("27447"), QStringLiteral("20985")}}},
                     {QStringLiteral("setup"), QStringLiteral("draping"), QStringLiteral("cpt")}, card.override);
    // The tourniquet and the codes need no choice: the card has no tourniquet value yet, and codes
    // are added to the list, not swapped for it.
    r.choices = {{QStringLiteral("draping"), QStringLiteral("both")},
                 {QStringLiteral("table_type"), QStringLiteral("both")},
                 {QStringLiteral("selected_position"), QStringLiteral("keep")}};
    const auto out = card.run(r);
    EXPECT_EQ(card.override.value(QStringLiteral("draping")).toString(), QStringLiteral("Stockinette\n\nImpervious"));
    EXPECT_EQ(card.override.value(QStringLiteral("table_type")).toString(), QStringLiteral("Flat / Jackson"));
    EXPECT_EQ(card.override.value(QStringLiteral("selected_position")).toString(), QStringLiteral("supine"));
    EXPECT_EQ(card.override.value(QStringLiteral("tourniquet")).toInt(), 1);
    EXPECT_EQ(card.override.value(QStringLiteral("custom_cpt")).toArray().size(), 2);
    EXPECT_EQ(card.saved.count(QStringLiteral("custom_cpt")), 1);
    // The kept item is the position. The skipped one is code 27447, which both cards have; 20985
    // is the one code added, so the list ends with two.
    EXPECT_EQ(out.counters.kept, 1);
    EXPECT_EQ(out.counters.skipped, 1);
    const auto report = borrowReport(out);
    // The table type and the tourniquet both belong to Setup, which is named once however many of
    // its fields were written.
    EXPECT_EQ(report.imported, QStringLiteral("Imported: Setup · Draping · 1 CPT code"));
    EXPECT_EQ(report.notes.first(), QStringLiteral("Kept this card's version of 1 item."));
}

TEST(BorrowEngine, StepsInstrumentsImplantsSkipWhatIsThere)
{
    FakeCard card;
    card.steps = {step(QStringLiteral("<p>Expose the   joint</p>")), step(QStringLiteral("Close"))};
    db::CardInstrument saw;
    saw.name = QStringLiteral("Oscillating Saw");
    card.instruments = {saw};
    db::Implant stem;
    stem.implant_name = QStringLiteral("Stem");
    stem.size = QStringLiteral("4");
    card.implants = {stem};
    auto r = request({}, {QStringLiteral("steps"), QStringLiteral("instruments"), QStringLiteral("implants")}, {});
    // The first step matches one on the card and the second is blank. The last matches "Cement",
    // which this same pass has just accepted, so the check must cover new steps as well as old
    // ones.
    r.source.steps = {step(QStringLiteral("expose the JOINT")), step(QStringLiteral("   ")), step(QStringLiteral("Cement")),
                      step(QStringLiteral("<b>cement</b>"))};
    db::CardInstrument saw2 = saw;
    saw2.name = QStringLiteral("oscillating saw");
    db::CardInstrument retractor;
    retractor.name = QStringLiteral("Hohmann");
    r.source.instruments = {saw2, retractor};
    // An implant is the same only if name and size both match: Stem 4 is skipped, Stem 5 is added.
    db::Implant stem5 = stem;
    stem5.size = QStringLiteral("5");
    r.source.implants = {stem, stem5};
    const auto out = card.run(r);
    // Stops the test here on a wrong count, because the next line reads index 2.
    ASSERT_EQ(card.steps.size(), 3);
    EXPECT_EQ(card.steps[2].step_text, QStringLiteral("Cement"));
    EXPECT_EQ(card.commitLabels, QStringList{QStringLiteral("Borrow 1 step")});
    // The two old steps keep their places and the new one has no earlier index.
    EXPECT_EQ(card.lastSourceOf, (std::vector<int>{0, 1, -1}));
    EXPECT_EQ(card.instruments.size(), 2);
    EXPECT_EQ(card.implants.size(), 2);
    EXPECT_EQ(out.counters.skipped, 5); // two steps, a blank step, the saw, the stem 4
    EXPECT_EQ(borrowReport(out).imported, QStringLiteral("Imported: 1 step · 1 instrument · 1 implant"));
}

TEST(BorrowEngine, FieldChangedDuringCopyIsRetried)
{
    FakeCard card;
    const QJsonObject baseline{{QStringLiteral("draping"), QStringLiteral("Old draping")},
                               {QStringLiteral("postop"), QJsonObject{{QStringLiteral("PT"), QStringLiteral("Week 2")}}}};
    card.override = baseline;
    // While the copy runs, another device edits draping and the PT box.
    card.afterSave = [&card](const QString &field) {
        // This works because setup is saved before the other two: at that moment draping and the
        // PT box still await their turn, and the change falls between the baseline and their
        // write.
        if (field == QLatin1String("setup")) {
            card.override.insert(QStringLiteral("draping"), QStringLiteral("Edited elsewhere"));
            card.override.insert(QStringLiteral("postop"), QJsonObject{{QStringLiteral("PT"), QStringLiteral("Week 3")}});
        }
    };
    auto r = request({{QStringLiteral("setup"), QStringLiteral("Supine")},
                      {QStringLiteral("draping"), QStringLiteral("New draping")},
                      {QStringLiteral("postop"), QJsonObject{{QStringLiteral("PT"), QStringLiteral("Day 1")}}}},
                     {QStringLiteral("setup"), QStringLiteral("draping"), QStringLiteral("postop")}, baseline);
    const auto first = card.run(r);
    // Post-op is tracked box by box, so the key names the box as well as the field and an edit to
    // one box does not hold back the others. A changed field ends up in the retry set, not as an
    // error, and the pass goes on.
    EXPECT_EQ(first.retry, (QSet<QString>{QStringLiteral("draping"), QStringLiteral("postop:PT")}));
    EXPECT_EQ(card.override.value(QStringLiteral("draping")).toString(), QStringLiteral("Edited elsewhere"));
    EXPECT_FALSE(first.stopped);

    // Asked again against the card as it is now: the user replaces both.
    const auto again = listConflicts(r.sections, card.override, r.source.override, first.retry);
    EXPECT_EQ(again.size(), 2);
    card.afterSave = nullptr;
    auto second = r;
    // The baseline must move to the card's present state, or the same edits would look like fresh
    // changes and both fields would be put off again.
    second.baseline = card.override;
    // Limits the second pass to the two fields that were put off. The counters are carried over so
    // that the final report covers both passes, including the Setup copied in the first.
    second.retry = first.retry;
    second.counters = first.counters;
    const auto out = card.run(second);
    // No choice was given for either field, and both are overwritten: a conflict without an entry
    // in choices means replace.
    EXPECT_EQ(card.override.value(QStringLiteral("draping")).toString(), QStringLiteral("New draping"));
    EXPECT_EQ(card.override.value(QStringLiteral("postop")).toObject().value(QStringLiteral("PT")).toString(), QStringLiteral("Day 1"));
    EXPECT_TRUE(out.retry.isEmpty());
    EXPECT_EQ(card.saved.count(QStringLiteral("setup")), 1); // not written again on the second pass
    EXPECT_EQ(borrowReport(out).imported, QStringLiteral("Imported: Setup · Draping · Post-op"));
}

TEST(BorrowEngine, LeavingTheCardStopsTheCopy)
{
    test::LogCapture log;
    FakeCard card;
    // The switch happens during the first save. That write is already done and stays, but the
    // identity must be compared again before the next one, or the operative note would land on a
    // different procedure's card.
    card.afterSave = [&card](const QString &) { card.identity.procId = QStringLiteral("tha"); };
    const auto out = card.run(request({{QStringLiteral("draping"), QStringLiteral("A")},
                                       {QStringLiteral("operative_note"), QStringLiteral("B")}},
                                      {QStringLiteral("draping"), QStringLiteral("notes")}, {}));
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(out.error, kBorrowCardLeft);
    EXPECT_EQ(card.saved, QStringList{QStringLiteral("draping")});
    EXPECT_TRUE(log.contains(QStringLiteral("[BorrowTemplate] ") + kBorrowCardLeft));
    // A stopped pass is reported as a failure but still names what was copied, so the user knows
    // what a second try has left to do.
    const auto report = borrowReport(out);
    EXPECT_EQ(report.title, QStringLiteral("Borrow stopped partway"));
    EXPECT_FALSE(report.success);
    EXPECT_EQ(report.imported, QStringLiteral("Imported: Draping"));
    EXPECT_EQ(report.alert, QStringLiteral("Borrow stopped partway: something could not be saved. What is listed above was "
                                           "copied; the rest was not. Try again to copy the rest."));
}

TEST(BorrowEngine, RefusedSavesAreCounted)
{
    FakeCard card;
    // A refused save is neither a duplicate nor a conflict: it has its own count and note, and a
    // pass with nothing but refusals is titled as having copied nothing.
    card.refuse = {QStringLiteral("draping")};
    const auto out = card.run(request({{QStringLiteral("draping"), QStringLiteral("A")}}, {QStringLiteral("draping")}, {}));
    const auto report = borrowReport(out);
    EXPECT_EQ(report.title, QStringLiteral("Nothing was copied"));
    EXPECT_EQ(report.notes, QStringList{QStringLiteral("1 item was not saved: this card isn't ready for edits right now. "
                                                       "Try again in a moment.")});
}

TEST(BorrowEngine, MediaMatchedByNameAndBytes)
{
    FakeCard card;
    // Ids 1 to 3 are the open card's rows, 11 to 15 the source's.
    card.media = {mediaRow(1, QStringLiteral("knee.png")), mediaRow(2, QStringLiteral("hip.png")),
                  mediaRow(3, QStringLiteral("clip.mp4"), QStringLiteral("video"))};
    // The highest order on the card; copies go after it, at 5 and 6.
    card.media[0].sort_order = 4;
    // Neither clip has bytes, so the video has to be recognised without comparing contents. Row 15
    // has none either, but its name is not on the card, so it must be read and fails.
    card.bytes = {{1, "same"}, {2, "mine"}, {11, "same"}, {12, "theirs"}, {14, "%PDF"}};
    auto r = request({}, {QStringLiteral("photos")}, {});
    r.source.media = {mediaRow(11, QStringLiteral("Knee.PNG")), mediaRow(12, QStringLiteral("hip.png")),
                      mediaRow(13, QStringLiteral("clip.mp4"), QStringLiteral("video")),
                      mediaRow(14, QStringLiteral("plan.weird.ext!")), mediaRow(15, QStringLiteral("gone.png"))};
    // The drawing on picture 12 refers to row 14, which comes later in the list. Its new id is
    // unknown while 12 is being copied, so the reference can be set only once both copies exist.
    card.layers.insert(12, QJsonObject{{QStringLiteral("planMediaId"), 14}, {QStringLiteral("shapes"), QJsonArray{1}}});
    db::DocumentAnnotation note;
    // The worst an old annotation may hold: an anchor that does not parse and no colour. It must
    // still be copied, with an empty anchor and the default colour.
    note.media_id = 14;
    note.type = QStringLiteral("note");
    note.anchor = QStringLiteral("not json");
    note.color.clear();
    card.annotations = {note};
    const auto out = card.run(r);
    // knee.png: same name, same bytes; clip.mp4: same video; hip.png: other bytes, copied; 15 unreadable.
    EXPECT_EQ(card.media.size(), 5);
    const db::MediaItem hip = card.media[3];
    EXPECT_EQ(hip.file_name, QStringLiteral("hip.png"));
    // The row keeps the name the user sees, while the stored file gets a new one, so two pictures
    // called hip.png do not overwrite each other.
    EXPECT_EQ(hip.file_path, QStringLiteral("/data/procedure_media/borrowed_1700000000000_a1b2.png"));
    EXPECT_EQ(hip.sort_order, 5);
    // "ext!" is not a usable extension, so this copy falls back to png. It shares the first copy's
    // path only because the clock and tag are fixed here.
    EXPECT_EQ(card.media[4].file_path, QStringLiteral("/data/procedure_media/borrowed_1700000000000_a1b2.png"));
    EXPECT_EQ(card.media[4].sort_order, 6);
    // The drawing points at the copy of its plan picture; the highlight keeps its defaults.
    EXPECT_EQ(card.layers.value(hip.id).value(QStringLiteral("planMediaId")).toInteger(), card.media[4].id);
    ASSERT_EQ(card.addedAnnotations.size(), 1);
    EXPECT_EQ(card.addedAnnotations[0].mediaId, card.media[4].id);
    EXPECT_EQ(card.addedAnnotations[0].color, QStringLiteral("#fde047"));
    EXPECT_TRUE(card.addedAnnotations[0].anchor.isEmpty());
    EXPECT_EQ(out.counters.skipped, 2);
    // Called once for the whole pass, not once for each picture.
    EXPECT_EQ(card.afterMediaCalls, 1);
    const auto report = borrowReport(out);
    EXPECT_EQ(report.imported, QStringLiteral("Imported: 2 photos"));
    EXPECT_TRUE(report.notes.contains(QStringLiteral("1 photo could not be copied.")));
}

TEST(BorrowEngine, CustomPositionWithoutPhotosCopiesThatPicture)
{
    FakeCard card;
    // The position's value contains the id of a source picture. Photos were not asked for, yet row
    // 21 must come along, while row 20 must not.
    auto r = request({{QStringLiteral("selected_position"), QStringLiteral("custom_21")}}, {QStringLiteral("setup")}, {});
    r.source.media = {mediaRow(20, QStringLiteral("other.png")), mediaRow(21, QStringLiteral("position.jpg"), QStringLiteral("position"))};
    card.bytes = {{20, "a"}, {21, "b"}};
    const auto out = card.run(r);
    ASSERT_EQ(card.media.size(), 1);
    EXPECT_EQ(card.media[0].context, QStringLiteral("position"));
    // The number is rewritten to the copy's own id. Carrying over "custom_21" would point to a row
    // this card does not have, so the picture has to be copied before the position is saved.
    EXPECT_EQ(card.override.value(QStringLiteral("selected_position")).toString(),
              QStringLiteral("custom_") + QString::number(card.media[0].id));
    EXPECT_EQ(borrowReport(out).imported, QStringLiteral("Imported: 1 photo · Setup"));

    // When that picture cannot be copied, the position is not written.
    FakeCard other;
    // The same request on a card with no bytes, so reading row 21 fails. The position is the only
    // setup value here, which leaves nothing copied and just the warning.
    const auto none = other.run(r);
    EXPECT_FALSE(other.override.contains(QStringLiteral("selected_position")));
    EXPECT_EQ(none.mediaWarning, QStringLiteral("1 photo could not be copied."));
    EXPECT_EQ(borrowReport(none).title, QStringLiteral("Nothing was copied"));
    EXPECT_TRUE(borrowReport(none).imported.isEmpty());
}

TEST(BorrowEngine, BorrowedFileNames)
{
    struct Case {
        QString source, name;
    };
    // Only the extension is taken from the source name, in lower case, and it must be short and
    // made of plain letters and digits; otherwise png is used. In "x.tar/../../etc" the part after
    // the last dot is "/etc", whose slash rules it out, so no piece of a path can reach the stored
    // name.
    const QList<Case> cases = {
        {QStringLiteral("Knee.JPG"), QStringLiteral("borrowed_5_abcd.jpg")},
        {QStringLiteral("noext"), QStringLiteral("borrowed_5_abcd.png")},
        {QStringLiteral("x.tar/../../etc"), QStringLiteral("borrowed_5_abcd.png")},
        {QStringLiteral("a.abcdefghijk"), QStringLiteral("borrowed_5_abcd.png")},
        {QStringLiteral("a.m4v"), QStringLiteral("borrowed_5_abcd.m4v")},
        {QStringLiteral("a."), QStringLiteral("borrowed_5_abcd.png")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(borrowedFileName(c.source, 5, QStringLiteral("abcd")), c.name) << c.source.toStdString();
    // The tag is random, so only its shape can be checked: four characters, digits or lower-case
    // letters, all fit for a file name.
    const QRegularExpression tag(QStringLiteral("^[0-9a-z]{4}$"));
    EXPECT_TRUE(tag.match(randomBase36Tag()).hasMatch());
}
