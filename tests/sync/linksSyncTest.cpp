// The links model: addresses a link may open, the device and account modes with their cache and
// pending queue, the take-over of a device's own links, and the sync against the real stand-in (a
// change made offline arrives later, a deletion reaches the account's other device, cloud rows that
// are no web address are never offered).
#include "cloud/cloudFixture.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/localStorage.h"
#include "store/devicePrefs.h"
#include "support/logCapture.h"
#include "support/testUtil.h"
#include "sync/linksSync.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;

namespace {

// Keeps the order of the links, so the comparisons built on it check the order as well as the
// contents.
QStringList labels(const QList<CustomLink> &links)
{
    QStringList out;
    for (const CustomLink &l : links)
        out << l.label;
    return out;
}

} // namespace

TEST(LinkAddresses, OnlyWebAddressesOpenAndBareDomainsGetHttps)
{
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"https://www.orthobullets.com/dashboard", QStringLiteral("https://www.orthobullets.com/dashboard")},
        {"HTTP://example.org", QStringLiteral("HTTP://example.org")},
        {"  example.org/path?q=1 ", QStringLiteral("https://example.org/path?q=1")},
        {"localhost:8080/x", QStringLiteral("https://localhost:8080/x")},
        {"javascript:alert(1)", std::nullopt},
        {"JavaScript:alert(1)//example.org", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"data:text/html,<b>x</b>", std::nullopt},
        {"mailto:someone@example.org", std::nullopt},
        {"bramblecrest://auth/callback?code=1", std::nullopt},
        {"https://", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto &[url, expected] : cases)
        EXPECT_EQ(linkOpenAddress(QString::fromUtf8(url)), expected) << url;

    EXPECT_EQ(comparableUrl(" HTTPS://www.Example.com/// "), "example.com");
    EXPECT_EQ(comparableUrl("example.com/a/"), "example.com/a");
    EXPECT_EQ(comparableUrl("http:example.com"), "example.com");

    // The number inside the id is compared as a number: 3 comes before 20, although as text
    // "link_20" sorts before "link_3". The two ids with 20 are settled by their endings, a before
    // b, and "zz", which has no number, goes last. That gives C, A, B, Z.
    QList<CustomLink> links{{"zz", "Z", ""}, {"link_20_b", "B", ""}, {"link_3_c", "C", ""}, {"link_20_a", "A", ""}};
    sortLinks(links);
    EXPECT_EQ(labels(links), (QStringList{"C", "A", "B", "Z"}));
    const CustomLink made = newCustomLink("  Label ", " example.org ");
    EXPECT_TRUE(QRegularExpression("^link_\\d+_[0-9a-f-]{8}$").match(made.id).hasMatch()) << made.id.toStdString();
    EXPECT_EQ(made.label, "Label");
    EXPECT_EQ(made.url, "example.org");
}

// Fixture for the tests that need no cloud. Each temporary directory plays one device, and
// whichever is set as the data directory is the one the models and localStorage() work on. The
// clock stands still until a test advances it.
class Links : public ::testing::Test {
protected:
    void SetUp() override
    {
        setClock(&fake);
        useDevice(device1);
    }
    void TearDown() override
    {
        // The overrides and the clock are global, while the directories and the fake clock die
        // with the fixture. Both must be reset here, or the next test would run on a deleted
        // directory and a dangling clock pointer.
        clearConfigOverrides();
        setClock(nullptr);
    }
    // Links made one millisecond apart, so their order is their ids' order.
    CustomLink add(LinksSync &m, const std::optional<QString> &account, const QString &label, const QString &url)
    {
        fake.advance(1);
        return m.addCustomLink(account, label, url);
    }
    // Models made earlier are not rebuilt after a switch: the two-device test goes back to device1
    // and carries on with the model it created there at the start.
    void useDevice(const QTemporaryDir &d) { setConfigOverride(cfg::dataDir, d.path()); }
    std::shared_ptr<LinksSync> model(CloudClient *client = nullptr, bool syncOn = true)
    {
        LinksPorts p;
        // A raw pointer, so the client must outlive the model. Tests that stay on the device pass
        // none.
        p.client = client;
        // Captured by value, because the callback is kept after this function's parameter is gone.
        p.syncEnabled = [syncOn] { return syncOn; };
        return LinksSync::create(p);
    }
    FakeClock fake;
    QTemporaryDir device1, device2;
    const QString uid = QStringLiteral("acct-1");
};

