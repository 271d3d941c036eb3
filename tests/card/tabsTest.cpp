// The pure rules of the card screen: content dots, the body key, the position box, step picture
// keys, the Share button, the removed-elsewhere runner, technique guide names and size limit, and
// the implant row's changed fields.
#include "card/guides.h"
#include "card/stepPosition.h"
#include "card/tabs.h"
#include "card/ui/implantsTab.h"
#include "card/ui/stepsTab.h"
#include "card/ui/txaTracker.h"
#include "core/error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::card;

namespace {

// Takes the rows by value so that each can be moved into its own record; the list keeps the
// vector's order. Callers have to spell out T, because a braced list gives the compiler nothing to
// deduce it from.
template <class T> store::List<T> listOf(std::vector<T> rows)
{
    std::vector<store::Rec<T>> out;
    for (T &r : rows)
        out.push_back(store::makeRec(std::move(r)));
    return store::makeList(std::move(out));
}

// Sets just the two fields the tab rules are tested on here: a picture counts for the card only if
// its procedure matches, and its context decides which tab it fills.
db::MediaItem mediaRow(const QString &proc, const QString &context)
{
    db::MediaItem m;
    m.procedure_id = proc;
    m.context = context;
    return m;
}

// Walks cardTabKeys() rather than the hash, because QHash has no dependable order. Expected lists
// must therefore be written in tab order, and a key missing from the hash reads as false.
QStringList filled(const CardContent &card)
{
    const QHash<QString, bool> dots = tabsWithContent(card);
    QStringList out;
    for (const QString &id : cardTabKeys())
        if (dots.value(id))
            out << id;
    return out;
}

} // namespace

TEST(CardTabs, OrderAndLabels)
{
    EXPECT_EQ(cardTabKeys(), (QStringList{"Overview", "Setup", "Steps", "Xrays", "Instruments", "Implants", "Pearls",
                                          "Post-Op", "Evidence", "Videos"}));
    // Key and label are separate: position 1 has the key Setup but shows "Positioning", and
    // position 6 has the key Pearls. Renaming a label must not change the key.
    EXPECT_EQ(procedureTabs()[1].label, "Positioning");
    EXPECT_EQ(procedureTabs()[6].label, "Pearls & Pitfalls");
    // An id that is not a tab falls back to Overview instead of leaving no tab shown.
    EXPECT_EQ(shownTabId("Nope"), "Overview");
    EXPECT_EQ(shownTabId("Implants"), "Implants");
}

TEST(CardTabs, HasContent)
{
    struct Case {
        QJsonValue value;
        bool expected;
    };
    // Values come either as real JSON or as text holding JSON, and both are searched down to their
    // leaves: one filled leaf is enough, while blanks, zeros, false and bare markup count as
    // nothing. Text that starts like JSON but does not parse, such as "[not json", is taken as
    // typed words and counts as content.
    const std::vector<Case> cases = {
        {QJsonValue(), false},
        {QJsonValue(false), false},
        {QJsonValue(true), true},
        {QJsonValue(0), false},
        {QJsonValue(3), true},
        {QJsonValue("0"), false},
        {QJsonValue("  "), false},
        {QJsonValue("<p><br></p>"), false},
        {QJsonValue("<p>&nbsp;</p>"), false},
        {QJsonValue("<b>x</b>"), true},
        {QJsonValue("[]"), false},
        {QJsonValue("[\"\", {\"text\": \"\"}]"), false},
        {QJsonValue("[{\"text\": \"tip\"}]"), true},
        {QJsonValue("{\"a\": 0}"), false},
        {QJsonValue("[not json"), true},
        {QJsonValue(QJsonArray{QJsonValue(), QJsonObject{{"k", "v"}}}), true},
        {QJsonValue(QJsonObject{{"a", ""}, {"b", false}}), false},
    };
    // Arrays and objects turn into an empty string here, so a failing row of those kinds prints no
    // value; find it by its place in the list.
    for (const Case &c : cases)
        EXPECT_EQ(hasContent(c.value), c.expected) << c.value.toVariant().toString().toStdString();
}

