// The card's Evidence tab on a real vault: references added, edited and deleted against the list the
// store holds at that moment (refused with the notices when another device changed the entry), the
// count line and search, the citation look-up merged into the form, the foundational papers' "In my
// references", uploaded papers opened from their cloud copy in the Word reader, and grabs in both
// themes.
#include "card/cardScreenHarness.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/theme.h"
#include "db/catalogueRepo.h"
#include "evidence/referenceData.h"
#include "evidence/ui/evidenceTab.h"
#include "card/ui/documentPreview.h"
#include "media/documentFixtures.h"
#include "media/mediaStorage.h"
#include "media/mediaUrl.h"
#include "media/ui/docxViewer.h"
#include "widgets/dialogShell.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include "core/config.h"

using namespace bc;
using bc::evidence::EvidenceReference;
using bc::evidence::EvidenceTab;
using bc::test::CardScreenHarness;

namespace {

// Lets a test slip another device's change in between a question and its answer, the moment when a
// position remembered by the tab can go out of date.
class DialogsWithRemote : public bc::test::ScriptedDialogs {
public:
    std::function<void()> whileAsking;
    bool confirm(const QString &message, const QString &title) override
    {
        // Emptied before it runs, so each change happens once and a later question is answered
        // without it.
        if (whileAsking)
            std::exchange(whileAsking, {})();
        return ScriptedDialogs::confirm(message, title);
    }
};

// Text that does not parse gives an empty array, not an error.
QJsonArray arr(const char *json) { return QJsonDocument::fromJson(json).array(); }

// A row without a title gives an empty string, so places in the result match places in the list.
QStringList titles(const QJsonArray &list)
{
    QStringList out;
    for (const auto &v : list)
        out << v.toObject().value("title").toString();
    return out;
}

// A small table for the procedure "tka", put in place of the tab's own through setReferenceTables.
// The tests count on its two papers and their order.
std::shared_ptr<const evidence::PaperIndex> paperTable()
{
    // The years are numbers here, while an added reference stores its year as text. The word
    // "description" stands only in the second paper's reason, which the search test uses.
    const QByteArray json = R"({"version":1,"updated":"2026-01-01","note":"Made-up rows for tests.",
        "names":{"tka":"TKA"},"aliases":{},
        "procedures":{"tka":[
          {"pmid":"1001","title":"Cemented fixation outcomes","authors":"Doe J, Roe K","journal":"Example J","year":1999,"type":"Outcomes","why":"Long follow-up."},
          {"pmid":"1002","title":"A technique paper","authors":"Poe L","journal":"Example J","year":1988,"type":"Original technique","why":"First description.","pmc":"PMC42"}]}})";
    // The rows above must parse, because the result is dereferenced at once.
    return std::make_shared<const evidence::PaperIndex>(*evidence::parseFoundationalPapers(json));
}

} // namespace

