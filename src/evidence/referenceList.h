// What the Evidence tab computes over the reference list: search matches, the count line, whether a
// foundational paper is already among the references, and where an edited reference stands now.
#pragma once

#include "evidence/evidenceReference.h"
#include "evidence/referenceData.h"

#include <QString>
#include <vector>

namespace bc::evidence {

// Case-insensitive substring tests of the search box (an empty query matches everything).
bool referenceMatches(const EvidenceReference &r, const QString &query);
bool paperMatches(const FoundationalPaper &p, const QString &query);
bool fileNameMatches(const QString &fileName, const QString &query);

// "No references added yet.", "<n> reference(s)", or while searching "<shown> of <n> reference(s)".
QString referenceCountLine(int shown, int total, bool searching);

// The paper's PubMed page and its free full text page (empty without a PMC id).
QString pubmedPageUrl(const QString &pmid);
QString pmcPageUrl(const QString &pmc);
// A reference's url contains "/<pmid>", or its title equals the paper's (trimmed, any letter case).
bool paperInReferences(const FoundationalPaper &p, const std::vector<EvidenceReference> &refs);
// The reference "Add to my references" appends (id = now).
EvidenceReference referenceFromPaper(const FoundationalPaper &p);

// Where the reference the editor saw at index of seen stands now in current (-1: it changed or went
// away on another device): by its id while its content is unchanged, else by content.
int locateReference(const std::vector<EvidenceReference> &current, const std::vector<EvidenceReference> &seen, int index);

} // namespace bc::evidence
