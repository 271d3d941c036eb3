// De-identification of operative reports: labelled lines, inline identifiers, gathered names.
#include "import/opReportParser.h"
#include "import/opReportPipeline.h"
#include "opReportTestUtil.h"

using bc::test::redacted;

namespace {

struct RedactCase {
    const char *name;
    QString input;
    QString expected;
};

void PrintTo(const RedactCase &c, std::ostream *os) { *os << c.name; }

class Redaction : public testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, GivesExpectedText)
{
    EXPECT_EQ(redacted(GetParam().input), GetParam().expected);
}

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
        RedactCase{"indented_label_kept", "  Position: supine", "  Position: supine"},
        RedactCase{"crlf_lines", "Name: Hill, Rose\r\nDOB: 1/2/1950\r\nKnee", "PATIENT NAME: [REDACTED]\nDATE OF BIRTH: [REDACTED]\nKnee"}));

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
    const QStringList names = bc::opreport::gatherPatientNames("Name: Hill, Rose Ann\n");
    EXPECT_EQ(names, (QStringList{"Hill", "Rose", "Rose Hill", "Hill, Rose", "Hill Rose"}));
}

TEST(RedactionNames, FirstUsablePatternWins)
{
    // A name line already redacted is passed over for the next label.
    const QStringList names = bc::opreport::gatherPatientNames("Name: [REDACTED]\nPt: Nora Quill\n");
    EXPECT_EQ(names, (QStringList{"Nora Quill", "Nora", "Quill"}));
}

TEST(ReportSize, OverOneMegabyteIsRefused)
{
    const QString atLimit(bc::kMaxReportBytes, u'a');
    EXPECT_FALSE(bc::reportInputError(atLimit).has_value());

    const QString over = atLimit + u'a';
    QString error;
    EXPECT_FALSE(bc::redactIdentifiers(over, &error).has_value());
    EXPECT_EQ(error, "This report is too long to import (more than 1 MB of text).");
    error.clear();
    EXPECT_FALSE(bc::parseOperativeReport(over, &error).has_value());
    EXPECT_FALSE(error.isEmpty());

    // The limit counts UTF-8 bytes: 600 000 two-byte letters are over it.
    EXPECT_TRUE(bc::reportInputError(QString(600000, QChar(0x00E9))).has_value());
    EXPECT_FALSE(bc::reportInputError(QString(400000, QChar(0x00E9))).has_value());
}

} // namespace
