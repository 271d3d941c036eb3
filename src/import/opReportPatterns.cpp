// The one table of the parser's regular expressions. Flags: CS case-sensitive, CI case-insensitive,
// ML ^ and $ at line ends, DOT "." also matches a line break. Patterns that test capitals (name
// words, headings, abbreviations, the sentence split's look-ahead) stay case-sensitive, with
// (?i:...) around their label words where those may be written in any case.
#include "import/opReportPatterns.h"

#include "import/opReportVocabulary.h"

#include <array>
#include <mutex>

namespace bc::opreport {
namespace {

// Bits that combine with |, so one row can be both CI and ML. CS is zero and has no bit of its
// own: a row is case-sensitive because CI is missing, so compile() has nothing to test for it. A
// new bit has no effect until compile() turns it into a Qt option.
enum Flag : int { CS = 0, CI = 1, ML = 2, DOT = 4 };

// One row of kPatterns. Tables() uses the id as the array index of the compiled pattern, so rows
// may stand in any order, but an id must appear only once: a second row with the same id would
// overwrite the first.
struct Def {
    Rx id;
    // Flag bits joined by |. The field is an int because combining two enumerators this way gives
    // an int, not a Flag.
    int flags;
    // Read as UTF-8 by compile(). Characters outside ASCII are written as \x{...}, which the regex
    // engine decodes and not the C++ compiler, so ordinary literals need a doubled backslash and
    // raw literals a single one.
    const char *source;
};

// Name words of the surgeon patterns.
#define BC_N "[A-Z][a-z]+(?:[-'][A-Z][a-z]+)?"
// One to three capitalised words. [^\S\n] is any white space but a line break, so a name never
// runs on into the next line. The macro has no capturing group; the patterns that use it add their
// own brackets round it.
#define BC_NAME BC_N "(?:[^\\S\\n]+" BC_N "){0,2}"
// Only the title may be written in any case: (?i:...) ends before the name words, which still need
// their capitals as long as the row itself is not CI. With a CI row, "dr went home" would pass as
// a name.
#define BC_DR "(?i:dr)\\.?[^\\S\\n]+" BC_NAME
// Needs at least two full words, with an optional initial between them, because the patterns that
// use it have no "Dr" to show that a person follows. "Jane Q. Doe" and "Jane Doe" match, "Doe"
// alone does not.
#define BC_INITIALLED BC_N "(?:[^\\S\\n]+[A-Z]\\.?)?(?:[^\\S\\n]+" BC_N "){1,2}"

// Words before a stop that do not end a sentence, as fixed-length look-behinds.
#define BC_NOT_ABBREV \
    R"x((?<!\bNo|\bNos|\bFig|\bDr|\bMr|\bMrs|\bMs|\bvs|\bapprox|\bSt|\bAve|\bRd|\bDept|\bInc|\bLtd|\bJr|\bSr))x"

// Redaction: a line's start with its indentation and an optional bullet or list number (open: the
// caller closes the group after its mid-line alternative).
#define BC_LINE_LEAD "(?:^\\h*+(?:[-*\\x{2022}\\x{00B7}\\x{25AA}\\x{25E6}>]+\\h*+|\\d{1,2}[.)]\\h++)?"
// The patterns put this in front of the bracket that captures the name, so a title is matched but
// stays out of the captured text. The blanks after the title are required; without them the first
// letters of a name could be taken for a title.
#define BC_HONORIFIC "(?:(?i:mr|mrs|ms|miss|mx)\\.?\\h++)?"
// A name word; words that label other fields are not names.
#define BC_PWORD \
    "(?!(?i:dob|d\\.o\\.b|mrn|ssn|age|aged|sex|date|acct|account|room|bed|phone|tel|male|female|surgeon|procedure|diagnosis|mr|mrs|ms|dr)(?![\\p{L}\\p{M}]))" \
    "\\p{Lu}[\\p{L}\\p{M}'\\x{2019}]*+(?:-\\p{Lu}[\\p{L}\\p{M}'\\x{2019}]*+)*+"
// The name word for the one pattern that has no label before the name, RedactAgeNameWide. It
// refuses words that commonly open a sentence, so "The Patient is 54 yo" is not read as a name.
// The inner look-ahead makes the refusal apply to whole words only: "The" is refused, "Theo" is
// accepted.
#define BC_PWORD_NOT_PRONOUN \
    "(?!(?i:the|this|that|these|patient|pt|he|she|mr|mrs|ms|dr|our|my|his|her)(?![\\p{L}\\p{M}]))" \
    "\\p{Lu}[\\p{L}\\p{M}'\\x{2019}]*+(?:-\\p{Lu}[\\p{L}\\p{M}'\\x{2019}]*+)*+"
// A first word, an optional comma, then one to three more parts, so a single word after a label is
// not enough. "Doe, Jane A." is one word, the comma and two parts. A particle such as "van" counts
// only in lower case and only in front of a further part, which holds as long as the rows using
// this macro are not CI.
#define BC_PNAME \
    BC_PWORD ",?(?:\\h++(?:(?:de|del|della|der|den|di|da|das|dos|du|la|le|van|von|bin|ibn|al|el)\\h++)?(?:\\p{Lu}\\.|" BC_PWORD ")){1,3}"
// What may follow a name: the line's end, a mark or digit (age, sex, a comma), lower-case prose,
// a column gap, or the next label.
#define BC_PNAME_END \
    "(?=\\h*+(?:$|[^:\\p{L}\\p{M}'\\x{2019}\\h])|\\h++\\p{Ll}|\\h{2}|\\t|\\h++\\p{Lu}[^:\\n]{0,30}:)"

// Capturing groups are numbered through the joined literals, macros included, so a capturing group
// added to a macro would renumber those after it. The name is group 1 in RedactNameLabelled, but
// group 2 in RedactNameGeneric and RedactNameNextLine, where group 1 holds the label. The table
// must have one row for each Rx value except the four that Tables() builds from word lists.
const Def kPatterns[] = {
    // ---- text helpers
    {Rx::Whitespace, CS, R"x(\s+)x"},
    {Rx::BlanksRun, CS, R"x([^\S\n]+)x"},
    {Rx::BlanksAroundBreak, CS, R"x( *\n *)x"},
    {Rx::ManyBreaks, CS, R"x(\n{3,})x"},
    {Rx::NonPrintable, CS, R"x([^\x20-\x7E\n\x{00B0}])x"},
    {Rx::UnicodeSpace, CS, R"x([\x{00A0}\x{2000}-\x{200B}\x{202F}\x{205F}\x{3000}])x"},
    {Rx::CarriageReturn, CS, R"x(\r\n?)x"},
    {Rx::NumberedItem, CS, R"x(^\(?\d{1,2}[).]\s+)x"},
    {Rx::SentenceEnd, CS, BC_NOT_ABBREV R"x(([.!?])\s+(?=[A-Z0-9(]))x"},
    {Rx::SentenceEndLoose, CS, BC_NOT_ABBREV R"x(([.!?])\s+(?=[A-Za-z0-9(]))x"},
    {Rx::SentenceBreakSimple, CS, R"x((?<=[.!?])\s+|\n)x"},
    {Rx::UpperHeading, CS, R"x(^[A-Z][A-Z0-9\s\/&()-]{2,}:?\s*$)x"},
    {Rx::UpperLabel, CS, R"x(^\s*[A-Z][A-Z0-9 \t/&-]{2,40}:\s*)x"},
    {Rx::HeaderLookUpper, CS, R"x(\n[A-Z][A-Z\s\/&-]{2,}:(?=\s|$))x"},
    {Rx::HeaderLookWord, CI,
     R"x(\n\s*(?:indications?|diagnos[ei]s|procedure|operative|positioning|draping|closure|findings?|post.?op\w*|discharge|hardware|implants?|complications?)\b[^\n]{0,40}:)x"},
    {Rx::ThreeCapitals, CS, R"x([A-Z]{3})x"},
    {Rx::TrailingPunct, CS, R"x([\s,;.]+$)x"},
    {Rx::SemicolonSplit, CS, R"x(;\s+)x"},

    // ---- detected procedures
    {Rx::ProcLeadingNumber, CS, R"x(^\s*\(?\d{1,2}[).]\s*)x"},
    {Rx::ProcModifierTail, CI, R"x(\s*[-\x{2013}\x{2014}]\s*modifier.*$)x"},
    {Rx::ProcLabelLine, CI,
     R"x((?:^|\n)\s*(?:operative\s+procedures?|(?:operative\s+)?procedures?(?:\s+performed)?|operations?(?:\s+performed)?|surgery)\s*:[^\S\n]*([^\n]{5,80}))x"},
    {Rx::ProcStateWords, CI, R"x(\b(?:was|were|is|are)\b)x"},
    {Rx::ProcHeaderOnly, CI,
     R"x((?:^|\n)\s*(?:procedures?(?:\s+(?:performed|done))?|operations?(?:\s+performed)?)\s*:[^\S\n]*\n)x"},
    {Rx::ProcUnderwent, CI, R"x(patient\s+underwent\s+(?:a\s+|an\s+)?([A-Z][^.,\n]{8,70}))x"},
    {Rx::ProcBilling, CI, R"x(\bmodifier\b|\bcpt\b|minutes?\)|code\s+given|%\s+longer|complexity\s+associated)x"},
    {Rx::ProcApplication, CI,
     R"x(^(?:application|placement)\s+of\s+(?:a\s+)?[\w\s-]*(?:cast|splint|sling|dressing|drain)\b)x"},
    {Rx::ProcAttempted, CI, R"x(^attempted\b)x"},

    // ---- detected surgeon: labels in any case, name words capitalised
    {Rx::Surgeon1, CS,
     R"x((?i:(?<!assistant\s)(?:operating surgeon|attending surgeon|primary surgeon|surgeon)s?\s*:)[^\S\n]*()x" BC_DR ")"},
    {Rx::Surgeon2, CS, R"x((?i:performed\s+by)\s+()x" BC_DR ")"},
    {Rx::Surgeon3, CS, R"x(I,?\s+Dr\.?[^\S\n]+()x" BC_NAME ")"},
    {Rx::Surgeon4, CS, R"x((Dr\.?[^\S\n]+)x" BC_NAME R"x(),?\s+(?:MD|DO|FAAOS|FACS))x"},
    {Rx::Surgeon5, ML, R"x(^(?i:primary|attending|operating)[^\S\n]+(?i:surgeon)\s*:[^\S\n]*()x" BC_INITIALLED ")"},
    {Rx::Surgeon6, ML, R"x(^(?i:surgeon)\s*:[^\S\n]*()x" BC_INITIALLED ")"},
    {Rx::SurgeonDrPrefix, CI, R"x(^dr\.?\s*)x"},

    // ---- demographics, diagnoses, indications
    {Rx::Age1, CI, R"x(\b(\d{1,3})[- ]?(?:year|yr)[- ]?(?:old|of age)\b)x"},
    {Rx::Age2, CI, R"x(\bage[:\s]+(\d{1,3})\b)x"},
    {Rx::Age3, CI, R"x(\b(\d{2,3})\s*[- ]?y\.?o\.?\b)x"},
    {Rx::MaleWords, CI, R"x(\b(?:male|gentleman|man\b|he\b|his\b)\b)x"},
    {Rx::FemaleWords, CI, R"x(\b(?:female|woman\b|lady|she\b|her\b)\b)x"},
    {Rx::PreopDiagnosis, CI, R"x((?:^|\n)\s*pre[-\s]?op(?:erative)?\s+diagnos[ie]s\s*:[^\S\n]*([^\n]*))x"},
    {Rx::PostopDiagnosis, CI, R"x((?:^|\n)\s*post[-\s]?op(?:erative)?\s+diagnos[ie]s\s*:[^\S\n]*([^\n]*))x"},
    {Rx::IndicationForLead, CI, R"x(^for\s+(?:procedure|surgery|operation)\s*:\s*)x"},
    {Rx::IndicationPatientClause, CI,
     R"x(^(?:(?:[A-Z][a-z]+(?:\s+[A-Z][a-z]+)+|\[REDACTED\])\s+is\s+(?:a\s+|an\s+)?)?\d+[- ]?(?:years?|yrs?|y\.?o\.?|y/o|yo|y)[- ]?(?:old|of age)?\s*(?:male|female|man|woman)?\s+(?:with|who|presenting|presented)\s*)x"},
    {Rx::DiagnosisColon, CI, R"x(diagnosis\s*:\s*([^\n]{5,120}))x"},
    {Rx::PresentsWith, CI, R"x((?:patient\s+presents?\s+with|indicated\s+for|indication\s+for)\s*([^.]{10,120}))x"},

    // ---- position, tourniquet, anaesthesia
    {Rx::Repositioning, CI, R"x(\bre-?position\w*\b)x"},
    {Rx::TourniquetWord, CI, R"x(\btourniquets?\b)x"},
    {Rx::TourniquetNegation, CI,
     R"x(tourniquet (?:was |were )?(?:not |never )(?:applied|used|inflated|placed|employed)|without (?:a |the )?tourniquet|no tourniquet|tourniquet.free)x"},
    {Rx::TourniquetUse, CI,
     R"x(\b(?:pneumatic |thigh |upper arm )?tourniquet (?:was |were )?(?:applied|inflated|used|placed|employed|utilized|raised)|tourniquet(?: pressure)? (?:was )?(?:set|inflated|applied|at)\b)x"},
    {Rx::TourniquetNamed, CI, R"x(\b(?:pneumatic|thigh|upper\s*arm|forearm|calf|ankle|arm|leg|sterile)\s+tourniquet\b)x"},
    {Rx::TourniquetNonSterile, CI,
     R"x(\bnon[-\s]?sterile\s+tourniquet|\btourniquet\s+(?:was\s+)?(?:applied\s+)?(?:in\s+a\s+)?non[-\s]?sterile)x"},
    {Rx::TourniquetSterile, CI,
     R"x((?<!non|non-|non\s)sterile\s+tourniquet|tourniquet\s+(?:was\s+)?(?:applied\s+(?:in\s+a?\s+)?)?sterile)x"},
    {Rx::AnesthesiaLine, CI, R"x((?:^|\n)\s*anesthesia\s*:\s*([^\n.;]{2,60}))x"},
    {Rx::AnesthesiaMention, CI, R"x(\b(?:anesthesia|anesthetic|anesthetized|sedation|block)\b)x"},

    // ---- sutures
    {Rx::SutureMaterial, CI,
     R"x(\b(?:#?\s*(?:[0-9]-?0|[0-9])\s+)(?:vicryl|monocryl|chromic|silk|nylon|prolene|ethibond|mersilene|pds|maxon|biosyn|dexon|chromic gut|plain gut|monocryl plus|quill|stratafix)[^.]{0,60})x"},
    {Rx::SutureClosedWith, CI, R"x((?:closed?|sutur\w+|approximat\w+|repair\w+)\s+(?:with|using)\s+([^.]{10,100}))x"},

    // ---- implants: code labels in any case, codes in capitals
    {Rx::LotCode, CS, R"x(\b(?i:lot|lot\s*#|lot\s*no\.?|l\/n)\s*[:#]?\s*[A-Z0-9][A-Z0-9-]{3,})x"},
    {Rx::SerialCode, CS, R"x(\b(?i:serial|serial\s*#|s\/n|sn)\s*[:#]?\s*[A-Z0-9][A-Z0-9-]{3,})x"},
    {Rx::RefCode, CS, R"x(\b(?i:ref|cat\.?|catalog(?:ue)?)\s*[:#]?\s*[A-Z0-9][A-Z0-9-]{3,})x"},
    {Rx::ExpiryCode, CI, R"x(\b(?:exp(?:iry)?|expires?)\s*[:#]?\s*\d{2}[\/-]\d{2,4})x"},
    {Rx::ImplantTrailingClause, CI, R"x(\s+(?:was|were|is|are|had\s+been|has\s+been)\b.*$)x"},
    {Rx::UnclosedParen, CS, R"x(\([^)]*$)x"},
    {Rx::TrailingConnector, CI, R"x(\s+(?:vs|versus|or|and|with|to|for)$)x"},
    {Rx::ImplantLeadingJunk, CS, R"x(^[\s.,;:\x{2022}*-]+)x"},
    {Rx::ImplantTrailingJunk, CS, R"x([\s.,;:]+$)x"},
    {Rx::WebLink, CI, R"x(https?:|www\.|\.pdf|\.com|<<|>>)x"},
    {Rx::StopWordName, CI, R"x(^(?:and|or|the|a|an|with|of|left|right|both|to|in|on)$)x"},
    {Rx::ImplantSize, CS,
     R"x(\b(?:\d+(?:\.\d+)?(?:\s*[xX\x{00D7}]\s*\d+(?:\.\d+)?)?\s*(?i:mm)|(?i:size)\s+(?:[A-Z]\d*|\d+[A-Z]?(?:\.\d+)?)|(?i:(?:extra\s+)?(?:small|medium|large|x-?large)))\b)x"},
    {Rx::QtyBlankDims, CI, R"x(\b\d+(?:\.\d+)?\s*[x\x{00D7}]\s*\d+(?:\.\d+)?\s*(?:mm|cm)?\b)x"},
    {Rx::QtyBlankUnits, CI, R"x(\b\d+(?:\.\d+)?\s*(?:mm|cm|fr|french|ga(?:uge)?|degrees?|\x{00B0})\b)x"},
    {Rx::QtyBlankSize, CI, R"x(\bsize\s+\S+)x"},
    {Rx::QtyTimesBefore, CI, R"x(\b(\d{1,2})\s*[x\x{00D7}]\b)x"},
    {Rx::QtyTimesAfter, CI, R"x(\b[x\x{00D7}]\s*(\d{1,2})\b)x"},
    {Rx::QtyLabel, CI, R"x(\bq(?:ty|uantity)\.?\s*[:#]?\s*(\d{1,2})\b)x"},
    {Rx::QtyParen, CS, R"x(\(\s*(\d{1,2})\s*\))x"},
    {Rx::QtyLeadingNumber, CS, R"x(^\s*(\d+)\s+[A-Za-z])x"},
    {Rx::ImplantsHeader, CI | ML,
     R"x(^(?:(?:operative|surgical)\s+)?(?:implants?(?:\s+(?:used|placed))?|hardware|devices?|components?)\s*:)x"},
    {Rx::ImplantItemSplit, CS, R"x([\n;])x"},
    {Rx::ImplantOneLineSplit, CS, R"x(,|:|\.\s+(?=[A-Z0-9(]))x"},
    {Rx::ImplantItemSkip, CI,
     R"x(^(?:\w+\s+)?(?:approach|technique|complications?|drains?|specimens?|disposition|EBL|estimated\s+blood\s+loss|tourniquet|anesthesia|anaesthesia|assistant|primary\s+surgeon|fluids?|urine)\b)x"},
    {Rx::ImplantItemLead, CS, R"x(^\s*(?:\(?\d{1,2}[).]\s*|\d+\s*[xX\x{00D7}]?\s+|[-*\x{2022}\x{00B7}]+\s*))x"},
    {Rx::TrailingAnd, CI, R"x(,\s*and\s*$)x"},
    {Rx::SpaceBeforeComma, CS, R"x(\s+,)x"},
    {Rx::TrialWords, CI,
     R"x(\b(?:trial(?:ed|ing)?|provisional|alignment\s+rod|spacer\s+block|cutting\s+(?:block|guide)|sizing\s+(?:guide|block)|broach|rasp|reamer|awl|template|jig|impactor|inserter|harvest|\bguide\b)\b)x"},
    {Rx::MakerCut, CS, R"x([;\n,]|\.(?:\s|$))x"},
    {Rx::ComponentCut, CS, R"x([.;\n,])x"},
    {Rx::GenericComponent, CI,
     R"x(^(?:screws?|plates?|nails?|rods?|cages?|anchors?|buttons?|toggles?|grafts?|allografts?|autografts?|cement|bone cement|PMMA|spacers?|liners?|inserts?|IMN|IM nail|crosslink|bearing surface|DHS|TFN|PFNA)$)x"},
    {Rx::SpacerWord, CI, R"x(\bspacer\b)x"},
    {Rx::SpacerQualifier, CI, R"x(antibiotic|cement|articulating|static)x"},
    {Rx::WasPlaced, CI,
     R"x(\b([\w\s-]{3,40}?)\s+(?:was|were)\s+(?:placed|inserted|implanted|cemented|press.fit|impacted|trialed|seated)\b)x"},
    {Rx::PlacedLead, CI, R"x(^(?:(?:and|then)\s+)?(?:(?:the|a|an)\s+)?)x"},
    {Rx::PlacedBadStart, CI,
     R"x(^(?:patient|limb|extremity|incision|skin|wound|drain|catheter|tourniquet|dressing|gown|field))x"},
    {Rx::ImplantNoun, CI,
     R"x(\b(?:screws?|plates?|nails?|components?|stems?|heads?|cups?|trays?|inserts?|grafts?|anchors?|cages?|rods?|fixators?|prosthes\w*)\b)x"},
    {Rx::GraftMillimetres, CI, R"x(\b\d+(?:\.\d+)?\s*mm\b)x"},
    // A list or sentence break before a mention: a count never reaches across it.
    {Rx::ClauseBreak, CS, R"x([,;\n]|\.(?=\s))x"},
    // Words that speak of the implants in general ("the final components") without naming one.
    {Rx::GenericMention, CI,
     R"x(^(?:(?:the|all|both|these|those|final|definitive|permanent|real|actual|remaining|new)\s+)*(?:components?|implants?|prosthes[ie]s|hardware|devices?)$)x"},
    {Rx::Wire, CI,
     R"x((?:(\d\.\d{2,3}|\d(?:\.\d)?\s*mm)\s*(?:inch\s+)?)?\b(K[- ]?wires?|Kirschner\s+wires?|Steinmann\s+pins?|olive\s+wires?)\b)x"},

    // ---- post-operative plan
    {Rx::WeightbearingDuration, CI,
     R"x((?:NWB|WBAT|PWB|non.?weight.?bear\w*|weight.?bear\w*\s+as\s+tolerat\w*)(?:\s+[x\x{00D7}]\s*|\s+for\s+)(\d+\s+(?:week|day|month)s?))x"},
    {Rx::Brace, CI,
     R"x((?:placed\s+in(?:\s+a)?|apply(?:ing)?|applied|wear(?:ing)?|discharged\s+(?:in|with)|immobilized\s+(?:in|with)|fitted\s+(?:with|for)|use\s+(?:a\s+)?)\s*(?:[\w-]+\s+){0,2}((?:knee\s+)?(?:hinged\s+)?(?:brace|immobilizer|splint|cast|cam\s+boot|post.?op\s+shoe|walker\s+boot|sling|abduction\s+pillow|shoulder\s+sling|velpeau|long\s+arm\s+cast|short\s+arm\s+cast|thumb\s+spica|sugar\s+tong\s+splint))[^.\n]{0,60})x"},
    // "PT" only in capitals, so "Pt" (the patient) is not physical therapy.
    {Rx::PhysicalTherapy, CS,
     R"x((?:(?i:physical ther)\w+|\bPT\b|(?i:rehab(?:ilitation)?))(?i:(?:\s*:\s*|\s+)(?:to\s+begin|start\w*|initiat\w*|referr\w*)?[^.\n]{0,60}))x"},
    {Rx::WoundCare, CI, R"x((?:wound care|dressing change|staple removal|suture removal)[^.\n]{0,80})x"},
    {Rx::Medications, CI,
     R"x((?:prescrib\w+|discharg\w+.*?(?:with|on))\s+([^.\n]{10,100}(?:pain|opioid|narcotic|antibiotic|cephalexin|keflex|augmentin)[^.\n]{0,60}))x"},
    {Rx::Dressings, CI,
     R"x((?:postoperative\s+)?dressing(?:\s+of)?\s+([^.\n]{5,120}(?:pad|stocking|wrap|bandage|splint|cast|sling|dressing|ace|ted|abd|coban|kerlix|telfa|xeroform|adaptic|gauze|foam|silver|compression)[^.\n]{0,60})|(?:applied|placed)\s+([^.\n]{5,80}(?:abd\s+pad|ted\s+stocking|ace\s+wrap|compression\s+dressing|coban|kerlix|soft\s+dressing|bulky\s+dressing)[^.\n]{0,40}))x"},
    {Rx::Cryotherapy, CI, R"x(\bcryotherap\w+[^.\n]{0,80})x"},

    // ---- notes, complications, critical marks
    {Rx::Preference, CI,
     R"x(\b(?:glove size|gown|music|preference|prefers?|usually|typically|always|requires?|special|request|note:|important:|comment)\b)x"},
    // A denial may be plural or say "intraoperative": "no intraoperative complications" reports none,
    // and so does "Complications: none." inside a paragraph.
    {Rx::ComplicationDeny, CI,
     R"x(\b(?:complications?\s*:\s*(?:none|nil|n\/a)|without(?:\s+any)?\s+complications?|no\s+(?:intraoperative\s+)?(?:complications?|injury|evidence)|uncomplicated|free\s+of\s+complications?|risks?\b|potential\b|but\s+not\s+limited\s+to|benefits\s+and\s+alternatives|informed\s+consent|discussed\s+with\s+the\s+patient)\b)x"},
    {Rx::Critical, CI,
     R"x(\b(?:critical\s+step|key\s+step|take\s+(?:great\s+)?care|be\s+careful|caution|dangerous|at\s+risk\b|do\s+not\s+(?:cut|injure|damage|violate)|must\s+not\b|never\s+(?:cut|divide|transect))\b)x"},

    // ---- sentence classes
    {Rx::TourniquetDown, CI,
     R"x(\b(?:let\s+(?:the\s+)?tourniquet\s+down|tourniquet\s+(?:was\s+|is\s+)?(?:then\s+)?(?:let\s+down|taken\s+down|released|deflated|dropped|down\b)|re-?inflat\w+|put\s+(?:the\s+tourniquet\s+)?up\s+(?:the\s+tourniquet)?))x"},
    // "underwent" followed by an anaesthetic, qualified or not, is not who performed the case.
    {Rx::WhoPerformed, CI,
     R"x(^(?:the\s+)?patient\s+underwent\s+(?!(?:(?:general|regional|spinal|local|monitored)\s+|an?\s+)?an?[ae]sthe)|^(?:the\s+)?(?:procedure|operation|case|surgery)\s+(?:was\s+)?(?:performed|done)\s+by\b|^(?:primary|secondary|assistant|attending)\s+surgeons?\s*:)x"},
    {Rx::DrapeWords, CI,
     R"x(\b(?:drap(?:e|ed|es|ing)|prep(?:ped|ping|aration|are[sd]?)?|sterile\s+(?:field|fashion|technique)|steril(?:ely|ized)|betadine|chlorhexidine|chloraprep|duraprep|hibiclens|povidone|iodine|isopropyl|stockinette|ioban|loban|coban|webril|impervious|split\s+sheet|u-?drape|extremity\s+(?:cover|drape)|skin\s+prep)\b)x"},
    {Rx::IncisionWords, CI,
     R"x(\bincisions?\b|\bfield\s+block\b|\blidocaine\b|\bmarcaine\b|\bbupivacaine\b|\bblade\b|\bscalpel\b|\bskin\s+knife\b)x"},
    {Rx::IncisionStart, CI,
     R"x(\b(?:incisions?\s+(?:was|were)\s+(?:made|created|carried)|made\s+(?:a|an|the)\s+[\w\s-]{0,25}incision|incised|dissect\w+|harvest\w+|transect\w+|osteotom\w+|arthrotomy|capsulotomy|reamed|broached)\b)x"},
    {Rx::CompoundSplit, CI, R"x(,\s+and\s+|\s+and\s+then\s+|;\s+)x"},

    // ---- steps
    {Rx::StepListMarker, CI,
     R"x(^\s*(?:step\s+\d+\s*[:.)-]?\s*|\(?\d{1,2}[.)]\s+|[a-z][.)]\s+|[-\x{2013}\x{2014}*\x{2022}\x{00B7}\x{25AA}\x{25E6}]\s*))x"},
    {Rx::StepLeadConjunction, CI, R"x(^(?:and\s+then\s+|and\s+|then\s+|next[,:]?\s+))x"},
    {Rx::Finding, CI, R"x(\b(?:intraoperative\s+finding|noted\s+(?:grade|stage)|finding\s+(?:of|include))\b)x"},
    {Rx::Billing, CI,
     R"x(\b(?:modifier|CPT|billing|reimburs\w+|\d+\s*%\s+longer|procedural\s+length|code\s+given|standard\s+\w+\s+open\s+reduction)\b)x"},
    {Rx::Attestation, CI,
     R"x(\b(?:attestation|I\s+was\s+present|present\s+for\s+the\s+entire|performed\s+all\s+critical\s+portions|participated\s+in\s+the\s+entire|dictated|electronically\s+signed|tolerated\s+the\s+procedure|counts?\s+(?:were|was)\s+correct|(?:awoke|awoken|emerged)\s+from\s+anesthesia|taken\s+to\s+(?:the\s+)?(?:recovery|PACU)|in\s+stable\s+condition|to\s+the\s+floor)\b)x"},
    {Rx::DrapedSterile, CI, R"x(\bdraped\s+in\s+(?:a\s+)?(?:normal|standard|usual)\s+sterile\s+fashion\b)x"},
    {Rx::AnesthesiaWords, CI, R"x(\b(?:anesthesia|anesthesiologist|anesthetized|PACU|CRNA)\b)x"},
    {Rx::Consent, CI, R"x(\b(?:consent|informed|discussed|patient agrees|family present)\b)x"},
    {Rx::TimeOut, CI, R"x(\b(?:time.?out|timeout)\b)x"},
    {Rx::Placing, CI,
     R"x(\bpatient\s+was\s+(?:placed|positioned)\b|\bpositioned\s+(?:supine|prone|lateral|beach.?chair)\b|\bplaced\s+in\s+the\s+\w+\s+position\b|\bbrought\s+(?:back\s+)?(?:in)?to\s+the\s+operating\s+room\b)x"},
    {Rx::StepTourniquet, CI, R"x(\btourniquet\b)x"},
    {Rx::LeadIn, CI,
     R"x(^(?:(?:the\s+)?(?:patient\s+was\s+(?:then\s+)?|we\s+(?:then\s+)?|i\s+(?:then\s+)?|the\s+surgeon\s+(?:then\s+)?)|at\s+this\s+(?:point|time|juncture)[,\s]+|attention\s+was\s+(?:then\s+)?turned\s+(?:to|toward)[^,]{0,20},\s*|next[,\s]+|following\s+this[,\s]+|subsequently[,\s]+|thereafter[,\s]+))x"},
    {Rx::NumberedSteps, CI | DOT,
     R"x((?:^|\n)\s*(?:step\s+)?(\d+)[.)]\s+(.+?)(?=(?:\n\s*(?:step\s+)?\d+[.)]\s)|\n\n|$))x"},
    {Rx::SubHeading, CS, R"x(^([A-Za-z][A-Za-z0-9 /&()'-]{1,40}):$)x"},

    // ---- outline form
    {Rx::OutlineBullet, CS,
     R"x(^\s*(?:[*\x{2022}\x{00B7}\x{25AA}\x{25E6}\x{25CB}\x{25A1}\x{00A7}\x{2013}\x{2014}-]|\x{00A5})+\s*)x"},
    {Rx::NonAscii, CS, R"x([^\x00-\x7F])x"},
    {Rx::OutlineNumbered, CS, R"x(^(?:[ivxIVX]+[.)]|\d{1,2}[.)]|[a-zA-Z][.)])\s)x"},
    {Rx::OutlineSetupName, CI,
     R"x(^(?:pre-?\s*op\w*|position(?:ing)?|prep(?:aration)?|set-?\s?up|room\s+set-?\s?up|equipment|markings?|anesthesia|anaesthesia|block)$)x"},
    {Rx::OutlineDrapeName, CI, R"x(^(?:draping|drape|prep\s*(?:and|\/)\s*drape|skin\s+prep)$)x"},
    {Rx::OutlineSkipName, CI, R"x(^(?:post-?\s*op\w*|rehab(?:ilitation)?|codes?|cpt)$)x"},
    {Rx::OutlineDrapeWord, CI,
     R"x(\b(?:webril|drape[sd]?|draping|1010|1015|stockinette|betadine|chloraprep|duraprep|prep|prepped|prepping)\b)x"},

    // ---- positioning and draping sentences
    {Rx::PositioningWords, CI,
     R"x(\b(?:position(?:ed|ing)?|table|padding|padded|pillow|support|bump|floron|bean ?bag|axillary roll|arm board|arm holder|traction|gel roll|drop.?side|lateral\s+decubitus|supine|prone|beach.?chair)\b)x"},
    {Rx::PositioningExcluded, CI,
     R"x(\btourniquet\b|\bdiagnos|\b(?:cast|splint|sling|dressing)\b|\b(?:reduction|fracture|K-?wires?|osteotomy|fixation)\b)x"},
    {Rx::DrapingProduct, CI,
     R"x(\b(?:stockinette|ioban|loban|coban|duraprep|betadine|chlorhexidine|chloraprep|hibiclens|impervious|extremity cover|u-drape|split-drape|adherent drape)\b)x"},
    {Rx::DrapingAct, CI, R"x(\b(?:draped?|draping|stockinette|ioban|loban|coban|sterile|prep(?:ped)?)\b)x"},
    {Rx::DressingWord, CI,
     R"x(\b(?:dressings?|overwrap|xeroform|adaptic|kerlix|kling|gauze|fluffs?|splint|cast|sling|bandage|plaster|ace\s+wrap|bias)\b)x"},
    {Rx::DrapingWordStrict, CI,
     R"x(\b(?:drap(?:e|ed|es|ing)|prep(?:ped|ping|aration)?|betadine|chlorhexidine|chloraprep|duraprep|hibiclens|ioban|loban|sterile\s+(?:field|fashion|technique))\b)x"},

    // ---- redaction: labels in any case; a gathered name stays on its own line (\h: blanks only)
    {Rx::RedactName1, CI | ML, R"x(^(?:patient\h+)?name\h*:\h*(.+)$)x"},
    {Rx::RedactName2, CI | ML, R"x(^pt\.?\h*name\h*:\h*(.+)$)x"},
    {Rx::RedactName3, ML, R"x(^[Pp][Tt]\.?\h*:\h*([A-Z][a-z]+(?:[ ,]+[A-Z][a-z]+){1,3})\h*$)x"},
    {Rx::RedactName4, ML, R"x(^(?i:patient)\h*:\h*([A-Z][a-z]+(?:\h+[A-Z][a-z]+)+).*$)x"},
    {Rx::RedactAgeName, CS,
     R"x(\b([A-Z][a-z]+(?:[-\h][A-Z][a-z']+){1,3})\s+is\s+(?:an?\s+)?\d{1,3}\s*[-\s]?(?:y\.?o\.?|yo|year|yr|y\b|Y\b))x"},
    {Rx::NamePartSplit, CS, R"x([-\s]+)x"},

    // ---- redaction, wider header layouts. Name words: a capital, then letters, marks and
    // apostrophes, halves joined by hyphens (O'Brien, N\u00fa\u00f1ez, Smith-Jones, DOE); a middle
    // initial; a lower-case particle before a capitalised word; "Last, First". Label words in any case.
    {Rx::RedactNameLabelled, ML,
     BC_LINE_LEAD "|(?<=[^\\p{L}\\p{N}]))(?i:patient(?:'s)?\\h+(?:full\\h+)?name|name\\h+of\\h+(?:the\\h+)?patient|patient|pt\\.?\\h*name)"
     "\\h*+[:#]\\h*+" BC_HONORIFIC "(" BC_PNAME ")" BC_PNAME_END},
    {Rx::RedactNameGeneric, ML,
     BC_LINE_LEAD "|(?<=\\t|\\h\\h|[|;]))(?:(?i:name)|((?i:pt))\\.?)\\h*+:\\h*+" BC_HONORIFIC "(" BC_PNAME ")" BC_PNAME_END},
    // A label alone on its line, the name on the next one (optionally followed by an age).
    {Rx::RedactNameNextLine, ML,
     "^\\h*+(?:[-*\\x{2022}\\x{00B7}\\x{25AA}\\x{25E6}>]+\\h*+)?((?i:patient(?:'s)?(?:\\h+(?:full\\h+)?name)?|name(?:\\h+of\\h+(?:the\\h+)?patient)?|pt\\.?(?:\\h*name)?))"
     "\\h*+:\\h*+\\n\\h*+" BC_HONORIFIC "(" BC_PNAME ")(?:[\\h,(]++\\d[^\\n:]{0,20})?\\h*+$"},
    {Rx::RedactAgeNameWide, CS,
     "(?<![\\p{L}\\p{M}'])(" BC_PWORD_NOT_PRONOUN "(?:[-\\h]" BC_PWORD_NOT_PRONOUN "){1,3})\\s++is\\s++(?:an?\\s++)?\\d{1,3}\\h*+[-\\h]?(?:y\\.?o\\.?|yo|year|yr|y\\b|Y\\b)"},
    // Ages over 89 (group 1 before a years word or a sex letter, group 2 after an age label).
    {Rx::RedactAgeOver89, CS,
     R"x((?<![\d.])(9\d|1\d\d)(?=[\h-]*+(?i:years?\b|yrs?\b|y\.?\h?o\b|y/o\b|yo\b)|[MF]\b|\h*+(?i:male|female|man|woman)\b)|\b(?i:age[sd]?)\h*+[:=]?\h*+(9\d|1\d\d)\b(?!\.\d))x"},
};

#undef BC_NOT_ABBREV
#undef BC_LINE_LEAD
#undef BC_HONORIFIC
#undef BC_PNAME
#undef BC_PNAME_END
#undef BC_PWORD
#undef BC_PWORD_NOT_PRONOUN

// A row for the tables that are walked as lists instead of being looked up by Rx value. Their row
// order is kept when they are compiled, so it is part of their meaning wherever a caller applies
// rows one after another or stops at the first match.
struct LabelledDef {
    // A card label, or the replacement text in the two redaction tables, where "\\1" in the source
    // reaches Qt as \1 and stands for group 1 of the match. It is empty where a table has no fixed
    // wording to offer. A row whose label uses \1 must keep the text to be preserved in its first
    // capturing group.
    const char *label;
    // The same Flag bits as in Def. Patterns that test the start of a line inside a longer text
    // need ML, as the kRedactLines rows do.
    int flags;
    const char *source;
};

// Every label is empty here, so the table gives no fixed name and only the matched words tell the
// kinds apart. The row for a bare "spinal" checks the verb in a look-ahead: "spinal was
// administered" matches as just "spinal", while "spinal stenosis" does not match at all.
const LabelledDef kAnesthesia[] = {
    {"", CI, R"x(\bgeneral\s+endotracheal\s+anesthesia\b)x"},
    {"", CI, R"x(\bgeneral\s+(?:anesthesia|anesthetic)\b)x"},
    {"", CI, R"x(\bspinal\s+(?:anesthesia|block)\b)x"},
    {"", CI, R"x(\bspinal\b(?=\s+(?:was\s+)?(?:administered|performed|used|placed|given)))x"},
    {"", CI, R"x(\bepidural\s+(?:anesthesia|block)\b)x"},
    {"", CI,
     R"x(\b(?:femoral|adductor canal|popliteal|interscalene|supraclavicular|infraclavicular|axillary|sciatic|saphenous|ankle)\s+(?:nerve\s+)?(?:block|regional)\b)x"},
    {"", CI, R"x(\bregional\s+anesthesia\b)x"},
    {"", CI, R"x(\bMAC\b|\bmonitored\s+anesthesia\s+care\b)x"},
    {"", CI, R"x(\blocal\s+anesthesia\b)x"},
    {"", CI, R"x(\btotal\s+intravenous\s+anesthesia\b|\bTIVA\b)x"},
    {"", CI, R"x(\bcombined\s+spinal[- ]epidural\b|\bCSE\b)x"},
};

// Abbreviations are matched in capitals only ("a foam pad" is not arterial disease).
const LabelledDef kComorbidities[] = {
    {"Diabetes", CS, R"x(\b(?i:diabetes(?:\s+mellitus)?)\b|\bDM(?:\s+(?i:type)\s+[12])?\b)x"},
    {"Hypertension", CS, R"x(\b(?i:hypertension)\b|\bHTN\b|\b(?i:high blood pressure)\b)x"},
    {"Obesity", CS, R"x(\b(?i:obesity)\b|\b(?i:obese)\b|\b(?i:morbidly obese)\b|\bBMI\s+[3-9]\d)x"},
    {"Coronary artery disease", CS,
     R"x(\b(?:(?i:coronary artery disease)|CAD|(?i:ischemic heart disease)|(?i:angina))\b)x"},
    {"Heart failure", CS, R"x(\b(?:(?i:congestive heart failure)|CHF|(?i:heart failure))\b)x"},
    {"COPD", CS, R"x(\bCOPD\b|\b(?i:chronic obstructive pulmonary)\b|\b(?i:emphysema)\b)x"},
    {"Atrial fibrillation", CS, R"x(\b(?i:atrial fibrillation)\b|\bAFib\b|\bAF\b)x"},
    {"Osteoporosis", CS, R"x(\b(?i:osteoporosis)\b|\b(?i:osteopenia)\b|\b(?i:osteopenic)\b)x"},
    {"Rheumatoid arthritis", CS, R"x(\b(?i:rheumatoid arthritis)\b|\bRA\b)x"},
    {"Chronic kidney disease", CS, R"x(\b(?:(?i:chronic kidney disease)|CKD|(?i:renal failure)|ESRD)\b)x"},
    {"Thyroid disease", CS, R"x(\b(?i:hypothyroid|hyperthyroid|thyroid disease)\b)x"},
    {"Tobacco use", CS, R"x(\b(?i:current smoker|smoking|tobacco use|pack-year)\b)x"},
    {"Peripheral vascular disease", CS, R"x(\b(?:(?i:peripheral vascular disease)|PVD|PAD)\b)x"},
};

// One text can match several rows: "non-weight bearing as tolerated" fits the first and the
// second, so the order matters to a caller that takes the first match. The .? between the words
// accepts "weightbearing", "weight-bearing" and "weight bearing". Two rows share a label on
// purpose of wording: the last one reads walking instructions such as "ambulate with walker" as
// weight bearing as tolerated.
const LabelledDef kWeightbearing[] = {
    {"Non-weightbearing", CI, R"x(\b(?:non.?weight.?bear\w*|NWB|no weight bear\w*|non weight bear\w*)\b)x"},
    {"Weight bearing as tolerated", CI, R"x(\b(?:weight.?bear\w*\s+as\s+tolerat\w*|WBAT|full weight bear\w*|FWB)\b)x"},
    {"Partial weightbearing", CI,
     R"x(\b(?:partial\s+weight.?bear\w*|PWB|toe.?touch\s+weight.?bear\w*|TTWB)\b)x"},
    {"Protected weightbearing", CI, R"x(\b(?:protected\s+weight.?bear\w*|foot.?flat)\b)x"},
    {"Weight bearing as tolerated", CI,
     R"x(\bambulat\w+\s+(?:with\s+(?:assistance|assist|walker|crutches?)|POD\s*0)\b)x"},
};

// Most rows take the drug and what follows it, up to a full stop, a line break or a length limit,
// so dose and duration stay in the matched text: "aspirin 81 mg daily for 4 weeks." gives
// everything before the stop. Aspirin needs a dose in mg to match; the bare word does not count.
const LabelledDef kDvt[] = {
    {"", CI, R"x(\b(?:aspirin|ASA)\s+\d+\s*mg[^.\n]{0,60})x"},
    {"", CI, R"x(\b(?:enoxaparin|Lovenox)\s+(?:\d+\s*mg)?[^.\n]{0,60})x"},
    {"", CI, R"x(\b(?:rivaroxaban|xarelto|apixaban|eliquis|warfarin|coumadin|heparin)\b[^.\n]{0,60})x"},
    {"", CI, R"x(\bDVT\s+(?:prophylaxis|prevention)[^.\n]{0,80})x"},
    {"", CI, R"x(\b(?:anticoagulat\w+|chemoprophylaxis)[^.\n]{0,60})x"},
    {"", CI, R"x(sequential compression device|SCD[^.\n]{0,40})x"},
};

// In each row group 1 holds the interval alone, and a new row must keep to that. Narrow forms
// stand before wider ones: for "RTC in 2 weeks postop" the fourth row captures "2 weeks postop",
// whereas the fifth would capture only "2 weeks". The first row also takes a double interval, so
// "follow up in 2 weeks and 3 months" is captured whole.
const LabelledDef kFollowup[] = {
    {"", CI,
     R"x(follow.?up (?:in|at)\s+(\d+(?:\.\d+)?\s+(?:day|week|month)s?(?:\s+and\s+\d+\s+(?:day|week|month)s?)?))x"},
    {"", CI, R"x(return (?:to (?:clinic|office) )?in\s+(\d+\s+(?:day|week|month)s?))x"},
    {"", CI, R"x((?:clinic|office)\s+visit\s+(?:in|at)\s+(\d+\s+(?:day|week|month)s?))x"},
    {"", CI, R"x(\bRTC\b[^.\n]{0,30}?(\d+\s+(?:day|week|month)s?\s+(?:post.?op|postoperative)?))x"},
    {"", CI, R"x(\bRTC\b[^.\n]{0,30}?(\d+\s+(?:day|week|month)s?))x"},
    {"", CI, R"x((?:follow.?up|RTC|return)[^.\n]{0,40}?in\s+(\d+\s+(?:day|week|month)s?))x"},
    {"", CI, R"x(post.?op(?:erative)?\s+visit\s*:?\s*(?:in\s+)?(\d+(?:\s+to\s+\d+)?\s+(?:day|week|month)s?))x"},
    {"", CI, R"x((\d+(?:\s+to\s+\d+)?\s+(?:day|week|month)s?)\s+post.?op(?:eratively)?\b)x"},
};

// The first row also hits a denial such as "no complications"; Rx::ComplicationDeny is the pattern
// that recognises those. The tails stop at a full stop but not at a line break, so a wrapped
// sentence is followed onto its next line. "Hematoma" needs a qualifying word before it, so the
// mere evacuation of one does not match. Tables() uses this list twice, row by row and joined into
// anyComplication.
const LabelledDef kComplications[] = {
    {"", CI, R"x(\b(?:complication|intraoperative complication|unexpected complication)[^.]{0,120})x"},
    {"", CI, R"x(\b(?:inadvertent|accidental)\s+(?:injury|laceration|transection|perforation)[^.]{0,80})x"},
    {"", CI,
     R"x(\b(?:vessel|nerve|tendon|artery|vein)\s+(?:was\s+)?(?:inadvertently|accidentally)\s+(?:injured|nicked|cut|lacerated|torn|transected)[^.]{0,60})x"},
    {"", CI,
     R"x(\b(?:implant|component|screw|plate)\s+(?:was\s+)?(?:malposition\w*|misalign\w*|broken|fractured|failed)[^.]{0,60})x"},
    {"", CI, R"x(\b(?:intraoperative fracture|periprosthetic fracture)[^.]{0,80})x"},
    {"", CI,
     R"x(\b(?:significant blood loss|excessive bleeding|hemorrhage|vascular injury|(?:expanding|large|significant|postoperative|developed\s+a)\s+hematoma)[^.]{0,80})x"},
    {"", CI, R"x(\b(?:wound breakdown|wound dehiscence|wound complication)[^.]{0,60})x"},
    {"", CI, R"x(\b(?:allergy|anaphylaxis|anaphylactic reaction)[^.]{0,60})x"},
};

// Full or shortened month names in lower case, so a row that uses this macro must be CI. The group
// is non-capturing, which keeps \1 in such a row pointing at the birth label that is to be
// preserved. A dot after a short form is matched by the row, not here.
#define BC_MONTH \
    "(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)"

// Whole labelled lines of the redaction; label = the line that replaces them. A line may be
// indented or start with a bullet; both are kept.
const LabelledDef kRedactLines[] = {
    // A birth-date or record label alone on its line, its value on the next one.
    {"\\1DATE OF BIRTH: [REDACTED]\n[REDACTED]", CI | ML,
     R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:date\h+of\h+birth|d\.?o\.?b\.?|birth\h*date)\h*:\h*\n\h*+(?=[^\n]*?\d\d)[\w ,./-]*+$)x"},
    {"\\1MRN: [REDACTED]\n[REDACTED]", CI | ML,
     R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:mrn|m\.?r\.?n\.?|medical\h+record\h+(?:number|no\.?|#)?|patient\h+(?:id|number|no\.?|#|acct)|(?:record|chart|account|encounter|hospital)\h+(?:number|no\.?|#)|fin|visit\h+(?:number|id))\h*:\h*\n\h*+#?(?=[A-Za-z0-9-]*?\d)[A-Za-z0-9-]++\h*+$)x"},
    {"\\1PATIENT NAME: [REDACTED]", CI | ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:patient\h+)?name\h*:.*$)x"},
    {"\\1PATIENT NAME: [REDACTED]", CI | ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)pt\.?\h+name\h*:.*$)x"},
    {"\\1PATIENT NAME: [REDACTED]", ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)[Pp][Tt]\.?\h*:\h*[A-Z][a-z]+(?:[ ,]+[A-Z][a-z]+){1,3}\h*$)x"},
    {"\\1[REDACTED]", CI | ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:last\h+name|first\h+name|middle\h+(?:name|initial))\h*:.*$)x"},
    {"\\1DATE OF BIRTH: [REDACTED]", CI | ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:date\h+of\h+birth|d\.?o\.?b\.?|birth\h*(?:date)?|dob)\h*:.*$)x"},
    {"\\1MRN: [REDACTED]", CI | ML,
     R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:mrn|m\.?r\.?n\.?|medical\h+record\h+(?:number|no\.?|#)?|patient\h+(?:id|number|no\.?|#|acct)|record\h+(?:number|no\.?|#)|chart\h+(?:number|no\.?|#)|account\h+(?:number|no\.?|#)|encounter\h+(?:number|no\.?|#)|hospital\h+(?:number|no\.?|#)|fin\b|visit\h+(?:number|id))\h*:.*$)x"},
    {"\\1SSN: [REDACTED]", CI | ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:ssn|s\.?s\.?n\.?|social\h+security(?:\h+number)?)\h*:.*$)x"},
    {"\\1ADDRESS: [REDACTED]", CI | ML,
     R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:address|addr\.?|home\h+address|mailing\h+address|street(?:\h+address)?|(?:city|state|zip|zip\h+code|postal\h+code))\h*:.*$)x"},
    {"\\1PHONE: [REDACTED]", CI | ML,
     R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:phone|tel\.?|telephone|cell(?:\h+phone)?|mobile|home\h+phone|work\h+phone|contact(?:\h+number)?|fax(?:\h+number)?)\h*:.*$)x"},
    {"\\1EMAIL: [REDACTED]", CI | ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:email|e-mail|email\h+address)\h*:.*$)x"},
    {"\\1INSURANCE: [REDACTED]", CI | ML,
     R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:insurance|health\h+plan|payer|carrier|member\h+(?:id|number)|policy\h+(?:number|no\.?|#)|group\h+(?:number|no\.?|#)|plan\h+(?:id|number|no\.?|#)|guarantor(?:\h+name)?|subscriber(?:\h+id)?)\h*:.*$)x"},
    {"\\1LOCATION: [REDACTED]", CI | ML, R"x(^(\h*+(?:[-*\x{2022}\x{00B7}\x{25AA}\x{25E6}>]+\h*+)?)(?:room|bed|location)\h*:.*$)x"},
};

// Inline identifiers, replaced in this order.
const LabelledDef kRedactInline[] = {
    {"[REDACTED-SSN]", CS, R"x(\b\d{3}[-\s]\d{2}[-\s]\d{4}\b)x"},
    {"[REDACTED-PHONE]", CS, R"x(\(?\b\d{3}\)?[-.\s]\d{3}[-.\s]\d{4}\b)x"},
    {"DOB: [REDACTED]", CI, R"x(\bD\.?O\.?B\.?\s*[:\-]?\s*\d{1,2}[\/\-\.]\d{1,2}[\/\-\.]\d{2,4}\b)x"},
    {"date of birth: [REDACTED]", CI,
     R"x(\bdate\s+of\s+birth\s*[:\-]?\s*(?:\d{1,2}[\/\-\.]\d{1,2}[\/\-\.]\d{2,4}|\w+\s+\d{1,2},?\s+\d{4})\b)x"},
    {"born [REDACTED]", CI,
     R"x(\bborn\s+(?:on\s+)?(?:(?:January|February|March|April|May|June|July|August|September|October|November|December)\s+\d{1,2},?\s+\d{4}|\d{1,2}[\/\-]\d{1,2}[\/\-]\d{2,4})\b)x"},
    {"MRN: [REDACTED]", CS, R"x(\b(?:MRN|MR#|M\.?R\.?N\.?)\s*[:\-#]?\s*#?[\w\-]{3,15}\b)x"},
    {"MRN: [REDACTED]", CI, R"x(\bMedical\s+Record(?:\s+(?:Number|No\.?|#))?\s*[:\-]?\s*[\d\-]{4,15}\b)x"},
    {"[REDACTED-EMAIL]", CS, R"x([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})x"},
    {"[REDACTED]", CS,
     R"x(\b[A-Z][a-z]+(?:\h+[A-Z]\.?)?(?:\h+[A-Z][a-z]+){1,2}(?=\s+is\s+(?:a|an)\s+\d{1,3}[\s-]*[Yy]))x"},

    // Wider forms. Birth dates in the common forms right after a birth label (the label is kept).
    {"\\1[REDACTED]", CI,
     R"x((\b(?:d\.?o\.?b\.?|date\h+of\h+birth|birth\h*date|born(?:\h+on)?)(?:\h*+[:=#-]\h*+|\h++(?:is|was|of|on)\h++|\h++|\h*+\(\h*+))(?:\d{1,4}[\/.-]\d{1,2}[\/.-]\d{2,4}|\d{1,2}(?:st|nd|rd|th)?[\h-]++(?:of\h++)?)x" BC_MONTH R"x(\.?,?[\h-]++\d{2,4}|)x" BC_MONTH R"x(\.?\h++\d{1,2}(?:st|nd|rd|th)?,?\h++\d{2,4}|)x" BC_MONTH R"x(\.?,?\h++\d{4})\b)x"},
    // Record numbers in any case, with letters in them: a record label, then an identifier holding a digit.
    {"MRN: [REDACTED]", CS,
     R"x(\b(?i:mrn|m\.r\.n\.?|mr\h*#|med(?:ical)?\h+rec(?:ord)?(?:\h*(?:number|num|no\.?|#))?|(?:patient|pt|hospital|chart|account|acct|encounter|enc|visit|record|case)\h*(?:id|number|num|no\.?|#)|acct\.?|fin|csn)(?:\h*+[:#=-]\h*+|\h++)#?\h*+(?=[A-Za-z0-9-]{0,24}\d)[A-Za-z0-9][A-Za-z0-9-]{2,24}\b)x"},
    // Nine digits as a social-security number: bare, dashed or dotted.
    {"[REDACTED-SSN]", CS, R"x((?<![\w./-])\d{3}([-.]?)\d{2}\1\d{4}(?![\w/-]|\.\d))x"},
    // Telephone numbers: (617)555-0142, 617.555.0142, 1-617-555-0142, +44 20 7946 0958, 020 7946 0958.
    {"[REDACTED-PHONE]", CS, R"x((?<![\w+])(?:\+?1[-.\h]?)?\(\d{3}\)\h?\d{3}[-.\h]?\d{4}(?!\w))x"},
    {"[REDACTED-PHONE]", CS, R"x((?<![\w+./-])(?:\+?1[-.\h])?\d{3}[-.]\d{3}[-.]\d{4}(?![\w-]|\.\d))x"},
    {"[REDACTED-PHONE]", CS, R"x((?<![\w+])\+\d{1,3}(?:[-.\h]?\(?\d{1,4}\)?){2,5}(?!\w))x"},
    {"[REDACTED-PHONE]", CS, R"x((?<![\w+])0\d{2,4}[\h-]\d{3,4}[\h-]\d{3,4}(?!\w))x"},
};

#undef BC_MONTH

// Flags of the patterns built from the word lists.
constexpr int kPositionFlags = CI;
// Case-sensitive, so that an abbreviation does not match an ordinary lower-case word spelt with
// the same letters.
constexpr int kAbbreviationFlags = CS;   // whole words, capitals only
// For a list whose entries are regular expressions already; they go to compile() as they stand,
// without escaping or added word boundaries.
constexpr int kProcedurePatternFlags = CI;
constexpr int kManufacturerFlags = CI;   // whole words
constexpr int kComponentFlags = CI;      // whole words
constexpr int kSetupDeviceFlags = CI;    // whole phrases
// There is no ML because the subject is a single line, whose ends are the ends of the text.
// anyHeader is joined from these patterns and carries over only CI, so another flag set here would
// act in the list but be lost in the joined pattern.
constexpr int kSectionHeaderFlags = CI;  // applied to one trimmed line
constexpr int kActionVerbFlags = CI;
// Number words count in any case, so a word that opens a sentence with a capital is found as well.
constexpr int kNumberWordFlags = CI;
constexpr int kSetupWordFlags = CI;
constexpr int kGraftFlags = CI;

// The sizes of the word lists are pinned. Adding or removing an entry stops the build until the
// number here is changed too, so an entry cannot drop out of a list unnoticed.
static_assert(std::size(POSITION_RULES) == 9);
static_assert(std::size(PROCEDURE_ABBREVIATIONS) == 29);
static_assert(std::size(PROCEDURE_PATTERNS) == 48);
static_assert(std::size(IMPLANT_MANUFACTURERS) == 31);
static_assert(std::size(IMPLANT_COMPONENTS) == 84);
static_assert(std::size(ACTION_VERBS) == 267);
static_assert(std::size(SETUP_DEVICES) == 24);
static_assert(std::size(GRAFT_SOURCES) == 23);
static_assert(std::size(REPORT_SECTION_HEADERS) == 11);
// Four entries (ActionVerb, NumberWord, SetupWord, GraftMention) are built from the word lists.
static_assert(std::size(kPatterns) + 4 == static_cast<size_t>(Rx::Count));

// Turns a source and its Flag bits into a ready pattern. A faulty source does not fail here: the
// result is an object whose isValid() is false and which matches nothing, so each caller in Tables
// passes the result to check(), directly or in the later loop over the single patterns.
QRegularExpression compile(const QString &source, int flags)
{
    // Starting from no options means case-sensitive, ^ and $ at the ends of the whole text, and a
    // dot that stops at line breaks. Each bit below lifts one of these independently.
    QRegularExpression::PatternOptions opts = QRegularExpression::NoPatternOption;
    if (flags & CI)
        opts |= QRegularExpression::CaseInsensitiveOption;
    // Without this option a pattern such as Rx::ImplantsHeader, which starts with ^, could match
    // only at the very start of a report and not at the start of a later line.
    if (flags & ML)
        opts |= QRegularExpression::MultilineOption;
    // Used by Rx::NumberedSteps, whose (.+?) has to run across line breaks to gather a step that
    // is wrapped over several lines.
    if (flags & DOT)
        opts |= QRegularExpression::DotMatchesEverythingOption;
    QRegularExpression re(source, opts);
    // Asks Qt to compile the pattern now instead of at its first match, so the cost falls into the
    // one-time construction of the tables.
    re.optimize();
    return re;
}

// The form for the tables and word lists, whose entries are C strings. Both overloads end in the
// same flag handling.
QRegularExpression compile(const char *source, int flags)
{
    return compile(QString::fromUtf8(source), flags);
}

// For list entries that are plain words and not patterns. Characters with a meaning in a regular
// expression get a backslash, so "a.b" becomes "a\.b" and matches only a real dot.
QString escaped(const char *text)
{
    return QRegularExpression::escape(QString::fromUtf8(text));
}

// Joins plain words into "one|two|three". The result has no brackets round it, so the caller must
// add them: | binds weakest, and a word boundary written in front would otherwise belong to the
// first word only. With dotIsAny a dot in a list entry stands for one character of any kind, which
// lets one entry cover a hyphen and a blank. ActionVerb also allows up to four more word
// characters, so a listed "drill" would find "drilled" and "drilling".
QString wordAlternation(const char *const *words, size_t count, bool dotIsAny)
{
    QStringList parts;
    for (size_t i = 0; i < count; ++i) {
        // Escaping comes first and the dots are opened up afterwards. In the other order the
        // escape would close them again.
        QString e = escaped(words[i]);
        // This works on the escaped text: "a\.b" goes back to "a.b", while all other escaped
        // characters keep their backslash. It is a plain text replacement, not a pattern.
        if (dotIsAny)
            e.replace(QStringLiteral("\\."), QStringLiteral("."));
        parts << e;
    }
    // The order of the list is kept, and the regex engine tries alternatives from left to right.
    // Where one entry is the beginning of another, the surrounding \b makes it go on to the longer
    // one if the shorter does not end at a word boundary.
    return parts.join(u'|');
}

// Makes the spelling of a graft source tolerant of its separators. "bone-tendon" becomes "bone[
// -]?tendon", which matches "bone-tendon", "bone tendon" and "bonetendon". It adds no capturing
// group, because the caller places the result inside two groups of its own and their numbers must
// not shift.
QString graftSourcePattern(const char *source)
{
    QString out;
    for (QChar c : QString::fromUtf8(source)) {
        // A hyphen, a dot and a blank in the list all mean the same: an optional blank or hyphen.
        // A dot is therefore not a wildcard here, unlike in wordAlternation() with dotIsAny.
        if (c == u'-' || c == u'.' || c == u' ')
            out += QStringLiteral("[ -]?");
        else
            out += QRegularExpression::escape(QString(c));
    }
    return out;
}

// Holds the compiled patterns, filled once by the constructor and afterwards reached only through
// a const reference. Faulty patterns are collected, not thrown, so one bad row leaves the others
// usable. The joined patterns at the end are derived from the lists and single entries, which
// therefore have to be filled first.
struct Tables {
    // Indexed by the numeric value of Rx, with Rx::Count as the size. A slot that no row fills
    // stays a default pattern with empty text, which the constructor reports.
    std::array<QRegularExpression, static_cast<size_t>(Rx::Count)> single;
    QList<LabelledRule> positions;
    // Patterns with a text attached, in the order of their source tables. For the redaction lists
    // that text is the replacement.
    QList<LabelledRx> abbreviations, setupDevices, headers, anesthesia, comorbidities, weightbearing,
        redactLines, redactInline;
    QList<QRegularExpression> procedures, manufacturers, components, dvt, followup, complications;
    // Yes-or-no tests over several patterns at once. They do not tell which part matched, and the
    // groups of the parts are renumbered by the joining; to find the part, walk the list behind
    // it.
    QRegularExpression anyHeader, anyComplication, nonStepAlways, nonStepBeforeOpening;
    // One message for each faulty pattern or unfilled slot, empty when all is well.
    // invalidPatterns() hands it out.
    QStringList invalid;

    // Records a pattern that did not compile and carries on, so a single run lists all the faulty
    // ones.
    void check(const QRegularExpression &re)
    {
        // Gives the pattern text, Qt's message and the offset in the pattern where the error was
        // found. The text identifies the row, since the compiled object no longer knows its Rx
        // value or table.
        if (!re.isValid())
            invalid << QStringLiteral("%1 :: %2 at %3").arg(re.pattern(), re.errorString()).arg(re.patternErrorOffset());
    }

    // Compiles a table row by row and keeps its order. The checks are made here, so the caller
    // only has to store the result.
    QList<LabelledRx> labelled(const LabelledDef *defs, size_t n)
    {
        QList<LabelledRx> out;
        for (size_t i = 0; i < n; ++i) {
            out.append({QString::fromUtf8(defs[i].label), compile(defs[i].source, defs[i].flags)});
            // Checked after the append, on the stored element, so the object tested is the one
            // that goes into the list.
            check(out.last().re);
        }
        return out;
    }
    // For tables whose labels are all empty: compiles them like labelled() and keeps only the
    // patterns.
    QList<QRegularExpression> plain(const LabelledDef *defs, size_t n)
    {
        QList<QRegularExpression> out;
        // Going through labelled() also checks the rows, so a faulty one is reported without a
        // second check here.
        for (const auto &l : labelled(defs, n))
            out << l.re;
        return out;
    }

    // The order of the steps counts: first the single patterns, then the lists, then the joined
    // patterns made from both. Moving a join further up would build it from default patterns or
    // from an empty list, and an empty join would be a pattern that matches everywhere.
    Tables()
    {
        // Faults are not checked in this loop. The loop over all slots further down does it once
        // the four patterns built from word lists are in place as well.
        for (const Def &d : kPatterns) {
            single[static_cast<size_t>(d.id)] = compile(d.source, d.flags);
        }
        // Built from the word lists.
        single[size_t(Rx::ActionVerb)] = compile(
            QStringLiteral("\\b(?:%1)\\w{0,4}\\b").arg(wordAlternation(ACTION_VERBS, std::size(ACTION_VERBS), true)),
            kActionVerbFlags);
        // Group 1 holds the word that was found. The words are taken literally, dots included, and
        // only as whole words, so "one" is not found in "bone".
        single[size_t(Rx::NumberWord)] = compile(
            QStringLiteral("\\b(%1)\\b").arg(wordAlternation(NUMBER_WORDS, std::size(NUMBER_WORDS), false)),
            kNumberWordFlags);
        {
            QStringList parts;
            // Unlike the other word lists used for single patterns, these entries are not escaped:
            // each is a piece of regular expression and must be valid as such. A faulty one would
            // spoil the whole joined SetupWord pattern.
            for (const char *w : SETUP_WORDS)
                parts << QString::fromUtf8(w);
            // The boundaries stand outside the group so that they apply to each entry, not just to
            // the first and the last.
            single[size_t(Rx::SetupWord)] =
                compile(QStringLiteral("\\b(?:%1)\\b").arg(parts.join(u'|')), kSetupWordFlags);
        }
        {
            // Collects the tolerant spellings first, because the joined text is needed twice in
            // the pattern below.
            QStringList sources;
            for (const char *g : GRAFT_SOURCES)
                sources << graftSourcePattern(g);
            const QString src = sources.join(u'|');
            // Both places marked %1 receive the same list, so there are two groups and only one is
            // set by a match. Group 1 is for the source in front, as in "hamstring tendon
            // autograft"; group 2 is for the source behind, as in "autograft using hamstring".
            // Code that reads the source has to look at both.
            single[size_t(Rx::GraftMention)] = compile(
                QStringLiteral("\\b(%1)[ -]*(?:tendon[ -])?(?:auto|allo)?graft"
                               "|\\b(?:autograft|allograft)\\s+(?:using\\s+)?(%1)")
                    .arg(src),
                kGraftFlags);
        }
        // Goes over every slot of the array, not over the table rows, so that a slot without a row
        // is seen too.
        for (const auto &re : single) {
            // An empty pattern is valid for Qt, so check() alone would not notice an unfilled
            // slot. This catches what the count in the static_assert cannot: with one id used
            // twice and another left out the number of rows is still right, but one slot stays
            // empty.
            if (re.pattern().isEmpty())
                invalid << QStringLiteral("a single pattern has no entry in the table");
            check(re);
        }

        // One label can have several patterns. Both the rules and the patterns inside a rule keep
        // the order of the list.
        for (const auto &rule : POSITION_RULES) {
            LabelledRule r{QString::fromUtf8(rule.label), {}};
            for (const char *p : rule.patterns) {
                // A rule's pattern array may hold null entries, which are skipped; passing one on
                // would give an empty pattern, and that matches any text.
                if (p) {
                    r.res << compile(p, kPositionFlags);
                    check(r.res.last());
                }
            }
            positions << r;
        }
        // The abbreviation is what is searched for, and the label is the name that belongs to it.
        for (const auto &a : PROCEDURE_ABBREVIATIONS) {
            // The \b on both sides keeps an abbreviation from being found inside a longer word. It
            // needs a word character at each end, so an entry should begin and end with a letter
            // or digit.
            abbreviations.append({QString::fromUtf8(a.name),
                                  compile(QStringLiteral("\\b%1\\b").arg(escaped(a.abbreviation)), kAbbreviationFlags)});
            check(abbreviations.last().re);
        }
        // These entries are regular expressions in their own right, so they are not escaped and
        // bring their own boundaries where they need them.
        for (const char *p : PROCEDURE_PATTERNS) {
            procedures << compile(p, kProcedurePatternFlags);
            check(procedures.last());
        }
        // Names are escaped, so a dot or an ampersand in one is taken literally. They match in any
        // case but only as whole words.
        for (const char *m : IMPLANT_MANUFACTURERS) {
            manufacturers << compile(QStringLiteral("\\b%1\\b").arg(escaped(m)), kManufacturerFlags);
            check(manufacturers.last());
        }
        // Whole words again, so an entry "screw" does not find "screws"; a plural is found only if
        // the list has it as well.
        for (const char *c : IMPLANT_COMPONENTS) {
            components << compile(QStringLiteral("\\b%1\\b").arg(escaped(c)), kComponentFlags);
            check(components.last());
        }
        for (const char *d : SETUP_DEVICES) {
            // Makes the text for display from the search phrase, so the list needs one spelling
            // only: "bean bag" gives the label "Bean bag".
            QString label = QString::fromUtf8(d);
            // Reads the first character without a test, so the list must not hold an empty entry.
            label[0] = label[0].toUpper();
            // The pattern is built from the unchanged list entry, not from the label; as it is
            // matched in any case, the capital makes no difference to the search.
            setupDevices.append({label, compile(QStringLiteral("\\b%1\\b").arg(escaped(d)), kSetupDeviceFlags)});
            check(setupDevices.last().re);
        }
        // Each header pattern is kept with its key, so a match can be traced to its section. The
        // patterns are regular expressions and are not escaped.
        for (const auto &h : REPORT_SECTION_HEADERS) {
            headers.append({QString::fromUtf8(h.key), compile(h.pattern, kSectionHeaderFlags)});
            check(headers.last().re);
        }
        // Kept with its labels although they are all empty, because the accessor returns the
        // labelled type.
        anesthesia = labelled(kAnesthesia, std::size(kAnesthesia));
        comorbidities = labelled(kComorbidities, std::size(kComorbidities));
        weightbearing = labelled(kWeightbearing, std::size(kWeightbearing));
        redactLines = labelled(kRedactLines, std::size(kRedactLines));
        redactInline = labelled(kRedactInline, std::size(kRedactInline));
        // The three tables from here on have only empty labels, which plain() drops.
        dvt = plain(kDvt, std::size(kDvt));
        followup = plain(kFollowup, std::size(kFollowup));
        complications = plain(kComplications, std::size(kComplications));

        // One-pass tests "does any of these match", for the per-line loops; each part keeps its flags.
        auto anyOf = [&](const QList<QRegularExpression> &parts) {
            // Builds one alternation from the parts, so a line needs one match call instead of one
            // for each pattern.
            QStringList sources;
            for (const QRegularExpression &re : parts) {
                // Case-insensitivity is the only option carried over. A part compiled with ML or
                // DOT would lose it in the joined pattern, so such patterns must not be passed in
                // as they are.
                const bool ci = re.patternOptions() & QRegularExpression::CaseInsensitiveOption;
                // The inline (?i:...) confines the option to its own part, so case-sensitive and
                // case-insensitive parts can stand side by side. A part that refers back to one of
                // its own groups by number would not survive the joining, since groups are counted
                // anew across the whole.
                sources << (ci ? QStringLiteral("(?i:%1)") : QStringLiteral("(?:%1)")).arg(re.pattern());
            }
            // Compiled as case-sensitive, because each part already states its own case rule; CI
            // here would override those without it.
            QRegularExpression re = compile(sources.join(u'|'), CS);
            // A fault in one part makes the whole joined pattern invalid, so it shows up in the
            // messages twice: for the part and for the joined text.
            check(re);
            return re;
        };
        QList<QRegularExpression> headerParts;
        for (const LabelledRx &h : headers)
            headerParts << h.re;
        // Tells whether a line is a section header at all. Which section it opens has to be found
        // in the list of headers.
        anyHeader = anyOf(headerParts);
        // Needs the complications list, which is filled just above.
        anyComplication = anyOf(complications);
        // Copies the chosen single patterns for anyOf(). It reads the array, so it may be used
        // only after all the slots are filled; the copies share their data and cost little.
        auto singles = [&](std::initializer_list<Rx> ids) {
            QList<QRegularExpression> out;
            for (Rx id : ids)
                out << single[size_t(id)];
            return out;
        };
        // Joins findings, billing remarks, attestations and the stock phrase for standard sterile
        // draping. Add a pattern here only if one match is enough to mark the text, as the joined
        // test says nothing about its context.
        nonStepAlways = anyOf(singles({Rx::Finding, Rx::Billing, Rx::Attestation, Rx::DrapedSterile}));
        // Joins tourniquet, anaesthesia, consent, time-out and patient placement. They form a test
        // of their own so that a caller can apply it to some sentences and not to others: a
        // tourniquet, for one, can be mentioned at more than one stage of an operation.
        nonStepBeforeOpening =
            anyOf(singles({Rx::StepTourniquet, Rx::AnesthesiaWords, Rx::Consent, Rx::TimeOut, Rx::Placing}));
    }
};

// The single way to the compiled patterns; the accessors below all come through here.
const Tables &tables()
{
    // Built at the first call and only once, even if several threads arrive together, as C++
    // guarantees for a local static. That first call bears the cost of compiling several hundred
    // patterns. The object lives until the program ends, so the references handed out below stay
    // valid and need not be copied.
    static const Tables t;
    return t;
}

} // namespace

