// De-identification of operative reports: labelled lines, inline identifiers, gathered names.
#include "import/opReportParser.h"
#include "import/opReportPipeline.h"
#include "opReportTestUtil.h"

using bc::test::redacted;

namespace {

// Checks what redaction makes of whole reports, together with the results it rests on: the
// gathered patient names, the folded text and the size limits. Two table-driven suites run a
// report through the redaction helper; one compares the complete output with exact text, the other
// looks for strings that must be gone or must remain. Separate tests call the name gathering,
// folding, size check, redaction and parse functions directly, where list order, blank runs or a
// refusal matter. The tests share no state, so they can run in any order and a new row in a table
// needs no other change.
struct RedactCase {
    const char *name;
    QString input;
    QString expected;
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the struct. Without it a failing row would be shown as raw bytes, and because the
// generated test names hold just an index, the printed name is what tells the rows apart.
void PrintTo(const RedactCase &c, std::ostream *os) { *os << c.name; }

// TEST_P needs a fixture class derived from TestWithParam. The body is empty because a row carries
// all the input; the three instantiations below reuse the one test body under different prefixes.
class Redaction : public testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, GivesExpectedText)
{
    // Equality is on the whole text, so a lost line break, a changed blank or a label in the wrong
    // case fails as surely as a leaked name.
    EXPECT_EQ(redacted(GetParam().input), GetParam().expected);
}

// Several spellings end in one fixed label: "Pt. Name" and "PT" become PATIENT NAME, "Account #"
// becomes MRN and "Zip code" becomes ADDRESS, while "First name" loses its label altogether. The
// value goes up to the line end and the next line stays. Indentation and bullets in front of a
// label are kept, and CRLF comes out as a plain line break. "Position: supine" guards against
// taking an ordinary indented label for an identifier.
INSTANTIATE_TEST_SUITE_P(
    LabelledLines, Redaction,
    testing::Values(
        RedactCase{"patient_name", "Patient Name: Smith, John\nPlan: home", "PATIENT NAME: [REDACTED]\nPlan: home"},
        RedactCase{"pt_name", "Pt. Name: John Smith", "PATIENT NAME: [REDACTED]"},
        RedactCase{"pt_colon", "PT: John Smith", "PATIENT NAME: [REDACTED]"},
        RedactCase{"first_name", "First name: Johnny\nx", "[REDACTED]\nx"},
        RedactCase{"dob_line", "DOB: 01/02/1960", "DATE OF BIRTH: [REDACTED]"},
        RedactCase{"mrn_line", "MRN: 12345678", "MRN: [REDACTED]"},
        RedactCase{"account_line", "Account #: 998877", "MRN: [REDACTED]"},
        RedactCase{"ssn_line", "SSN: 123-45-6789", "SSN: [REDACTED]"},
        RedactCase{"address_line", "Address: 12 Elm Street", "ADDRESS: [REDACTED]"},
        RedactCase{"zip_line", "Zip code: 43210", "ADDRESS: [REDACTED]"},
        RedactCase{"phone_line", "Cell phone: 555 123 4567", "PHONE: [REDACTED]"},
        RedactCase{"email_line", "E-mail: rose@example.org", "EMAIL: [REDACTED]"},
        RedactCase{"insurance_line", "Policy #: ABC123", "INSURANCE: [REDACTED]"},
        RedactCase{"location_line", "Room: 4B", "LOCATION: [REDACTED]"},
        RedactCase{"indented_label_kept", "Plan:\n  Position: supine", "Plan:\n  Position: supine"},
        RedactCase{"indented_and_bulleted_labels", "Plan:\n  Room: 4B\n  - Phone: 555 1234\n\t* Insurance: Acme 99",
                   "Plan:\n  LOCATION: [REDACTED]\n  - PHONE: [REDACTED]\n\t* INSURANCE: [REDACTED]"},
        RedactCase{"crlf_lines", "Name: Hill, Rose\r\nDOB: 1/2/1950\r\nKnee", "PATIENT NAME: [REDACTED]\nDATE OF BIRTH: [REDACTED]\nKnee"}));

// These identifiers sit inside running text, so the words and punctuation around them must
// survive: "DOB 4/5/62, for pain" keeps its comma, and the full stop after "1234-5678" stays.
// "date of birth" keeps its own spelling and gains a colon, whereas "medical record number" is
// rewritten as MRN. The last row holds plain measurements that must not be read as a phone or
// record number.
INSTANTIATE_TEST_SUITE_P(
    InlineIdentifiers, Redaction,
    testing::Values(
        RedactCase{"phone", "Call 555-123-4567", "Call [REDACTED-PHONE]"},
        RedactCase{"phone_brackets", "Reach (614) 555-0199 today", "Reach [REDACTED-PHONE] today"},
        RedactCase{"ssn", "123-45-6789", "[REDACTED-SSN]"},
        RedactCase{"dob", "seen, DOB 4/5/62, for pain", "seen, DOB: [REDACTED], for pain"},
        RedactCase{"date_of_birth_words", "date of birth March 3, 1960 noted", "date of birth: [REDACTED] noted"},
        RedactCase{"born", "She was born on 3/4/1960 in Ohio", "She was born [REDACTED] in Ohio"},
        RedactCase{"mrn_inline", "chart MRN#A12345 noted", "chart MRN: [REDACTED] noted"},
        RedactCase{"medical_record", "medical record number 1234-5678.", "MRN: [REDACTED]."},
        RedactCase{"email", "contact jo.b+x@mail.example.org now", "contact [REDACTED-EMAIL] now"},
        RedactCase{"name_before_age", "John Q. Public is a 45 year old man", "[REDACTED] is a 45 year old man"},
        RedactCase{"plain_numbers_kept", "Tourniquet at 250 mmHg for 45 minutes", "Tourniquet at 250 mmHg for 45 minutes"}));

// A name learnt in one place must go from the rest of the report. "Hill, Rose" also has to match
// as "Rose Hill", which then gives one marker and not two, while "Mary-Jane" gives two because its
// parts are matched separately and the hyphen stays. "hillside" and "rosette" survive since whole
// words are compared. "JXR" would be lost if the dot in "J.R." were treated as a wildcard.
INSTANTIATE_TEST_SUITE_P(
    GatheredNames, Redaction,
    testing::Values(
        // "Last, First": the full name and either name alone, wherever they occur.
        RedactCase{"last_first",
                   "Name: Hill, Rose\nRose Hill tolerated it. Rose was seen. Hill too. Ms. ROSE HILL left.",
                   "PATIENT NAME: [REDACTED]\n[REDACTED] tolerated it. [REDACTED] was seen. [REDACTED] too. Ms. "
                   "[REDACTED] left."},
        RedactCase{"age_sentence_name", "Mary-Jane Fox is a 60-year-old woman. Later Fox returned.",
                   "[REDACTED]-[REDACTED] is a 60-year-old woman. Later [REDACTED] returned."},
        RedactCase{"whole_words_only", "Name: Rose Hill\nThe hillside rosette", "PATIENT NAME: [REDACTED]\nThe hillside rosette"},
        // The label never reaches into the next line.
        RedactCase{"patient_label_one_line", "Patient: Rose Hill\nThe knee was examined. Rose did well; the end.",
                   "Patient: [REDACTED]\nThe knee was examined. [REDACTED] did well; the end."},
        RedactCase{"empty_name_line", "Name:\nProcedure: Left knee arthroscopy\nThe left knee was prepped.",
                   "PATIENT NAME: [REDACTED]\nProcedure: Left knee arthroscopy\nThe left knee was prepped."},
        // Names are matched literally: marks in them neither fail nor widen the match.
        RedactCase{"name_with_marks", "Name: J.R. (Bud) O'Hara+\nJ.R. (Bud) O'Hara+ consented. JXR is a code. O'Haraa.",
                   "PATIENT NAME: [REDACTED]\n[REDACTED] consented. JXR is a code. O'Haraa."},
        RedactCase{"unbalanced_bracket", "Name: Ann (Smith\nAnn (Smith arrived.", "PATIENT NAME: [REDACTED]\n[REDACTED] arrived."},
        // Unicode spaces are folded first.
        RedactCase{"no_break_space", QStringLiteral("Patient: Rose Hill\nRose\u00A0Hill went home."),
                   "Patient: [REDACTED]\n[REDACTED] went home."}));

TEST(RedactionNames, GatherLastFirstForms)
{
    // The "Last, First" forms first, then each capitalised word (the middle name too).
    const QStringList names = bc::opreport::gatherPatientNames("Name: Hill, Rose Ann\n");
    // List equality fixes the order as well as the content. "Hill" and "Rose" come first, then the
    // three joined forms, and "Ann" follows as the one word not yet listed; the middle name takes
    // no part in the joined forms.
    EXPECT_EQ(names, (QStringList{"Hill", "Rose", "Rose Hill", "Hill, Rose", "Hill Rose", "Ann"}));
}

TEST(RedactionNames, FirstUsablePatternWins)
{
    // A name line already redacted is passed over for the next label.
    const QStringList names = bc::opreport::gatherPatientNames("Name: [REDACTED]\nPt: Nora Quill\n");
    // The full name leads and its single words follow. Had the first line been used, the marker
    // text would have been gathered and "Nora Quill" would have stayed in the report.
    EXPECT_EQ(names, (QStringList{"Nora Quill", "Nora", "Quill"}));
}

// Taking an order such as "WEIGHT BEARING" for a name would strip those words from the whole
// report. The first check covers an order on the label's own line and one on the line below an
// empty label.
TEST(RedactionNames, PhysicalTherapyOrdersAreNoName)
{
    // "PT:" in capitals heads therapy orders; only "LAST, FIRST" there is a name.
    EXPECT_TRUE(bc::opreport::gatherPatientNames("PT: WEIGHT BEARING AS TOLERATED\nPT:\nROM EXERCISES\n").isEmpty());
    // Membership is enough here; the complete list of forms and its order are fixed by the tests
    // above.
    EXPECT_TRUE(bc::opreport::gatherPatientNames("PT: DOE, JOHN\n").contains("DOE"));
}

TEST(RedactionFold, TrimsAndFoldsBeforeThePatterns)
{
    using bc::opreport::foldForRedaction;
    EXPECT_EQ(foldForRedaction(QStringLiteral("\uFEFF  Ro\u200Dse Hi\u00ADll\u200C\u2060 \r\n")), "Rose Hill");
    // A lone carriage return counts as a line break, so two of them leave one empty line. Blanks
    // at a line end go, and the longer run of blank lines before "c" shrinks to a single empty
    // one.
    EXPECT_EQ(foldForRedaction("a\r\rb  \n \n\n\n\nc"), "a\n\nb\n\nc");
    // Long runs of blanks are cut; indentation up to the cut is kept.
    EXPECT_EQ(foldForRedaction("x\n" + QString(100000, u' ') + "MRN" + QString(50, u'\t') + "1"),
              "x\n" + QString(bc::opreport::kMaxBlankRun, u' ') + "MRN" + QString(bc::opreport::kMaxBlankRun, u'\t') + "1");
}

TEST(RedactionFold, LongBlankRunsStillRedact)
{
    // The 200 000 blanks far exceed kMaxBlankRun, so the label and its number are much further
    // apart than in a normal report. The number must still be recognised as belonging to the
    // label.
    const QString mrn = redacted("MRN" + QString(200000, u' ') + "A1234567\nKnee");
    EXPECT_FALSE(mrn.contains("A1234567"));
    // Removing the value must stop at the line end; the following line is the witness for that.
    EXPECT_TRUE(mrn.endsWith("\nKnee"));
    // The same distance is tried after the spelled-out label in the middle of a sentence, because
    // a label in words and the short form can be matched by different rules.
    const QString record = redacted("see Medical Record" + QString(200000, u' ') + "12345678 today");
    EXPECT_FALSE(record.contains("12345678"));
}

// A realistic header or body layout: what must be gone after redaction, and what must stay.
struct LayoutCase {
    const char *name;
    QString report;
    // Looked for as substrings without regard to case, so an entry must not occur inside a word
    // that stays or inside the marker. The row for "Wei Li" therefore lists "Mr. Li" and "LI was":
    // a bare "Li" would be found in "Lisfranc", which has to remain.
    QStringList gone;
    // Compared with exact case. Entries may also be text that redaction itself writes, such as
    // "Age: 90+" or "Mrs. [REDACTED] and Mr. [REDACTED].". An empty list checks nothing on this
    // side.
    QStringList kept;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

// Searching for fragments lets a row hold a long, realistic report without fixing where every
// marker and blank ends up. Exact output belongs in the Redaction suite.
class RedactionLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(RedactionLayouts, IdentifiersGoneClinicalWordsStay)
{
    const LayoutCase &c = GetParam();
    const QString out = redacted(c.report);
    // EXPECT is used and not ASSERT, so one run reports all the strings that leaked, together with
    // the complete output.
    for (const QString &g : c.gone)
        EXPECT_FALSE(out.contains(g, Qt::CaseInsensitive)) << "still there: " << g.toStdString() << "\n" << out.toStdString();
    for (const QString &k : c.kept)
        EXPECT_TRUE(out.contains(k)) << "lost: " << k.toStdString() << "\n" << out.toStdString();
}

// The rows probe where a name starts and ends. A value may stand on the line below its label, but
// "Procedure:" there is a new label and gives no name. In a line with several labels the name
// stops at the next one, so "DOS: 1/2/2024" stays after "Tom Baker". "Surgeon name" and "Procedure
// Name" contain the label word yet do not name the patient. Capitals and accents must match across
// forms, as with "Núñez" and "NÚÑEZ".
INSTANTIATE_TEST_SUITE_P(
    Headers, RedactionLayouts,
    testing::Values(
        LayoutCase{"value_on_next_line",
                   "Patient Name:\nDOE, JOHN\nDate of Service: 02/03/2024\n\nPROCEDURE: Left TKA\n"
                   "Mr. Doe was brought to the operating room. John tolerated the procedure.",
                   {"Doe", "John"},
                   {"PROCEDURE: Left TKA", "Date of Service: 02/03/2024", "operating room"}},
        LayoutCase{"label_then_label_is_no_name", "Name:\nProcedure: Left Knee Arthroscopy\nThe Knee was prepped.",
                   {}, {"Procedure: Left Knee Arthroscopy", "The Knee was prepped."}},
        LayoutCase{"patient_last_first", "Patient: Carver, Nolan\nSurgeon: Dr. Amy Reed\nNolan Carver is here. Carver agreed.",
                   {"Carver", "Nolan"}, {"Surgeon: Dr. Amy Reed"}},
        LayoutCase{"all_capitals", "PATIENT: JOHN DOE  MRN: 00123456\nPROCEDURE: RIGHT THA\nJohn Doe's hip was approached.",
                   {"John", "Doe", "00123456"}, {"PROCEDURE: RIGHT THA", "hip was approached"}},
        LayoutCase{"pt_capitals_last_first", "Pt: DOE, JOHN\nPT: WBAT\nDoe was prone.", {"Doe", "John"}, {"PT: WBAT", "was prone"}},
        LayoutCase{"accents", QStringLiteral("Patient: Jos\u00e9 N\u00fa\u00f1ez\nMr. N\u00da\u00d1EZ tolerated it. Jos\u00e9 left."),
                   {QStringLiteral("N\u00fa\u00f1ez"), QStringLiteral("Jos\u00e9")}, {"tolerated it."}},
        LayoutCase{"apostrophe_and_hyphen",
                   "Patient: Siobhan O'Brien-Smith\nMs. O'Brien and Smith's family waited. Mrs. OBrien-free text.",
                   {"Siobhan", "O'Brien", "Smith"}, {"OBrien-free text", "family waited"}},
        LayoutCase{"middle_initial_and_age_sex", "Patient: John Q. Public 45M\nMr. Public, 45, had a TKA. Q-angle normal.",
                   {"John", "Public"}, {"45, had a TKA", "Q-angle normal"}},
        LayoutCase{"particle_surname", "Patient: Maria dos Santos Dos Reis\nMrs. Santos and Mr. Reis.", {"Maria", "Santos", "Reis"},
                   {"Mrs. [REDACTED] and Mr. [REDACTED]."}},
        LayoutCase{"two_letter_surname", "Patient: Wei Li\nMr. Li tolerated it. LI was seen. Lisfranc ligament intact; li-ion.",
                   {"Wei", "Mr. Li", "LI was"}, {"Lisfranc ligament intact", "li-ion"}},
        LayoutCase{"indented_and_bulleted", "Header\n   \u2022 Patient: Ana Kowalczyk\n\t- Name: Ana Kowalczyk\nAna did well.",
                   {"Kowalczyk", "Ana "}, {"Header"}},
        LayoutCase{"mid_line_labels", "Surgeon: Dr. Amy Reed   Patient: Tom Baker   DOS: 1/2/2024\nDate: 1/2/2024\tName: Lea Stone\n"
                   "Baker and Stone recovered.",
                   {"Tom", "Baker", "Lea", "Stone"}, {"Dr. Amy Reed", "DOS: 1/2/2024", "recovered"}},
        LayoutCase{"surgeon_name_line_is_no_patient", "Surgeon name: Dr. Amy Reed\nProcedure Name: Total Knee Arthroplasty\nThe Total Knee was done.",
                   {}, {"Dr. Amy Reed", "Total Knee Arthroplasty", "The Total Knee was done."}},
        LayoutCase{"invisible_characters", QStringLiteral("Patient: Ro\u200Dse Hi\u00ADll\nRose Hil\u200Cl was seen."),
                   {"Rose", "Hill"}, {"was seen."}}));

// Each birth date has its own year, 1950 to 1956, so a leaked year points straight at the date
// format that failed. Labels with no number after them, as in "the mrn was verified", stay as they
// are. Ages from 90 up are merged: 92 becomes "90+", while 89 is kept, which pins the boundary.
// "+3 mm" and "27447" look a little like phone or record numbers and must survive.
INSTANTIATE_TEST_SUITE_P(
    InlineIdentifiers, RedactionLayouts,
    testing::Values(
        LayoutCase{"birth_dates",
                   "DOB: 1950-03-04\nHer date of birth is March 4, 1951. Born 4 March 1952 (DOB 04.03.1953); "
                   "d.o.b. 04-Mar-1954, birthdate 1955/03/04, Date of Birth: 4th of March, 1956.",
                   {"1950", "1951", "1952", "1953", "1954", "1955", "1956"}, {"date of birth is [REDACTED]", "Born [REDACTED]"}},
        LayoutCase{"values_on_next_line", "DOB:\n03/04/1957\nMRN:\nA778812\nDate of birth:\nMarch 4, 1958\nKnee",
                   {"1957", "A778812", "1958"}, {"\nKnee"}},
        LayoutCase{"record_numbers",
                   "mrn 12345678; Acct # AB12345; Medical Record Number: XK-99812; encounter no. 55512A; FIN: 7788123",
                   {"12345678", "AB12345", "XK-99812", "55512A", "7788123"}, {}},
        LayoutCase{"record_words_without_number", "the mrn was verified and the account reconciled.", {},
                   {"the mrn was verified and the account reconciled."}},
        LayoutCase{"social_security_numbers", "SS 123456789, 123.45.6789 and 123-45-6789 on file.",
                   {"123456789", "123.45.6789", "123-45-6789"}, {"on file."}},
        LayoutCase{"phones",
                   "Call (617)555-0142, 617.555.0142, 1-617-555-0142, +1 (617) 555-0143, +44 20 7946 0958 or 020 7946 0959.",
                   {"555-0142", "555.0142", "555-0143", "7946 0958", "7946 0959"}, {"Call "}},
        LayoutCase{"numbers_that_are_not_identifiers",
                   "Tourniquet at 250 mmHg for 45 minutes; 2+ pulses; +3 mm; a 6.5 x 40 mm screw; 27447; 1.5 mm K-wire.",
                   {}, {"250 mmHg for 45 minutes", "2+ pulses", "+3 mm", "6.5 x 40 mm", "27447", "1.5 mm K-wire"}},
        LayoutCase{"ages_over_89", "A 92-year-old woman. Age: 95. Patient: Ida Wells 93F\nWells, an 89 year old aunt, 91 yo.",
                   {"92", "95", "93", "91", "Ida", "Wells"}, {"90+-year-old woman", "Age: 90+", "89 year old", "90+ yo"}}));

// Surnames used as surgical terms stay while the patient has another name. For "Henry Smith" they
// go, even though "Henry approach" loses its first word and "Smith-Petersen" keeps just
// "-Petersen". The last row has capitalised words before "is 45 years" and "is 5 years", the shape
// from which a name is otherwise taken; gathering "Knee" would damage the clinical text.
INSTANTIATE_TEST_SUITE_P(
    ClinicalWords, RedactionLayouts,
    testing::Values(
        LayoutCase{"eponyms_stay_without_such_patient",
                   "Patient: Ann Carter\nA Smith-Petersen approach was used. Pronator quadratus elevated. Kocher clamp; "
                   "Henry approach; Lisfranc; Hohmann retractor. Ann Carter did well.",
                   {"Ann Carter"},
                   {"Smith-Petersen approach", "Pronator quadratus", "Kocher clamp", "Henry approach", "Hohmann retractor"}},
        LayoutCase{"eponym_goes_when_patient_has_the_name",
                   "Patient: Henry Smith\nA Henry approach was used. Smith-Petersen interval developed.", {"Henry", "Smith"},
                   {"approach was used", "-Petersen interval"}},
        LayoutCase{"capitalised_body_text_is_no_name",
                   "Patient: Rose Hill\nThe Patient is 45 years old. This Knee is 5 years post.\nThe knee was examined.",
                   {"Rose", "Hill"}, {"The knee was examined.", "This Knee", "The Patient is 45"}}));

TEST(ReportSize, RedactionNeverMakesAnAcceptedReportTooLong)
{
    // Short labelled lines and two-letter names grow the most when redacted.
    QString worst = "Patient: Wu, Li\n";
    // One round adds 14 characters, so stopping within 32 of the limit leaves the last round at
    // least 19 below it. The text is plain ASCII, so characters and UTF-8 bytes are the same
    // number.
    while (worst.size() < bc::opreport::kMaxReportBytes - 32)
        worst += QStringLiteral("Bed:\nLi Li Li\n");
    // The growth check means something just for a report that is accepted to begin with, hence
    // ASSERT.
    ASSERT_FALSE(bc::opreport::reportInputError(worst).has_value());
    const QString out = redacted(worst);
    // Proves that the output really passes the entry limit; a two-letter name replaced by the
    // ten-character marker grows fivefold. Otherwise the larger limit checked next would not be
    // put to the test.
    EXPECT_GT(out.size(), bc::opreport::kMaxReportBytes);
    // The size check the parse applies first.
    EXPECT_FALSE(bc::opreport::reportInputError(out, bc::opreport::kMaxRedactedReportBytes).has_value());
}

TEST(ReportSize, OverOneMegabyteIsRefused)
{
    // The limit itself is still allowed; one more letter, added below, is refused.
    const QString atLimit(bc::opreport::kMaxReportBytes, u'a');
    EXPECT_FALSE(bc::opreport::reportInputError(atLimit).has_value());

    const QString over = atLimit + u'a';
    QString error;
    EXPECT_FALSE(bc::opreport::redactIdentifiers(over, &error).has_value());
    // The wording is compared in full, so a change to this message has to be made here too.
    EXPECT_EQ(error, "This report is too long to import (more than 1 MB of text).");
    // The parse takes what redaction of an accepted report can give, and no more.
    error.clear();
    EXPECT_FALSE(bc::opreport::reportInputError(QString(bc::opreport::kMaxRedactedReportBytes, u'a'), bc::opreport::kMaxRedactedReportBytes));
    // One character past the larger limit makes the parse return nothing, while the check above
    // accepts exactly that limit.
    EXPECT_FALSE(bc::opreport::parseOperativeReport(QString(bc::opreport::kMaxRedactedReportBytes + 1, u'a'), &error).has_value());
    // The string was cleared before the parse, so any text in it now comes from the parse and not
    // from the earlier refusal.
    EXPECT_FALSE(error.isEmpty());

    // The limit counts UTF-8 bytes: 600 000 two-byte letters are over it.
    EXPECT_TRUE(bc::opreport::reportInputError(QString(600000, QChar(0x00E9))).has_value());
    // 400 000 letters of two bytes make 800 000 bytes and fit, while 600 000 make 1 200 000 and do
    // not. Counting characters would accept both.
    EXPECT_FALSE(bc::opreport::reportInputError(QString(400000, QChar(0x00E9))).has_value());
}

} // namespace