// Each test function gets a new harness with the Evidence tab already open and its tables loaded;
// only the object itself is shared between them.
class EvidenceTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;
    std::unique_ptr<DialogsWithRemote> dialogs;

    // Null while the card shows another tab. It is looked up on each call, because leaving the tab
    // and returning may give another widget.
    EvidenceTab *tab() const { return qobject_cast<EvidenceTab *>(h->screen->body()); }
    static QJsonArray stored()
    {
        // Reads the vault, so the checks see what was saved and not just what the tab shows. No
        // row counts as an empty list.
        const auto sc = db::getSharedContent(QStringLiteral("tka"));
        return sc ? sc->evidence : QJsonArray();
    }
    // Another device changed the shared list: the vault row changes and the open card is read again.
    void remote(const QJsonArray &list)
    {
        // Only the evidence list is replaced; the other shared fields keep their stored values.
        // The caller passes the full list, so an entry left out is one the other device deleted.
        db::SharedContent sc = db::getSharedContent(QStringLiteral("tka")).value_or(db::SharedContent{});
        sc.procedure_id = QStringLiteral("tka");
        sc.evidence = list;
        db::upsertSharedContent(QStringLiteral("tka"), sc);
        h->services().card.refreshOpenCard(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
    }
    void seed(const char *json)
    {
        // Saves as this device would, in place of the whole list, so references from earlier in
        // the test are gone afterwards.
        QVERIFY(h->services().save.saveSharedField(QStringLiteral("evidence"), arr(json)));
        h->settle();
    }
    QStringList cardNames() const
    {
        QStringList out;
        // The accessible name carries a fixed prefix, which is cut off by its length: "Reference:
        // Beta" gives "Beta". The names come in the order of the cards.
        for (QWidget *c : tab()->referenceCards())
            out << c->accessibleName().mid(QStringLiteral("Reference: ").size());
        return out;
    }
    QString notice() const { return h->state().uploadNotice ? h->state().uploadNotice->message : QString(); }

private slots:
    void init()
    {
        // Registered before the harness is built and before the tab is asked for by name.
        evidence::registerEvidenceTab();
        h = std::make_unique<CardScreenHarness>();
        dialogs = std::make_unique<DialogsWithRemote>();
        h->setTab(QStringLiteral("Evidence"));
        QVERIFY(tab());
        // The tab loads its reference tables by itself. Waiting here keeps that load from coming
        // in after a test has put in its own.
        QTRY_VERIFY(tab()->tablesReady());
    }
    void cleanup()
    {
        // The dialogs were made after the harness and go before it.
        dialogs.reset();
        h.reset();
    }

    void addManuallyCountLineAndSearch()
    {
        // The same pointer serves the whole test, so the tab has to outlive its own saves and
        // searches.
        auto *t = tab();
        QCOMPARE(t->countLine()->text(), QStringLiteral("No references added yet."));
        QVERIFY(t->emptyState());
        QCOMPARE(t->emptyState()->text(), QStringLiteral("No references yet"));
        // With no references there is nothing to export, so the button stays away until the first
        // one is saved.
        QVERIFY(!t->exportButton()->isVisible());

        QTest::mouseClick(t->addManuallyButton(), Qt::LeftButton);
        QVERIFY(t->form()->isVisible());
        QVERIFY(!t->addManuallyButton()->isVisible());
        QVERIFY(!t->formSubmit()->isEnabled());
        t->titleField()->setText(QStringLiteral("   "));
        // Blanks do not count as a title; submitting needs real text.
        QVERIFY(!t->formSubmit()->isEnabled());
        t->titleField()->setText(QStringLiteral("Tourniquet use in knee replacement"));
        t->authorsField()->setText(QStringLiteral("Alpha B, Gamma D"));
        // Picked by the stored value and not by the label. A value missing from the box would give
        // -1 and clear the choice.
        t->levelField()->setCurrentIndex(t->levelField()->findData(QStringLiteral("RCT")));
        QTest::mouseClick(t->formSubmit(), Qt::LeftButton);
        h->settle();
        QVERIFY(!t->form()->isVisible());
        QCOMPARE(titles(stored()), QStringList{"Tourniquet use in knee replacement"});
        // The new entry must have a numeric id, since later edits and deletes use it to find the
        // entry again.
        QVERIFY(stored().at(0).toObject().value("id").isDouble());
        QCOMPARE(stored().at(0).toObject().value("level").toString(), QStringLiteral("RCT"));
        QCOMPARE(t->countLine()->text(), QStringLiteral("1 reference"));
        QVERIFY(t->exportButton()->isVisible());

        seed(R"([{"id":1,"title":"Alpha"},{"id":2,"title":"Beta","notes":"about tranexamic acid"},{"id":3,"title":"Gamma"}])");
        // Three and not four: seeding replaced the reference added by hand.
        QCOMPARE(t->countLine()->text(), QStringLiteral("3 references"));
        // Matches Beta through its notes, in another letter case, so the search covers more than
        // titles.
        t->searchBox()->setText(QStringLiteral("TRANEXAMIC"));
        h->settle();
        QCOMPARE(cardNames(), QStringList{"Beta"});
        QCOMPARE(t->countLine()->text(), QStringLiteral("1 of 3 references"));
        t->searchBox()->setText(QStringLiteral("zzz"));
        h->settle();
        // The same label serves both cases, an empty list and a search without a match, with
        // different texts.
        QVERIFY(t->emptyState());
        QCOMPARE(t->emptyState()->text(), QStringLiteral("No references match \"zzz\""));
        QCOMPARE(t->countLine()->text(), QStringLiteral("0 of 3 references"));
    }

    // A long list arrives a few cards per turn of the event loop; at every turn, each card already
    // shown has the height its text needs (the first screenful was squeezed while the rest arrived).
    void cardsKeepTheirHeightWhileALongListArrives()
    {
        QJsonArray list;
        // Every second reference has a note and the titles are long, so the cards wrap and need
        // different heights.
        for (int i = 0; i < 40; ++i)
            list.append(QJsonObject{{"id", i + 1},
                                    {"title", QStringLiteral("Reference %1: outcomes after a long generated operation at ten years").arg(i)},
                                    {"authors", "Doe J, Roe K, Poe L, et al."},
                                    {"journal", "Example Journal of Bone and Joint Surgery"},
                                    {"level", "RCT"},
                                    {"notes", i % 2 ? QString() : QStringLiteral("Key finding in one sentence.")}});
        // Saved directly and not through seed, because seed settles and the whole list would be
        // there before the first look.
        QVERIFY(h->services().save.saveSharedField(QStringLiteral("evidence"), list));
        int turnsWithCards = 0;
        // Ends once all 40 cards are there. The limit of 60 turns keeps a list that stops arriving
        // from looping for ever.
        for (int turn = 0; turn < 60 && tab()->referenceCards().size() < 40; ++turn) {
            // One pass of the event loop per turn, so the states in between can be seen.
            QCoreApplication::processEvents();
            for (QWidget *c : tab()->referenceCards()) {
                // A card that is not shown yet may not have been laid out, so its height says
                // nothing.
                if (!c->isVisible())
                    continue;
                // heightForWidth gives the height the wrapped text needs at the card's present
                // width; anything less means the card is squeezed.
                QVERIFY2(c->height() >= c->heightForWidth(c->width()),
                         qPrintable(QStringLiteral("turn %1: %2 is %3 px of %4").arg(turn).arg(c->accessibleName()).arg(c->height()).arg(c->heightForWidth(c->width()))));
            }
            turnsWithCards += tab()->referenceCards().isEmpty() ? 0 : 1;
        }
        QVERIFY(turnsWithCards > 1); // the list did arrive over several turns
        h->settle();
        QCOMPARE(tab()->referenceCards().size(), 40);
    }

    void editAndDeleteAfterAPullAreRefoundOrRefused()
    {
        // The last row has no id, as a list may hold, so it can only be found again by its
        // content.
        seed(R"([{"id":1,"title":"Alpha"},{"id":2,"title":"Beta"},{"title":"Old row"}])");
        auto *t = tab();
        // An entry added in front elsewhere: the edit still lands on Beta.
        t->startEdit(1);
        // Place 1, counted from 0, is Beta. The same form serves adding and editing, and the
        // heading and button text tell which.
        QCOMPARE(t->formHeading()->text(), QStringLiteral("Edit Reference"));
        QCOMPARE(t->formSubmit()->text(), QStringLiteral("Update"));
        QCOMPARE(t->titleField()->text(), QStringLiteral("Beta"));
        // Beta moves from place 1 to place 2 without changing, and the form stays open through the
        // refresh.
        remote(arr(R"([{"id":9,"title":"New elsewhere"},{"id":1,"title":"Alpha"},{"id":2,"title":"Beta"},{"title":"Old row"}])"));
        QVERIFY(t->form()->isVisible());
        t->titleField()->setText(QStringLiteral("Beta, revised"));
        QTest::mouseClick(t->formSubmit(), Qt::LeftButton);
        h->settle();
        // Only Beta is replaced, at its new place. A write to the remembered place 1 would have
        // hit Alpha.
        QCOMPARE(titles(stored()), (QStringList{"New elsewhere", "Alpha", "Beta, revised", "Old row"}));
        // An edit keeps the id, so other devices still know it as the same entry.
        QCOMPARE(stored().at(2).toObject().value("id").toInt(), 2);

        // Beta edited on another device meanwhile: refused, the typed text stays in the form.
        t->startEdit(2);
        // The id is still 2 but the title is no longer "Beta, revised", which the form was opened
        // on, so the save must be refused.
        remote(arr(R"([{"id":9,"title":"New elsewhere"},{"id":1,"title":"Alpha"},{"id":2,"title":"Beta, other"},{"title":"Old row"}])"));
        t->titleField()->setText(QStringLiteral("My text"));
        QTest::mouseClick(t->formSubmit(), Qt::LeftButton);
        h->settle();
        QCOMPARE(notice(), EvidenceTab::kChangedWhileEditing);
        QVERIFY(t->form()->isVisible());
        QCOMPARE(t->titleField()->text(), QStringLiteral("My text"));
        // The other device's text stands in the vault; the refused save wrote nothing.
        QCOMPARE(titles(stored()).at(2), QStringLiteral("Beta, other"));
        QTest::mouseClick(t->formCancel(), Qt::LeftButton);

        // Delete: the row without id is found by content after a change elsewhere.
        dialogs->answers = {true};
        // While the question is open, "New elsewhere" disappears and "Old row" moves from place 3
        // to place 2.
        dialogs->whileAsking = [this] {
            remote(arr(R"([{"id":1,"title":"Alpha"},{"id":2,"title":"Beta, other"},{"title":"Old row"}])"));
        };
        // Place 3 is past the end of the list by the time the answer comes, so the entry has to be
        // looked for again.
        t->deleteReference(3);
        h->settle();
        // last() needs at least one entry, so a question that was never asked fails here first.
        QVERIFY(!dialogs->calls.isEmpty());
        QCOMPARE(dialogs->calls.last(), QStringLiteral("confirm|Confirm|Delete reference \"Old row\"?"));
        QCOMPARE(titles(stored()), (QStringList{"Alpha", "Beta, other"}));

        // Alpha changed elsewhere while the question was open: nothing is deleted.
        dialogs->answers = {true};
        // Set again because the last question used it up. This time the entry itself changes, not
        // just its place: id 1 is now "Alpha 2".
        dialogs->whileAsking = [this] { remote(arr(R"([{"id":1,"title":"Alpha 2"},{"id":2,"title":"Beta, other"}])")); };
        t->deleteReference(0);
        h->settle();
        QCOMPARE(notice(), EvidenceTab::kChangedNotDeleted);
        // The answer was yes, yet both entries stay.
        QCOMPARE(titles(stored()), (QStringList{"Alpha 2", "Beta, other"}));
    }

    void autoCiteMergesTheResultAndSaysWhenItFellBack()
    {
        auto *t = tab();
        // Stands in for the network look-up. The text is taken by value, so the coroutine has its
        // own copy for as long as it runs.
        t->setCitationLookup([](QString text) -> QCoro::Task<evidence::CitationResult> {
            // The test types the address with blanks around it, so this branch is reached only if
            // the tab trims the text first. The flag at the end says whether the look-up fell
            // back, here false.
            if (text.startsWith("10."))
                co_return evidence::CitationResult{{std::nullopt, "Found title", "Lee A", "Hip Letters", "2021", "", text, ""}, false};
            co_return evidence::CitationResult{evidence::stubCitation(text), true};
        });
        // There is nothing to look up yet, so the button is off.
        QVERIFY(!t->fetchButton()->isEnabled());
        QTest::mouseClick(t->addManuallyButton(), Qt::LeftButton);
        // The result brings no notes, and an empty field in it must not wipe what was typed.
        t->notesField()->setPlainText(QStringLiteral("my own note"));
        t->citeInput()->setText(QStringLiteral("  10.1000/abc "));
        QVERIFY(t->fetchButton()->isEnabled());
        // Created before the click so the signal can't be missed. It keeps counting, which is why
        // the second look-up waits for 2.
        QSignalSpy applied(t, &EvidenceTab::citationApplied);
        QTest::mouseClick(t->fetchButton(), Qt::LeftButton);
        QTRY_COMPARE(applied.count(), 1);
        QVERIFY(!t->citeNotice()->isVisible());
        QCOMPARE(t->titleField()->text(), QStringLiteral("Found title"));
        QCOMPARE(t->notesField()->toPlainText(), QStringLiteral("my own note"));
        // The input is emptied once the result is in the form.
        QVERIFY(t->citeInput()->text().isEmpty());

        t->citeInput()->setText(QStringLiteral("not a link"));
        // Return starts the look-up just as the button does.
        QTest::keyClick(t->citeInput(), Qt::Key_Return);
        QTRY_COMPARE(applied.count(), 2);
        QVERIFY(t->citeNotice()->isVisible());
        QCOMPARE(t->citeNotice()->text(), QStringLiteral("Could not auto-fill citation. Fill in manually below."));
        // The fallback puts the typed text in the title, replacing the title found before, so
        // nothing the user entered is lost.
        QCOMPARE(t->titleField()->text(), QStringLiteral("not a link"));
    }

    void foundationalPaperShowsInMyReferencesOnceAdded()
    {
        bc::setConfigOverride(bc::cfg::pubmedSiteUrl, QStringLiteral("https://pubmed.example.org"));
        auto *t = tab();
        // Null stands for no readings table, so that section stays hidden while the papers show.
        t->setReferenceTables(paperTable(), nullptr);
        h->settle();
        QVERIFY(t->papersSection()->isVisible());
        QVERIFY(!t->readingsSection()->isVisible());
        QCOMPARE(t->paperAddButtons().size(), 2);
        QCOMPARE(t->paperAddButtons().at(0)->text(), QStringLiteral("Add to my references"));
        QTest::mouseClick(t->paperAddButtons().at(0), Qt::LeftButton);
        h->settle();
        const QJsonObject added = stored().at(0).toObject();
        // The new reference is filled from the paper's row: the address from its number, the notes
        // from its "why", and the year turned from a number into text.
        QCOMPARE(added.value("url").toString(), QStringLiteral("https://pubmed.example.org/1001/"));
        QCOMPARE(added.value("notes").toString(), QStringLiteral("Long follow-up."));
        QCOMPARE(added.value("year").toString(), QStringLiteral("1999"));
        // The buttons are asked for again after each change, as the list may have been built anew.
        QCOMPARE(t->paperAddButtons().at(0)->text(), QStringLiteral("In my references"));
        QVERIFY(!t->paperAddButtons().at(0)->isEnabled());
        QCOMPARE(t->paperAddButtons().at(0)->toolTip(), QStringLiteral("Already in your references"));
        // The second is already there by title (another letter case) from another device.
        remote(arr(R"([{"id":5,"title":"  a TECHNIQUE paper"}])"));
        // The title "  a TECHNIQUE paper" matches "A technique paper" once blanks and letter case
        // are ignored. The first paper's reference is not in the other device's list, so its
        // button offers to add it again.
        QCOMPARE(t->paperAddButtons().at(1)->text(), QStringLiteral("In my references"));
        QCOMPARE(t->paperAddButtons().at(0)->text(), QStringLiteral("Add to my references"));
        // The search reaches the reason line too.
        t->searchBox()->setText(QStringLiteral("first desc"));
        h->settle();
        // "first desc" occurs only in the second paper's "why" text, so one paper is left.
        QCOMPARE(t->paperAddButtons().size(), 1);
        t->searchBox()->setText(QStringLiteral("nothing like it"));
        h->settle();
        QVERIFY(!t->papersSection()->isVisible());
        // Overrides hold for the whole process and would reach the tests after this one.
        bc::clearConfigOverrides();
    }

    // A paper whose upload finished keeps only its cloud copy: its name stays a link, Preview and
    // "⬇ Download" stay, and opening it (by either) fetches the copy through a signed address into the
    // Word reader with its markup; the second opening uses the copy already fetched. A paper with no
    // copy anywhere offers neither.
    void uploadedPaperOpensFromItsCloudCopy()
    {
        // Record each call to the two ports, so the end of the test can tell one fetch from two.
        QStringList signedFor, fetched;
        // A real Word file, because the viewer has to lay out pages and find the text in it.
        const QByteArray docx = test::makeDocx(test::para(QStringLiteral("Tourniquet time and wound healing")));
        media::StoragePorts ports;
        // The ports hold references to this function's variables, so they must not stay installed
        // after it ends; the guard below sees to that.
        ports.signedUrl = [&](QString key) -> QCoro::Task<QString> {
            signedFor << key;
            co_return QStringLiteral("http://127.0.0.1:9/storage/v1/object/sign/%1?token=t").arg(key);
        };
        ports.fetch = [&](QString url) -> QCoro::Task<std::optional<QByteArray>> {
            fetched << url;
            co_return docx;
        };
        // A copy or an address left from earlier would be used in place of the ports, and the
        // counts at the end would be wrong.
        media::clearSignedUrlCache();
        media::clearMediaBytesCache();
        media::setStoragePorts(ports);
        // Runs on every way out, a failed check included. Being declared after the recorded lists,
        // it also goes before them, so no installed port refers to a list that is gone.
        const auto restore = qScopeGuard([] {
            media::setStoragePorts({});
            media::clearSignedUrlCache();
            media::clearMediaBytesCache();
        });
        // Builds a media row for the open procedure. Without a storage key it has no cloud copy,
        // and no local path is set for either paper.
        const auto paper = [](qint64 id, const QString &name, std::optional<QString> storage) {
            db::MediaItem m;
            m.id = id;
            m.procedure_id = QStringLiteral("tka");
            m.context = QStringLiteral("evidence");
            m.file_name = name;
            m.storage_path = std::move(storage);
            return store::makeRec(m);
        };
        // The rows go into the store only, so there is neither a vault row nor a file on this
        // device to fall back on.
        h->services().store.set([&](store::StoreState &s) {
            s.media = store::makeList<db::MediaItem>({paper(7, QStringLiteral("1700000000000_Tourniquet trial.docx"),
                                                            QStringLiteral("u1/tka/evidence/tourniquet.docx")),
                                                      paper(8, QStringLiteral("1700000000001_Lost notes.pdf"), std::nullopt)});
        });
        h->settle();
        // The stored name is "1700000000000_Tourniquet trial.docx"; the number and underscore in
        // front are not shown.
        auto *link = h->find<QPushButton>(QStringLiteral("Tourniquet trial.docx"));
        QVERIFY(link);
        QCOMPARE(link->toolTip(), QStringLiteral("Click to preview and annotate"));
        QVERIFY(h->find<QPushButton>(QStringLiteral("Download Tourniquet trial.docx")));
        for (const QString &name : {QStringLiteral("Lost notes.pdf"), QStringLiteral("Preview Lost notes.pdf"),
                                   QStringLiteral("Download Lost notes.pdf")})
            QVERIFY2(!h->find<QPushButton>(name), qPrintable(name));

        // Two ways to open the same paper, one after the other. Each button is looked up again,
        // since the list may have been rebuilt after the first preview.
        for (const QString &opener : {QStringLiteral("Preview Tourniquet trial.docx"), QStringLiteral("Tourniquet trial.docx")}) {
            auto *button = h->find<QPushButton>(opener);
            QVERIFY2(button, qPrintable(opener));
            button->click();
            auto *preview = h->window->findChild<card::DocumentPreview *>();
            QVERIFY(preview);
            QVERIFY(preview->docxViewer());
            // The bytes arrive over the event loop, so the pages are waited for before the text is
            // read.
            QTRY_VERIFY(preview->docxViewer()->pageCount() > 0);
            QVERIFY(preview->docxViewer()->documentText().contains(QStringLiteral("Tourniquet time")));
            QVERIFY(preview->docxViewer()->markupEnabled());
            QVERIFY(!preview->noPreview());
            // Turns null when the dialog is deleted. Checking that after closing makes sure the
            // next round's search finds the new preview and not this one.
            QPointer<widgets::DialogShell> shell = preview->shell();
            preview->close();
            h->settle();
            QVERIFY(!shell);
        }
        // Two openings but one signing and one fetch: the second was served from the copy already
        // held.
        QCOMPARE(signedFor, QStringList{QStringLiteral("u1/tka/evidence/tourniquet.docx")});
        QCOMPARE(fetched.size(), 1);
        // What was fetched is the address the signing port gave, not the bare storage key.
        QVERIFY(fetched[0].startsWith(QStringLiteral("http://127.0.0.1:9/storage/v1/object/sign/")));
    }

    void evidenceNotesSaveAsTyped()
    {
        auto *t = tab();
        // Typed key by key with no save button; settling lets the save reach the vault before it
        // is read.
        QTest::keyClicks(t->evidenceNotes(), QStringLiteral("Teach"));
        h->settle();
        QCOMPARE(db::getSharedContent(QStringLiteral("tka"))->evidence_notes, QStringLiteral("Teach"));
    }

    void grabsLightAndDark()
    {
        // The first reference has every field, the second lacks an address and notes, and the
        // third has only a title and level, so the pictures show how a card closes up around what
        // is missing.
        QJsonObject first{{"id", 1}, {"title", "Tourniquet use in total knee arthroplasty: a randomised trial"},
                          {"authors", "Alpha B, Gamma D, Delta E"}, {"journal", "Example Journal of Knees"}, {"year", "2019"},
                          {"level", "RCT"}, {"url", "https://example.org/a"},
                          {"notes", "Less blood loss, no difference in pain at 6 weeks."}};
        QJsonArray list{first,
                        QJsonObject{{"id", 2}, {"title", "Cemented versus cementless fixation"}, {"authors", "Roe K"},
                                    {"journal", "Example Letters"}, {"year", "2015"}, {"level", "Cohort Study"}},
                        QJsonObject{{"id", 3}, {"title", "Expert view on patellar resurfacing"}, {"level", "Expert Opinion"}}};
        QVERIFY(h->services().save.saveSharedField(QStringLiteral("evidence"), list));
        h->settle();
        tab()->setReferenceTables(paperTable(), nullptr);
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            // Palette and style sheet follow the mode, so that all parts of the window change
            // theme together.
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            const QString suffix = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                h->window->resize(size);
                // Leaving and returning opens the tab again at this size and in this theme.
                h->setTab(QStringLiteral("Overview"));
                h->setTab(QStringLiteral("Evidence"));
                // Set again after the return, because the tab now shown may not be the one given
                // the made-up papers before.
                tab()->setReferenceTables(paperTable(), nullptr);
                // The edit form is open only in the narrow pictures, so both states of the tab are
                // covered: with the form at 1024 and without it at 1920.
                if (size.width() == 1024)
                    tab()->startEdit(1);
                h->settle();
                // Named by theme and width, as in evidence-tab-light-1024. With the lower halves
                // that makes eight pictures.
                QVERIFY(QFile::exists(bc::test::grabToPng(h->window.get(), QStringLiteral("evidence-tab-%1-%2").arg(suffix).arg(size.width()))));
                // The lower half too, where the references and notes are.
                if (auto *scroll = h->screen->findChild<QScrollArea *>()) {
                    // The end of the range is read after the window has settled at its new size.
                    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                    h->settle();
                    QVERIFY(QFile::exists(bc::test::grabToPng(h->window.get(), QStringLiteral("evidence-tab-%1-%2-end").arg(suffix).arg(size.width()))));
                }
            }
        }
        // Theme and style sheet belong to the whole application, so they are not left as the last
        // dark round set them.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }
};

BC_QTEST_MAIN(EvidenceTabTest)
#include "evidenceTabTest.moc"