// The id is used as an index without a range check, so it must be a real pattern; Rx::Count is the
// size of the array and lies just past its end.
const QRegularExpression &rx(Rx id) { return tables().single[static_cast<size_t>(id)]; }

// The rules come in the order of POSITION_RULES, which matters to a caller that stops at the first
// rule that fits.
const QList<LabelledRule> &positionRules() { return tables().positions; }
const QList<LabelledRx> &procedureAbbreviations() { return tables().abbreviations; }
const QList<QRegularExpression> &procedurePatterns() { return tables().procedures; }
const QList<QRegularExpression> &manufacturerPatterns() { return tables().manufacturers; }
const QList<QRegularExpression> &componentPatterns() { return tables().components; }
const QList<LabelledRx> &setupDevicePatterns() { return tables().setupDevices; }
const QList<LabelledRx> &sectionHeaderPatterns() { return tables().headers; }
const QList<LabelledRx> &anesthesiaPatterns() { return tables().anesthesia; }
const QList<LabelledRx> &comorbidityPatterns() { return tables().comorbidities; }
const QList<LabelledRx> &weightbearingPatterns() { return tables().weightbearing; }
const QList<QRegularExpression> &dvtPatterns() { return tables().dvt; }
// The interval is in group 1 of each of these patterns; the full match also holds the words around
// it.
const QList<QRegularExpression> &followupPatterns() { return tables().followup; }
const QList<QRegularExpression> &complicationPatterns() { return tables().complications; }
// The label is a replacement that begins with \1, the indentation and bullet of the line. The
// first two rows cover a label with its value on the next line and must stay ahead of the
// single-line rows, which would otherwise replace the label and leave the value standing.
const QList<LabelledRx> &redactionLinePatterns() { return tables().redactLines; }
// To be applied in list order, with the narrow forms ahead of the wider ones. The replacement
// tokens hold no digits, so the number patterns of later rows do not match inside a token left by
// an earlier one.
const QList<LabelledRx> &redactionInlinePatterns() { return tables().redactInline; }

// Meant for one trimmed line at a time, like the header patterns it is joined from.
const QRegularExpression &anySectionHeader() { return tables().anyHeader; }
// Also true for a text that denies a complication, so a match alone does not mean that one
// occurred.
const QRegularExpression &anyComplicationPattern() { return tables().anyComplication; }
const QRegularExpression &anyNonStepPattern() { return tables().nonStepAlways; }
const QRegularExpression &anyNonStepBeforeOpeningPattern() { return tables().nonStepBeforeOpening; }

// Builds the tables if that has not happened yet and returns a copy of the messages. An empty list
// means that each pattern compiled and that no single slot was left unfilled.
QStringList invalidPatterns() { return tables().invalid; }

} // namespace bc::opreport
