// The global search over a small corpus: which items each query finds, with their ids, titles,
// subtitles and tabs, in the order Search Everywhere lists them.
#include "catalogue/globalSearch.h"
#include "support/printers.h"
#include "text/htmlText.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <random>

using namespace bc;
using namespace bc::catalogue;


namespace {

// Wraps each row in a record of its own and keeps the order. The order matters because hits with
// equal scores come out in store order.
template <class T> store::List<T> listOf(std::vector<T> rows)
{
    std::vector<store::Rec<T>> out;
    for (auto &r : rows)
        out.push_back(store::makeRec(std::move(r)));
    return store::makeList(std::move(out));
}

// Reduces hits to their ids in result order, so a single comparison checks both what was found and
// where it stands.
QStringList ids(const GlobalSearchHits &hits)
{
    QStringList out;
    for (const auto &h : hits)
        out << h.id;
    return out;
}

// Returns a copy of the first hit with this id, or nullopt when the search did not produce it.
std::optional<GlobalSearchHit> find(const GlobalSearchHits &hits, const QString &id)
{
    for (const auto &h : hits)
        if (h.id == id)
            return h;
    return std::nullopt;
}

// The specialty defaults to "knee" because most rows here use it; pass another id to place a
// procedure elsewhere.
db::Procedure procedure(const char *id, const char *name, const char *specialty = "knee")
{
    db::Procedure p;
    p.id = QString::fromUtf8(id);
    p.name = QString::fromUtf8(name);
    p.subspecialty_id = QString::fromUtf8(specialty);
    return p;
}

// Builds a JSON object from literal pairs. The keys are read as Latin-1, so they should be plain
// ASCII; the values are stored as given.
QJsonObject object(std::initializer_list<std::pair<const char *, QJsonValue>> fields)
{
    QJsonObject o;
    for (const auto &[k, v] : fields)
        o.insert(QLatin1String(k), v);
    return o;
}

// Three knee procedures and a hand one, two surgeons, and a little of everything else.
GlobalSearchCorpus corpus()
{
    // The texts are planted for the queries below: "medial" is spread over nearly all kinds of
    // item, while words such as "acl", "graft" and "20985" each stand in a single place. Changing
    // a text here can therefore add or remove hits in several tests.
    GlobalSearchCorpus c;
    c.subspecialties = listOf<db::Subspecialty>({{QStringLiteral("knee"), QStringLiteral("Knee"), 0, {}},
                                                 {QStringLiteral("hand"), QStringLiteral("Hand"), 0, {}}});
    // The order is used as the tie-break for equal scores. The specialty "unknown" has no row
    // above, which gives that procedure an empty subtitle.
    c.procedures = listOf<db::Procedure>({procedure("revision", "Revision Knee Surgery"),
                                          procedure("tka", "Total Knee Arthroplasty"),
                                          procedure("tka_exact", "TKA"),
                                          procedure("id", "Irrigation and Debridement (I&D)", "unknown"),
                                          procedure("ctr", "Carpal Tunnel Release", "hand")});
    db::Surgeon a;
    a.id = QStringLiteral("dr_a");
    a.name = QStringLiteral("Ada Stone");
    // Three situations for the specialty text: two linked specialties here, none at all for dr_b,
    // and only a primary one for dr_c.
    a.subspecialty_ids = {QStringLiteral("knee"), QStringLiteral("hand")};
    db::Surgeon b;
    b.id = QStringLiteral("dr_b");
    b.name = QStringLiteral("Ben Hale");
    db::Surgeon c2;
    c2.id = QStringLiteral("dr_c");
    c2.name = QStringLiteral("Cy Knee");
    c2.primary_specialty_id = QStringLiteral("knee");
    c.surgeons = listOf<db::Surgeon>({a, b, c2});

    db::SharedContent shared;
    shared.procedure_id = QStringLiteral("revision");
    // The tag sits right against the word, so finding "arthroplasty" shows that markup is taken
    // out before the text is split into words.
    shared.overview = QStringLiteral("<p>Failed <b>arthroplasty</b> components</p>");
    // The second link has an empty title and is therefore listed by its address.
    shared.video_links = {object({{"id", 11}, {"url", "https://video.example/knee"}, {"title", "Knee exposure"}}),
                          object({{"id", 12}, {"url", "https://video.example/other"}, {"title", ""}})};
    // The second reference has no title and no authors, so its hit falls back to a fixed title and
    // shows just the procedure name below it.
    shared.evidence = {object({{"id", 21}, {"title", "Knee outcomes"}, {"authors", "Lee J"}, {"journal", "J Joint"}}),
                       object({{"id", 22}, {"title", ""}, {"notes", "knee cohort"}})};
    c.shared = {shared};
    c.videoLibrary = {{QStringLiteral("revision"), shared.video_links, QStringLiteral("Revision Knee Surgery"), QStringLiteral("knee")}};
    c.evidenceLibrary = {{QStringLiteral("revision"), shared.evidence, {}, QStringLiteral("Revision Knee Surgery"), QStringLiteral("knee")}};

    // The hand procedure has "knee" nowhere but in this step, so a hit on it for that word must
    // have come through the step.
    db::ProcedureStep step;
    step.procedure_id = QStringLiteral("ctr");
    step.surgeon_id = QStringLiteral("dr_a");
    step.step_text = QStringLiteral("Protect the knee of the patient");
    c.steps = {step};

    db::ProcedureOverride card;
    card.procedure_id = QStringLiteral("tka");
    card.surgeon_id = QStringLiteral("dr_a");
    // "ACL" stands in the setup and "graft" in the draping, so that a query with both words can
    // show that matches are not put together from two texts.
    card.setup = QStringLiteral("<p>Supine with ACL jig</p>");
    card.draping = QStringLiteral("graft side up");
    card.operative_note = QStringLiteral("Medial parapatellar approach");
    card.xray_intraop_notes = QStringLiteral("Check the medial gap");
    card.postop = object({{"weightBearing", "<ul><li>Full weight bearing</li></ul>"}});
    // One code as an object and one as a bare string. The second has index 1, which becomes the
    // last part of its hit id, cpt_tka_dr_a_1.
    card.custom_cpt = {object({{"code", "27447"}, {"name", "Knee arthroplasty, total"}}), QJsonValue(QStringLiteral("20985"))};
    // The second text has its matching word after 90 other characters, beyond the point where the
    // title is cut, so it is found by a word that its title does not show.
    card.pearls = {object({{"type", "pearl"}, {"text", "Balance the medial gap first"}}),
                   object({{"type", "pitfall"}, {"text", QString(90, QLatin1Char('x')) + QStringLiteral(" medial")}})};
    // A full copy of the card for a procedure that is not in the store list. It holds all the same
    // words and must still give no hit.
    db::ProcedureOverride orphan = card;
    orphan.procedure_id = QStringLiteral("gone");
    c.overrides = {card, orphan};

    db::Implant implant;
    implant.id = 7;
    implant.procedure_id = QStringLiteral("tka");
    implant.surgeon_id = QStringLiteral("dr_a");
    implant.implant_name = QStringLiteral("Medial pivot knee");
    implant.size = QStringLiteral("5");
    // An implant without an id of its own. Its hit id is put together from the card and the name
    // instead, giving "implant_tka_dr_a_Patella button", and it matches "medial" through its
    // detail.
    db::Implant unsaved = implant;
    unsaved.id = 0;
    unsaved.implant_name = QStringLiteral("Patella button");
    unsaved.detail = QStringLiteral("medial");
    c.implants = {implant, unsaved};

    db::CardInstrument tool;
    tool.procedure_id = QStringLiteral("tka");
    tool.surgeon_id = QStringLiteral("dr_a");
    tool.instrument_id = 3;
    tool.name = QStringLiteral("Laminar spreader");
    tool.notes = QStringLiteral("for the medial side");
    // Same idea for instruments: with id 3 the hit is "instrument_3_tka_dr_a", and with id 0 the
    // name takes the place of the number.
    db::CardInstrument named = tool;
    named.instrument_id = 0;
    named.name = QStringLiteral("Medial retractor");
    c.instruments = {tool, named};

    db::MediaItem guide;
    guide.id = 31;
    guide.procedure_id = QStringLiteral("tka");
    // The digits before the underscore and the extension, here in capitals, must both disappear
    // from the title, leaving "Medial Guide".
    guide.file_name = QStringLiteral("1700000000000_Medial Guide.PDF");
    guide.media_type = QStringLiteral("document");
    guide.context = QStringLiteral("technique_guide");
    // Belongs to a custom section and has no procedure, so its hit carries the section id and
    // leaves procId unset.
    db::MediaItem video;
    video.id = 32;
    video.custom_section_id = QStringLiteral("cs_v");
    video.file_name = QStringLiteral("medial release.mp4");
    video.media_type = QStringLiteral("video");
    db::MediaItem paper;
    paper.id = 33;
    paper.procedure_id = QStringLiteral("revision");
    paper.file_name = QStringLiteral("trial.docx");
    // "medial" is in the caption alone, so the hit's title, "trial", does not contain the word
    // searched for.
    paper.caption = QStringLiteral("medial");
    paper.media_type = QStringLiteral("document");
    paper.context = QStringLiteral("evidence");
    // A picture whose name matches. It is here to show that images are left out of the results.
    db::MediaItem photo;
    photo.id = 34;
    photo.procedure_id = QStringLiteral("tka");
    photo.file_name = QStringLiteral("medial.jpg");
    photo.media_type = QStringLiteral("image");
    c.media = {guide, video, paper, photo};

    db::CustomSection videos;
    videos.id = QStringLiteral("cs_v");
    videos.name = QStringLiteral("Medial approaches");
    videos.section_type = QStringLiteral("video");
    // The section type is left at its default, and this one is listed among the evidence, unlike
    // the video section above.
    db::CustomSection papers;
    papers.id = QStringLiteral("cs_e");
    papers.name = QStringLiteral("Journal club");
    papers.notes = QStringLiteral("medial things");
    c.customSections = listOf<db::CustomSection>({videos, papers});
    c.sectionVideoLinks = {{QStringLiteral("cs_v"), QStringLiteral("Medial approaches"),
                            {object({{"id", 41}, {"url", "https://video.example/m"}, {"title", "Release"}})}}};
    c.sectionEvidence = {{QStringLiteral("cs_e"), QStringLiteral("Journal club"),
                          {object({{"id", 51}, {"title", "Medial study"}, {"authors", "Kim"}})}, QStringLiteral("medial things")}};

    db::NoteSection notes;
    notes.id = QStringLiteral("ns_1");
    notes.name = QStringLiteral("Medial notes");
    c.noteSections = listOf<db::NoteSection>({notes});
    db::NotePage page;
    page.id = QStringLiteral("np_1");
    page.section_id = QStringLiteral("ns_1");
    // The empty title makes the hit fall back to "Untitled Page".
    page.title = QString();
    // "the medial" and "gap" are separate text nodes with no blank between them. The query "medial
    // gap" finds the page because the nodes are joined with a blank; without it they would read
    // "medialgap".
    page.content = QStringLiteral(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"the medial"},{"type":"text","text":"gap"}]}]})");
    page.attachments = QStringLiteral(R"([{"id":"att_1","fileName":"scan.pdf"}])");
    // Content and attachments that cannot be parsed. The page must still be found by its title and
    // must not disturb the rest of the search.
    db::NotePage broken = page;
    broken.id = QStringLiteral("np_2");
    broken.title = QStringLiteral("Broken");
    broken.content = QStringLiteral("{not json");
    broken.attachments = QStringLiteral("nope");
    c.notePages = listOf<db::NotePage>({page, broken});
    return c;
}

} // namespace