TEST(CardTabs, TabsWithContent)
{
    const QString proc = "tka";
    const auto none = store::emptyList<db::MediaItem>();
    struct Case {
        const char *name;
        CardContent card;
        QStringList expected;
    };
    db::ProcedureOverride cptOnly;
    cptOnly.custom_cpt = QJsonArray{QJsonObject{{"code", "27447"}}};
    // The array has two entries and a filled "type", yet no tab may light up. Running hasContent
    // over the whole entry would count the word "pearl", so the rule has to look at the text.
    db::ProcedureOverride emptyPearls;
    emptyPearls.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "<p></p>"}}, ""};
    db::ProcedureOverride pearls;
    pearls.pearls = QJsonArray{QJsonObject{{"type", "pitfall"}, {"text", "Watch the MCL"}}};
    db::ProcedureOverride note;
    note.operative_note = "Closed in layers";
    db::ProcedureOverride tourniquet;
    tourniquet.tourniquet = 1;
    db::SharedContent indications;
    indications.indications = "<p>Arthritis</p>";
    db::ProcedureStep blank;
    blank.step_text = "  ";

    // CardContent is filled by position: override, shared content, steps, instruments, then media
    // in sixth place and the procedure id last. A null pointer means that part is absent. Every
    // expected list that is not empty includes Overview, since content on another tab also fills
    // that one.
    std::vector<Case> cases = {
        {"empty card", {nullptr, nullptr, nullptr, nullptr, nullptr, none, proc}, {}},
        {"custom CPT only", {store::makeRec(cptOnly), nullptr, nullptr, nullptr, nullptr, none, proc}, {"Overview"}},
        {"pearls of bare markup", {store::makeRec(emptyPearls), nullptr, nullptr, nullptr, nullptr, none, proc}, {}},
        {"a pitfall", {store::makeRec(pearls), nullptr, nullptr, nullptr, nullptr, none, proc}, {"Overview", "Pearls"}},
        {"step picture", {nullptr, nullptr, nullptr, nullptr, nullptr, listOf<db::MediaItem>({mediaRow(proc, "stepimg_abc_0")}), proc},
         {"Overview", "Steps"}},
        {"other procedure's media", {nullptr, nullptr, nullptr, nullptr, nullptr,
                                     listOf<db::MediaItem>({mediaRow("uka", "case_cart"), mediaRow("uka", "stepimg_x_0")}), proc},
         {}},
        {"technique guide", {nullptr, nullptr, nullptr, nullptr, nullptr, listOf<db::MediaItem>({mediaRow(proc, "technique_guide")}), proc},
         {"Overview", "Implants"}},
        {"operative note", {store::makeRec(note), nullptr, nullptr, nullptr, nullptr, none, proc}, {"Overview", "Steps"}},
        {"shared indications", {nullptr, store::makeRec(indications), nullptr, nullptr, nullptr, none, proc}, {"Overview", "Steps"}},
        {"blank step", {nullptr, nullptr, listOf<db::ProcedureStep>({blank}), nullptr, nullptr, none, proc}, {}},
        {"tourniquet", {store::makeRec(tourniquet), nullptr, nullptr, nullptr, nullptr, none, proc}, {"Overview", "Setup"}},
        {"one instrument", {nullptr, nullptr, nullptr, listOf<db::CardInstrument>({db::CardInstrument{}}), nullptr, none, proc},
         {"Overview", "Instruments"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filled(c.card), c.expected) << c.name;
}

TEST(CardTabs, BodyKeyNamesScopeWorkspaceProcedureSurgeon)
{
    store::StoreState s;
    s.activeScope = "workspace";
    s.activeWorkspaceId = "w1";
    s.selectedProcId = "tka";
    s.activeSurgeonId = "dr_a";
    EXPECT_EQ(cardBodyKey(s), "workspace|w1|tka|dr_a");
    // A missing id leaves its slot empty but keeps the separators, so "workspace||tka|" cannot be
    // confused with a key whose workspace is "tka".
    s.activeWorkspaceId.reset();
    s.activeSurgeonId.reset();
    EXPECT_EQ(cardBodyKey(s), "workspace||tka|");
}

TEST(StepPosition, ParseAndClamp)
{
    struct Case {
        const char *typed;
        int count;
        std::optional<int> expected;
    };
    // The user types a position counted from 1 and gets back an index counted from 0, clamped to
    // the list: with 5 steps, "9" becomes 5 and so index 4, while "-4" becomes index 0. The
    // twenty-digit number is too big for 64 bits but must still clamp to the last step, not read
    // as invalid. With no steps there is no valid index, so even "1" gives nothing.
    const std::vector<Case> cases = {
        {"3", 5, 2},   {" 1 ", 5, 0},  {"0", 5, 0},           {"-4", 5, 0},           {"9", 5, 4},
        {"+2", 5, 1},  {"abc", 5, {}}, {"", 5, {}},           {"2.5", 5, {}},         {"3x", 5, {}},
        {"99999999999999999999", 5, 4}, {"1", 0, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stepPositionTarget(QString::fromUtf8(c.typed), c.count), c.expected) << c.typed;
}

TEST(ShareButton, VisibleAndEnabledRules)
{
    // A state in which nothing stands in the way of sharing. Each case below copies it and flips
    // one field, so a failure points to a single rule.
    ShareInputs ready{true, false, true, false, true, false, true};
    EXPECT_EQ(shareButtonState(ready), (ShareButtonState{true, true, "Share this card as a link"}));
    struct Case {
        const char *name;
        std::function<void(ShareInputs &)> change;
        bool visible;
        bool enabled;
    };
    // The first four conditions hide the button altogether; the last three leave it in view but
    // disabled.
    const std::vector<Case> cases = {
        {"no link rights", [](ShareInputs &i) { i.canCreateLinks = false; }, false, false},
        {"demo", [](ShareInputs &i) { i.demoMode = true; }, false, false},
        {"workspace", [](ShareInputs &i) { i.personalScope = false; }, false, false},
        {"library surgeon", [](ShareInputs &i) { i.librarySurgeon = true; }, false, false},
        {"other card loaded", [](ShareInputs &i) { i.loadedIsThisCard = false; }, true, false},
        {"paused", [](ShareInputs &i) { i.slicePaused = true; }, true, false},
        {"nothing to share", [](ShareInputs &i) { i.hasShareableContent = false; }, true, false},
    };
    for (const Case &c : cases) {
        ShareInputs in = ready;
        c.change(in);
        const ShareButtonState st = shareButtonState(in);
        EXPECT_EQ(st.visible, c.visible) << c.name;
        EXPECT_EQ(st.enabled, c.enabled) << c.name;
        // The hint is the same for every disabled state, including the hidden and the paused ones,
        // not just for an empty card.
        if (!st.enabled) {
            EXPECT_EQ(st.title, "Add something to this card to share it") << c.name;
        }
    }
}

TEST(RunIgnoringRemovedElsewhere, Outcomes)
{
    int reported = 0;
    const auto report = [&](std::exception_ptr) { ++reported; };
    EXPECT_TRUE(runIgnoringRemovedElsewhere([] { return true; }, report));
    EXPECT_FALSE(runIgnoringRemovedElsewhere([] { return false; }, report));
    // The error code, not the message, marks a row removed elsewhere: the call answers false and
    // the reporter stays silent, as the zero count below confirms.
    EXPECT_FALSE(runIgnoringRemovedElsewhere([]() -> bool { throw bc::Error("gone", "removed_elsewhere"); }, report));
    EXPECT_EQ(reported, 0);
    // Any other error goes to the reporter and the call still answers true, so true does not prove
    // that the callback finished.
    EXPECT_TRUE(runIgnoringRemovedElsewhere([]() -> bool { throw bc::Error("disk full"); }, report));
    EXPECT_EQ(reported, 1);
    // The reporter is optional; without one the exception must still not escape.
    EXPECT_TRUE(runIgnoringRemovedElsewhere([]() -> bool { throw bc::Error("disk full"); }));
}

TEST(TechniqueGuides, KindNameAndSizeLimit)
{
    EXPECT_EQ(guideKind("a.PDF"), GuideKind::Pdf);
    EXPECT_EQ(guideKind("a.docx"), GuideKind::Word);
    EXPECT_EQ(guideKind("a.webp"), GuideKind::Picture);
    EXPECT_EQ(guideKind("a.zip"), GuideKind::Other);
    EXPECT_EQ(guideKind("README"), GuideKind::Other);
    // Only a leading run of digits with its underscore is dropped. "v2_" stays because it is not
    // all digits and may belong to the real name.
    EXPECT_EQ(guideDisplayName("1700000000000_Knee guide.pdf"), "Knee guide.pdf");
    EXPECT_EQ(guideDisplayName("v2_guide.pdf"), "v2_guide.pdf");
    // The limit is inclusive: a file of exactly this size passes.
    EXPECT_FALSE(singleFileLimitError(kSingleFileLimitBytes, "a.pdf"));
    EXPECT_EQ(singleFileLimitError(200 * 1048576LL, "big.pdf").value_or(""),
              "“big.pdf” is 200 MB, over the 150 MB limit for a single file. It was not uploaded. Record at 1080p "
              "instead of 4K, or trim the clip to something shorter, then try again.");
    // 120 MB is under the plain 150 MB limit, but with the last argument set the encoded size
    // counts: 120 × 4/3 = 160 MB, which is over.
    EXPECT_TRUE(singleFileLimitError(120 * 1048576LL, "v.mp4", true).value_or("").contains("(160 MB once encoded for transfer)"));
}

TEST(ImplantRow, OnlyChangedFieldsAsTyped)
{
    const ImplantValues was{"Stem", "12", ""};
    EXPECT_EQ(changedImplantFields(was, was), QJsonObject());
    // The value is kept exactly as typed, trailing space included, and fields that did not change
    // are left out of the result so that a save does not touch them.
    EXPECT_EQ(changedImplantFields(was, {"Stem", "13 ", ""}), (QJsonObject{{"size", "13 "}}));
    EXPECT_EQ(changedImplantFields(was, {"Cup", "12", "cemented"}), (QJsonObject{{"implant_name", "Cup"}, {"detail", "cemented"}}));
    // Size and detail are never set here and must come out as empty strings, so that comparing
    // them with an empty box shows no change.
    db::Implant bare;
    bare.implant_name = "Liner";
    EXPECT_EQ(normaliseImplant(bare), (ImplantValues{"Liner", "", ""}));
}

TEST(TxaTracker, PromptPerStateAndPlace)
{
    struct Case {
        store::TxaData txa;
        QString tab;
        QString orView;
    };
    // With the first flag off nothing is shown, even when both doses are marked. An end-of-case
    // dose without a pre-op dose also gives no text. The second argument of txaPrompt picks
    // between the two wordings.
    const std::vector<Case> cases = {
        {{false, true, true}, "", ""},
        {{true, false, false}, "Confirm doses given: tap Pre-op and End of case above",
         "Confirm doses administered: tap Pre-op and End of case above"},
        {{true, true, false}, "Pre-op recorded — mark end of case dose when given",
         "Pre-op dose recorded — remember end of case dose"},
        {{true, false, true}, "", ""},
        {{true, true, true}, "✓ Both TXA doses recorded", "✓ Both TXA doses recorded"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(txaPrompt(c.txa, false), c.tab);
        EXPECT_EQ(txaPrompt(c.txa, true), c.orView);
    }
}