TEST_F(Links, WithoutAnAccountOrInTheDemoLinksStayOnTheDevice)
{
    const auto m = model();
    const CustomLink mine = add(*m, std::nullopt, "Mine", "mine.example");
    add(*m, std::nullopt, "Other", "other.example");
    m->hideDefaultLink(std::nullopt, "default_abos");
    m->removeCustomLink(std::nullopt, mine.id);
    const LinksState st = m->readLinksState(std::nullopt);
    EXPECT_EQ(st.mode, "device");
    EXPECT_EQ(labels(st.links), QStringList{"Other"});
    EXPECT_EQ(st.hidden, QStringList{"default_abos"});

    // The demo keeps to the device even with an account, and offers nothing as "this computer only".
    const LinksState demo = m->readLinksState(uid, {true, false});
    EXPECT_EQ(demo.mode, "device");
    EXPECT_TRUE(demo.deviceOnly.isEmpty());
    // The model has no client here, so a sync that tried to reach an account could not give this
    // result: the demo answers from the device list and does not count as offline.
    const LinksState synced = test::runTask(m->syncCustomLinks(uid, {true, false}));
    EXPECT_EQ(labels(synced.links), QStringList{"Other"});
    EXPECT_FALSE(synced.offline);
}

TEST_F(Links, AnAccountSeesItsPendingChangesAtOnceAndTheDeviceListByOwnership)
{
    const auto m = model();
    add(*m, std::nullopt, "Saved here", "https://www.saved.example/");
    add(*m, std::nullopt, "Also here", "also.example");
    m->hideDefaultLink(std::nullopt, "default_resstudy");

    // Sole account of the device: its own links are the account's.
    localStorage().setItem(store::fullBackfillKey(uid), "1");
    // Without a client the addition can only be queued; the read below lays the queue over the
    // account's list.
    const CustomLink added = add(*m, uid, "Added", "added.example");
    LinksState st = m->readLinksState(uid);
    EXPECT_EQ(st.mode, "account");
    EXPECT_EQ(labels(st.links), (QStringList{"Saved here", "Also here", "Added"}));
    EXPECT_EQ(st.hidden, QStringList{"default_resstudy"});
    EXPECT_TRUE(st.deviceOnly.isEmpty());

    // A device used by two accounts: they are offered, not merged; removing one removes it here.
    localStorage().setItem("bramblecrest_device_shared", "1");
    st = m->readLinksState(uid);
    EXPECT_EQ(labels(st.links), QStringList{"Added"});
    // An assertion that stops the test, because the next line indexes the first entry.
    ASSERT_EQ(labels(st.deviceOnly), (QStringList{"Saved here", "Also here"}));
    m->removeCustomLink(uid, st.deviceOnly[0].id);
    // Read without an account, this is the device's own list, so it proves that the removal
    // reached that list and not just the account's view of it.
    EXPECT_EQ(labels(m->readLinksState(std::nullopt).links), QStringList{"Also here"});

    // A pending addition removed again leaves nothing to send.
    m->removeCustomLink(uid, added.id);
    EXPECT_TRUE(m->readLinksState(uid).links.isEmpty());
    const QJsonObject pending = QJsonDocument::fromJson(localStorage().getItem("bramble_links_pending:" + uid)->toUtf8()).object();
    // A missing "add" key would also read as an empty array, so either form of an empty queue
    // passes.
    EXPECT_TRUE(pending.value("add").toArray().isEmpty());
}

class LinksCloud : public Links {
protected:
    void SetUp() override
    {
        // Runs first, since it sets the clock and data directory that the rest builds on. The
        // overrides added below are cleared by the inherited TearDown.
        Links::SetUp();
        f = &CloudFixture::shared();
        // A fatal failure during set-up makes the test body be skipped, so no test goes on without
        // a server.
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        // The tests count cloud rows from zero, so they depend on this account starting without
        // any.
        account = f->createAccount("links");
        client = std::make_unique<CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()), CloudClient::Options{false, true, true});
        client->setSession(CloudSession::fromJson(account.session));
        // A loopback port where no server is expected, so requests fail without leaving the
        // machine.
        dead = std::make_unique<CloudClient>("http://127.0.0.1:9", QString::fromLatin1(f->anonKey()), CloudClient::Options{false, false, true});
        dead->setSession(CloudSession::fromJson(account.session));
    }
    LinksState sync(LinksSync &m, LinkOptions o = {}) { return test::runTask(m.syncCustomLinks(account.id, o)); }
    // Asks the server directly with the account's token, past the model and its cache. The extra
    // text is appended to the query as it stands, so it must begin with "&".
    QJsonArray cloudRows(const QString &extra = {}) const
    {
        const HttpResult r = f->call("GET", "/rest/v1/sync_app_preferences?select=id,value,deleted&order=id.asc&user_id=eq." + account.id + extra,
                                     {}, account.accessToken);
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json().toArray();
    }
    QJsonObject pending() const
    {
        // A queue that was never written reads as an empty object.
        return QJsonDocument::fromJson(localStorage().getItem("bramble_links_pending:" + account.id).value_or("{}").toUtf8()).object();
    }

    CloudFixture *f = nullptr;
    TestAccount account;
    std::unique_ptr<CloudClient> client, dead;
};