TEST(GlobalSearch, ProceduresByNameScoreThenByText)
{
    const GlobalSearchCorpus c = corpus();
    // "TKA" is written as the query's canonical form (3), "Total Knee Arthroplasty" holds the group (2).
    GlobalSearchResults r = globalSearch(QStringLiteral("tkr"), c);
    // Just the first two are compared, because the order of the name matches is the point here.
    EXPECT_EQ(ids(r.procedures).mid(0, 2), (QStringList{"tka_exact", "tka"}));

    // Name matches (score 1, "TKA" through its group's full name) in store order; the hand procedure,
    // found through a step only, after them.
    r = globalSearch(QStringLiteral("knee"), c);
    // Further hits follow, such as the implant "Medial pivot knee", so the comparison stops after
    // the four procedures.
    EXPECT_EQ(ids(r.procedures).mid(0, 4), (QStringList{"revision", "tka", "tka_exact", "ctr"}));
    const auto ctr = find(r.procedures, QStringLiteral("ctr"));
    ASSERT_TRUE(ctr);
    EXPECT_EQ(ctr->type, QStringLiteral("procedure"));
    EXPECT_EQ(ctr->title, QStringLiteral("Carpal Tunnel Release"));
    EXPECT_EQ(ctr->subtitle, QStringLiteral("Hand"));
    EXPECT_EQ(ctr->procId, QStringLiteral("ctr"));
    // A hit on the procedure as a whole names no tab, unlike hits inside a card.
    EXPECT_FALSE(ctr->tab);

    // Rich text counts by its words: "<b>arthroplasty</b>" in the overview.
    r = globalSearch(QStringLiteral("failed arthro"), c);
    EXPECT_EQ(ids(r.procedures), QStringList{"revision"});

    // A word holding "&" matches no text word, but the name matcher still finds the procedure.
    r = globalSearch(QStringLiteral("I&D"), c);
    ASSERT_EQ(ids(r.procedures), QStringList{"id"});
    EXPECT_EQ(r.procedures.front().subtitle, QString()) << "unknown specialty";
}

