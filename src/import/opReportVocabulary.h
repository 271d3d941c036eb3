// Word lists and rule tables of the operative-report parser: positions, procedures, implant
// makers and components, action verbs, setup devices, graft sources and section headers.
// Plain data only; opReportPatterns.cpp compiles them, with their match flags, once.
#pragma once

namespace bc::opreport {

// Patient positions, checked in order; the first label with a matching pattern wins.
struct PositionRule {
    const char *label;
    // Either pattern is enough. Two are needed where words may come in both orders, as a regex
    // reads from left to right: "supine with a bump" fits the first pattern of its rule, "bump
    // under the hip, supine" the second.
    const char *patterns[2]; // second may be null
};
// Narrow rules must stay ahead of wide ones: "supine with a bump" also fits the plain Supine rule,
// which would hide the bump if it came first. The lookahead after "right lateral" or "left
// lateral" keeps anatomy from reading as a position, so "left lateral condyle" does not count. The
// patterns are in lower case, so "Supine" is found only when matching ignores case.
inline constexpr PositionRule POSITION_RULES[] = {
    // "with" is not the start of "without": that belongs to the next rule.
    {"Knee Arthroscopy \u2014 With Leg Holder",
     {R"x(knee arthroscop\w+.*?(?:with(?!out)|w\/|using).*?leg holder)x", R"x(leg holder.*?knee arthroscop)x"}},
    {"Knee Arthroscopy \u2014 Without Leg Holder", {R"x(knee arthroscop\w+.*?(?:without|no).*?leg holder)x", nullptr}},
    {"Beach Chair", {R"x(beach.?chair)x", nullptr}},
    {"Lateral Decubitus",
     {R"x(lateral decubitus)x", R"x((?:right|left) lateral(?! femoral| condyle| knee| hip| malleolus))x"}},
    {"Lazy Lateral", {R"x(lazy lateral)x", R"x(semi.?lateral)x"}},
    {"Traction Table", {R"x(traction table)x", R"x(fracture table)x"}},
    {"Prone", {R"x(\bprone\b)x", nullptr}},
    {"Supine With Bump", {R"x(supine.*?(?:bump|wedge|bolster))x", R"x((?:bump|wedge|bolster).*?supine)x"}},
    {"Supine", {R"x(\bsupine\b)x", R"x(dorsal decubitus)x"}},
};

struct Abbreviation {
    // Needs whole-word matching: "TSA" also occurs inside "RTSA" and stands earlier in the table,
    // and without regard to case "THA" is found in "that".
    const char *abbreviation;
    // Written out in title case. Near synonyms keep separate names, so TKA and TKR in one report
    // give two different texts.
    const char *name;
};
// ORIF expands to the method alone; the bone comes from the ORIF entries in PROCEDURE_PATTERNS,
// which also take in the words that follow.
inline constexpr Abbreviation PROCEDURE_ABBREVIATIONS[] = {
    {"TKA", "Total Knee Arthroplasty"},
    {"TKR", "Total Knee Replacement"},
    {"UKA", "Unicompartmental Knee Arthroplasty"},
    {"PKR", "Partial Knee Replacement"},
    {"ACLR", "ACL Reconstruction"},
    {"MPFL", "Medial Patellofemoral Ligament Reconstruction"},
    {"HTO", "High Tibial Osteotomy"},
    {"DFO", "Distal Femoral Osteotomy"},
    {"TTO", "Tibial Tubercle Osteotomy"},
    {"TTT", "Tibial Tubercle Transfer"},
    {"PFA", "Patellofemoral Arthroplasty"},
    {"THA", "Total Hip Arthroplasty"},
    {"THR", "Total Hip Replacement"},
    {"PAO", "Periacetabular Osteotomy"},
    {"TSA", "Total Shoulder Arthroplasty"},
    {"RSA", "Reverse Shoulder Arthroplasty"},
    {"RTSA", "Reverse Total Shoulder Arthroplasty"},
    {"RCR", "Rotator Cuff Repair"},
    {"ACDF", "Anterior Cervical Discectomy and Fusion"},
    {"ACCF", "Anterior Cervical Corpectomy and Fusion"},
    {"ALIF", "Anterior Lumbar Interbody Fusion"},
    {"PLIF", "Posterior Lumbar Interbody Fusion"},
    {"TLIF", "Transforaminal Lumbar Interbody Fusion"},
    {"XLIF", "Extreme Lateral Interbody Fusion"},
    {"CDA", "Cervical Disk Arthroplasty"},
    {"TAA", "Total Ankle Arthroplasty"},
    {"TAR", "Total Ankle Replacement"},
    {"CTR", "Carpal Tunnel Release"},
    {"ORIF", "Open Reduction Internal Fixation"},
};

// Several entries can fit one phrase: "reverse total shoulder arthroplasty" also contains the
// total shoulder entry, so the reverse one stands first. Open tails such as [^.,\n]{0,40} stop at
// a full stop, comma or line break: in "open reduction and internal fixation of the left ankle,
// supine" the tail is " of the left ankle", 18 characters. \s+ between words does accept a line
// break. The apostrophe in the Dupuytren entry is the straight one, which normalizeReportText
// makes of the curly form.
inline constexpr const char *PROCEDURE_PATTERNS[] = {
    R"x(total\s+ankle\s+arthroplasty)x",
    R"x(total\s+knee\s+arthroplasty)x",
    R"x(total\s+knee\s+replacement)x",
    R"x(total\s+hip\s+arthroplasty)x",
    R"x(total\s+hip\s+replacement)x",
    R"x(reverse\s+(?:total\s+)?shoulder\s+arthroplasty)x",
    R"x(total\s+shoulder\s+arthroplasty)x",
    R"x(unicompartmental\s+knee\s+arthroplasty)x",
    R"x(unicompartmental\s+knee\s+replacement)x",
    R"x(patellofemoral\s+arthroplasty)x",
    R"x(ACL\s+reconstruction)x",
    R"x(PCL\s+reconstruction)x",
    R"x(MCL\s+reconstruction)x",
    R"x(LCL\s+reconstruction)x",
    R"x(medial\s+patellofemoral\s+ligament\s+reconstruction)x",
    R"x(lateral\s+patellofemoral\s+ligament\s+reconstruction)x",
    R"x(rotator\s+cuff\s+repair)x",
    R"x(Achilles\s+tendon\s+repair)x",
    R"x(Achilles\s+tendon\s+reconstruction)x",
    R"x(open\s+reduction\s+(?:and\s+)?internal\s+fixation[^.,\n]{0,40})x",
    R"x(ORIF\s+(?:of\s+)?[^.,\n]{5,40})x",
    R"x((?:knee|shoulder|hip|ankle|elbow|wrist)\s+arthroscop[^.,\n]{0,40})x",
    R"x(arthroscopic\s+[^.,\n]{5,50})x",
    R"x(distal\s+radius\s+(?:ORIF|fracture\s+fixation))x",
    R"x(tibial\s+plateau\s+(?:ORIF|fracture\s+fixation))x",
    R"x(femoral\s+neck\s+(?:ORIF|fracture\s+fixation))x",
    R"x(proximal\s+humerus\s+(?:ORIF|fracture\s+fixation))x",
    R"x(clavicle\s+(?:ORIF|fracture\s+fixation))x",
    R"x(calcaneus\s+(?:ORIF|fracture\s+fixation))x",
    R"x(tibial\s+tubercle\s+osteotomy)x",
    R"x(high\s+tibial\s+osteotomy)x",
    R"x(distal\s+femoral\s+osteotomy)x",
    R"x(carpal\s+tunnel\s+release)x",
    R"x(cubital\s+tunnel\s+release)x",
    R"x(trigger\s+finger\s+release)x",
    R"x(Dupuytren(?:'?s)?\s+(?:contracture\s+)?release)x",
    R"x(bunionectomy)x",
    R"x(hallux\s+valgus\s+correction)x",
    R"x(first\s+metatarsophalangeal\s+arthrodesis)x",
    R"x(ankle\s+arthrodesis)x",
    R"x(subtalar\s+arthrodesis)x",
    R"x(lumbar\s+(?:fusion|discectomy|laminectomy|microdiscectomy))x",
    R"x(cervical\s+(?:fusion|discectomy|ACDF))x",
    R"x(ACDF\b)x",
    R"x(meniscal?\s+(?:repair|debridement|meniscectomy|allograft))x",
    R"x(hamstring\s+graft\b)x",
    R"x(patellar\s+tendon\s+graft\b)x",
    R"x(quadriceps\s+tendon\s+graft\b)x",
};

// These are literal names, not regexes: one contains a plus sign, which a regex would read as a
// repeat unless escaped. Some names begin with another complete entry, so an alternation has to
// try the longer one first to return the full name. One name is listed in two capitalisations,
// which count as the same when case is ignored.
inline constexpr const char *IMPLANT_MANUFACTURERS[] = {
    "Stryker", "Zimmer", "ZimmerBiomet", "Zimmer Biomet", "Biomet", "DePuy", "Synthes", "DePuy Synthes",
    "Smith & Nephew", "Smith and Nephew", "Arthrex", "Exactech", "MicroPort", "Conformis", "Wright Medical",
    "Wright", "Tornier", "Globus", "NuVasive", "Medtronic", "Alphatec", "Integra", "OrthoFix", "Orthofix",
    "Acumed", "Ambi", "Bioventus", "Conmed", "Mitek", "Linvatec", "Smith+Nephew",
};

// General words stand beside the longer names that end in them, as "screw" does beside "lag
// screw"; a search from the left meets the longer name first because it begins earlier. Whole
// words matter, since "rod" occurs in "introduced" and "insert" in "inserted". "cement" and
// "insert" are also in ACTION_VERBS, so such a word alone does not tell a part from an act.
inline constexpr const char *IMPLANT_COMPONENTS[] = {
    "tibial tray", "tibial baseplate", "tibial component", "tibial insert", "tibial polyethylene",
    "tibial stem", "femoral component", "femoral stem", "femoral head", "femoral prosthesis",
    "acetabular cup", "acetabular liner", "acetabular shell", "acetabular component", "humeral stem",
    "humeral component", "humeral head", "glenoid component", "patellar component", "patellar button",
    "patella button", "polyethylene insert", "polyethylene liner", "poly insert", "intramedullary nail",
    "IM nail", "IMN", "femoral nail", "tibial nail", "cephalomedullary nail", "gamma nail", "PFNA", "TFN",
    "dynamic hip screw", "DHS", "locking plate", "non-locking plate", "anatomic plate", "bridge plate",
    "proximal humerus plate", "distal radius plate", "tibial plateau plate", "screw", "cancellous screw",
    "cortical screw", "lag screw", "headless screw", "suture anchor", "interference screw",
    "bioabsorbable anchor", "cage", "interbody cage", "PEEK cage", "TLIF cage", "ALIF cage",
    "pedicle screw", "rod", "crosslink", "cervical plate", "external fixator", "ex-fix", "spanning plate",
    "anchor", "toggle", "button", "endobutton", "graft", "allograft", "autograft", "BTB graft",
    "hamstring graft", "tendon graft", "patellar tendon graft", "quadriceps tendon graft", "cement",
    "bone cement", "PMMA", "spacer", "antibiotic spacer", "static spacer", "articulating spacer", "liner",
    "bearing surface", "insert",
};

// A "." in an entry stands for any character.
inline constexpr const char *ACTION_VERBS[] = {
    "incision", "incised", "approached", "approach", "exposed", "exposure", "dissect", "dissection",
    "identified", "elevated", "retracted", "retraction", "released", "release", "detached", "detachment",
    "performed", "accomplished", "completed", "achieved", "carried out", "undertaken", "made", "created",
    "established", "placed", "positioned", "inserted", "implanted", "introduced", "passed", "cemented",
    "press.fit", "impacted", "seated", "trialed", "broached", "reamed", "drilled", "tapped", "cut",
    "resected", "resection", "removed", "excised", "excision", "reduced", "reduction", "stabilized",
    "fixated", "fixed", "repaired", "reconstructed", "arthrotomy", "capsulotomy", "capsulorrhaphy",
    "osteotomy", "irrigated", "irrigation", "debrided", "debridement", "closed", "closure", "approximated",
    "sutured", "harvested", "harvest", "prepared", "fashioned", "confirmed", "verified", "checked",
    "applied", "pinned", "wired", "plated", "nailed", "screwed", "anchored", "fixation", "countersunk",
    "tensioned", "docked", "shuttled", "tunneled", "whipstitched", "burred", "rasped", "morselized",
    "grafted", "augmented", "contoured", "notched", "osteotomized", "decorticated", "curetted",
    "microfractured", "tenotomy", "tenodesis", "tenodesed", "mobilized", "everted", "dislocated",
    "relocated", "ligated", "clamped", "coagulated", "cauterized", "transected", "delivered", "reflected",
    "incorporated", "plicated", "imbricated", "laminectomy", "discectomy", "fusion", "arthrodesis",
    "decompressed", "distracted", "injected", "aspirated", "infiltrated", "instilled", "close", "suture",
    "approximate", "irrigate", "repair", "reconstruct", "reduce", "excise", "resect", "insert", "remove",
    "place", "expose", "elevate", "retract", "ream", "broach", "drill", "tap", "cement", "impact", "seat",
    "debride", "identify", "mobilize", "stabilize", "obtain", "obtained", "secure", "secured", "bridge",
    "bridged", "contour", "fenestrate", "fenestrated", "exsanguinate", "restore", "restored",
    "reapproximate", "reapproximated", "tighten", "tightened", "evacuate", "evacuated", "tamp", "tamped",
    "palpate", "palpated", "capture", "captured", "pronate", "pronated", "supinate", "supinated",
    "coagulate", "coagulating", "let down", "taken down", "deflated", "inflated", "reinflated",
    "re-inflated", "exsanguinated", "prepped", "draped", "repositioned", "marked", "marked out", "use",
    "find", "found", "make", "spread", "incise", "bovie", "protect", "take", "took", "taken", "get",
    "bring", "carry", "start", "begin", "pull", "push", "keep", "kept", "hold", "held", "avoid", "divide",
    "split", "strip", "peel", "trim", "shave", "bevel", "shape", "develop", "deepen", "sweep", "advance",
    "withdraw", "retrieve", "grasp", "hook", "loop", "cinch", "bury", "align", "balance", "cover",
    "discard", "trace", "define", "measure", "test", "examine", "inspect", "ensure", "sew", "stitch", "tie",
    "knot", "staple", "pack", "flush", "suction", "clean", "wash", "wrap", "aim", "lift", "slide", "bend",
    "turn", "open", "flex", "extend", "rotate", "abduct", "adduct",
};

// The order carries the value, which is the index plus one: "three" is at index 2. A word put in
// the middle would shift the values after it. Whole words are needed, as "one" occurs in "bone"
// and "ten" in "tendon".
inline constexpr const char *NUMBER_WORDS[] = {
    "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
};

// Literal text, unlike SETUP_WORDS: "bean bag" is spelled with its blank here, while the regex
// there also takes "beanbags". "bump", "bolster" and "wedge" are repeated in the Supine With Bump
// rule, so a new word for such a support has to be added in both places to count in both.
inline constexpr const char *SETUP_DEVICES[] = {
    "leg holder", "hip distractor", "lateral hip distractor", "femoral distractor", "bean bag",
    "axillary roll", "arm board", "arm holder", "arm positioner", "shoulder positioner",
    "lateral positioner", "lateral decubitus positioner", "traction boot", "stirrups", "candy cane",
    "perineal post", "well leg holder", "contralateral leg holder", "padded lateral support", "kidney rest",
    "bump", "bolster", "wedge", "gel roll",
};

// Inside a pattern every "-", "." or blank of an entry matches an optional blank or hyphen.
inline constexpr const char *GRAFT_SOURCES[] = {
    "BTB", "bone-tendon-bone", "bone tendon bone", "patellar tendon", "hamstring", "quadriceps tendon",
    "quad tendon", "semitendinosus", "gracilis", "tibialis anterior", "tibialis posterior",
    "peroneus longus", "peroneus brevis", "Achilles", "iliotibial band", "IT band", "fascia lata",
    "flexor hallucis longus", "FHL", "pectoralis major", "latissimus dorsi", "palmaris longus", "plantaris",
};

// Setup words of the sentence classes, as whole-word regex fragments.
inline constexpr const char *SETUP_WORDS[] = {
    R"x(operating\s+(?:room|table|theater|theatre|suite))x",
    R"x(holding\s+area)x",
    R"x(pre-?operative\s+holding)x",
    R"x(brought\s+(?:back\s+)?(?:in)?to\s+the\s+(?:operating|or)\b)x",
    R"x(taken\s+(?:back\s+)?to\s+the\s+(?:operating|or)\b)x",
    R"x(stretcher)x",
    R"x(safety\s+belt)x",
    R"x(bony\s+prominences)x",
    R"x(gel\s+pads?)x",
    R"x(padded)x",
    R"x(position(?:ed|ing)?)x",
    R"x(supine)x",
    R"x(prone)x",
    R"x(lateral\s+decubitus)x",
    R"x(beach.?chair)x",
    R"x(lazy\s+lateral)x",
    R"x(axillary\s+roll)x",
    R"x(arm\s?boards?)x",
    R"x(hand\s+table)x",
    R"x(bean\s?bags?)x",
    R"x(leg\s+holder)x",
    R"x(anesthesia)x",
    R"x(anesthetic)x",
    R"x(anesthetized)x",
    R"x(intubat\w+)x",
    R"x(sedation)x",
    R"x(regional\s+catheter)x",
    R"x(antibiotics?)x",
    R"x(cefazolin)x",
    R"x(ancef)x",
    R"x(time.?out)x",
    R"x(correct\s+(?:patient|laterality|procedure))x",
    R"x(surgical\s+site)x",
    R"x(site\s+was\s+marked)x",
    R"x(tourniquet)x",
    R"x(exsanguinat\w+)x",
    R"x(exanguinat\w+)x",
    R"x(esmarch)x",
};

// Section headers, in the order they are tried; each anchored at the start of a trimmed line.
struct SectionHeader {
    // Serves as the label in splitReportSections, which tests for "procedure" and "indications" by
    // name and stores text under the others as they stand. Renaming a key therefore changes both
    // the tests and the stored sections.
    const char *key;
    // The closing [\s:]+ acts as separator and word end: "Position supine" is a header with
    // "supine" left over, while "Positioned the patient" is not. Patterns that end in \s*: insist
    // on the colon, so a sentence beginning "Complications were" stays body text.
    const char *pattern;
};
// "procedure" must stay first, because splitReportSections takes the first pattern to find the
// last procedure header. The first match wins, so "Technique:" alone is a procedure header and the
// later technique entry gets forms such as "Surgical technique:". In the postop entry the
// lookahead keeps "Postoperative diagnosis:" from opening that section.
inline constexpr SectionHeader REPORT_SECTION_HEADERS[] = {
    {"procedure",
     R"x(^(?:description of (?:the )?procedure|operative procedure|procedure description|surgical procedure|procedure|operation|technique|description)(?:\s*\/\s*[a-z]+)?(?:\s+in\s+detail)?[\s:]+)x"},
    {"positioning", R"x(^(?:positioning|patient positioning|position|setup|set.up|patient setup)[\s:]+)x"},
    {"draping", R"x(^(?:draping|prep and drape|preparation and draping|skin prep|prep\/drape)[\s:]+)x"},
    {"closure", R"x(^(?:closure|wound closure|closing|wound closing)[\s:]+)x"},
    {"implants",
     R"x(^(?:(?:operative|surgical)\s+)?(?:implants?(?:\s+(?:used|placed))?|hardware|devices?|components?|prosthes[ie]s)[\s:]+)x"},
    {"postop",
     R"x(^(?:(?:post.?op(?:erative)?(?!\s*diagnos)(?: orders?| care| instructions?| plan)?|discharge instructions?)[\s:]+|follow.?up\s*:))x"},
    {"findings", R"x(^(?:intraoperative findings?|operative findings?|findings?)[\s:]+)x"},
    {"indications", R"x(^(?:indications?|diagnosis|preop diagnosis|pre.op diagnosis)[\s:]+)x"},
    {"complications", R"x(^complications?\s*:)x"},
    {"approach", R"x(^(?:\w+\s+)?approach\s*:)x"},
    {"technique", R"x(^(?:\w+\s+)?technique\s*:)x"},
};

} // namespace bc::opreport
