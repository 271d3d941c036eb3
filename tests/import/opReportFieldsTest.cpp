// Field readers: position, tourniquet, anaesthesia and devices, sutures, implants, post-op plan,
// diagnoses, indications, detected procedures and surgeon, demographics.
#include "import/opReportPipeline.h"
#include "opReportTestUtil.h"

using namespace bc::opreport;

namespace {

// The dash in both labels is the em dash U+2014. The comparison is exact, so a plain hyphen would
// not match.
const QString kWithHolder = QStringLiteral("Knee Arthroscopy \u2014 With Leg Holder");
const QString kWithoutHolder = QStringLiteral("Knee Arthroscopy \u2014 Without Leg Holder");

TEST(Position, RulesInOrder)
{
    // Several rules overlap, which is why their order matters. "Without a leg holder" also
    // contains "leg holder", "Dorsal decubitus" shares a word with the lateral position but means
    // supine, and "Lazy lateral" must not end as "Lateral Decubitus".
    const std::pair<QString, QString> cases[] = {
        {"Patient was placed in the lateral decubitus position on a bean bag.", "Lateral Decubitus"},
        {"The right lateral femoral condyle was inspected.", ""},
        {"Left lateral position with a peg board.", "Lateral Decubitus"},
        {"Knee arthroscopy was performed with the leg in a leg holder.", kWithHolder},
        {"Knee arthroscopy performed without a leg holder.", kWithoutHolder},
        {"A leg holder was used for the knee arthroscopy.", kWithHolder},
        {"Placed in the beach-chair position.", "Beach Chair"},
        {"Lazy lateral on a beanbag.", "Lazy Lateral"},
        {"On the fracture table with the perineal post.", "Traction Table"},
        {"Positioned prone on chest rolls.", "Prone"},
        {"Supine with a bump under the ipsilateral hip.", "Supine With Bump"},
        {"A bolster was placed and the patient lay supine.", "Supine With Bump"},
        {"Dorsal decubitus on a regular table.", "Supine"},
        {"Nothing about the table.", ""},
    };
    for (const auto &[text, label] : cases)
        EXPECT_EQ(positionLabel(text), label) << text.toStdString();
}

TEST(Position, SetupTextFirstAndRepositioningLeftOut)
{
    // The first argument is the whole text and the second the setup text. The prone position in
    // the whole text loses because the setup text already names one.
    EXPECT_EQ(detectPosition("The patient lay prone for the approach.", "Supine on the table."), "Supine");
    // With an empty setup text the whole text is read. The sentence with "repositioned" is left
    // out, so the first position stands.
    EXPECT_EQ(detectPosition("The patient was supine.\nThe patient was then repositioned prone for stage two.", ""),
              "Supine");
    // A setup text without a position falls back to the whole text.
    EXPECT_EQ(detectPosition("She was placed prone.", "Antibiotics were given."), "Prone");
}

TEST(Tourniquet, UseNegationAndSterility)
{
    // Both answers are optional and independent: "Tourniquet time was 45 minutes." leaves both
    // empty, as a time alone is not taken as a statement of use.
    struct Case {
        QString text;
        std::optional<bool> used;
        std::optional<QString> sterile;
    };
    // "Non-sterile" and "non sterile" both contain the word "sterile", so the negated form has to
    // win over the plain one.
    const Case cases[] = {
        {"A tourniquet was not used.", false, std::nullopt},
        {"The case was done without a tourniquet.", false, std::nullopt},
        {"A sterile tourniquet was applied to the thigh.", true, "sterile"},
        {"A non-sterile tourniquet was placed high on the thigh.", true, "non-sterile"},
        {"The tourniquet was applied in a non sterile fashion.", true, "non-sterile"},
        {"The tourniquet was inflated to 250 mmHg.", true, std::nullopt},
        {"Upper arm tourniquet.", true, std::nullopt},
        {"Tourniquet time was 45 minutes.", std::nullopt, std::nullopt},
        {"No mention of it here.", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(detectTourniquet(c.text), c.used) << c.text.toStdString();
        // An empty optional is not equal to false, so cases with unknown use are checked as well.
        // Just the cases with a use of false are skipped, since the sterility reader does not look
        // at use and its answer means nothing there.
        if (detectTourniquet(c.text) != false) {
            EXPECT_EQ(detectTourniquetSterility(c.text), c.sterile) << c.text.toStdString();
        }
    }
    // Through the whole parse, a tourniquet that was not used has no sterility.
    const auto r = bc::test::parsed("A sterile field was made. A tourniquet was not used.");
    EXPECT_EQ(r.tourniquet, false);
    // The word "sterile" does occur in this text, but it describes the field, and the unused
    // tourniquet leaves the value empty in any case.
    EXPECT_EQ(r.tourniquet_sterile, std::nullopt);
}

TEST(Anaesthesia, LabelLineThenPatterns)
{
    // A label line is read up to the first semicolon, so "General LMA; local" gives "General LMA",
    // and the value may also stand on the line after the label. The prefix is added by the reader,
    // but not when nothing was found: then the result is empty.
    const std::pair<QString, QString> cases[] = {
        {"ANESTHESIA: General LMA; local\nOther", "Anesthesia: General LMA"},
        {"Anesthesia:\nSpinal.", "Anesthesia: Spinal"},
        {"under general endotracheal anesthesia today", "Anesthesia: general endotracheal anesthesia"},
        {"A spinal was administered in holding.", "Anesthesia: spinal"},
        {"an interscalene nerve block was placed", "Anesthesia: interscalene nerve block"},
        {"done under MAC with local", "Anesthesia: MAC"},
        {"No word for it.", ""},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(detectAnesthesia(text), expected) << text.toStdString();
}

TEST(SetupDevices, LabelsInListOrder)
{
    EXPECT_EQ(detectSetupDevices("On a Bean bag with an axillary roll and arm board."),
              "Bean bag, Axillary roll, Arm board used.");
    // The shorter device name is found inside the longer one, and both labels are listed.
    EXPECT_EQ(detectSetupDevices("A well leg holder."), "Leg holder, Well leg holder used.");
    // A device must match as a whole word, so "Bumpy" is not a bump.
    EXPECT_EQ(detectSetupDevices("Bumpy ride."), "");
}

TEST(Sutures, MaterialsAndClosingPhrases)
{
    EXPECT_EQ(extractSutures("The wounds were closed with 2-0 Vicryl and 3-0 Monocryl."), "2-0 Vicryl and 3-0 Monocryl");
    // The sentence is read twice, once for the material and once for the closing phrase. The first
    // reading drops the "#" and "running", the second keeps them, and the trailing comma goes.
    EXPECT_EQ(extractSutures("The fascia was repaired using running #1 PDS sutures,"), "1 PDS sutures; running #1 PDS sutures");
    // Six different sutures go in and five come out: the list is capped, and the later ones are
    // dropped.
    EXPECT_EQ(extractSutures("0 Vicryl. 1 Vicryl. 2 Vicryl. 3 Vicryl. 4 Vicryl. 5 Vicryl."),
              "0 Vicryl; 1 Vicryl; 2 Vicryl; 3 Vicryl; 4 Vicryl");
    // Staples close a wound but are no suture material, so a closing phrase alone is not enough.
    EXPECT_EQ(extractSutures("The skin was closed with staples."), "");
}

// ---- implants

QString describe(const QList<ReportImplant> &list)
{
    QStringList out;
    for (const ReportImplant &i : list)
        out << QStringLiteral("%1 | %2 | %3").arg(i.implant_name, i.size).arg(i.quantity);
    // Joining makes one string of the list, and an empty list gives an empty string. That is how
    // the tables below write "no implant".
    return out.join(QStringLiteral(" // "));
}

TEST(Implants, MentionsInText)
{
    // Default sections without content, so whatever is found comes from mentions in the running
    // text and not from an implant list.
    const bc::opreport::ReportSections none;
    // In "Two 1.6 mm K-wires were placed" the number word gives the quantity 2, the size goes to
    // its own part and the name becomes the singular "K-wire". A trial part is rejected even with
    // a full component name, and a drain is no implant although it "was placed".
    const std::pair<QString, QString> cases[] = {
        // The bare component inside the maker mention is absorbed.
        {"Stryker Triathlon PS tibial tray size 5", "Stryker Triathlon PS tibial tray | size 5 | 1"},
        {"A trial tibial tray was impacted.", ""},
        {"Hamstring autograft, 8 mm", QStringLiteral("Hamstring Autograft, 8 mm | 8 mm | 1")},
        {"An Achilles tendon allograft was thawed.", "Achilles Allograft |  | 1"},
        {"Two 1.6 mm K-wires were placed", "K-wire | 1.6 mm | 2"},
        {"A Steinmann pin held the reduction.", "Steinmann pin |  | 1"},
        // A generic component needs a size or a maker nearby.
        {"A screw was used to hold it.", ""},
        {"A screw of 40 mm length held it.", "screw | 40 mm | 1"},
        // Sizes are read up to the first stop, so a decimal point ends them.
        {"A screw of 4.5 mm length held it.", ""},
        // A spacer counts only as an antibiotic, cement, articulating or static spacer.
        {"A spacer of 10 mm was inserted between the bones.", ""},
        {"The articulating spacer was seated.", "articulating spacer |  | 1"},
        // "<something> was placed" naming an implant noun; quantity read before the mention.
        {"Then three locking screws were inserted.", "three locking screws |  | 1"},
        {"A total of (2) interference screw 7 x 25 mm.", "interference screw | 7 x 25 mm | 2"},
        {"The drain was placed deep.", ""},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(describe(extractImplants(text, none)), expected) << text.toStdString();
}

TEST(Implants, SectionItemsAndCodes)
{
    const QString text = "Implants: Zimmer NexGen femoral component LOT 12345AB; (2) 6.5 mm cancellous screw; "
                         "Estimated blood loss 50 mL\n\nPROCEDURE: x";
    // The sections are split from the same normalized text that is passed along with them, so the
    // two arguments belong together.
    const QString norm = normalizeReportText(text);
    // The lot code is cut from the name and the blood loss item is dropped. "(2)" becomes the
    // quantity and "6.5 mm" the size, which leaves "cancellous screw" as the name.
    EXPECT_EQ(describe(extractImplants(norm, splitReportSections(norm))),
              "Zimmer NexGen femoral component |  | 1 // cancellous screw | 6.5 mm | 2");
    // One line without breaks or semicolons is split at commas.
    const QString oneLine = "HARDWARE: Synthes LCP plate, 3.5 mm cortical screw x4";
    // The "x4" is read as the quantity but also stays in the name, while the size is removed from
    // it.
    EXPECT_EQ(describe(extractImplants(oneLine, splitReportSections(oneLine))),
              "Synthes LCP plate |  | 1 // cortical screw x4 | 3.5 mm | 4");
    // A web address is never an implant.
    const QString link = "Implants: www.example.com/catalogue";
    EXPECT_EQ(describe(extractImplants(link, splitReportSections(link))), "");
}

TEST(Implants, Quantities)
{
    // A number counts as a quantity just when it is written as one. The "x" in "6.5 x 40 mm"
    // belongs to a size, and "size 12" and "30 degrees" are measures, so these give 1. So does a
    // text without any number: the default is 1, not 0.
    const std::pair<QString, int> cases[] = {
        {"2x anchors", 2},      {"anchors x3", 3},        {"qty: 4", 4},          {"screws (5)", 5},
        {"seven staples", 7},   {"3 washers", 3},         {"a 6.5 x 40 mm screw", 1}, {"size 12 liner", 1},
        {"30 degrees", 1},      {"nothing", 1},
    };
    for (const auto &[text, n] : cases)
        EXPECT_EQ(implantQuantity(text), n) << text.toStdString();
    // Every size in the text is collected in order of appearance and joined with commas, with the
    // word "size" kept where it was written.
    EXPECT_EQ(implantSizeText("a 6.5 x 40 mm screw, size B, size 3, Large head"), "6.5 x 40 mm, size B, size 3, Large");
}

TEST(Implants, AtMostTwenty)
{
    QString text = "Implants:\n";
    // The letters run from B to Z and the sizes from 1 to 25, so no line repeats another. The
    // result of 20 is then due to the limit and not to merged duplicates.
    for (int i = 1; i <= 25; ++i)
        text += QStringLiteral("Plate model %1 size %2\n").arg(QChar(u'A' + i)).arg(i);
    EXPECT_EQ(extractImplants(text, splitReportSections(text)).size(), 20);
}

// ---- post-op plan

TEST(Deduplication, ContainedAndRepeatedItems)
{
    using Item = std::pair<QString, int>; // text, quantity
    // The two callbacks are all that dropContained needs to know about an item: how to get its
    // text, and what to carry over from a dropped item to the kept one.
    const std::function<QString(const Item &)> text = [](const Item &i) { return i.first; };
    const std::function<void(Item &, const Item &)> keepMax = [](Item &kept, const Item &dropped) {
        kept.second = std::max(kept.second, dropped.second);
    };
    // A shorter item inside a longer one goes into the first longest that holds it; a repeat in
    // other capitals goes into the first of its kind; the kept ones stay in their first order.
    const QList<Item> kept = dropContained<Item>(
        {{"screw", 4}, {"Stryker tibial tray", 1}, {"TIBIAL TRAY", 2}, {"Cancellous screw", 1}, {"STRYKER TIBIAL TRAY", 3}},
        text, keepMax);
    // The larger quantity is kept, not the sum. The tray starts with 1, takes 2 from "TIBIAL TRAY"
    // and then 3 from the repeat in capitals; a sum would be 6. "Cancellous screw" takes 4 from
    // the bare "screw" in the same way, although that came first.
    EXPECT_EQ(kept, (QList<Item>{{"Stryker tibial tray", 3}, {"Cancellous screw", 4}}));

    // Only the first different texts up to the limit take part; later repeats still merge.
    QList<Item> many;
    // The closing "x" keeps the texts from containing each other: without it "implant 1" would be
    // part of "implant 10" and be merged into it.
    for (int i = 0; i < kMaxDistinctItems + 50; ++i)
        many.append({QStringLiteral("implant %1x").arg(i), 1});
    // Comes after the limit is reached, but repeats the first text in capitals. Its 9 must
    // therefore reach the first item instead of being dropped.
    many.append({"IMPLANT 0X", 9});
    const QList<Item> capped = dropContained<Item>(many, text, keepMax);
    // Stops here on a wrong size, as first() and last() must not be called on an empty list.
    ASSERT_EQ(capped.size(), kMaxDistinctItems);
    EXPECT_EQ(capped.first(), (Item{"implant 0x", 9}));
    // The items beyond the limit are cut from the end, so the last one kept has the index
    // kMaxDistinctItems - 1.
    EXPECT_EQ(capped.last().first, QStringLiteral("implant %1x").arg(kMaxDistinctItems - 1));
}

TEST(Postop, Boxes)
{
    // One text that fills eight boxes. "Pt tolerated it." stands right before the real "PT:" line
    // to check that the patient is not taken for therapy.
    const QString text = "Non-weight bearing for 6 weeks. She was placed in a hinged knee brace locked in extension. "
                         "Pt tolerated it. PT: start ROM exercises at 2 weeks. Lovenox 40 mg daily for 2 weeks. "
                         "Follow up in 2 weeks. Dressing change on POD 2. Prescribed oxycodone 5 mg for pain as needed. "
                         "A soft dressing of Xeroform, ABD pads and an Ace wrap. Cryotherapy as tolerated.";
    const QMap<QString, QString> boxes = extractPostop(text, text);
    // The wording is brought to a fixed form: "Non-weight bearing for 6 weeks" becomes one word
    // with the duration after a multiplication sign, U+00D7.
    EXPECT_EQ(boxes.value("weightbearing"), QStringLiteral("Non-weightbearing \u00D7 6 weeks"));
    EXPECT_EQ(boxes.value("brace"), "placed in a hinged knee brace locked in extension");
    EXPECT_EQ(boxes.value("PT"), "PT: start ROM exercises at 2 weeks");
    EXPECT_EQ(boxes.value("DVT"), "Lovenox 40 mg daily for 2 weeks");
    EXPECT_EQ(boxes.value("followup"), "2 weeks");
    EXPECT_EQ(boxes.value("Wound Care"), "Dressing change on POD 2");
    // The word "Prescribed" is cut off, so the box starts with the drug.
    EXPECT_EQ(boxes.value("Medications"), "oxycodone 5 mg for pain as needed");
    // The dressing and the cryotherapy come from separate sentences and share one box, joined with
    // "; ".
    EXPECT_EQ(boxes.value("Dressings"), "Xeroform, ABD pads and an Ace wrap; Cryotherapy as tolerated");
}

TEST(Postop, OnlyFoundBoxesAndBraceFallback)
{
    const QMap<QString, QString> boxes =
        extractPostop("WBAT. RTC 6 weeks postop.", "Earlier: the arm was placed in a sling for comfort.");
    // QMap returns its keys sorted, so this is alphabetical order and not the order in the text.
    // It also shows that a box without a finding is missing from the map, not present with an
    // empty value.
    EXPECT_EQ(boxes.keys(), (QStringList{"brace", "followup", "weightbearing"}));
    EXPECT_EQ(boxes.value("weightbearing"), "Weight bearing as tolerated");
    // The sling is named just in the second argument, which the brace box falls back to when the
    // plan text has none.
    EXPECT_EQ(boxes.value("brace"), "placed in a sling for comfort");
    EXPECT_EQ(boxes.value("followup"), "6 weeks postop, 6 weeks");
    // "Pt" is the patient, not physical therapy.
    EXPECT_FALSE(extractPostop("Pt was discharged home in good condition.", "").contains("PT"));
    // Walking with a walker is mapped to the same fixed label as "WBAT" above.
    EXPECT_EQ(extractPostop("Ambulate with walker on the ward.", "").value("weightbearing"), "Weight bearing as tolerated");
}

// ---- diagnoses, indications

TEST(Diagnoses, SameLineOrNumberedList)
{
    const ReportDiagnoses a = extractDiagnoses("Preoperative diagnosis: Left knee OA.\nPostoperative diagnosis: Same");
    EXPECT_EQ(a.preop, "Left knee OA");
    EXPECT_EQ(a.postop, "Same");
    // The post-operative diagnosis is preferred as the primary one and is copied as it stands,
    // even when it just says "Same".
    EXPECT_EQ(a.primary, "Same");
    const ReportDiagnoses b =
        extractDiagnoses("Pre-op diagnoses:\n1. Torn ACL.\n2. Medial meniscus tear;\n\nProcedure: scope");
    // The list numbers and the closing stop or semicolon are removed before the items are joined.
    // The blank line ends the list, so the procedure below it is not taken in.
    EXPECT_EQ(b.preop, "Torn ACL; Medial meniscus tear");
    EXPECT_EQ(b.postop, "");
    // Without a post-operative diagnosis, the primary one falls back to the pre-operative text.
    EXPECT_EQ(b.primary, b.preop);
}

TEST(Indications, SourcesInOrderAndCleaning)
{
    // Runs the steps the reader depends on: normalize first, then take both the sections and the
    // diagnoses from that same text. The diagnoses are passed in because they serve as the source
    // when there is no indications section.
    auto indication = [](const QString &text) {
        const QString norm = normalizeReportText(text);
        return extractIndications(norm, splitReportSections(norm), extractDiagnoses(norm));
    };
    // The introduction is cut through the word "with", and the final stop of the section text
    // stays.
    EXPECT_EQ(indication("Indications: Jane Roe is a 45-year-old female with a torn ACL."), "a torn ACL.");
    EXPECT_EQ(indication("INDICATIONS: [REDACTED] is a 70 yo man who  has   hip pain."), "has hip pain.");
    EXPECT_EQ(indication("Preoperative diagnosis: Right hip OA\nPlan: THA"), "Right hip OA");
    EXPECT_EQ(indication("Working diagnosis: rotator cuff tear;\nOther"), "rotator cuff tear");
    EXPECT_EQ(indication("The patient presents with chronic lateral elbow pain. Plan follows."),
              "chronic lateral elbow pain");
    EXPECT_EQ(indication("Nothing to say."), "");
    // Called on its own here, without normalizing, to show that "For surgery:" and the age and
    // gender are removed by the cleaning itself.
    EXPECT_EQ(cleanIndication("For surgery: 52 yo male with hip pain"), "hip pain");
}

// ---- detected procedures, surgeon, demographics

TEST(Procedures, Detected)
{
    // Some entries give way to better ones. The cast application and the attempted reduction are
    // dropped next to another procedure, but the cast application stays when it is alone. "Was
    // uneventful today" is no procedure despite its label, and abbreviations count in capitals, so
    // "tka" gives nothing.
    const std::pair<QString, QStringList> cases[] = {
        {"PROCEDURE PERFORMED: Left TKA - modifier 22", {"Left TKA"}},
        {"Procedures performed:\n1. Left knee arthroscopy.\n2. Partial medial meniscectomy\n\nFindings: x",
         {"Left knee arthroscopy", "Partial medial meniscectomy"}},
        {"The patient underwent a Right total knee arthroplasty under spinal.", {"Right total knee arthroplasty under spinal"}},
        {"History: s/p THA and ACDF.", {"ACDF", "Total Hip Arthroplasty", "Anterior Cervical Discectomy and Fusion"}},
        {"Procedure: Application of a short arm cast\nProcedure: Closed reduction of distal radius fracture",
         {"Closed reduction of distal radius fracture"}},
        {"Procedure: Application of a short arm cast", {"Application of a short arm cast"}},
        {"Surgery: was uneventful today", {}},
        {"Operation: Attempted closed reduction\nOperation: Open reduction of the radius", {"Open reduction of the radius"}},
        {"tka was discussed", {}},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(detectProcedures(text), expected) << text.toStdString();

    QString many;
    for (int i = 1; i <= 8; ++i)
        many += QStringLiteral("Procedure: Release number %1 of the wrist\n").arg(QChar(u'A' + i));
    EXPECT_EQ(detectProcedures(many).size(), 6);
}

TEST(Surgeon, Detected)
{
    // "Assistant surgeon:" contains the surgeon label but must not match, so the later "performed
    // by" decides. A missing title is added, "DR." becomes "Dr.", and the name ends before a
    // lowercase word such as "performed". A name written fully in lowercase is not recognised.
    const std::pair<QString, QString> cases[] = {
        {"Surgeon: Dr. Jane Carter performed the case", "Dr. Jane Carter"},
        {"ATTENDING SURGEON: DR. Jane Neil-Carter", "Dr. Jane Neil-Carter"},
        {"Assistant surgeon: Dr. Paul Greer\nThe procedure was performed by Dr. Jane Carter.", "Dr. Jane Carter"},
        {"I, Dr. Jane Carter, was present for the entire case.", "Dr. Jane Carter"},
        {"The knee was closed.\n\nDr. Jane Carter, MD", "Dr. Jane Carter"},
        {"Primary surgeon: Jane A. Carter", "Dr. Jane A. Carter"},
        {"Surgeon: Jane Carter\nAssistant: none", "Dr. Jane Carter"},
        {"surgeon: dr. jane carter", ""},
        {"No names here.", ""},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(detectSurgeon(text), expected) << text.toStdString();
}

TEST(Demographics, AgeGenderComorbidities)
{
    const ReportDemographics a = extractDemographics("A 67-year-old male with HTN and DM type 2. He has COPD.");
    EXPECT_EQ(a.age, 67);
    EXPECT_EQ(a.gender, "Male");
    // The order follows the fixed list and not the text, where HTN comes before DM.
    EXPECT_EQ(a.comorbidities, "Diabetes, Hypertension, COPD");

    const ReportDemographics b = extractDemographics("Age: 54. She has osteopenia and obesity, BMI 41.");
    EXPECT_EQ(b.age, 54);
    EXPECT_EQ(b.gender, "Female");
    // Osteopenia is filed under "Osteoporosis", and obesity is listed once although the text also
    // gives a BMI of 41.
    EXPECT_EQ(b.comorbidities, "Obesity, Osteoporosis");

    EXPECT_EQ(extractDemographics("Patient is 71 y.o.").age, 71);

    // Abbreviations count only in capitals.
    const ReportDemographics c = extractDemographics("A foam pad and a gel pad; ra, af and cad were not discussed.");
    // When nothing is found the value is an empty optional, not an empty string.
    EXPECT_EQ(c.comorbidities, std::nullopt);
    // Both abbreviations are in capitals and count. They are written out in list order, so RA
    // comes first although PAD leads in the text.
    EXPECT_EQ(extractDemographics("History of PAD and RA.").comorbidities,
              "Rheumatoid arthritis, Peripheral vascular disease");
    // As many male as female words: no gender.
    EXPECT_EQ(extractDemographics("He said she would come.").gender, std::nullopt);
}

} // namespace