// Covers the matching rule itself: each query word has to begin a word, and the words must all be
// found in the same text.
TEST(GlobalSearch, QueryWordsMustBeginWordsOfOneText)
{
    const GlobalSearchCorpus c = corpus();
    // A query of blanks gives empty lists, not the whole corpus.
    EXPECT_TRUE(globalSearch(QStringLiteral("  "), c) == GlobalSearchResults{});
    // "acl" is in the setup, "graft" in the draping: no positioning hit.
    EXPECT_FALSE(find(globalSearch(QStringLiteral("acl graft"), c).procedures, QStringLiteral("pos_tka_dr_a")));
    // Case is ignored and the last word may be unfinished: "JI" begins "jig".
    EXPECT_TRUE(find(globalSearch(QStringLiteral("ACL JI"), c).procedures, QStringLiteral("pos_tka_dr_a")));
    // Words begin words: "upine" is inside "supine", not at its start.
    EXPECT_FALSE(find(globalSearch(QStringLiteral("upine"), c).procedures, QStringLiteral("pos_tka_dr_a")));
}

// Query words are split at white space of any kind: a no-break space (Option+Space on a Mac), an em
// space or an ideographic space separates words as a blank does.
TEST(GlobalSearch, QueryWordsSplitAtUnicodeWhiteSpace)
{
    const GlobalSearchCorpus c = corpus();
    const struct {
        const char *name;
        QString gap;
    } gaps[] = {
        {"blank", QStringLiteral(" ")},
        {"tab", QStringLiteral("\t")},
        {"no-break space", QString(QChar(0x00A0))},
        {"narrow no-break space", QString(QChar(0x202F))},
        {"em space", QString(QChar(0x2003))},
        {"ideographic space", QString(QChar(0x3000))},
        {"a run of mixed ones", QString(QChar(0x00A0)) + QChar(0x3000) + QLatin1Char(' ')},
    };
    for (const auto &g : gaps) {
        SCOPED_TRACE(g.name);
        // The gap stands before, between and after the words, so leading and trailing white space
        // is covered as well and must not produce empty query words.
        const QString query = g.gap + QStringLiteral("acl") + g.gap + QStringLiteral("ji") + g.gap;
        EXPECT_TRUE(find(globalSearch(query, c).procedures, QStringLiteral("pos_tka_dr_a")));
        // "pat" begins "patient" in the step of the hand procedure.
        EXPECT_EQ(ids(globalSearch(QStringLiteral("protect") + g.gap + QStringLiteral("pat"), c).procedures).mid(0, 1),
                  QStringList{"ctr"});
        // "ada" comes from the surgeon's name and "hand" from a linked specialty, so the two are
        // searched together as one text.
        EXPECT_EQ(ids(globalSearch(QStringLiteral("ada") + g.gap + QStringLiteral("hand"), c).surgeons), QStringList{"dr_a"});
    }
    // A zero-width space is no white space: the word stays whole, and no text holds it.
    EXPECT_TRUE(globalSearch(QStringLiteral("acl") + QChar(0x200B) + QStringLiteral("ji"), c) == GlobalSearchResults{});
}

