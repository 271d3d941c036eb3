/*
 * Checks the citation lookup and the BibTeX export against exact expected values. The lookup tests
 * run fetchCitation against a local HTTP server that answers for both the PubMed and the Crossref
 * service, then compare the reference, the fell-back flag and, in the table of cases, the request
 * paths the server recorded. The fixture's config overrides send the lookups there, so it must
 * exist before fetchCitation is called. The BibTeX tests need no server and build their references
 * in place.
 */
#include "evidence/citation.h"

#include "core/config.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"

#include "support/printers.h"

#include <gtest/gtest.h>

using namespace bc::evidence;
using bc::test::FixtureHttpServer;
using bc::test::FixtureRequest;
using bc::test::FixtureResponse;

namespace {

// The PubMed case expects the title without its closing full stop, the full journal name rather
// than "Ex J", and only the year out of "2019 Mar 4".
const QByteArray kSummary = R"({"result":{"uids":["123"],"123":{"title":"A knee study.","authors":[{"name":"Alpha B"},{"name":"Gamma D"}],
"fulljournalname":"Example Journal of Knees","source":"Ex J","pubdate":"2019 Mar 4"}}})";
// Arrives with status 200, so only the error inside the record tells the lookup that nothing was
// found.
const QByteArray kNoRecord = R"({"result":{"uids":["999"],"999":{"uid":"999","error":"cannot get document summary"}}})";
// One author has a given name and one does not, hence the expected "Lee A, Solo". The year is the
// first number of date-parts, 2021; the 5 is not used.
const QByteArray kWork = R"({"status":"ok","message":{"title":["Hip work"],"author":[{"given":"Ann","family":"Lee"},{"family":"Solo"}],
"container-title":["Hip Letters"],"published-online":{"date-parts":[[2021,5]]}}})";

// Overrides are global, so the destructor clears them for the next test. Its body runs before the
// server member is destroyed, so the config never points at a server that is gone.
struct Fixture {
    FixtureHttpServer server;
    Fixture()
    {
        // Both services share one server, and only the request path tells them apart: /entrez/...
        // for PubMed, /works/... for Crossref.
        bc::setConfigOverride(bc::cfg::ncbiUrl, server.url().toString());
        bc::setConfigOverride(bc::cfg::crossrefUrl, server.url().toString());
        bc::setConfigOverride(bc::cfg::pubmedSiteUrl, QStringLiteral("https://pubmed.example.org"));
        bc::setConfigOverride(bc::cfg::doiResolverUrl, QStringLiteral("https://doi.example.org"));
    }
    ~Fixture() { bc::clearConfigOverrides(); }
};

} // namespace

TEST(Citation, LookUpsAgainstFixtureServer)
{
    Fixture f;
    // An empty `paths` means the text must cause no request at all. In a Crossref path the slash
    // of the DOI is escaped, so 10.1000/xyz.1 stays a single path segment, 10.1000%2Fxyz.1. The
    // url in `want` is the text as entered, query and fragment included.
    const struct {
        const char *what;
        QString text;
        std::function<FixtureResponse(const FixtureRequest &)> reply;
        QList<QByteArray> paths;
        EvidenceReference want;
        bool fellBack;
    } cases[] = {
        {"PubMed address", "https://pubmed.example.org/123/",
         [](const FixtureRequest &) { return FixtureResponse::json(200, kSummary); },
         {"/entrez/eutils/esummary.fcgi?db=pubmed&id=123&retmode=json"},
         {std::nullopt, "A knee study", "Alpha B, Gamma D", "Example Journal of Knees", "2019", "", "https://pubmed.example.org/123/", ""},
         false},
        {"DOI address with a query", "https://doi.example.org/10.1000/xyz.1?utm=a#f",
         [](const FixtureRequest &) { return FixtureResponse::json(200, kWork); },
         {"/works/10.1000%2Fxyz.1"},
         {std::nullopt, "Hip work", "Lee A, Solo", "Hip Letters", "2021", "", "https://doi.example.org/10.1000/xyz.1?utm=a#f", ""},
         false},
        {"bare DOI", "10.12345/ab(c)d",
         [](const FixtureRequest &) { return FixtureResponse::json(200, kWork); },
         {"/works/10.12345%2Fab%28c%29d"},
         {std::nullopt, "Hip work", "Lee A, Solo", "Hip Letters", "2021", "", "10.12345/ab(c)d", ""},
         false},
        {"missing record falls through to the stub", "https://pubmed.example.org/999",
         [](const FixtureRequest &) { return FixtureResponse::json(200, kNoRecord); },
         {"/entrez/eutils/esummary.fcgi?db=pubmed&id=999&retmode=json"},
         stubCitation("https://pubmed.example.org/999"), true},
        {"missing record then a DOI in the same text", "https://pubmed.example.org/999 /doi/10.5555/q",
         [](const FixtureRequest &r) { return FixtureResponse::json(200, r.path.startsWith("/works") ? kWork : kNoRecord); },
         {"/entrez/eutils/esummary.fcgi?db=pubmed&id=999&retmode=json", "/works/10.5555%2Fq"},
         {std::nullopt, "Hip work", "Lee A, Solo", "Hip Letters", "2021", "", "https://pubmed.example.org/999 /doi/10.5555/q", ""},
         false},
        {"server error", "10.1000/err",
         [](const FixtureRequest &) { return FixtureResponse::json(500, kWork); },
         {"/works/10.1000%2Ferr"}, stubCitation("10.1000/err"), true},
        {"not JSON", "10.1000/bad",
         [](const FixtureRequest &) { return FixtureResponse::json(200, "<html>oops</html>"); },
         {"/works/10.1000%2Fbad"}, stubCitation("10.1000/bad"), true},
        {"JSON of another shape", "10.1000/shape",
         [](const FixtureRequest &) { return FixtureResponse::json(200, "[1,2]"); },
         {"/works/10.1000%2Fshape"}, stubCitation("10.1000/shape"), true},
        {"nothing to look up", "just some words",
         [](const FixtureRequest &) { return FixtureResponse::json(200, kWork); }, {},
         stubCitation("just some words"), true},
        {"a short number is no bare DOI", "10.12/abc",
         [](const FixtureRequest &) { return FixtureResponse::json(200, kWork); }, {},
         stubCitation("10.12/abc"), true},
    };
    for (const auto &c : cases) {
        // One server serves all cases. Without this, the requests of earlier cases would turn up
        // in the comparison of paths.
        f.server.clearRequests();
        f.server.setHandler(c.reply);
        const CitationResult got = bc::test::runTask(fetchCitation(c.text));
        EXPECT_EQ(got.reference, c.want) << c.what;
        EXPECT_EQ(got.fellBack, c.fellBack) << c.what;
        QList<QByteArray> paths;
        for (const FixtureRequest &r : f.server.requests())
            paths << r.path;
        // Compares order and number too: the case with two paths shows that PubMed is asked first
        // and Crossref only after its record is missing.
        EXPECT_EQ(paths, c.paths) << c.what;
    }
}

