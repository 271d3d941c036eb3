/*
 * Holds the guided tour's script, the rules for moving through it, the check for whether to show
 * it, and the help topics. A step is a list of picture frames whose hotspots name positions kept
 * in a separate table; pressMarker takes a step, a frame and a hotspot and answers where the tour
 * goes next. The functions keep no current position, so the caller must hold the frame index and
 * pass it back in. The flag that a device has seen the tour is reached through a pair of read and
 * write functions, which lets the same logic run over different storage.
 */
#include "settings/guidedTour.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "demo/demoMode.h"
#include "shell/keyRouter.h"

namespace bc::settings {

namespace {

// Builds a hotspot whose press moves the tour to the next frame: the last field, advance, is true.
// pressMarker and advancingHotspot both branch on that field, so choosing between this helper and
// stay decides how the marker behaves.
TourHotspot go(const char *pos, const QString &label, const QString &does)
{
    // The position name is a plain ASCII key, so Latin-1 conversion is enough. Text for the reader
    // goes through QStringLiteral instead, since it holds characters such as "…" and "→" that
    // would be garbled here.
    return {QString::fromLatin1(pos), label, does, true};
}

// Builds a hotspot that explains a control without moving on. Pressing it leaves the frame as it
// is and makes pressMarker hint at the frame's advancing hotspot, so a frame with one of these
// should also offer a go hotspot.
TourHotspot stay(const char *pos, const QString &label, const QString &does)
{
    return {QString::fromLatin1(pos), label, does, false};
}

// Takes the picture's bare name, with no folder or extension, because tourImage adds both. Leaving
// out the hotspots makes a frame with nothing to press, as used for the closing picture of most
// strips and for the single picture of a still.
TourFrame frame(const char *img, const QString &caption, QList<TourHotspot> hotspots = {})
{
    return {QString::fromLatin1(img), caption, std::move(hotspots)};
}

// Builds a step of exactly one picture. The fourth field is true here and false in strip, which is
// what tells the two kinds apart; the frame has no hotspots, so pressMarker finds no valid index
// in it and returns the frame unchanged.
TourStep still(const QString &title, const QString &blurb, const QString &callout, const char *img, const QString &caption)
{
    return {title, blurb, callout, true, {frame(img, caption)}};
}

// Builds a step of several frames walked through in list order. The list is taken by value and
// moved on, so the frames written inline in TOUR_STEPS are not copied a second time here. An empty
// callout, written as {} in the table, means the step has none.
TourStep strip(const QString &title, const QString &blurb, const QString &callout, QList<TourFrame> frames)
{
    return {title, blurb, callout, false, std::move(frames)};
}

} // namespace

// The whole script, in the order the steps are told: a still to open, ten strips, and a still to
// close. In each strip, every frame before the last has exactly one go hotspot, so there is one
// way forward from it. Keep that when adding a frame: without a go hotspot the frame has no marker
// that leads on, and with two, advancingHotspot would hint at the first alone.
const QList<TourStep> &TOUR_STEPS()
{
    // Built once, on the first call, and never changed, so references to it and to its steps stay
    // valid for the life of the program. Blurbs carry bold tags, while titles and labels hold bare
    // ampersands, as in "Videos & Notes"; the two kinds of text therefore cannot be swapped
    // without care. The same picture may serve in several steps: "16-procedure-open" opens the
    // tour and also starts the literature and assistant strips, so replacing that image changes
    // all three.
    static const QList<TourStep> steps{
        still(QStringLiteral("Welcome to Bramblecrest"),
              QStringLiteral("Everything here hangs off three things, in this order: a <b>specialty</b>, a <b>surgeon</b> "
                             "and a <b>procedure</b>. A preference card is one surgeon’s way of doing one procedure."),
              QStringLiteral("Start with the specialty, then add the surgeon, then the procedure. The card for that "
                             "surgeon and procedure is then ready to fill in."),
              "16-procedure-open",
              QStringLiteral("A preference card open for one surgeon, with its tabs across the top.")),
        strip(QStringLiteral("Add a specialty"),
              QStringLiteral("Specialties group your procedures in the sidebar, for example <b>Sports</b>, "
                             "<b>Trauma</b> or <b>Hand</b>."),
              {},
              {frame("00a-procedures-before-specialty", QStringLiteral("An empty library: no specialty yet."),
                     {go("newSpecialtyBtn", QStringLiteral("+ New Specialty"),
                         QStringLiteral("Opens a short form for the new specialty’s name."))}),
               frame("00b-add-specialty-form", QStringLiteral("Type the specialty’s name in the form."),
                     {go("specialtyFormAdd", QStringLiteral("Add"),
                         QStringLiteral("Saves the specialty and lists it in the sidebar."))}),
               frame("00d-specialty-in-dropdown",
                     QStringLiteral("The new specialty is in the list, ready for its procedures."))}),
        strip(QStringLiteral("Add the surgeon"),
              QStringLiteral("Each surgeon keeps <b>their own cards</b>. Add the attendings you work with."), {},
              {frame("02-surgeons", QStringLiteral("The Surgeons page lists everyone you keep cards for."),
                     {go("addSurgeonBtn", QStringLiteral("+ Add Surgeon"),
                         QStringLiteral("Opens the form for a new surgeon."))}),
               frame("02b-add-surgeon-form", QStringLiteral("Enter the surgeon’s name and pick their specialties."),
                     {go("surgeonFormAdd", QStringLiteral("Add"),
                         QStringLiteral("Saves the surgeon. Their cards start empty and fill in as you go."))})}),
        strip(QStringLiteral("Add the procedure"),
              QStringLiteral("A procedure belongs to a specialty. Its <b>shared content</b> (indications, anatomy, "
                             "evidence) is the same for every surgeon; the card is each surgeon’s own."),
              {},
              {frame("03-procedures-list", QStringLiteral("The procedures of a specialty in the sidebar."),
                     {go("newProcedureBtn", QStringLiteral("+ New Procedure"),
                         QStringLiteral("Opens the form for a new procedure."))}),
               frame("03b-add-procedure-form", QStringLiteral("Name the procedure and choose its specialty."),
                     {go("procedureFormAdd", QStringLiteral("Add"),
                         QStringLiteral("Saves the procedure and opens its card."))})}),
        strip(QStringLiteral("Tour the tabs"),
              QStringLiteral("A card has ten tabs, from <b>Overview</b> to <b>Videos</b>. Each keeps one part of "
                             "how the case is done."),
              {},
              {frame("tab-procedure-steps", QStringLiteral("Procedure Steps: the case in order, with pictures per step."),
                     {go("tabCaseCart", QStringLiteral("Case Cart"),
                         QStringLiteral("Shows the instruments and trays to pull for the case."))}),
               frame("tab-case-cart", QStringLiteral("Case Cart: what to have open and what to keep on hand."),
                     {go("tabImplants", QStringLiteral("Implants"),
                         QStringLiteral("Shows the implants, their makers and their sizes."))}),
               frame("tab-implants", QStringLiteral("Implants: the system and sizes this surgeon uses."))}),
        strip(QStringLiteral("Import an Op Report"),
              QStringLiteral("Paste an operative note and Bramblecrest pulls the <b>steps</b>, <b>implants</b> and "
                             "<b>positioning</b> out of it. The reading happens on this computer."),
              QStringLiteral("Patient identifiers are taken out of the text before anything is shown or saved."),
              {frame("25-sidebar-import-op-report", QStringLiteral("The import starts from the sidebar."),
                     {go("importOpReportNav", QStringLiteral("Import Op Report..."),
                         QStringLiteral("Opens the import, where you paste or drop a report."))}),
               frame("27-import-op-report-pasted", QStringLiteral("A report pasted into the import."),
                     {go("extractDataBtn", QStringLiteral("Extract Data"),
                         QStringLiteral("Reads the report and finds the surgeon, the procedure and the card’s fields."))}),
               frame("28-import-op-report-confirm", QStringLiteral("Check the surgeon and procedure it found."),
                     {go("editReviewBtn", QStringLiteral("Edit & Review Extracted Data →"),
                         QStringLiteral("Shows every extracted field so you can correct it before saving."))}),
               frame("30-import-op-report-review-bottom", QStringLiteral("The end of the review, with the save button."),
                     {go("confirmSaveBtn", QStringLiteral("Confirm & Save to Procedure"),
                         QStringLiteral("Merges the reviewed fields into the card."))}),
               frame("31-import-op-report-done", QStringLiteral("Done: the card now holds what the report said."))}),
        strip(QStringLiteral("Literature search"),
              QStringLiteral("Search PubMed from the card and keep the papers that matter in the card’s "
                             "<b>Evidence</b> tab."),
              {},
              {frame("16-procedure-open", QStringLiteral("The literature strip sits at the right edge of the card."),
                     {go("literatureTab", QStringLiteral("LITERATURE"),
                         QStringLiteral("Opens the literature search beside the card."))}),
               frame("18-literature-results", QStringLiteral("Results for the procedure, newest first."),
                     {stay("litSearchInput", QStringLiteral("Search clinical evidence"),
                           QStringLiteral("Searches PubMed for the words you type.")),
                      go("addToEvidenceBtn", QStringLiteral("+ Add to Evidence"),
                         QStringLiteral("Saves the paper as a reference in the Evidence tab."))}),
               frame("20-evidence-with-pubmed-ref", QStringLiteral("The paper is now in the card’s Evidence tab."))}),
        strip(QStringLiteral("Videos & Notes"),
              QStringLiteral("Keep <b>technique videos</b> with the card, and your own <b>notes</b> in the "
                             "notebook."),
              {},
              {frame("20-evidence-with-pubmed-ref", QStringLiteral("The card’s tabs, with Videos at the end."),
                     {go("tabVideos", QStringLiteral("Videos"),
                         QStringLiteral("Shows the card’s videos and video links."))}),
               frame("21-videos-tab", QStringLiteral("The Videos tab: uploaded files and saved links."),
                     {stay("uploadVideoBtn", QStringLiteral("+ Upload Video"),
                           QStringLiteral("Adds a video file from this computer to the card.")),
                      stay("videoUrlInput", QStringLiteral("Paste a video link here"),
                           QStringLiteral("Saves a link to an online video with the card.")),
                      go("sidebarNotes", QStringLiteral("Notes"),
                         QStringLiteral("Opens the notebook: sections and pages of your own notes."))}),
               frame("07-notes", QStringLiteral("The notebook, with sections on the left and the page on the right."))}),
        strip(QStringLiteral("X-ray annotation"),
              QStringLiteral("Add pre-op, intra-op and post-op films to the card and <b>plan on them</b>: lines, "
                             "angles, labels and implant templates."),
              {},
              {frame("tab-procedure-steps", QStringLiteral("The card’s tabs, with X-Rays among them."),
                     {go("tabXrays", QStringLiteral("X-Rays"),
                         QStringLiteral("Shows the card’s x-rays by phase."))}),
               frame("tab-x-rays", QStringLiteral("An empty X-Rays tab."),
                     {go("addImageFirst", QStringLiteral("+ Add Image"),
                         QStringLiteral("Adds an x-ray picture from this computer."))}),
               frame("12-xray-uploaded", QStringLiteral("The x-ray is on the card."),
                     {go("xrayEditorBtn", QStringLiteral("X-ray Editor"),
                         QStringLiteral("Opens the planning editor over the picture."))}),
               frame("13-xray-editor", QStringLiteral("The planning editor with its tools down the side."))}),
        strip(QStringLiteral("The AI Assistant"),
              QStringLiteral("Ask questions about the open card. The assistant uses <b>your own Claude key</b>, "
                             "which you add once in Settings."),
              {},
              {frame("16-procedure-open", QStringLiteral("The AI button is in the top bar."),
                     {go("aiButton", QStringLiteral("✨ AI"), QStringLiteral("Opens the assistant beside the card."))}),
               frame("22-ai-not-connected", QStringLiteral("Without a key, the assistant asks for one."),
                     {go("aiGoToSettings", QStringLiteral("Go to Settings →"),
                         QStringLiteral("Takes you to the API keys in Settings."))}),
               frame("15-settings-api-keys", QStringLiteral("The API keys in Settings."),
                     {stay("geminiKeyInput", QStringLiteral("Gemini API key"),
                           QStringLiteral("Holds a Gemini key, used for the literature summaries.")),
                      go("claudeKeyInput", QStringLiteral("Claude API key"),
                         QStringLiteral("Holds the Claude key the assistant uses. Both keys sync between your "
                                        "computers."))}),
               frame("22b-ai-connected-empty", QStringLiteral("With a key saved, the assistant is ready."),
                     {go("aiInput", QStringLiteral("Ask about this procedure…"),
                         QStringLiteral("Sends your question with the open card as context."))}),
               frame("24-ai-acl-answer", QStringLiteral("An answer about the open card."))}),
        strip(QStringLiteral("OR Session mode"),
              QStringLiteral("On the day of the case, <b>OR Mode</b> shows the card as one checklist you can tick "
                             "through."),
              QStringLiteral("OR Mode saves nothing: the ticks are cleared when you leave it."),
              {frame("tab-procedure-steps", QStringLiteral("The OR Mode switch is in the top bar."),
                     {go("orModeButton", QStringLiteral("OR Mode"),
                         QStringLiteral("Switches the card to its checklist view for the case."))}),
               frame("06-or-mode", QStringLiteral("OR Mode: the whole case on one screen."))}),
        still(QStringLiteral("It all syncs"),
              QStringLiteral("Sign in on another computer and your <b>library</b> and your <b>API keys</b> follow "
                             "you there."),
              QStringLiteral("Settings → Cloud Sync shows what is waiting to go up and lets you pull at once."),
              "14-settings-cloud-sync", QStringLiteral("Cloud Sync in Settings, with the state of this computer.")),
    };
    return steps;
}

// Looks up a hotspot's place by the name given to go or stay. The names are matched as plain
// strings, so a misspelt one is not caught by the compiler; it just lands on the fallback.
HotspotPosition hotspotPosition(const QString &name)
{
    // An unknown name gives the point 50, 50. From there markerPlacement centres the label and
    // leaves below false, and popupCorner returns false for both of its values, so the marker
    // still has a usable place.
    return HOTSPOT_POSITIONS().value(name, HotspotPosition{50, 50});
}

// Chooses where a marker's label goes from the marker's position, keeping it away from the nearer
// edges of the picture. A marker at x 80, y 10 gets Right alignment and a label below it; one at x
// 50, y 90 gets Center and a label above.
MarkerPlacement markerPlacement(HotspotPosition at)
{
    MarkerPlacement p;
    // The outer quarters get side alignment and the middle half is centred. Both comparisons are
    // strict, so exactly 25 and exactly 75 still count as Center.
    p.align = at.x < 25 ? LabelAlign::Left : at.x > 75 ? LabelAlign::Right : LabelAlign::Center;
    // A marker in the upper half has its label below it, where there is more room. At exactly 50
    // the label goes above.
    p.below = at.y < 50;
    return p;
}

// Reduces the position to two yes-or-no answers, one for each axis, so the popup's corner depends
// just on the quarter of the picture the marker is in.
PopupCorner popupCorner(HotspotPosition at)
{
    // The vertical answer comes first and the horizontal one second, because the braces fill the
    // fields by position. A marker at x 80, y 10 gives true, false. Exactly 50 counts as not less,
    // the same boundary markerPlacement uses for below.
    return {at.y < 50, at.x < 50};
}

// Finds the marker that leads on from a frame, which pressMarker hands out as its hint. The result
// is a copy, so it stays usable whatever happens to the frame it came from.
std::optional<TourHotspot> advancingHotspot(const TourFrame &frame)
{
    // The first match in list order wins, and stay hotspots before it are skipped. On the results
    // frame of the literature strip the search box comes first but "+ Add to Evidence" is
    // returned.
    for (const TourHotspot &h : frame.hotspots)
        if (h.advance)
            return h;
    // Normal for a frame without hotspots, such as a closing picture, so callers must test the
    // optional before using it.
    return std::nullopt;
}

// Works out the result of pressing one marker and changes nothing itself; the caller applies the
// returned frame. Take the results frame of the literature strip, index 1. Pressing hotspot 0, the
// search box, keeps frame 1 and hints at "+ Add to Evidence". Pressing hotspot 1 gives frame 2
// with moved set and no hint, because frame 2 has no hotspots.
MarkerPress pressMarker(const TourStep &step, int frame, int hotspot)
{
    MarkerPress out;
    // Set before the checks, so each path that does not advance reports the frame the caller
    // passed in.
    out.frame = frame;
    // The order of these tests matters: the frame index must be proved valid before
    // step.frames[frame] is read to check the hotspot index. A bad index of either kind gives back
    // the same frame with no hint, and the number is returned as it came, not clamped into range.
    if (frame < 0 || frame >= step.frames.size() || hotspot < 0 || hotspot >= step.frames[frame].hotspots.size())
        return out;
    const TourHotspot &pressed = step.frames[frame].hotspots[hotspot];
    if (pressed.advance) {
        // On a step's last frame there is nowhere further to go, so the press leaves the result as
        // it stands. In the surgeon strip, "Add" sits on frame 1 of 2: 1 + 1 is not less than 2,
        // so the frame stays 1 and there is no hint. Going on to the next step is left to the
        // caller.
        if (frame + 1 < step.frames.size()) {
            out.frame = frame + 1;
            out.moved = true;
            // The hint is taken from the new frame, not the pressed one, so it points at what to
            // press next. It must come after out.frame is updated.
            out.hint = advancingHotspot(step.frames[out.frame]);
        }
    } else {
        // The marker just explained something, so the hint names the one on this same frame that
        // does lead on.
        out.hint = advancingHotspot(step.frames[frame]);
    }
    return out;
}

// Pairs a reader and a writer over the same storage. They must match: if one used the session and
// the other the device, a tour marked as seen would be offered again. The mode is looked at when
// this is called and is fixed in the returned pair, so ports should be fetched after demo mode is
// settled.
TourFlagPorts deviceTourFlag()
{
    // The demo writes nothing to the device: its flag lives as long as the process.
    if (demo::isDemoMode())
        return {[](const QString &key) { return sessionStorage().getItem(key); },
                [](const QString &key, const QString &value) { sessionStorage().setItem(key, value); }};
    // Outside the demo the flag goes to local storage, which belongs to the device and not to the
    // account; shouldShowTour receives the account's side separately as onboardedAt.
    return {[](const QString &key) { return localStorage().getItem(key); },
            [](const QString &key, const QString &value) { localStorage().setItem(key, value); }};
}

// Decides whether to open the tour and, when the answer is yes, records it as seen in the same
// call. Asking is therefore not a harmless query: a second call with the same ports normally
// returns false. Call it once, at the point where the tour can really be shown, and keep the
// answer.
bool shouldShowTour(const store::OptText &onboardedAt, const TourFlagPorts &flag)
{
    // A recorded onboarding settles the matter before the device is consulted, so the flag is
    // neither read nor written in this case.
    if (onboardedAt)
        return false;
    try {
        // Just the exact text "true", as markTourSeen writes it, counts as seen. A missing flag or
        // any other value lets the tour go ahead.
        if (flag.read(kTourDeviceFlag) == QStringLiteral("true"))
            return false;
    } catch (...) {
        // A device whose storage cannot be read is treated as one that has seen the tour.
        bc::logCaught(QStringLiteral("Could not read whether this device showed the tour"));
        // Showing nothing is the quieter choice here: if the read kept failing, the other answer
        // would bring the tour up each time this was asked.
        return false;
    }
    // Marked before the tour opens rather than when it ends, so closing the program halfway
    // through does not bring it back. If the write fails, the tour is still shown now and may be
    // offered again later.
    markTourSeen(flag);
    return true;
}

// Writes the flag that shouldShowTour reads, through the same ports. Writing it twice does no
// harm, since the value is the same each time.
void markTourSeen(const TourFlagPorts &flag)
{
    try {
        flag.write(kTourDeviceFlag, QStringLiteral("true"));
    } catch (...) {
        // The failure is logged and goes no further, because a flag that cannot be saved should
        // not stop the tour. Callers get no sign of it, and shouldShowTour relies on this call not
        // throwing for a storage error.
        bc::logCaught(QStringLiteral("Could not note on this device that the tour was shown"));
    }
}

// Completes the bare name kept in a frame: "07-notes" becomes "/how-to/07-notes.png". Names in the
// script must leave out the folder and the extension, or they would appear twice.
QString tourImage(const QString &name)
{
    return QStringLiteral("/how-to/") + name + QStringLiteral(".png");
}

// Fills in the platform the program is running on. The other overload takes it as an argument, so
// the wording for either platform can be produced on any machine.
QList<HelpTopic> HELP_TOPICS()
{
    return HELP_TOPICS(shell::isMacPlatform());
}

// Builds the list anew on each call, unlike TOUR_STEPS, because the shortcuts inside the text
// depend on mac; one static list would keep the wording of whichever call came first. The tour
// repeats some of these facts, such as the ten tabs of a card and OR Mode saving nothing, so a
// change to one text usually needs the same change in the other.
QList<HelpTopic> HELP_TOPICS(bool mac)
{
    // Names the modifier as "Mod" and leaves it to formatShortcut to write it for the platform, so
    // no topic spells out a modifier key itself. The lambda copies mac and takes a single ASCII
    // key, such as "F" or "/".
    const auto keys = [mac](const char *key) { return shell::formatShortcut({QStringLiteral("Mod"), QString::fromLatin1(key)}, mac); };
    // Made ahead of the list but used in its last topic, on saving and backup. The other shortcuts
    // are formatted where they appear in the text.
    const QString save = keys("S");
    // Each topic is an icon, a title and a body, filled by position, in the order listed. Bodies
    // that mention shortcuts are joined from pieces with +, so the spaces at the ends of those
    // pieces are part of the text and must be kept. The keys are written here by hand: a shortcut
    // changed elsewhere has to be changed in these topics too.
    return {
        {QStringLiteral("📋"), QStringLiteral("Procedures"),
         QStringLiteral("Pick a specialty in the sidebar to see its procedures, then a procedure and a surgeon to open "
                        "that surgeon’s card. A card has ten tabs: Overview, Positioning, Procedure Steps, X-Rays, Case "
                        "Cart, Implants, Pearls & Pitfalls, Post-Op, Evidence and Videos. Click the star on a card to "
                        "keep it among your favorites.")},
        {QStringLiteral("🩺"), QStringLiteral("Study Mode vs OR Mode"),
         QStringLiteral("Study Mode is where you read and edit a card, tab by tab. OR Mode shows the same card as one "
                        "checklist for the day of the case: tick steps and items as you go. OR Mode saves nothing; its "
                        "ticks are cleared when you switch back.")},
        {QStringLiteral("👤"), QStringLiteral("Surgeons"),
         QStringLiteral("Each surgeon has their own card for each procedure. Add surgeons from the Surgeons page, give "
                        "them their specialties and a photo, and copy sections from another surgeon’s card when two "
                        "people do a case alike.")},
        {QStringLiteral("🔢"), QStringLiteral("Procedure Steps"),
         QStringLiteral("List the case step by step. Each step can hold pictures and notes. Drag steps to reorder them; "
                        "a deleted step can be brought back with undo.")},
        {QStringLiteral("🛏️"), QStringLiteral("Positioning"),
         QStringLiteral("Choose one of the standard positions (supine, prone, lateral decubitus, beach chair and "
                        "others) to show its picture, then write the setup and draping. The pick lists for tables, "
                        "bumps and supports can be edited to match your rooms.")},
        {QStringLiteral("🦴"), QStringLiteral("X-Ray Annotation & Pre-Op Planning"),
         QStringLiteral("Add x-rays to a card by phase, then open the X-ray Editor to plan on them: draw, trace "
                        "fragments, add arrows, lines, angles and labels, cut out and move fragments, and place "
                        "screw, plate, nail and wire templates at a calibrated scale. Undo and redo work inside the "
                        "editor, and the plan is kept with the picture.")},
        {QStringLiteral("📄"), QStringLiteral("Annotating PDFs & Documents"),
         QStringLiteral("Open a PDF or Word file attached to a card to read it inside the program. Select text to "
                        "highlight it or add a note; your marks are saved with the file.")},
        {QStringLiteral("📚"), QStringLiteral("Evidence"),
         QStringLiteral("The Evidence tab keeps the papers behind a procedure: title, authors, journal, year, level of "
                        "evidence, a link and your notes. Add them by hand or from the literature search.")},
        {QStringLiteral("🎬"), QStringLiteral("Videos"),
         QStringLiteral("The Videos tab keeps technique videos: upload a file from this computer or paste a link to an "
                        "online video. YouTube links play in a window of their own; other links open in your browser.")},
        {QStringLiteral("🗂️"), QStringLiteral("Files & Media Library"),
         QStringLiteral("Pictures, documents and videos can be added to a card by picking, pasting or dropping them. "
                        "Settings → Media Library lists every stored file, where it belongs and its size, and lets you "
                        "preview, rename, download or delete it.")},
        {QStringLiteral("🔗"), QStringLiteral("Links"),
         QStringLiteral("The Links page keeps the web sites you use often, with a few useful ones to start with. Add "
                        "your own, and they follow you to your other computers.")},
        {QStringLiteral("✨"), QStringLiteral("AI Assistant"),
         QStringLiteral("The assistant answers questions about the open card. It needs your own Claude API key, added "
                        "in Settings → API Keys. The Literature Search summary can use either Gemini or Claude.")},
        {QStringLiteral("🔍"), QStringLiteral("Search Everywhere"),
         QStringLiteral("Press ") + keys("F") +
             QStringLiteral(", or click Search in the sidebar, to search procedures, surgeons, videos, notes and evidence at once. "
                            "It searches your own library only. With a PDF or Word file open, the same keys find text "
                            "inside that file.")},
        {QStringLiteral("⌨️"), QStringLiteral("Keyboard Shortcuts"),
         QStringLiteral("Press ") + keys("/") + QStringLiteral(" to see every shortcut. The usual ones work: ") + keys("F") +
             QStringLiteral(" search, ") + keys("N") + QStringLiteral(" new procedure, ") + keys("P") +
             QStringLiteral(" print OR checklist, ") + keys(",") + QStringLiteral(" settings, plus copy, paste, undo and save.")},
        {QStringLiteral("🔬"), QStringLiteral("Literature Search"),
         QStringLiteral("Open the LITERATURE strip at the right edge of a card to search PubMed for the procedure. Read "
                        "the abstracts, ask for a short AI summary of the results, and add a paper to the card’s "
                        "Evidence with one click.")},
        {QStringLiteral("📦"), QStringLiteral("Templates — Export & Import"),
         QStringLiteral("From the Templates page, export your whole library or one surgeon’s card as a .brcr file, "
                        "embedded pictures and documents included, and import one back on another computer or from a "
                        "colleague. Surgeon profiles and single-card template files move the same way.")},
        {QStringLiteral("📝"), QStringLiteral("Import Operative Report"),
         QStringLiteral("Paste or drop an operative report and the program pulls the surgeon, procedure, positioning, "
                        "steps and implants out of it for you to review before saving. The report is read on this "
                        "computer: patient identifiers are removed and no AI service is called.")},
        {QStringLiteral("⭐"), QStringLiteral("Favorites"),
         QStringLiteral("Star the cards you open most. They are listed on the Favorites page, one click away.")},
        {QStringLiteral("☁️"), QStringLiteral("Cloud Sync"),
         QStringLiteral("When you are signed in, your specialties, surgeons, procedures, cards, pictures, documents, "
                        "notes, links and settings sync to your account and to your other computers. Changes made "
                        "offline wait and go up when you are back online. Your AI API keys sync between your "
                        "computers too.")},
        {QStringLiteral("💾"), QStringLiteral("Saving & Backup"),
         QStringLiteral("Your work is saved automatically every 5 minutes and when the window closes; press ") + save +
             QStringLiteral(" to save at once. The library lives in a database on this computer that syncs to your "
                            "account, and attached files are kept in cloud storage. Settings → Backup & Restore writes "
                            "a copy of the library to a file and restores from one. The encrypted fields of a backup "
                            "open only on the computer and the account that made it.")},
    };
}

} // namespace bc::settings