TEST(GlobalSearch, CardHitsWithTheirIdsSubtitlesAndTabs)
{
    const GlobalSearchResults r = globalSearch(QStringLiteral("medial"), corpus());
    // The expected hits in result order. A null title marks the shortened one, which is checked
    // separately after the loop.
    const struct {
        const char *id;
        const char *title;
        const char *subtitle;
        const char *tab;
    } expected[] = {
        {"opnote_tka_dr_a", "Total Knee Arthroplasty", "Operative Note · Ada Stone", "Steps"},
        {"xray_tka_dr_a", "Total Knee Arthroplasty", "X-Ray Notes · Ada Stone", "Xrays"},
        {"pearl_tka_dr_a_0", "Balance the medial gap first", "Pearl · Total Knee Arthroplasty · Ada Stone", "Pearls"},
        {"pearl_tka_dr_a_1", nullptr, "Pitfall · Total Knee Arthroplasty · Ada Stone", "Pearls"},
        {"implant_7", "Medial pivot knee", "Implant · Total Knee Arthroplasty · Ada Stone", "Implants"},
        {"implant_tka_dr_a_Patella button", "Patella button", "Implant · Total Knee Arthroplasty · Ada Stone", "Implants"},
        {"instrument_3_tka_dr_a", "Laminar spreader", "Instrument · Total Knee Arthroplasty · Ada Stone", "Instruments"},
        {"instrument_Medial retractor_tka_dr_a", "Medial retractor", "Instrument · Total Knee Arthroplasty · Ada Stone",
         "Instruments"},
        {"docmedia_31", "Medial Guide", "Technique Guide · Total Knee Arthroplasty", "Implants"},
    };
    QStringList want;
    for (const auto &e : expected)
        want << QString::fromUtf8(e.id);
    // Comparing the whole list also proves absence: an extra hit from the orphan card or the photo
    // would fail here.
    EXPECT_EQ(ids(r.procedures), want) << "card by card, then implants, instruments and documents; none of a "
                                          "procedure outside the store list, no pictures";
    for (const auto &e : expected) {
        const auto h = find(r.procedures, QString::fromUtf8(e.id));
        ASSERT_TRUE(h) << e.id;
        if (e.title) {
            EXPECT_EQ(h->title, QString::fromUtf8(e.title));
        }
        EXPECT_EQ(h->subtitle, QString::fromUtf8(e.subtitle));
        EXPECT_EQ(h->tab, QString::fromUtf8(e.tab));
        EXPECT_EQ(h->procId, QStringLiteral("tka"));
    }
    // Of the 90 leading characters 80 are kept and the ellipsis follows, so the matching word is
    // no longer part of the title.
    EXPECT_EQ(find(r.procedures, QStringLiteral("pearl_tka_dr_a_1"))->title, QString(80, QLatin1Char('x')) + QStringLiteral("…"));

    const GlobalSearchResults more = globalSearch(QStringLiteral("weight bear"), corpus());
    // Two query words can match neighbouring words inside a list item: "weight" is complete and
    // "bear" begins "bearing".
    EXPECT_EQ(ids(more.procedures), QStringList{"postop_tka_dr_a"});
    EXPECT_EQ(more.procedures.front().tab, QStringLiteral("Post-Op"));
    const GlobalSearchResults cpt = globalSearch(QStringLiteral("20985"), corpus());
    // The last part is the position in the card's code list, counted from 0, as in the ids of the
    // pearls.
    ASSERT_EQ(ids(cpt.procedures), QStringList{"cpt_tka_dr_a_1"});
    EXPECT_EQ(cpt.procedures.front().subtitle, QStringLiteral("Custom CPT Code · Ada Stone"));
    EXPECT_EQ(cpt.procedures.front().tab, QStringLiteral("Overview"));
    EXPECT_EQ(cpt.procedures.front().surgeonId, QStringLiteral("dr_a"));
}