TEST(Citation, TimeOutGivesTheStub)
{
    Fixture f;
    // The reply is a good record, delayed by 3000 against a limit of 300, so only the time-out can
    // lead to the stub.
    f.server.setResponse(FixtureResponse::json(200, kWork, 3000));
    const CitationResult got = bc::test::runTask(fetchCitation(QStringLiteral("10.1000/slow"), 300));
    EXPECT_TRUE(got.fellBack);
    EXPECT_EQ(got.reference, stubCitation(QStringLiteral("10.1000/slow")));
}

TEST(Bibtex, KeysAndEntries)
{
    // A key is the last word of the first author, the year and n, run together: "Alpha B", 2019
    // and 1 give B20191. A missing year becomes "nd", a missing or blank author "ref", and the
    // apostrophe of O'Neil is dropped.
    const struct {
        const char *authors, *year;
        int n;
        const char *key;
    } keys[] = {
        {"Alpha B, Gamma D", "2019", 1, "B20191"},
        {"", "", 1, "refnd1"},
        {"van der Berg-Ltd J and Smith K", "2001", 3, "J20013"},
        {"O'Neil", "", 2, "ONeilnd2"},
        {"  ", "1999", 4, "ref19994"},
    };
    for (const auto &k : keys) {
        EvidenceReference r;
        r.authors = k.authors;
        r.year = k.year;
        EXPECT_EQ(bibtexKey(r, k.n), QLatin1String(k.key)) << k.authors;
    }

    EvidenceReference r;
    // Braces delimit BibTeX values, so they are taken out of the title and the note, yet the url
    // keeps its own.
    r.title = "A {braced} title";
    r.authors = "Alpha B, Gamma D and Delta E";
    r.journal = "J";
    r.year = "2019";
    r.url = "https://example.org/{x}";
    r.notes = "note {with} braces";
    EXPECT_EQ(toBibtex(r, 1), QStringLiteral("@article{B20191,\n"
                                             "  title = {A braced title},\n"
                                             "  author = {Alpha B and Gamma D and Delta E},\n"
                                             "  journal = {J},\n"
                                             "  year = {2019},\n"
                                             "  url = {https://example.org/{x}},\n"
                                             "  note = {note with braces}\n"
                                             "}"));
    // Without a journal, year, url or note those lines are left out, not written empty. The comma
    // in "smith, jones" stays, while the one in "Alpha B, Gamma D" above becomes "and".
    EvidenceReference lower;
    lower.title = "T";
    lower.authors = "smith, jones";
    EXPECT_EQ(toBibtex(lower, 2), QStringLiteral("@article{smithnd2,\n  title = {T},\n  author = {smith, jones}\n}"));
    // The library numbers its entries from 1 by position and puts a blank line between them.
    EXPECT_EQ(toBibtexLibrary({r, lower}), toBibtex(r, 1) + "\n\n" + toBibtex(lower, 2));
    EXPECT_EQ(bibtexFileName(r), "A_braced_title.bib");
    EXPECT_EQ(bibtexFileName(EvidenceReference{}), "reference.bib");
    // Each run of other characters becomes one underscore, so "../../" shrinks to "_" and no path
    // separator is left. The name stops after "that", which ends at the 40th character of the
    // title.
    EvidenceReference longTitle;
    longTitle.title = "../../etc/passwd: a very long title that goes on and on";
    EXPECT_EQ(bibtexFileName(longTitle), "_etc_passwd_a_very_long_title_that.bib");
}