TEST_F(LinksCloud, AChangeMadeOfflineArrivesLaterAndADeletionReachesTheOtherDevice)
{
    const auto off = model(client.get(), false);
    const auto unreachable = model(dead.get());
    const auto online = model(client.get());
    // Adding and hiding only fill the queue on the device, which all three models share. Nothing
    // is sent until a sync, even though this model has a working client.
    const CustomLink link = add(*online, account.id, "Atlas", "atlas.example/knee");
    online->hideDefaultLink(account.id, "default_abos");

    // Sync switched off: nothing is sent and nothing is reported as failed.
    LinksState st = sync(*off);
    EXPECT_FALSE(st.offline);
    EXPECT_EQ(labels(st.links), QStringList{"Atlas"});

    // The cloud unreachable: shown at once, marked offline, still queued.
    test::LogCapture logs;
    st = sync(*unreachable);
    EXPECT_TRUE(st.offline);
    EXPECT_EQ(labels(st.links), QStringList{"Atlas"});
    EXPECT_TRUE(logs.contains("[Bramblecrest] Links: could not read the account list:"));
    EXPECT_EQ(pending().value("add").toArray().size(), 1);
    // This query does not use the unreachable client, so the empty answer really shows that
    // nothing arrived.
    EXPECT_TRUE(cloudRows().isEmpty());

    // Back online: sent, the queue emptied, the cache holds the account's list.
    st = sync(*online);
    EXPECT_FALSE(st.offline);
    EXPECT_EQ(labels(st.links), QStringList{"Atlas"});
    EXPECT_EQ(st.hidden, QStringList{"default_abos"});
    EXPECT_TRUE(pending().value("add").toArray().isEmpty());
    EXPECT_TRUE(pending().value("hide").toArray().isEmpty());
    // One row for the link and one for the hidden default; the prefix of the row id tells them
    // apart.
    ASSERT_EQ(cloudRows().size(), 2);
    const QJsonArray linkRow = cloudRows("&id=eq.bramble_link:" + link.id);
    ASSERT_EQ(linkRow.size(), 1);
    // The value column holds JSON as text. Comparing parsed objects keeps the check independent of
    // key order and spacing.
    EXPECT_EQ(QJsonDocument::fromJson(linkRow[0].toObject().value("value").toString().toUtf8()).object(),
              (QJsonObject{{"label", "Atlas"}, {"url", "atlas.example/knee"}}));
    EXPECT_EQ(cloudRows("&id=eq.bramble_link_hidden:default_abos").size(), 1);

    // The second device gets the list; a deletion there shows at once and reaches the first device.
    useDevice(device2);
    // This device's directory starts empty, so the list can only have come from the cloud.
    const auto other = model(client.get());
    st = sync(*other);
    EXPECT_EQ(labels(st.links), QStringList{"Atlas"});
    EXPECT_EQ(st.hidden, QStringList{"default_abos"});
    other->removeCustomLink(account.id, link.id);
    EXPECT_TRUE(other->readLinksState(account.id).links.isEmpty());
    EXPECT_FALSE(sync(*other).offline);
    // A deletion stays in the cloud as a marked row. Were the row simply gone, a device with the
    // link in its cache would have no mark to learn from.
    EXPECT_TRUE(cloudRows("&deleted=eq.true").size() == 1);

    useDevice(device1);
    // The first device still has Atlas in its cache from its last sync, so this one has to take it
    // out again while leaving the hidden default alone.
    st = sync(*online);
    EXPECT_TRUE(st.links.isEmpty());
    EXPECT_EQ(st.hidden, QStringList{"default_abos"});
}

