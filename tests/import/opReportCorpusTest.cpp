// Whole reports (made-up patients) redacted and parsed, checked field by field.
#include "opReportTestUtil.h"

using bc::opreport::ParsedOperativeReport;
using bc::opreport::ReportImplant;
using bc::opreport::ReportStep;

namespace {

// Flattens the steps to their texts in list order, so one comparison catches a missing, extra,
// reordered or differently split step. The step's number, comment and critical flag are left out
// here, so a test that cares about them has to check them itself.
QStringList stepTexts(const ParsedOperativeReport &r)
{
    QStringList out;
    for (const ReportStep &s : r.steps)
        out << s.step_text;
    return out;
}

// Puts each implant on one line as "name | size | quantity". An empty size still keeps its place,
// which leaves two spaces between the bars, as in "Simplex bone cement x2 |  | 2". Expected
// strings must keep both spaces.
QStringList implants(const ParsedOperativeReport &r)
{
    QStringList out;
    // The two-argument arg() fills %1 and %2 in one pass, so text in the name cannot swallow the
    // size. The quantity then takes the marker that is left, %3.
    for (const ReportImplant &i : r.implants)
        out << QStringLiteral("%1 | %2 | %3").arg(i.implant_name, i.size).arg(i.quantity);
    return out;
}

// Returns the step_number of the flagged steps, not their position in the list. In the knee
// replacement test the result 7 belongs to the seventh expected text, which sits at index 6.
QList<int> criticalSteps(const ParsedOperativeReport &r)
{
    QList<int> out;
    for (const ReportStep &s : r.steps)
        if (s.is_critical)
            out << s.step_number;
    return out;
}

// Loads a fixture, redacts it and parses the redacted text, in that order. Expected values in the
// tests below therefore describe the text after redaction, and a fixture's placeholder such as
// "[REDACTED]" can turn up in a parsed field.
ParsedOperativeReport parseFixture(const QString &name, QString *redactedText = nullptr)
{
    const QString text = bc::test::redacted(bc::test::importFixture(name));
    // Hands out the very string the parser gets, so a check on it covers what reaches the parsed
    // fields. Callers that need just the report leave the pointer null.
    if (redactedText)
        *redactedText = text;
    return bc::test::parsed(text);
}

// Looks for each identifier as a substring in any capitals. This also means that a fixture must
// not hold an identifier inside an ordinary word: "Keel" would be found in "keeled" and fail the
// test although the name was removed.
TEST(Corpus, IdentifiersAreGone)
{
    const std::pair<const char *, QStringList> cases[] = {
        {"tka_narrative.txt", {"Whitcombe", "Harriet", "04/12/1951", "88213457"}},
        {"rcr_numbered.txt", {"Ambrose", "Keel", "11/30/1962", "555-0199"}},
        {"acl_no_headers.txt", {"Rowena", "Tallis"}},
    };
    for (const auto &[file, identifiers] : cases) {
        QString text;
        // The returned report is dropped on purpose of this check: the redacted text alone decides
        // the result, not the fields read from it.
        parseFixture(file, &text);
        for (const QString &id : identifiers)
            EXPECT_FALSE(text.contains(id, Qt::CaseInsensitive)) << file << ": " << id.toStdString();
    }
}

// The fixture with the highest structure score of this file, 6. Nearly every field is compared in
// full, so a change to one reader shows up here together with its effect on the neighbouring
// fields.
TEST(Corpus, NarrativeKneeReplacement)
{
    QString text;
    const ParsedOperativeReport r = parseFixture("tka_narrative.txt", &text);
    // Redaction may not strip every date. The surgery date has to stay, while 04/12/1951 from the
    // same fixture has to be gone according to IdentifiersAreGone.
    EXPECT_TRUE(text.contains("Date of Surgery: 03/02/2025"));
    EXPECT_EQ(r.structureScore, 6);
    EXPECT_EQ(r.selected_position, "Supine With Bump");
    // Comparing an optional with true fails for an empty optional as well as for false, so this
    // one line checks both that a value was found and what it is.
    EXPECT_EQ(r.tourniquet, true);
    // The source sentence says "nonsterile" without a hyphen. The field holds the fixed spelling
    // "non-sterile", so readers of it need to know one form.
    EXPECT_EQ(r.tourniquet_sterile, "non-sterile");
    // Several setup lines become one div each, and the anaesthesia is added as the last one with
    // its own prefix. The tourniquet sentence stays here even though the two tourniquet fields are
    // also filled.
    EXPECT_EQ(r.setup, "<div>The patient was brought to the operating room and placed supine on the operating table.</div>"
                       "<div>A bump was placed under the left hip and all bony prominences were padded.</div>"
                       "<div>A nonsterile tourniquet was placed on the upper thigh.</div>"
                       "<div>A time-out was performed confirming the correct patient and laterality.</div>"
                       "<div>The leg was exsanguinated with an Esmarch and the tourniquet was inflated to 300 mmHg.</div>"
                       "<div>Anesthesia: Spinal with adductor canal block</div>");
    EXPECT_EQ(r.draping, "The left lower extremity was prepped with ChloraPrep and draped in the usual sterile fashion "
                         "with an impervious stockinette.");
    // Entries are joined with "; " and are not merged when one contains the other: the first and
    // the last differ just in the leading "#", and both stay.
    EXPECT_EQ(r.suture_preference, "1 Vicryl in interrupted fashion; 2-0 Vicryl; #1 Vicryl in interrupted fashion");
    // Qt treats a null QString and an empty one as equal in this comparison, so the check does not
    // tell a field that was never set from one set to empty text.
    EXPECT_EQ(r.general_notes, "");
    // The whole map is compared, so an unexpected extra box fails just as a missing one does. The
    // keys are case-sensitive and mixed in style, such as "PT", "followup" and "Wound Care", and
    // must be written exactly like this.
    EXPECT_EQ(r.postop, (QMap<QString, QString>{
                            {"weightbearing", "Weight bearing as tolerated"},
                            {"PT", "Physical therapy to begin on POD 0"},
                            {"DVT", "Aspirin 81 mg twice daily for 6 weeks for DVT prophylaxis"},
                            {"followup", "2 weeks"},
                            {"Wound Care", "staple removal"},
                        }));
    EXPECT_EQ(stepTexts(r),
              (QStringList{
                  "A midline incision was made over the knee and a medial parapatellar arthrotomy was performed.",
                  "The patella was everted and the knee was flexed.",
                  "Osteophytes were removed with a rongeur.",
                  "The distal femoral cut was made with the intramedullary guide set at 5 degrees of valgus.",
                  "The proximal tibia was cut perpendicular to the mechanical axis.",
                  "Trial components were placed and the knee was taken through a range of motion with good stability.",
                  "Take care to protect the patellar tendon during tibial exposure.",
                  "The trial tibial tray was removed.",
                  "The bone surfaces were irrigated with pulsed lavage and dried.",
                  "The final components were cemented into place and excess cement was removed.",
                  "The tourniquet was deflated and hemostasis was obtained.",
              }));
    // The reminder that starts with "Take care to protect" is kept as a step of its own, and it is
    // the one that is flagged.
    EXPECT_EQ(criticalSteps(r), QList<int>{7});
    // A size is taken out of the name into its own part, while a count written as "x2" gives the
    // quantity 2 and also stays in the name. The "trial" and "final" components in the steps must
    // not add entries to this list.
    EXPECT_EQ(implants(r), (QStringList{
                               "Stryker Triathlon PS femoral component | size 5 | 1",
                               "Stryker Triathlon tibial baseplate | size 4 | 1",
                               "Triathlon PS insert | 11 mm | 1",
                               "Patella button, cemented | 32 mm | 1",
                               "Simplex bone cement x2 |  | 2",
                           }));
    // The introduction of the patient is cut off, so the text starts at the condition itself and
    // keeps the sentence after it.
    EXPECT_EQ(r.indications, "end-stage left knee osteoarthritis who has failed injections and physical therapy. She has a "
                             "history of hypertension and type 2 diabetes (DM type 2).");
    EXPECT_EQ(r.diagnoses.preop, "Left knee primary osteoarthritis");
    // "Same" is stored as written and not replaced by the pre-operative diagnosis. The primary
    // diagnosis takes the post-operative one when there is one, so it reads "Same" too.
    EXPECT_EQ(r.diagnoses.postop, "Same");
    EXPECT_EQ(r.diagnoses.primary, "Same");
    EXPECT_EQ(r.detectedProcedures, QStringList{"Left TKA"});
    // Redaction removes the patient's name but has to leave the surgeon's, because this field is
    // read from the redacted text.
    EXPECT_EQ(r.detectedSurgeon, "Dr. Miriam Okonkwo");
    // The cleaned indication above no longer holds an age, so the demographics cannot be read from
    // that field. They need the text before it was cleaned.
    EXPECT_EQ(r.demographics.age, 73);
    EXPECT_EQ(r.demographics.gender, "Female");
    // The order is that of a fixed list, not of the text: the indication names hypertension first,
    // yet diabetes leads here.
    EXPECT_EQ(r.demographics.comorbidities, "Diabetes, Hypertension");
}

TEST(Corpus, NumberedShoulderArthroscopy)
{
    const ParsedOperativeReport r = parseFixture("rcr_numbered.txt");
    EXPECT_EQ(r.structureScore, 2);
    EXPECT_EQ(r.selected_position, "Beach Chair");
    // An empty optional is a third state beside true and false: no use was read from the report.
    // False is kept for a report that says the tourniquet was not used.
    EXPECT_EQ(r.tourniquet, std::nullopt);
    EXPECT_EQ(r.tourniquet_sterile, std::nullopt);
    EXPECT_EQ(r.setup, "<div>The patient was placed in the beach chair position with the head secured in a padded head "
                       "holder.</div><div>All bony prominences were well padded.</div>"
                       "<div>Anesthesia: General endotracheal anesthesia with interscalene block</div>");
    EXPECT_EQ(r.draping, "");
    // The closing sentence serves twice. It gives this field and still stays as the last step
    // below.
    EXPECT_EQ(r.suture_preference, "3-0 nylon");
    // The long "Postoperative plan:" line inside the procedure body is body text, so it ends up in the notes.
    EXPECT_EQ(r.general_notes, "<div>Postoperative plan: Sling with abduction pillow for 6 weeks.</div>"
                               "<div>PT to begin passive range of motion at 1 week.</div>"
                               "<div>Return to clinic in 10 days.</div>");
    // The boxes are filled even though the plan stands in the procedure body. "Return to clinic in
    // 10 days" is reduced to the interval, while the PT box keeps its whole sentence without the
    // full stop.
    EXPECT_EQ(r.postop, (QMap<QString, QString>{{"PT", "PT to begin passive range of motion at 1 week"},
                                                {"followup", "10 days"}}));
    // The three plan sentences that went to the notes must not show up here again, so the list
    // ends with the closure of the portals.
    EXPECT_EQ(stepTexts(r), (QStringList{
                                "Diagnostic arthroscopy was performed through a standard posterior portal.",
                                "An anterior portal was established using an outside-in technique.",
                                "The rotator cuff tear was identified and the footprint was debrided to bleeding bone.",
                                "Two Arthrex 4.75 mm SwiveLock suture anchors were placed in a double-row construct.",
                                "Subacromial decompression was performed with a burr.",
                                "The portals were closed with 3-0 nylon.",
                            }));
    EXPECT_EQ(criticalSteps(r), QList<int>{});
    // The subject of "were placed" stops at the decimal point of "4.75 mm".
    EXPECT_EQ(implants(r), (QStringList{"Arthrex SwiveLock suture anchors | 4.75 mm | 2",
                                        "75 mm SwiveLock suture anchors | 75 mm | 2"}));
    // The indication and the primary diagnosis are separate results and need not agree: here the
    // indication ends before ", supraspinatus".
    EXPECT_EQ(r.indications, "Right shoulder full-thickness rotator cuff tear");
    EXPECT_EQ(r.diagnoses.primary, "Right shoulder full-thickness rotator cuff tear, supraspinatus");
    EXPECT_EQ(r.detectedProcedures,
              QStringList{"Right shoulder arthroscopic rotator cuff repair with subacromial decompression"});
    EXPECT_EQ(r.detectedSurgeon, "Dr. Lionel Ferreira");
    // Demographics that are not found stay empty optionals, unlike text fields such as the
    // draping, which give an empty string.
    EXPECT_EQ(r.demographics.age, std::nullopt);
    EXPECT_EQ(r.demographics.gender, std::nullopt);
    EXPECT_EQ(r.demographics.comorbidities, std::nullopt);
}

// With a structure score of 0 there are no sections to lean on, so the split into setup, draping
// and steps has to come from the wording of the sentences.
TEST(Corpus, HeaderlessLigamentReconstruction)
{
    const ParsedOperativeReport r = parseFixture("acl_no_headers.txt");
    EXPECT_EQ(r.structureScore, 0);
    // The foot bolster in the setup is enough for "Supine With Bump": a bolster together with
    // "supine" counts as a bump.
    EXPECT_EQ(r.selected_position, "Supine With Bump");
    EXPECT_EQ(r.tourniquet, true);
    // The next sentences speak of a "standard sterile fashion", but that belongs to the draping.
    // It must not be taken for the sterility of the tourniquet.
    EXPECT_EQ(r.tourniquet_sterile, std::nullopt);
    // Without headers, everything before the last pre-operative sentence is the setup.
    EXPECT_EQ(r.setup, "<div>Ms. [REDACTED] is a 24-year-old woman who sustained a noncontact twisting injury to the left "
                       "knee while playing netball.</div><div>MRI confirmed a complete ACL tear.</div>"
                       "<div>After discussion of the risks and benefits, she elected to proceed with ACL reconstruction "
                       "using hamstring autograft.</div>"
                       "<div>The patient was taken to the operating room where general anesthesia was induced.</div>"
                       "<div>She was positioned supine with a lateral post and a foot bolster.</div>"
                       "<div>A thigh tourniquet was applied.</div>"
                       "<div>Examination under anesthesia showed a grade 3 Lachman.</div>");
    // The draping sentence is taken out of the setup into its own field, and the steps begin with
    // the sentence about the first incision.
    EXPECT_EQ(r.draping, "The left leg was prepped with Betadine and draped with an impervious stockinette in standard "
                         "sterile fashion.");
    EXPECT_EQ(r.suture_preference, "2-0 Vicryl and 3-0 Monocryl");
    EXPECT_EQ(r.postop, (QMap<QString, QString>{{"brace", "placed in a hinged knee brace locked in extension"},
                                                {"weightbearing", "Partial weightbearing"}}));
    const QStringList steps = stepTexts(r);
    // ASSERT rather than EXPECT, since it ends the test on a wrong count. Without that, first(),
    // last() and steps[2] would be called on a list that may be too short.
    ASSERT_EQ(steps.size(), 14);
    EXPECT_EQ(steps.first(), "A 3 cm incision was made over the pes anserinus and the semitendinosus and gracilis tendons "
                             "were harvested with a closed tendon stripper.");
    EXPECT_EQ(steps[2], "Hamstring autograft, 8 mm was then passed.");
    // With no header to end the procedure, the follow-up sentence stays a step, and the post-op
    // map above has no "followup" entry.
    EXPECT_EQ(steps.last(), "Follow up in 7 to 10 days.");
    EXPECT_EQ(criticalSteps(r), QList<int>{9});
    EXPECT_EQ(implants(r), (QStringList{
                               "Arthrex TightRope RT button and on the tibia with a bioabsorbable interference s | 9 x 25 "
                               "mm | 1",
                               "interference screw |  | 1",
                               "Hamstring Autograft, 8 mm | 8 mm | 1",
                               "K-wire | 1.6 mm | 2",
                           }));
    EXPECT_EQ(r.indications, "");
    EXPECT_EQ(r.detectedProcedures, QStringList{"ACL reconstruction"});
    EXPECT_EQ(r.detectedSurgeon, "");
    // The age and gender come from "24-year-old woman", which redaction leaves in place while it
    // removes the name next to it.
    EXPECT_EQ(r.demographics.age, 24);
    EXPECT_EQ(r.demographics.gender, "Female");
}

// An outline of short fragments instead of full sentences. It checks that headings, bullets and
// numbered sub-items are still sorted into fields.
TEST(Corpus, OutlinePreferenceCard)
{
    const ParsedOperativeReport r = parseFixture("orif_outline.txt");
    EXPECT_EQ(r.structureScore, 4);
    EXPECT_EQ(r.selected_position, "Supine");
    // Use and sterility are read apart from each other, so the sterility can be known while the
    // use is not. A use of false is what clears the sterility in the whole parse.
    EXPECT_EQ(r.tourniquet, std::nullopt);
    EXPECT_EQ(r.tourniquet_sterile, "non-sterile");
    EXPECT_EQ(r.setup, "<div>Supine, arm on a radiolucent hand table</div><div>Nonsterile tourniquet on the upper arm</div>"
                       "<div>Mini C-arm from the foot of the bed</div><div>- Supine, arm on a radiolucent hand table</div>");
    EXPECT_EQ(r.draping, "ChloraPrep to the elbow");
    EXPECT_EQ(r.suture_preference, "3-0 nylon for the skin");
    // The title line of the outline describes no step and ends up in the notes.
    EXPECT_EQ(r.general_notes, "Distal radius ORIF - preference outline");
    // Guards the indexes 1 and 8 used below. The count includes the heading line that is kept as a
    // step.
    ASSERT_EQ(r.steps.size(), 13);
    EXPECT_EQ(r.steps[1].step_text, QStringLiteral("\u2014 APPROACH \u2014"));
    // The two numbered sub-items are joined with a space into the comment of the ninth step. If
    // they became steps of their own, the count of 13 and the critical number 10 would both shift.
    EXPECT_EQ(r.steps[8].comment, "1. Place the plate distal enough to support the lunate facet 2. Lock the distal row "
                                  "with 2.3 mm pegs");
    EXPECT_EQ(criticalSteps(r), QList<int>{10});
    // The "2" in the plate's name is part of the model and not a count, so the quantity stays 1.
    EXPECT_EQ(implants(r), (QStringList{"Acumed Acu-Loc 2 volar plate |  | 1", "K-wire |  | 1"}));
    // Names that overlap are all kept, and the abbreviation ORIF also adds its written-out form at
    // the end.
    EXPECT_EQ(r.detectedProcedures,
              (QStringList{"ORIF - preference outline", "Distal radius ORIF", "Open Reduction Internal Fixation"}));
}

// The examples of single sentences through the whole parse.
TEST(WholeParse, LateralDecubitusOnBeanBag)
{
    // A single setup line is stored as plain text. The divs appear when there are several lines,
    // as in the second half of this test.
    const ParsedOperativeReport r =
        bc::test::parsed("DESCRIPTION OF PROCEDURE:\nPatient was placed in the lateral decubitus position on a bean bag. "
                         "An incision was made over the greater trochanter.");
    EXPECT_EQ(r.selected_position, "Lateral Decubitus");
    // The collected line already names the bean bag: no "Bean bag used." is added.
    EXPECT_EQ(r.setup, "Patient was placed in the lateral decubitus position on a bean bag.");
    EXPECT_EQ(stepTexts(r), QStringList{"An incision was made over the greater trochanter."});

    // When no collected setup line names a device, the device list is added.
    const ParsedOperativeReport devices = bc::test::parsed(
        "DESCRIPTION OF PROCEDURE:\nThe patient was placed supine. The arm was prepped and draped free on an arm board. "
        "A volar incision was made.");
    EXPECT_EQ(devices.setup, "<div>The patient was placed supine.</div>"
                             "<div>The arm was prepped and draped free on an arm board.</div><div>Arm board used.</div>");
    // "Lateral" as a word of anatomy must not be read as a position.
    EXPECT_EQ(bc::test::parsed("The right lateral femoral condyle was inspected.").selected_position, "");
}

// A closing line with a title and "MD" names the surgeon when nothing better does. The degree is
// cut off, and in the second case the labelled surgeon wins although the signature is there too.
TEST(WholeParse, SignatureGivesTheSurgeon)
{
    const ParsedOperativeReport r = bc::test::parsed("The knee was closed in layers.\n\nDr. Ivo Brandt, MD");
    EXPECT_EQ(r.detectedSurgeon, "Dr. Ivo Brandt");
    EXPECT_EQ(bc::test::parsed("Surgeon: Dr. Ada Lind\nText.\nDr. Ivo Brandt, MD").detectedSurgeon, "Dr. Ada Lind");
}

// Calls the parser directly instead of the helper, so that the optional it returns can be checked.
// Text without content still gives a report, just one with empty fields.
TEST(WholeParse, EmptyAndOddTextGiveEmptyFields)
{
    for (const QString &text : {QString(), QStringLiteral("   \n\n  "), QStringLiteral("\u2603\u2603"), QStringLiteral("....")}) {
        const auto r = bc::opreport::parseOperativeReport(text);
        // Has to stop the test on failure, because the lines below dereference the optional and
        // that is undefined when it is empty.
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->steps.isEmpty());
        EXPECT_TRUE(r->implants.isEmpty());
        EXPECT_EQ(r->setup, "");
        EXPECT_EQ(r->structureScore, 0);
    }
}

