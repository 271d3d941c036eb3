// Crafted worst cases for the operative-report import, each filled up to the 1 MB input limit:
// redaction of the raw text, then the parse of what redaction gives. Every case should stay well
// under one second.
#include "import/opReportParser.h"

#include <QString>
#include <benchmark/benchmark.h>

#include <functional>

namespace {

// Repeats piece(i) for i = 0, 1, ... after head while the text stays within the limit.
QString filled(const QString &head, const std::function<QString(int)> &piece)
{
    // The result ends on a whole piece: the first one that would pass the limit is dropped, and a
    // text of exactly the limit is still allowed. The size of head is not checked. piece must
    // never return an empty string, since the text would stop growing and the loop would not end.
    QString text = head;
    for (int i = 0;; ++i) {
        const QString next = piece(i);
        if (text.size() + next.size() > bc::opreport::kMaxReportBytes)
            return text;
        text += next;
    }
}

// i must not be negative. The word has five letters: the capital comes from i % 20 (B to U), then
// i / 20 is written as four base-20 digits from a to t, lowest digit first. So 0 gives Baaaa, 1
// gives Caaaa, and 27 gives Ibaaa (27 % 20 = 7, 27 / 20 = 1). Words repeat only from 20^5 =
// 3,200,000 on.
QString letters(int i)
{
    // A distinct capitalised word for each i: Baa, Bab, ...
    QString w(1, QChar(u'B' + i % 20));
    for (int n = i / 20, k = 0; k < 4; ++k, n /= 20)
        w += QChar(u'a' + n % 20);
    return w;
}

struct WorstCase {
    const char *name;
    // Builds the text on each call, so listing the cases costs no large strings. A tail added
    // after filled() is not counted by it and has to fit in the room the last dropped piece left.
    std::function<QString()> make;
};

const QList<WorstCase> &worstCases()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<WorstCase> cases = {
        {"mrn_then_blanks", [] { return filled("MRN", [](int) { return QString(4096, u' '); }) + "12345"; }},
        {"medical_record_then_blanks",
         [] { return filled("Medical Record", [](int) { return QString(4096, u' '); }) + "12345"; }},
        {"line_breaks_after_label", [] { return filled("MRN", [](int) { return QStringLiteral("\n \n"); }) + "x"; }},
        {"blank_runs_after_each_label",
         [] {
             // The ten labels take turns through i % labels.size(). The inner lambda may hold them
             // by reference because filled() has finished with it before it returns.
             const QStringList labels{"Patient Name:", "DOB:", "MRN", "Medical Record", "Phone:", "Patient:", "Pt:",
                                      "date of birth", "Acct #", "born"};
             return filled({}, [&](int i) { return labels[i % labels.size()] + QString(2000, u' ') + u'\n'; });
         }},
        {"headings_times_numbered_steps",
         [] {
             return filled("PROCEDURE:\n", [](int i) {
                 // One arg(i) replaces each %1, so heading, step number and sentence agree: i = 3
                 // gives "Exposure 3:", then "3. The capsule was incised and the joint 3 exposed."
                 return QStringLiteral("Exposure %1:\n%1. The capsule was incised and the joint %1 exposed.\n").arg(i);
             });
         }},
        {"headings_times_sentence_steps",
         [] {
             return filled("PROCEDURE:\n", [](int i) {
                 // The piece ends in a blank, not a line break, so from the second one on the
                 // "Part" label follows the previous sentence on the same line.
                 return QStringLiteral("Part %1:\nThe tendon %1 was released from bone. ").arg(i);
             });
         }},
        {"many_implants",
         [] {
             return filled("IMPLANTS:\n", [](int i) {
                 return QStringLiteral("Stryker %1 tibial tray size %2; %3 screw 6.5 x %2 mm\n")
                     .arg(letters(i))
                     .arg(i % 90)
                     .arg(letters(i + 7));
             });
         }},
        {"many_implant_mentions",
         [] {
             return filled("The components were placed. ", [](int i) {
                 return QStringLiteral("A %1 cancellous screw was inserted, then a Zimmer %2 plate. ")
                     .arg(letters(i), letters(i + 3));
             });
         }},
        {"many_procedures",
         [] {
             return filled({}, [](int i) {
                 return QStringLiteral("arthroscopic debridement of zone %1 and total knee arthroplasty %1. ")
                     .arg(letters(i));
             });
         }},
        {"one_name_many_times",
         [] { return filled("Name: Hill, Rose\n", [](int) { return QStringLiteral("Rose Hill saw Hill and Rose. "); }); }},
        {"many_names",
         [] {
             return filled({}, [](int i) {
                 // Neighbouring patients share a word: the first is Baaaa Caaaa, the next Caaaa
                 // Daaaa.
                 return QStringLiteral("Patient: %1 %2\n%2 is a 45 year old. %1 went home.\n")
                     .arg(letters(i), letters(i + 1));
             });
         }},
        {"many_identifiers",
         [] {
             return filled({}, [](int i) {
                 // The ranges keep each number's width fixed whatever i is: month 01 to 09, phone
                 // ending 0100 to 0999, nine digits after ssn, age 90 to 99.
                 return QStringLiteral("DOB 0%1/12/1950 MRN A%1 call (617)555-0%2 ssn 123%3 age 9%4 ")
                     .arg(i % 9 + 1)
                     .arg(100 + i % 900)
                     .arg(100000 + i % 800000)
                     .arg(i % 10);
             });
         }},
        {"short_labels_and_two_letter_names",
         [] { return filled("Patient: Wu, Li\n", [](int) { return QStringLiteral("Bed:\nLi Li Li\n"); }); }},
        {"one_long_line",
         [] {
             return filled({}, [](int i) {
                 return QStringLiteral("discharge with pain medicine and physical therapy %1 ").arg(i);
             });
         }},
    };
    return cases;
}

void BM_Redact(benchmark::State &state, const WorstCase &c)
{
    // Built before the loop, so the time covers redaction alone.
    const QString text = c.make();
    for (auto _ : state) {
        auto r = bc::opreport::redactIdentifiers(text);
        // A refusal marks the run as an error; otherwise a rejected text would pass for a very
        // fast one.
        if (!r)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(r);
    }
    // size() counts UTF-16 units, which equal bytes here because the cases hold only ASCII.
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ParseRedacted(benchmark::State &state, const WorstCase &c)
{
    // Redaction runs once, outside the timing. If it refuses, the parse gets an empty text.
    const QString text = bc::opreport::redactIdentifiers(c.make()).value_or(QString());
    for (auto _ : state) {
        auto r = bc::opreport::parseOperativeReport(text);
        if (!r)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

// Runs during static initialisation, so the cases are registered before main() starts. The bool
// exists only to make the lambda run.
[[maybe_unused]] const bool registered = [] {
    for (const WorstCase &c : worstCases()) {
        // Each case gives two entries, such as BM_WorstRedact/many_names and
        // BM_WorstParse/many_names. The fixed two iterations stop the library from repeating a
        // case until it has enough time.
        benchmark::RegisterBenchmark((std::string("BM_WorstRedact/") + c.name).c_str(), BM_Redact, c)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
        benchmark::RegisterBenchmark((std::string("BM_WorstParse/") + c.name).c_str(), BM_ParseRedacted, c)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
    }
    return true;
}();

} // namespace