// Uses the two broad queries, "knee" and "medial", to check the four lists besides the procedures.
// The order within a list is checked as well: sections come before their contents, and media files
// come last.
TEST(GlobalSearch, SurgeonsVideosNotesAndEvidence)
{
    const GlobalSearchCorpus c = corpus();
    GlobalSearchResults r = globalSearch(QStringLiteral("knee"), c);
    ASSERT_EQ(ids(r.surgeons), (QStringList{"dr_a", "dr_c"})) << "by specialty name and by name";
    EXPECT_EQ(r.surgeons[0].subtitle, QStringLiteral("Knee, Hand"));
    EXPECT_EQ(r.surgeons[1].subtitle, QStringLiteral("Knee")) << "the primary specialty when the list is empty";
    EXPECT_EQ(r.surgeons[0].surgeonId, QStringLiteral("dr_a"));
    // This surgeon has neither linked specialties nor a primary one.
    EXPECT_EQ(globalSearch(QStringLiteral("ben"), c).surgeons.front().subtitle, QStringLiteral("No specialty set"));

    // Every link of a procedure's list carries the procedure name as a text; an empty title shows the address.
    EXPECT_EQ(ids(r.videos), (QStringList{"link_11", "link_12"}));
    EXPECT_EQ(r.videos[1].title, QStringLiteral("https://video.example/other"));
    EXPECT_EQ(r.videos[1].subtitle, QStringLiteral("Revision Knee Surgery"));
    EXPECT_EQ(r.videos[1].procId, QStringLiteral("revision"));
    // media_33 has "knee" in none of its own fields; it belongs to the procedure "Revision Knee
    // Surgery".
    EXPECT_EQ(ids(r.evidence), (QStringList{"revision_21", "revision_22", "media_33"})) << "media_33 by its place";
    EXPECT_EQ(r.evidence[0].subtitle, QStringLiteral("Lee J · Revision Knee Surgery"));
    EXPECT_EQ(r.evidence[1].title, QStringLiteral("Untitled reference"));
    // With no authors the subtitle is the procedure name alone, without a separator in front.
    EXPECT_EQ(r.evidence[1].subtitle, QStringLiteral("Revision Knee Surgery"));

    r = globalSearch(QStringLiteral("medial"), c);
    EXPECT_EQ(ids(r.videos), (QStringList{"vsection_cs_v", "csvlink_41", "media_32"}));
    EXPECT_EQ(r.videos[0].subtitle, QStringLiteral("Custom Video Section"));
    EXPECT_EQ(r.videos[1].subtitle, QStringLiteral("Medial approaches"));
    EXPECT_EQ(r.videos[2].title, QStringLiteral("medial release"));
    EXPECT_EQ(r.videos[2].subtitle, QStringLiteral("Medial approaches")) << "the place: the custom section";
    EXPECT_EQ(r.videos[2].customSectionId, QStringLiteral("cs_v"));
    // A file in a custom section has no procedure to open.
    EXPECT_FALSE(r.videos[2].procId);

    EXPECT_EQ(ids(r.notes), (QStringList{"nsection_ns_1", "np_1"}));
    EXPECT_EQ(r.notes[0].subtitle, QStringLiteral("Note Section"));
    // A hit on a note section leads to the section, so it names no page.
    EXPECT_FALSE(r.notes[0].pageId);
    EXPECT_EQ(r.notes[1].title, QStringLiteral("Untitled Page"));
    EXPECT_EQ(r.notes[1].subtitle, QStringLiteral("Medial notes"));
    EXPECT_EQ(r.notes[1].pageId, QStringLiteral("np_1"));
    EXPECT_EQ(ids(globalSearch(QStringLiteral("medial gap"), c).notes), QStringList{"np_1"}) << "text nodes joined";
    EXPECT_EQ(ids(globalSearch(QStringLiteral("scan"), c).notes), QStringList{"np_1"}) << "attachment file names";
    // The page's broken JSON is skipped and its title still counts.
    EXPECT_EQ(ids(globalSearch(QStringLiteral("broken"), c).notes), QStringList{"np_2"}) << "unreadable content and attachments";

    EXPECT_EQ(ids(r.evidence), (QStringList{"esection_cs_e", "csref_51", "media_33"}));
    EXPECT_EQ(r.evidence[0].subtitle, QStringLiteral("Custom Evidence Section"));
    EXPECT_EQ(r.evidence[1].subtitle, QStringLiteral("Kim · Journal club"));
    EXPECT_EQ(r.evidence[2].title, QStringLiteral("trial"));
    EXPECT_EQ(r.evidence[2].subtitle, QStringLiteral("Revision Knee Surgery"));
    EXPECT_EQ(r.evidence[2].type, QStringLiteral("evidence"));
}