// What the import wizard showed for texts a user pastes: a count belongs to the item it is written
// with, the implants spoken of in general are none, and a text that describes no procedure gives
// nothing to extract (the wizard then says it could not extract anything).
TEST(Corpus, PastedTextsThroughTheWizard)
{
    // In the last row steps is an empty list, which demands that no step is found. That differs
    // from std::nullopt, which skips the comparison. In the first row the 5 that ends one line
    // must not become the count of the tray on the next line.
    const struct {
        const char *name;
        QString text;
        QStringList implants;
        std::optional<QStringList> steps; // none: not looked at
    } cases[] = {
        {"a size on the line before is no count",
         "IMPLANTS:\nFemoral component size 5\nTriathlon cemented tibial tray size 4\nPolyethylene insert 10 mm",
         {"Femoral component | size 5 | 1", "Triathlon cemented tibial tray | size 4 | 1", "Polyethylene insert | 10 mm | 1"},
         std::nullopt},
        {"a count in the same item still counts", "IMPLANTS: Tibial tray size 4, 2 polyethylene inserts 10 mm.",
         {"Tibial tray | size 4 | 1", "polyethylene inserts | 10 mm | 2"},
         std::nullopt},
        {"the final components are no implant",
         "PROCEDURE: A midline incision was made. The final components were cemented into place.",
         {},
         QStringList{"A midline incision was made.", "The final components were cemented into place."}},
        {"components in general are no implant", "The components were cemented into place. All implants were placed.", {},
         QStringList{"The components were cemented into place.", "All implants were placed."}},
        {"a heading-like item names no implant", "Implants:\nFinal components\nStryker Triathlon PS femoral component",
         {"Stryker Triathlon PS femoral component |  | 1"},
         std::nullopt},
        {"a text that describes no procedure", "hello world this is nothing", {}, QStringList()},
    };
    for (const auto &c : cases) {
        // Adds the case name to every failure until the end of this round of the loop, since the
        // assertions themselves do not show which text was used.
        SCOPED_TRACE(c.name);
        // Redacted first, like the fixtures, so the parser sees pasted text in the same form.
        const ParsedOperativeReport r = bc::test::parsed(bc::test::redacted(c.text));
        EXPECT_EQ(implants(r), c.implants);
        if (c.steps) {
            EXPECT_EQ(stepTexts(r), *c.steps);
        }
    }
    // Nothing the wizard would save from a text that describes no procedure.
    const ParsedOperativeReport nothing = bc::test::parsed(bc::test::redacted("hello world this is nothing"));
    EXPECT_TRUE(nothing.setup.isEmpty() && nothing.draping.isEmpty() && nothing.selected_position.isEmpty());
    EXPECT_TRUE(nothing.postop.isEmpty());
}

} // namespace
