// Sentence classes, the pre-operative opening, step candidates, numbered and narrative steps,
// subheadings, critical marks, complications and general notes.
#include "import/opReportPipeline.h"
#include "opReportTestUtil.h"

using namespace bc::opreport;

namespace {

// Checks how the narrative of an operative report becomes a numbered list of steps. Sentences are
// classed, the pre-operative opening is split off, and the rest is cut into candidates that are
// cleaned of lead-ins or refused. Step extraction then returns the steps and puts usable text that
// did not become a step into a list passed by reference, which the general notes can draw on. The
// helper here reduces steps to their text so that a whole result can be compared at once, while
// numbers and marks are checked separately.
QStringList texts(const QList<ReportStep> &steps)
{
    QStringList out;
    for (const ReportStep &s : steps)
        out << s.step_text;
    return out;
}

TEST(SentenceClasses, InOrder)
{
    // Several rows carry words that point to more than one class, so they fix which class wins.
    // "Cefazolin was given before the incision" is Setup although it mentions the incision, and
    // "underwent general anesthesia" is Setup while "underwent a right total knee arthroplasty"
    // goes to Notes. None means that no class was recognised, as for the plain surgical sentence
    // in the last row.
    const std::pair<QString, SentenceClass> cases[] = {
        {"The tourniquet was let down and hemostasis obtained.", SentenceClass::Step},
        {"The tourniquet was deflated.", SentenceClass::Step},
        {"The procedure was performed by Dr. Carter.", SentenceClass::Notes},
        {"The patient underwent a right total knee arthroplasty.", SentenceClass::Notes},
        // Undergoing an anaesthetic, qualified or not, is setup.
        {"The patient underwent general anesthesia without difficulty.", SentenceClass::Setup},
        {"The patient underwent an anesthetic.", SentenceClass::Setup},
        {"The leg was prepped and draped.", SentenceClass::Draping},
        {"Cefazolin was given before the incision.", SentenceClass::Setup},
        {"A 10 blade was used on the skin.", SentenceClass::Step},
        {"The tendon was repaired.", SentenceClass::None},
    };
    for (const auto &[sentence, cls] : cases)
        EXPECT_EQ(classifySentence(sentence), cls) << sentence.toStdString();
    // The two sentences differ by one word: inflating the tourniquet belongs to the preparation,
    // letting it down belongs to the operation.
    EXPECT_TRUE(isPreoperative("The tourniquet was inflated."));
    EXPECT_FALSE(isPreoperative("The tourniquet was deflated."));
}

TEST(SentenceClasses, CompoundSplitOnlyAcrossClasses)
{
    // Positioning and prepping fall into different classes, so the sentence is cut. The comma and
    // "and" at the joint are dropped, which leaves the first part without an end mark and the
    // second starting in lower case.
    EXPECT_EQ(splitCompound("The patient was positioned supine on the table, and the leg was prepped with chlorhexidine."),
              (QStringList{"The patient was positioned supine on the table", "the leg was prepped with chlorhexidine."}));
    // Both halves are about draping, so cutting would gain nothing and the sentence stays whole.
    EXPECT_EQ(splitCompound("The leg was prepped with betadine, and the foot was draped in a bag.").size(), 1);
    // Two one-word parts are left together even though a semicolon divides them.
    EXPECT_EQ(splitCompound("Supine; prepped.").size(), 1);
}

TEST(PreopOpening, FilesTheOpeningAndKeepsTheRest)
{
    const QString text = "The patient was brought to the operating room. General anesthesia was induced. "
                         "The procedure was performed by Dr. Carter. The leg was prepped and draped in sterile fashion. "
                         "A longitudinal incision was made. The tendon was exposed.\n\nThe wound was closed.";
    // The opening runs up to the incision. The sentence about who operated stands between two
    // pre-operative ones, so it must be passed over without ending the opening.
    const PreopOpening o = splitPreopNarrative(text);
    // The other fields describe a split, so the checks below are pointless unless one was found.
    ASSERT_TRUE(o.found);
    EXPECT_EQ(o.setup, (QStringList{"The patient was brought to the operating room.", "General anesthesia was induced."}));
    EXPECT_EQ(o.draping, QStringList{"The leg was prepped and draped in sterile fashion."});
    EXPECT_EQ(o.notes, QStringList{"The procedure was performed by Dr. Carter."});
    // The paragraph break after "exposed." has to survive, as later stages still work on this text
    // by lines.
    EXPECT_EQ(o.stepText, "A longitudinal incision was made. The tendon was exposed.\n\nThe wound was closed.");
    // The pre-operative text is the setup and draping sentences in their original order; the
    // sentence filed under notes is left out.
    EXPECT_EQ(o.preopText, "The patient was brought to the operating room. General anesthesia was induced. "
                           "The leg was prepped and draped in sterile fashion.");

    // Parts after the last pre-operative one in the same sentence are steps.
    const PreopOpening split = splitPreopNarrative(
        "The patient was positioned supine on the table, and the tourniquet was let down at the end.\nThe bone was cut.");
    ASSERT_TRUE(split.found);
    EXPECT_EQ(split.setup, QStringList{"The patient was positioned supine on the table"});
    // The second half of the cut sentence opens the step text unchanged, still in lower case.
    // Letting the tourniquet down must not be swallowed by the opening just because it shares a
    // sentence with the positioning.
    EXPECT_EQ(split.stepText, "the tourniquet was let down at the end.\nThe bone was cut.");

    const PreopOpening none = splitPreopNarrative("An incision was made over the knee. The tendon was exposed.");
    EXPECT_FALSE(none.found);
    // With no opening the input comes back whole, so the step text can be used whether or not a
    // split was found.
    EXPECT_EQ(none.stepText, "An incision was made over the knee. The tendon was exposed.");
}

TEST(StepCandidates, PiecesMarkersAndBrackets)
{
    // Bullets, "Next,", "And then" and "Step 3:" are stripped. A semicolon divides two full
    // clauses, but "short piece" is too little to stand alone and stays with the bone cut.
    // "(Staples.)" remains attached to the sentence before it, and a line starting with the
    // [REDACTED] marker is kept as ordinary text.
    EXPECT_EQ(stepCandidates("Next, the joint was irrigated thoroughly; the capsule was closed with sutures.\n"
                             "- And then the skin was closed. (Staples.)\n"
                             "[REDACTED] was consented.\n"
                             "Step 3: The bone was cut; short piece."),
              (QStringList{"the joint was irrigated thoroughly", "the capsule was closed with sutures.",
                           "the skin was closed. (Staples.)", "[REDACTED] was consented.",
                           "The bone was cut; short piece."}));
}

TEST(StepCandidates, Rejections)
{
    struct Case {
        QString text;
        // Expected result when isNonStep gets true as its second argument; true here means that
        // the text is refused as a step.
        bool withOpening;
        // Expected result for the same text with false as the second argument, which is the
        // stricter setting.
        bool withoutOpening;
    };
    // The first six rows are refused under both settings: too short, a heading, a finding,
    // billing, the outcome and draping. The next five are setup, consent or time-out sentences,
    // refused just when the flag is false. The last is a real surgical action and passes both
    // ways, which guards against refusing too much.
    const Case cases[] = {
        {"Too short here.", true, true},
        {"FINDINGS AND PLAN:", true, true},
        {"We noted grade 3 chondromalacia of the patella.", true, true},
        {"A modifier 22 applies to this case.", true, true},
        {"The patient tolerated the procedure well.", true, true},
        {"The leg was draped in a standard sterile fashion.", true, true},
        {"The tourniquet was inflated to 300 mmHg.", false, true},
        {"General anesthesia was induced by the team.", false, true},
        {"The risks were discussed with the family.", false, true},
        {"A time-out was performed with the team.", false, true},
        {"The patient was placed supine on the table.", false, true},
        {"The medial meniscus was debrided to a stable rim.", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isNonStep(c.text, true), c.withOpening) << c.text.toStdString();
        EXPECT_EQ(isNonStep(c.text, false), c.withoutOpening) << c.text.toStdString();
    }
}

TEST(StepCandidates, LeadIns)
{
    // What remains after the lead-in gets a capital letter: "We then reamed the canal" becomes
    // "Reamed the canal". In the tibia row everything up to the comma goes, leaving "Where the cut
    // was made.". The last two rows must come back unchanged, so a bare "We" at the start is not
    // enough to be cut.
    const std::pair<QString, QString> cases[] = {
        {"The patient was then placed in the lateral position.", "Placed in the lateral position."},
        {"We then reamed the canal to 12 mm.", "Reamed the canal to 12 mm."},
        {"At this point, the wound was irrigated.", "The wound was irrigated."},
        {"Attention was then turned to the tibia, where the cut was made.", "Where the cut was made."},
        {"Subsequently, the implant was placed.", "The implant was placed."},
        {"We closed it.", "We closed it."},
        {"The tendon was cut.", "The tendon was cut."},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(stripLeadIn(text), expected) << text.toStdString();
}

TEST(Steps, NumberedItemsWhenMostHaveActions)
{
    // Three of five items name an action: all five are steps.
    const QString source = "1. The medial meniscus tear was debrided.\n"
                           "2. Chondral surfaces looked healthy throughout.\n"
                           "3. The loose body was removed from the notch.\n"
                           "4. Synovitis in the suprapatellar pouch was mild.\n"
                           "5. The portals were closed with nylon.\n\n"
                           "Electronically signed by the surgeon.\n"
                           "The knee was dressed in a soft bulky wrap afterwards.";
    QStringList leftover;
    const QList<ReportStep> steps = extractSteps(source, false, leftover);
    // The items on chondral surfaces and synovitis name no action, yet they stay in their places
    // because the list is judged as a whole. The printed numbers are removed from the text.
    EXPECT_EQ(texts(steps), (QStringList{"The medial meniscus tear was debrided.",
                                         "Chondral surfaces looked healthy throughout.",
                                         "The loose body was removed from the notch.",
                                         "Synovitis in the suprapatellar pouch was mild.",
                                         "The portals were closed with nylon."}));
    for (int i = 0; i < steps.size(); ++i)
        EXPECT_EQ(steps[i].step_number, i + 1);
    // The signature line is in neither list, so it is dropped for good, while the dressing
    // sentence is handed back for the notes.
    EXPECT_EQ(leftover, QStringList{"The knee was dressed in a soft bulky wrap afterwards."});
}

TEST(Steps, NumberedItemsRenumberedAndSetAside)
{
    // The source list starts at 3 and its first item is preparation, so neither the printed number
    // nor the position in the source can serve as the step number.
    const QString source = "3. Tourniquet inflated to 300 mmHg.\n"
                           "4. The femur was reamed to 12 mm.\n"
                           "5. The nail was inserted over the guide wire.\n"
                           "6. Two distal locking screws were placed.";
    QStringList leftover;
    const QList<ReportStep> steps = extractSteps(source, false, leftover);
    // ASSERT guards the indexing below against a shorter list.
    ASSERT_EQ(steps.size(), 3);
    // Numbers are given after the tourniquet item has been set aside, so the item printed as 4
    // becomes step 1.
    EXPECT_EQ(steps[0].step_number, 1);
    EXPECT_EQ(steps[0].step_text, "The femur was reamed to 12 mm.");
    // An item set aside also loses its printed number.
    EXPECT_EQ(leftover, QStringList{"Tourniquet inflated to 300 mmHg."});
}

TEST(Steps, TwoNumberedLinesFallBackToSentences)
{
    QStringList leftover;
    // The third line holds just "Ok.", so two usable items are left, too few to be treated as a
    // list. Reading by sentence gives the same two texts, still without their printed numbers.
    const QList<ReportStep> steps =
        extractSteps("1. The tear was debrided today.\n2. The portals were closed.\n3. Ok.", false, leftover);
    EXPECT_EQ(texts(steps), (QStringList{"The tear was debrided today.", "The portals were closed."}));
}

TEST(Steps, SentencesDeduplicatedAndCappedAtSixty)
{
    // The second sentence differs from the first in capitals and end mark alone, so it counts as a
    // repeat and the first wording is kept.
    QString source = "The wound was irrigated. The WOUND was irrigated!\n";
    // The running number makes the 65 sentences distinct, so it is the cap and not the removal of
    // repeats that shortens this part.
    for (int i = 0; i < 65; ++i)
        source += QStringLiteral("The screw number %1 was inserted. ").arg(i);
    QStringList leftover;
    const QList<ReportStep> steps = extractSteps(source, true, leftover);
    EXPECT_EQ(steps.size(), 60);
    EXPECT_EQ(steps[0].step_text, "The wound was irrigated.");
    EXPECT_EQ(steps[1].step_text, "The screw number 0 was inserted.");
    // One irrigation sentence and 65 screws make 66; 60 become steps and 6 are left. A count of 7
    // would mean that the repeated sentence had been put here too.
    EXPECT_EQ(leftover.size(), 6);
}

TEST(Steps, NumberedItemsCappedAtSixty)
{
    QString source;
    // arg() fills both places marked %1, so the printed number and the screw number agree and show
    // which items were kept.
    for (int i = 1; i <= 70; ++i)
        source += QStringLiteral("%1. Screw number %1 was inserted.\n").arg(i);
    QStringList leftover;
    const QList<ReportStep> steps = extractSteps(source, true, leftover);
    ASSERT_EQ(steps.size(), 60);
    EXPECT_EQ(steps.last().step_text, "Screw number 60 was inserted.");
    EXPECT_EQ(steps.last().step_number, 60);
    ASSERT_EQ(leftover.size(), 10);
    // The surplus keeps its source order, beginning with the first item past the cap.
    EXPECT_EQ(leftover.first(), "Screw number 61 was inserted.");
}

TEST(Steps, HeadingsBeforeTheSameStepKeepTheirOrder)
{
    // Two subheadings whose following lines start the same step: both go before it, first found first;
    // a heading whose line matches no step adds nothing.
    const QString source = "Exposure:\n"
                           "The arthrotomy was made medially with a blade.\n"
                           "Approach:\n"
                           "The arthrotomy was made medially with a blade today.\n"
                           "Notes:\n"
                           "Tolerated the procedure well and went home.\n";
    QStringList leftover;
    const QList<ReportStep> steps = extractSteps(source, true, leftover);
    // A minimum is enough: the checks concern the two headings and the step after them, and leave
    // open whether the longer "today" sentence becomes a step as well.
    ASSERT_GE(steps.size(), 3);
    // A heading is stored as a step of its own, in capitals between dashes and without its colon.
    EXPECT_EQ(steps[0].step_text, QStringLiteral("\u2014 EXPOSURE \u2014"));
    EXPECT_EQ(steps[1].step_text, QStringLiteral("\u2014 APPROACH \u2014"));
    // The line under "Approach:" merely adds "today" to the earlier sentence, so its heading is
    // placed before that first matching step.
    EXPECT_EQ(steps[2].step_text, "The arthrotomy was made medially with a blade.");
    // The whole list is searched because a heading without a matching step could have ended up
    // anywhere, for instance at the end.
    for (const ReportStep &s : steps)
        EXPECT_NE(s.step_text, QStringLiteral("\u2014 NOTES \u2014"));
}

TEST(Steps, SubheadingsCriticalMarksAndComplications)
{
    const QString source = "Exposure:\n"
                           "A medial parapatellar arthrotomy was performed.\n"
                           "Take care to protect the patellar tendon.\n"
                           "Closure:\n"
                           "An inadvertent laceration of the extensor tendon occurred and was repaired.\n"
                           "There were no complications after that.";
    QStringList leftover;
    const QList<ReportStep> steps = extractSteps(source, true, leftover);
    // The laceration appears twice: in its place under the closure heading, and again at the end
    // as a "Complication!" entry without its article and full stop. The sentence denying
    // complications is an ordinary step and adds no such entry.
    EXPECT_EQ(texts(steps), (QStringList{
                                QStringLiteral("\u2014 EXPOSURE \u2014"),
                                "A medial parapatellar arthrotomy was performed.",
                                "Take care to protect the patellar tendon.",
                                QStringLiteral("\u2014 CLOSURE \u2014"),
                                "An inadvertent laceration of the extensor tendon occurred and was repaired.",
                                "There were no complications after that.",
                                "Complication! inadvertent laceration of the extensor tendon occurred and was repaired",
                            }));
    // One entry per step, in the order of the list above, so a sentence added to the source needs
    // an entry here and in the next list. The two headings are the highlighted ones.
    const QList<int> highlighted = {1, 0, 0, 1, 0, 0, 0};
    // The warning to protect the tendon and the appended complication are critical. The laceration
    // sentence in its original place is not.
    const QList<int> critical = {0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < steps.size(); ++i) {
        // Headings and the appended complication are numbered in the same run as the surgical
        // steps.
        EXPECT_EQ(steps[i].step_number, i + 1);
        EXPECT_EQ(steps[i].is_highlighted, highlighted[i]) << i;
        EXPECT_EQ(steps[i].is_critical, critical[i]) << i;
    }
}

TEST(Complications, DeniedAndRiskSentencesSkipped)
{
    // "hematoma" occurs twice: in the list of risks it is skipped, as an event that was evacuated
    // it is reported. Denials are skipped in both wordings, and the results lose their leading
    // article and full stop.
    EXPECT_EQ(extractComplications("There were no complications after that. No intraoperative complications were noted. "
                                   "Risks include nerve injury and hematoma.\n"
                                   "A large hematoma was evacuated. The screw was malpositioned and exchanged."),
              (QStringList{"large hematoma was evacuated", "screw was malpositioned and exchanged"}));
}

TEST(Complications, NoneStatedInsideAParagraph)
{
    QStringList leftover;
    const QList<ReportStep> steps =
        extractSteps("The wound was closed in layers. Complications: none. Sterile dressings were applied.", true, leftover);
    // The denial stands between two surgical sentences, so each step is checked: none may become a
    // complication entry or be marked critical through its neighbour.
    for (const ReportStep &s : steps) {
        EXPECT_FALSE(s.step_text.startsWith("Complication!")) << s.step_text.toStdString();
        EXPECT_EQ(s.is_critical, 0) << s.step_text.toStdString();
    }
    // "None apparent" is a denial as well, not just a bare "none".
    EXPECT_TRUE(extractComplications("Complications: None apparent. EBL minimal.").isEmpty());
    // The label alone decides nothing; what follows it does. A stated event is reported with the
    // label still in front.
    EXPECT_EQ(extractComplications("Complications: a small dural tear was repaired."),
              QStringList{"Complications: a small dural tear was repaired"});
}

TEST(GeneralNotes, PreferencesThenUncoveredLeftovers)
{
    // The steps are passed in so that text they already contain is not repeated in the notes.
    QList<ReportStep> steps;
    ReportStep s;
    s.step_text = "The joint was irrigated with saline";
    steps << s;
    // Preferences come first, each note in its own div. "The joint was irrigated." is dropped
    // because the step already says so, and the two dressing sentences differ in the full stop
    // alone, so the first one stands for both.
    EXPECT_EQ(generalNotes({"Dr. Carter prefers a size 7.5 glove."},
                           {"The joint was irrigated.", "Bulky dressing with extra padding was requested",
                            "Bulky dressing with extra padding was requested."},
                           steps),
              "<div>Dr. Carter prefers a size 7.5 glove.</div><div>Bulky dressing with extra padding was requested</div>");
    // With nothing to say the result is an empty string, not an empty div.
    EXPECT_EQ(generalNotes({}, {}, steps), "");
    // A word of habit is not enough by itself: "Typically fast." and "Usually quick cases." are
    // left out, while a stated choice or a "Music:" entry is kept with its full stop.
    EXPECT_EQ(preferenceNotes("He always uses a 10 blade. Music: jazz please. He prefers loupes. Typically fast. "
                              "Usually quick cases."),
              (QStringList{"He always uses a 10 blade.", "Music: jazz please.", "He prefers loupes."}));
}

} // namespace
