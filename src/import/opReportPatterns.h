// Regular expressions of the operative-report parser. Every pattern is defined once, with its
// match flags beside it, in opReportPatterns.cpp, and compiled once on first use.
#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace bc::opreport {

enum class Rx {
    // text helpers
    Whitespace, BlanksRun, BlanksAroundBreak, ManyBreaks, NonPrintable, UnicodeSpace, CarriageReturn,
    NumberedItem, SentenceEnd, SentenceEndLoose, SentenceBreakSimple, UpperHeading, UpperLabel,
    HeaderLookUpper, HeaderLookWord, ThreeCapitals, TrailingPunct, SemicolonSplit,
    // detected procedures
    ProcLeadingNumber, ProcModifierTail, ProcLabelLine, ProcStateWords, ProcHeaderOnly, ProcUnderwent,
    ProcBilling, ProcApplication, ProcAttempted,
    // detected surgeon
    Surgeon1, Surgeon2, Surgeon3, Surgeon4, Surgeon5, Surgeon6, SurgeonDrPrefix,
    // demographics, diagnoses, indications
    Age1, Age2, Age3, MaleWords, FemaleWords, PreopDiagnosis, PostopDiagnosis, IndicationForLead,
    IndicationPatientClause, DiagnosisColon, PresentsWith,
    // position, tourniquet, anaesthesia
    Repositioning, TourniquetWord, TourniquetNegation, TourniquetUse, TourniquetNamed,
    TourniquetNonSterile, TourniquetSterile, AnesthesiaLine, AnesthesiaMention,
    // sutures
    SutureMaterial, SutureClosedWith,
    // implants
    LotCode, SerialCode, RefCode, ExpiryCode, ImplantTrailingClause, UnclosedParen, TrailingConnector,
    ImplantLeadingJunk, ImplantTrailingJunk, WebLink, StopWordName, ImplantSize, QtyBlankDims,
    QtyBlankUnits, QtyBlankSize, QtyTimesBefore, QtyTimesAfter, QtyLabel, QtyParen, QtyLeadingNumber,
    ImplantsHeader, ImplantItemSplit, ImplantOneLineSplit, ImplantItemSkip, ImplantItemLead, TrailingAnd,
    SpaceBeforeComma, TrialWords, MakerCut, ComponentCut, GenericComponent, SpacerWord, SpacerQualifier,
    WasPlaced, PlacedLead, PlacedBadStart, ImplantNoun, GraftMillimetres, Wire, ClauseBreak, GenericMention,
    // post-operative plan
    WeightbearingDuration, Brace, PhysicalTherapy, WoundCare, Medications, Dressings, Cryotherapy,
    // notes, complications, critical marks
    Preference, ComplicationDeny, Critical,
    // sentence classes and the pre-operative opening
    TourniquetDown, WhoPerformed, DrapeWords, IncisionWords, IncisionStart, CompoundSplit,
    // steps
    StepListMarker, StepLeadConjunction, Finding, Billing, Attestation, DrapedSterile, AnesthesiaWords,
    Consent, TimeOut, Placing, StepTourniquet, LeadIn, NumberedSteps, SubHeading,
    // outline form
    OutlineBullet, NonAscii, OutlineNumbered, OutlineSetupName, OutlineDrapeName, OutlineSkipName,
    OutlineDrapeWord,
    // positioning and draping sentences
    PositioningWords, PositioningExcluded, DrapingProduct, DrapingAct, DressingWord, DrapingWordStrict,
    // redaction
    RedactName1, RedactName2, RedactName3, RedactName4, RedactAgeName, NamePartSplit,
    RedactNameLabelled, RedactNameGeneric, RedactNameNextLine, RedactAgeNameWide, RedactAgeOver89,
    // built from the word lists
    ActionVerb, NumberWord, SetupWord, GraftMention,
    Count
};

const QRegularExpression &rx(Rx id);
// Whether the pattern matches anywhere in the text.
inline bool has(Rx id, const QString &text) { return rx(id).match(text).hasMatch(); }

// A pattern with the label it gives when it matches.
struct LabelledRx {
    QString label;
    QRegularExpression re;
};
// A rule with one or more patterns; it matches when any of them does.
struct LabelledRule {
    QString label;
    QList<QRegularExpression> res;
};

const QList<LabelledRule> &positionRules();
const QList<LabelledRx> &procedureAbbreviations(); // label: the full name
const QList<QRegularExpression> &procedurePatterns();
const QList<QRegularExpression> &manufacturerPatterns();
const QList<QRegularExpression> &componentPatterns();
const QList<LabelledRx> &setupDevicePatterns();     // label: "Leg holder", ...
const QList<LabelledRx> &sectionHeaderPatterns();   // label: the section key
const QList<LabelledRx> &anesthesiaPatterns();      // label unused
const QList<LabelledRx> &comorbidityPatterns();
const QList<LabelledRx> &weightbearingPatterns();
const QList<QRegularExpression> &dvtPatterns();
const QList<QRegularExpression> &followupPatterns();
const QList<QRegularExpression> &complicationPatterns();
// Line replacements and inline replacements of the redaction, label = replacement text.
const QList<LabelledRx> &redactionLinePatterns();
const QList<LabelledRx> &redactionInlinePatterns();

// Alternations of several patterns above, each part with its own flags: one match call tells
// whether any of them matches.
const QRegularExpression &anySectionHeader();              // the section headers
const QRegularExpression &anyComplicationPattern();        // the complication patterns
const QRegularExpression &anyNonStepPattern();             // finding, billing, attestation, draped
const QRegularExpression &anyNonStepBeforeOpeningPattern(); // tourniquet, anaesthesia, consent, time-out, placing

// Patterns of every table that fail to compile, with their error; empty when all are sound.
QStringList invalidPatterns();

} // namespace bc::opreport