// A surgeon's specialty text (shown and searched): the names of the linked specialties, else the
// primary specialty, else "No specialty set"; the specialty given at creation and since replaced by
// the links is never used.
TEST(GlobalSearch, SurgeonSpecialtyTextFollowsTheLinksThenThePrimary)
{
    // foundByHand tells whether "hand" should find the surgeon, which shows that the text searched
    // is the same as the text shown.
    const struct {
        const char *name;
        QStringList links;
        std::optional<QString> primary;
        const char *subtitle;
        bool foundByHand;
    } cases[] = {
        {"linked", {QStringLiteral("knee"), QStringLiteral("hand")}, std::nullopt, "Knee, Hand", true},
        {"links removed, a primary", {}, QStringLiteral("knee"), "Knee", false},
        {"links removed, no primary", {}, std::nullopt, "No specialty set", false},
        {"links win over the primary", {QStringLiteral("knee")}, QStringLiteral("hand"), "Knee", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh corpus for each case, in which dr_z then replaces all the surgeons.
        GlobalSearchCorpus c = corpus();
        db::Surgeon zed;
        zed.id = QStringLiteral("dr_z");
        zed.name = QStringLiteral("Zed Moss");
        zed.subspecialty_id = QStringLiteral("hand"); // set at creation, superseded by the links
        zed.subspecialty_ids = k.links;
        zed.primary_specialty_id = k.primary;
        c.surgeons = listOf<db::Surgeon>({zed});
        const GlobalSearchResults byName = globalSearch(QStringLiteral("zed"), c);
        ASSERT_EQ(ids(byName.surgeons), QStringList{"dr_z"});
        EXPECT_EQ(byName.surgeons.front().subtitle, QString::fromUtf8(k.subtitle));
        // Both words are needed, and "hand" can come from the specialty text alone. Where it is
        // missing the result is 0, although subspecialty_id says "hand" in all the cases.
        EXPECT_EQ(ids(globalSearch(QStringLiteral("zed hand"), c).surgeons).size(), k.foundByHand ? 1 : 0);
    }
}

TEST(GlobalSearch, TextHelpers)
{
    // Runs of blanks shrink to one, the ends are trimmed, and a hard break separates words as a
    // blank does.
    EXPECT_EQ(noteContentText(QStringLiteral(R"({"type":"doc","content":[{"type":"text","text":" a  b "},{"type":"hardBreak"},{"type":"text","text":"c"}]})")),
              QStringLiteral("a b c"));
    EXPECT_EQ(noteContentText(QStringLiteral("{")), QString());
    // Here blanks are not collapsed: each tag leaves one, so "</p><p>" gives two. Entities are
    // decoded after the tags are removed, which is why "&lt;e&gt;" survives as "<e>" and is not
    // taken for a tag.
    EXPECT_EQ(text::htmlToText(QStringLiteral("<p>A&amp;B</p><p>c&#39;d &lt;e&gt;</p>")), QStringLiteral(" A&B  c'd <e> "));
    // A "<" that no ">" follows is ordinary text.
    EXPECT_EQ(text::htmlToText(QStringLiteral("x < y")), QStringLiteral("x < y"));
}

// The index is built first and words new to it arrive afterwards, by an edit to the index or
// through the lists passed to search().
TEST(GlobalSearch, WordsAddedAfterTheIndexWasBuilt)
{
    GlobalSearchCorpus c = corpus();
    const auto index = SearchIndex::build(c);
    // A word first met in an edit, and one first met in the store's lists at query time.
    db::ProcedureOverride card;
    card.setup = QStringLiteral("Zyglomatic holder");
    // The card itself carries no ids; the two arguments say which card it is, and they appear in
    // the hit id below.
    index->setCard(QStringLiteral("tka"), QStringLiteral("dr_b"), card);
    EXPECT_EQ(ids(index->search(QStringLiteral("zygl"), c).procedures), QStringList{"pos_tka_dr_b"});
    db::Surgeon s;
    s.id = QStringLiteral("dr_q");
    s.name = QStringLiteral("Quillon Vex");
    // This changes the corpus and not the index, so finding the new name shows that search() reads
    // surgeons from the lists it is given.
    c.surgeons = listOf<db::Surgeon>({s});
    EXPECT_EQ(ids(index->search(QStringLiteral("quil"), c).surgeons), QStringList{"dr_q"});
    // "medial" is on the card of dr_a and "zyg" on that of dr_b, and no single text has both.
    EXPECT_EQ(ids(index->search(QStringLiteral("medial zyg"), c).procedures), QStringList{}) << "words of one text";
}

TEST(GlobalSearch, RowsReadLaterEqualRowsReadAtOnce)
{
    // The rows point into the snapshot they came from: after that snapshot has been edited on a copy
    // and every other handle to it and to the lists dropped, they still read what they read at once.
    for (const char *query : {"medial", "knee", "tkr", "weight bear", "20985", "m", "k", "e", "lee", "scan"}) {
        GlobalSearchCorpus c = corpus();
        auto index = SearchIndex::build(c);
        const GlobalSearchResults r = index->search(QString::fromUtf8(query), c);
        // Reading every row into a vector now gives a fixed copy to compare the later reads with.
        const std::vector<GlobalSearchHit> atOnce[] = {r.procedures.toVector(), r.surgeons.toVector(), r.videos.toVector(),
                                                       r.notes.toVector(), r.evidence.toVector()};
        // The edits go to a copy, so the snapshot that the results came from must stay as it was
        // although the two may share data.
        auto next = std::make_shared<SearchIndex>(*index);
        // Passing nullopt removes the card. Together with the calls below this touches the main
        // sources of the rows: card texts, implants, media, custom sections and a whole procedure.
        next->setCard(QStringLiteral("tka"), QStringLiteral("dr_a"), std::nullopt);
        next->setImplants(QStringLiteral("tka"), QStringLiteral("dr_a"), {});
        next->setMedia({});
        next->setSections({}, {});
        next->dropProcedures({QStringLiteral("revision")});
        // With the original index and the corpus released, the results themselves have to keep
        // alive whatever their rows still refer to.
        index.reset();
        c = {};
        EXPECT_EQ(r.procedures.toVector(), atOnce[0]) << query;
        EXPECT_EQ(r.surgeons.toVector(), atOnce[1]) << query;
        EXPECT_EQ(r.videos.toVector(), atOnce[2]) << query;
        EXPECT_EQ(r.notes.toVector(), atOnce[3]) << query;
        EXPECT_EQ(r.evidence.toVector(), atOnce[4]) << query;
        size_t rows = 0;
        for (const auto &list : atOnce)
            rows += list.size();
        // Without this, a query that found nothing would pass the comparisons above without
        // testing anything.
        EXPECT_GT(rows, 0u) << query;
        // Each row read alone is the row of the list.
        for (size_t i = 0; i < atOnce[0].size(); ++i)
            EXPECT_EQ(r.procedures[i], atOnce[0][i]) << query << " row " << i;
    }
}

// Two cards with exactly the same step texts. If the index keeps equal texts once for both, an
// edit to one card must not show up on the other.
TEST(GlobalSearch, CardsWithTheSameStepsStayApartWhenOneIsEdited)
{
    GlobalSearchCorpus c;
    c.procedures = listOf<db::Procedure>({procedure("p1", "First"), procedure("p2", "Second")});
    for (const char *proc : {"p1", "p2"})
        for (const char *text : {"Expose the joint", "Place the alpha guide"}) {
            db::ProcedureStep s;
            s.procedure_id = QString::fromUtf8(proc);
            s.surgeon_id = QStringLiteral("dr_a");
            s.step_text = QString::fromUtf8(text);
            c.steps.push_back(s);
        }
    // built stays untouched and edited is a copy of it, so the end of the test can compare the
    // state before the edit with the state after.
    const auto built = SearchIndex::build(c);
    auto edited = std::make_shared<SearchIndex>(*built);
    db::ProcedureStep s;
    s.step_text = QStringLiteral("Place the beta guide");
    // Replaces the whole list of steps on the second card with this single step, so both of its
    // old steps are gone, "alpha" among them. The step needs no ids, since the arguments name the
    // card.
    edited->setSteps(QStringLiteral("p2"), QStringLiteral("dr_a"), {s});
    EXPECT_EQ(ids(edited->search(QStringLiteral("alpha"), c).procedures), QStringList{"p1"});
    EXPECT_EQ(ids(edited->search(QStringLiteral("beta"), c).procedures), QStringList{"p2"});
    // The earlier snapshot still finds both cards, so the edit was made on the copy alone.
    EXPECT_EQ(ids(built->search(QStringLiteral("alpha"), c).procedures), (QStringList{"p1", "p2"})) << "the snapshot before";
    EXPECT_EQ(ids(built->search(QStringLiteral("beta"), c).procedures), QStringList{});
}

namespace {

// A corpus of many cards whose words share prefixes ("med", "medial", "medius", "m2" …), in every
// kind of card text, with a few procedures whose name alone holds a word.
GlobalSearchCorpus variedCorpus(unsigned seed)
{
    static const QStringList words = QStringLiteral(
        "med medial medius m2 mallet knee kneel kn k9 tourniquet tour torn tibia tibial t2 cement cemented ce "
        "plate plating pl screw screwdriver sc 27447 2748 drill drape draping dr alpha alps al zeta zed z")
                                         .split(QLatin1Char(' '));
    // The output of mt19937 for a given seed is fixed by the C++ standard, so a failing seed gives
    // the same corpus again. The picks use a plain remainder because the results of the standard
    // distributions may differ between libraries.
    std::mt19937 rng(seed);
    // Joins n random words with a blank or, about one time in three, with a comma and a blank. It
    // draws a number for the separator even when n is 0, so adding, removing or moving a call
    // changes all the text generated after it.
    auto text = [&](int n) {
        QStringList out;
        for (int i = 0; i < n; ++i)
            out << words[int(rng() % words.size())];
        return out.join(rng() % 3 ? QStringLiteral(" ") : QStringLiteral(", "));
    };
    GlobalSearchCorpus c;
    std::vector<db::Procedure> procs;
    for (int p = 0; p < 30; ++p) {
        db::Procedure proc = procedure("", "", p % 2 ? "knee" : "hand");
        proc.id = QStringLiteral("p%1").arg(p);
        // Every fifth procedure, 6 of the 30, is named with "Qualm". The word is not in the list
        // above, so those procedures can be found by it through their names alone.
        proc.name = QStringLiteral("Case %1 %2").arg(p).arg(p % 5 ? text(1) : QStringLiteral("Qualm"));
        procs.push_back(proc);
    }
    c.procedures = listOf<db::Procedure>(procs);
    c.subspecialties = listOf<db::Subspecialty>({{QStringLiteral("knee"), QStringLiteral("Knee"), 0, {}},
                                                 {QStringLiteral("hand"), QStringLiteral("Hand"), 0, {}}});
    std::vector<db::Surgeon> docs;
    for (int s = 0; s < 3; ++s) {
        db::Surgeon d;
        d.id = QStringLiteral("dr_%1").arg(s);
        d.name = QStringLiteral("Doc %1").arg(text(1));
        docs.push_back(d);
    }
    c.surgeons = listOf<db::Surgeon>(docs);
    for (const db::Procedure &proc : procs) {
        // About a quarter of the procedures get a shared overview, so there are hits with and
        // without one.
        if (rng() % 4 == 0) {
            db::SharedContent shared;
            shared.procedure_id = proc.id;
            shared.overview = QStringLiteral("<p>%1</p>").arg(text(6));
            c.shared.push_back(shared);
        }
        for (const db::Surgeon &d : docs) {
            // Skips about one card in five, along with its steps, implant and instrument, so no
            // such row exists without a card. cardsByEdits() counts on this.
            if (rng() % 5 == 0)
                continue; // no card
            db::ProcedureOverride card;
            card.procedure_id = proc.id;
            card.surgeon_id = d.id;
            card.setup = QStringLiteral("<p>%1</p>").arg(text(4));
            // The length can be 0, so some cards have an empty operative note.
            card.operative_note = text(int(rng() % 8));
            card.xray_postop_notes = text(2);
            card.postop = object({{"wound", text(3)}});
            card.custom_cpt = {object({{"code", "27447"}, {"name", text(2)}})};
            card.pearls = {object({{"type", "pearl"}, {"text", text(5)}})};
            c.overrides.push_back(card);
            // The limit is drawn again at each check and is at most 3, so a card has between 0 and
            // 3 steps.
            for (int k = 0; k < int(rng() % 4); ++k) {
                db::ProcedureStep step;
                step.procedure_id = proc.id;
                step.surgeon_id = d.id;
                step.step_number = k + 1;
                step.step_text = text(4);
                c.steps.push_back(step);
            }
            db::Implant implant;
            // Numbers the implants from 1, so none has the id 0 that would change how its hit id
            // is made.
            implant.id = qint64(c.implants.size() + 1);
            implant.procedure_id = proc.id;
            implant.surgeon_id = d.id;
            implant.implant_name = text(2);
            c.implants.push_back(implant);
            db::CardInstrument instrument;
            instrument.procedure_id = proc.id;
            instrument.surgeon_id = d.id;
            // The same instrument id on each card is no problem, because the card's ids are part
            // of the hit id.
            instrument.instrument_id = 1;
            instrument.name = text(2);
            instrument.category = text(1);
            c.instruments.push_back(instrument);
        }
    }
    return c;
}

// The corpus's cards given one by one to a snapshot that was built without them, as edits are: the
// search reads such cards by their own words rather than by the build's lists of cards per word.
std::shared_ptr<SearchIndex> cardsByEdits(const GlobalSearchCorpus &c)
{
    // A copy that keeps procedures, surgeons, shared content and the rest, while the four lists
    // that make up the cards are emptied and go in as edits below.
    GlobalSearchCorpus library = c;
    library.overrides.clear();
    library.steps.clear();
    library.implants.clear();
    library.instruments.clear();
    auto index = SearchIndex::build(library);
    for (const auto &card : c.overrides)
        index->setCard(card.procedure_id, card.surgeon_id, card);
    // Groups the steps by card first, because setSteps() takes a card's complete list. Their order
    // within a card stays as it was.
    QHash<QString, std::vector<db::ProcedureStep>> steps;
    for (const auto &s : c.steps)
        steps[cardKey(s.procedure_id, s.surgeon_id)].push_back(s);
    // Goes by the cards in overrides, so steps, implants or instruments without a card there would
    // be lost. variedCorpus() makes none of that kind. A card without steps gets an empty list.
    for (const auto &card : c.overrides) {
        const QString key = cardKey(card.procedure_id, card.surgeon_id);
        index->setSteps(card.procedure_id, card.surgeon_id, steps.value(key));
        std::vector<db::Implant> implants;
        for (const auto &i : c.implants)
            if (cardKey(i.procedure_id, i.surgeon_id) == key)
                implants.push_back(i);
        index->setImplants(card.procedure_id, card.surgeon_id, implants);
        std::vector<db::CardInstrument> instruments;
        for (const auto &i : c.instruments)
            if (cardKey(i.procedure_id, i.surgeon_id) == key)
                instruments.push_back(i);
        index->setInstruments(card.procedure_id, card.surgeon_id, instruments);
    }
    return index;
}

// Compares all five lists row by row, order included, and names the query when they differ.
void expectSameResults(const GlobalSearchResults &a, const GlobalSearchResults &b, const QString &query)
{
    EXPECT_EQ(a.procedures.toVector(), b.procedures.toVector()) << query.toStdString();
    EXPECT_EQ(a.surgeons.toVector(), b.surgeons.toVector()) << query.toStdString();
    EXPECT_EQ(a.videos.toVector(), b.videos.toVector()) << query.toStdString();
    EXPECT_EQ(a.notes.toVector(), b.notes.toVector()) << query.toStdString();
    EXPECT_EQ(a.evidence.toVector(), b.evidence.toVector()) << query.toStdString();
}

const QStringList &probeQueries()
{
    // A mix of single letters, growing prefixes, whole words, several words, digits, punctuation,
    // extra blanks and capitals, with some that should find nothing, such as "xyz". The list is
    // split once and kept, so the reference returned stays valid.
    static const QStringList queries = QStringLiteral(
        "m|me|med|medi|medial|mediu|m2|k|kn|knee|kneel|k9|t|to|tou|tour|torn|tib|tibial|t2|c|ce|cem|cemented|2|27|2744|"
        "27447|2748|s|sc|screwd|d|dr|drap|draping|a|al|alp|alps|z|ze|zed|zeta|q|qual|qualm|case 1|doc|"
        "medial knee|med kn|kneel tibia|k t|z a m|tour torn|cement 27447|medial qualm|xyz|k-wire|m.|  knee  |MEDIAL|Kn")
                                             .split(QLatin1Char('|'));
    return queries;
}

} // namespace

TEST(GlobalSearch, ListsOfCardsPerWordAnswerAsReadingEveryCard)
{
    // The built snapshot finds cards through its lists of cards per word; the same cards given by edits
    // are read one by one, as every card was before those lists existed. Every query answers the same
    // rows in the same order both ways.
    for (unsigned seed : {1u, 2u, 3u}) {
        // Both indexes are made from the same corpus and searched with the same lists, so a
        // difference can only come from the way the cards got into the index.
        const GlobalSearchCorpus c = variedCorpus(seed);
        const auto built = SearchIndex::build(c);
        const auto edited = cardsByEdits(c);
        size_t rows = 0;
        for (const QString &query : probeQueries()) {
            const GlobalSearchResults a = built->search(query, c);
            expectSameResults(a, edited->search(query, c), query);
            rows += a.procedures.size();
        }
        // Two empty answers would also count as equal, so this makes sure that the queries for
        // each seed really return many rows.
        EXPECT_GT(rows, 1000u) << "the queries find cards";
    }
}

TEST(GlobalSearch, CardsEditedAfterTheBuildAreFoundByTheirNewWords)
{
    // A built snapshot with some cards rewritten, others dropped, answers as a build of the corpus after
    // those edits would.
    GlobalSearchCorpus before = variedCorpus(4);
    GlobalSearchCorpus after = variedCorpus(5); // other texts for the same cards
    // Copied from the built snapshot, so it starts with the build's lists of cards per word and
    // then has to let the edits override them.
    auto index = std::make_shared<SearchIndex>(*SearchIndex::build(before));
    // Starts as the corpus before the edits. Its cards are then put back one by one in their old
    // order, because the order of the hits is compared as well.
    GlobalSearchCorpus expected = before;
    expected.overrides.clear();
    for (int i = 0; i < before.overrides.size(); ++i) {
        const auto &card = before.overrides[i];
        // Changes every third card, so edited and untouched cards stand side by side in the same
        // index.
        if (i % 3 == 0) {
            // The card's fields as in the other corpus, when it has that card.
            auto other = std::find_if(after.overrides.begin(), after.overrides.end(), [&](const auto &o) {
                return o.procedure_id == card.procedure_id && o.surgeon_id == card.surgeon_id;
            });
            // The two seeds leave out different cards, so a counterpart may be missing; the card
            // then stays as it was on both sides. When there is one, the index and the expected
            // corpus receive the same new card, which keeps them equal.
            if (other != after.overrides.end()) {
                index->setCard(card.procedure_id, card.surgeon_id, *other);
                expected.overrides.push_back(*other);
                continue;
            }
        }
        expected.overrides.push_back(card);
    }
    // Dropping a surgeon takes away the steps, implants and instruments along with the cards, so
    // all four lists are filtered to match below.
    index->dropSurgeons({QStringLiteral("dr_2")});
    expected.overrides.removeIf([](const auto &o) { return o.surgeon_id == QLatin1String("dr_2"); });
    expected.steps.removeIf([](const auto &o) { return o.surgeon_id == QLatin1String("dr_2"); });
    expected.implants.removeIf([](const auto &o) { return o.surgeon_id == QLatin1String("dr_2"); });
    expected.instruments.removeIf([](const auto &o) { return o.surgeon_id == QLatin1String("dr_2"); });
    const auto rebuilt = SearchIndex::build(expected);
    // Both sides are searched with the lists of the old corpus, in which dr_2 still has a name.
    // The comparison is thus about the two indexes and not about the lists passed in.
    for (const QString &query : probeQueries())
        expectSameResults(index->search(query, before), rebuilt->search(query, before), query);
}