TEST_F(LinksCloud, CloudRowsThatAreNoWebAddressAreNeverOffered)
{
    // Writes rows straight to the server, past the checks the model makes on its own links. A
    // failed assertion inside the lambda leaves only the lambda, not the test.
    auto put = [&](const QString &id, const QString &value) {
        const QJsonObject row{{"user_id", account.id}, {"id", id}, {"value", value}};
        const HttpResult r = f->call("POST", "/rest/v1/sync_app_preferences", QJsonDocument(row).toJson(), account.accessToken);
        ASSERT_LT(r.status, 300) << r.body.toStdString();
    };
    // The custom delimiter is needed because the text itself contains a closing bracket followed
    // by a quote, which would end a plain raw string early.
    put("bramble_link:link_1_aaaaaaaa", R"j({"label":"Trap","url":"javascript:alert(document.cookie)"})j");
    put("bramble_link:link_2_bbbbbbbb", R"({"label":"Files","url":"file:///home"})");
    // A value that cannot be parsed must cost only its own row: the valid one after it still has
    // to arrive.
    put("bramble_link:link_3_cccccccc", "not json");
    put("bramble_link:link_4_dddddddd", R"({"label":"Journal","url":"journal.example"})");
    test::LogCapture logs;
    const LinksState st = sync(*model(client.get()));
    EXPECT_EQ(labels(st.links), QStringList{"Journal"});
    EXPECT_TRUE(logs.contains("Links: skipped link_1_aaaaaaaa from the cloud"));
    // The cache on the device holds only what may be offered.
    const QString cache = localStorage().getItem("bramble_links_cache:" + account.id).value_or(QString());
    EXPECT_TRUE(cache.contains("journal.example"));
    EXPECT_FALSE(cache.contains("javascript"));
}

TEST_F(LinksCloud, ARemovalOfAnOddlyNamedLinkTouchesOnlyThatRow)
{
    // Ids from the cloud may hold the filter grammar's own characters; each value is quoted.
    const QStringList ids = {"a", "a,bramble_link:b", "b", "c)", "d\\\"e", "f*"};
    for (const QString &id : ids) {
        // The label is the length of the id, which keeps quotes and backslashes out of the JSON
        // text in the value.
        const QJsonObject row{{"user_id", account.id}, {"id", "bramble_link:" + id},
                              {"value", QStringLiteral(R"({"label":"%1","url":"x.example"})").arg(id.size())}};
        const HttpResult r = f->call("POST", "/rest/v1/sync_app_preferences", QJsonDocument(row).toJson(), account.accessToken);
        ASSERT_LT(r.status, 300) << r.body.toStdString();
    }
    const auto m = model(client.get());
    // All six must be present first, or the list of survivors below would prove nothing.
    ASSERT_EQ(sync(*m).links.size(), ids.size());
    for (const QString &id : {QStringLiteral("a,bramble_link:b"), QStringLiteral("c)"), QStringLiteral("d\\\"e")})
        m->removeCustomLink(account.id, id);
    EXPECT_FALSE(sync(*m).offline);
    QStringList live;
    for (const QJsonValue &v : cloudRows("&deleted=eq.false"))
        live << v.toObject().value("id").toString();
    // Unquoted, the id "a,bramble_link:b" with its prefix would read as two ids, "bramble_link:a"
    // and "bramble_link:b", and take those two rows instead of its own. Both surviving shows that
    // it was taken as one value.
    EXPECT_EQ(live, (QStringList{"bramble_link:a", "bramble_link:b", "bramble_link:f*"}));
}

TEST_F(LinksCloud, ASharedDeviceOffersItsOwnLinksUntilTheAccountClaimsThem)
{
    const auto m = model(client.get());
    add(*m, std::nullopt, "Old favourite", "old.example");
    m->hideDefaultLink(std::nullopt, "default_orthobullets");
    localStorage().setItem("bramblecrest_device_shared", "1");

    LinksState st = sync(*m);
    EXPECT_EQ(labels(st.deviceOnly), QStringList{"Old favourite"});
    EXPECT_TRUE(st.links.isEmpty());
    EXPECT_TRUE(cloudRows().isEmpty()) << "nothing is taken over without the claim";

    // The second option is the claim; the first, the demo, stays off.
    st = sync(*m, {false, true});
    EXPECT_FALSE(st.offline);
    EXPECT_EQ(labels(st.links), QStringList{"Old favourite"});
    EXPECT_TRUE(st.deviceOnly.isEmpty());
    // The device records which account took its links, and this is what ends the offer to others
    // although the shared flag is still set.
    EXPECT_EQ(localStorage().getItem("bramble_links_legacy_claimed"), account.id);
    // The hidden default is taken over together with the link, hence two rows.
    EXPECT_EQ(cloudRows().size(), 2);
    EXPECT_EQ(cloudRows("&id=eq.bramble_link_hidden:default_orthobullets").size(), 1);

    // Claimed once: another account on this device no longer sees them offered.
    EXPECT_TRUE(m->readLinksState(QStringLiteral("someone-else")).deviceOnly.isEmpty());
}
