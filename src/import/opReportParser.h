// Operative-report import: de-identifies the plain text of a dictated operative report and reads
// the fields of a preference card from it. Pure functions over text: no network, no storage.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace bc::opreport {

struct ReportStep {
    int step_number = 0;
    QString step_text;
    QString comment;
    int is_highlighted = 0;
    int is_critical = 0;
    friend bool operator==(const ReportStep &, const ReportStep &) = default;
};

struct ReportImplant {
    QString implant_name;
    QString size;
    int quantity = 1;
    QString notes;
    friend bool operator==(const ReportImplant &, const ReportImplant &) = default;
};

struct ReportDiagnoses {
    QString preop;
    QString postop;
    QString primary; // postop, else preop
};

struct ReportDemographics {
    std::optional<int> age;
    std::optional<QString> gender;        // "Male" or "Female"
    std::optional<QString> comorbidities; // labels joined by ", "
};

struct ParsedOperativeReport {
    QString selected_position;                // a position label, or empty
    std::optional<bool> tourniquet;           // none: not mentioned or unclear
    std::optional<QString> tourniquet_sterile; // "sterile" or "non-sterile"
    QString setup;                            // card rich text
    QString draping;                          // card rich text
    QString suture_preference;
    QString general_notes;                    // card rich text
    QMap<QString, QString> postop;            // weightbearing, brace, PT, DVT, followup, Wound Care, Medications, Dressings
    QList<ReportStep> steps;
    QList<ReportImplant> implants;
    QString indications;
    ReportDiagnoses diagnoses;
    QStringList detectedProcedures;
    QString detectedSurgeon;                  // "Dr. " + name, or empty
    ReportDemographics demographics;
    int structureScore = 0;
};

// Reports longer than this (UTF-8 bytes) are refused rather than worked through.
inline constexpr qsizetype kMaxReportBytes = 1024 * 1024;

// Redaction never grows a text more than about five-fold (a four-letter label line such as "Bed:"
// becomes "LOCATION: [REDACTED]"), so the parse takes what redaction of an accepted report gives.
inline constexpr qsizetype kMaxRedactedReportBytes = 8 * kMaxReportBytes;

// The message for a report that cannot be read, or none when its size is within the limit.
std::optional<QString> reportInputError(const QString &text, qsizetype limit = kMaxReportBytes);

// Replaces patient names, birth dates, record numbers, addresses, telephone numbers, e-mail addresses
// and insurance details by fixed "[REDACTED]" tokens. None (with *error set) for an over-long text.
std::optional<QString> redactIdentifiers(const QString &text, QString *error = nullptr);

// Reads a redacted report. Never fails on odd text; none (with *error set) for an over-long text.
std::optional<ParsedOperativeReport> parseOperativeReport(const QString &text, QString *error = nullptr);

} // namespace bc::opreport
