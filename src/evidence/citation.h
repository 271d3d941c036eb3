// Citation look-up from a pasted text (a PubMed article address, a DOI address or a bare DOI) and the
// BibTeX form of references.
#pragma once

#include "evidence/evidenceReference.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::evidence {

// The PMID of a PubMed article address in the text.
std::optional<QString> pubmedIdIn(const QString &text);
// The DOI in a DOI address, after "/doi/", or the whole text when it is a bare DOI.
std::optional<QString> doiIn(const QString &text);

// A reference from the E-utilities summary of that PMID (nullopt: no record, or not that shape).
std::optional<EvidenceReference> citationFromPubmedSummary(const QByteArray &body, const QString &pmid,
                                                           const QString &text);
// A reference from a Crossref works reply (nullopt: not that shape).
std::optional<EvidenceReference> citationFromCrossref(const QByteArray &body, const QString &text);
// The fallback: title and url are the text.
EvidenceReference stubCitation(const QString &text);

struct CitationResult {
    EvidenceReference reference; // never has an id; level and notes empty
    bool fellBack = false;       // nothing was found: the reference is the stub
};

inline constexpr int kCitationTimeoutMs = 15000;
inline constexpr qint64 kMaxCitationReplyBytes = 2 * 1024 * 1024;

// Looks the text up at NCBI (ncbi_url) and then Crossref (crossref_url); never fails: any network or
// format failure, or no match, gives the stub.
QCoro::Task<CitationResult> fetchCitation(QString text, int timeoutMs = kCitationTimeoutMs);

QString bibtexKey(const EvidenceReference &r, int n);
QString toBibtex(const EvidenceReference &r, int n);
QString toBibtexLibrary(const std::vector<EvidenceReference> &refs);
// The file name a single reference is saved under: the first 40 characters of the title (or
// "reference"), every run of characters other than letters and digits turned into "_", plus ".bib".
QString bibtexFileName(const EvidenceReference &r);

} // namespace bc::evidence

namespace bc::evidence {
// Asks where to save BibTeX text (the platform save dialog, filter "BibTeX", default name's last
// segment only) and writes it; false when the dialog was cancelled. A failed write throws bc::Error.
bool saveBibtexFile(const QString &text, const QString &fileName);
// Whether a stored address may be handed to the system to open: http(s), or an address without a
// scheme (a DOI, "host/path"); never javascript:, data:, file: and the like.
bool isOpenableLink(const QString &url);
} // namespace bc::evidence
