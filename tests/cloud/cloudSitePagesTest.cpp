// The plain pages the local cloud serves for the product's web site: each link of the sign-in
// screen leads to a real page, the sign-up form makes an account that signs in, the reset page's form
// sets a new password from the mailed link, and a form posted from another site is refused.
#include "cloudTestHelpers.h"

#include <QDateTime>
#include <QUrlQuery>

namespace {

// Posts the way a browser form does, with a url-encoded body and no JSON. An empty origin leaves
// the Origin header out altogether, which is a different case from sending a foreign one: the
// tests expect the former to be processed and the latter to be refused.
HttpResult postForm(const CloudFixture &f, const QString &path, const QUrlQuery &form, const QByteArray &origin)
{
    HeaderList h{{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!origin.isEmpty())
        h.append({"Origin", origin});
    return httpRequest("POST", QUrl(f.baseUrl() + path), form.toString(QUrl::FullyEncoded).toUtf8(), h);
}

// Values are encoded before they are added because QUrlQuery takes its input as already encoded
// text and would leave a "+" or "&" ambiguous. For example "<b>x@" goes out as %3Cb%3Ex%40 and is
// not encoded a second time.
QUrlQuery form(const QList<QPair<QString, QString>> &fields)
{
    QUrlQuery q;
    for (const auto &[k, v] : fields)
        q.addQueryItem(k, QString::fromUtf8(QUrl::toPercentEncoding(v)));
    return q;
}

// Returns just the HTTP status, which is enough to tell whether an account exists with this
// password: 200 if so, 400 for a wrong password as well as for an unknown address.
int signIn(CloudFixture &f, const QString &email, const QString &password)
{
    return f.call("POST", "/auth/v1/token?grant_type=password", toJson(QJsonObject{{"email", email}, {"password", password}})).status;
}

// The millisecond clock keeps addresses from clashing with accounts of earlier runs. Two calls
// with the same prefix within one millisecond would give the same address, so each use has a
// prefix of its own.
QString uniqueEmail(const char *prefix)
{
    return QStringLiteral("%1-%2@example.test").arg(QLatin1String(prefix)).arg(QDateTime::currentMSecsSinceEpoch());
}

} // namespace

TEST(CloudSitePages, EveryPageTheSignInScreenLinksToAnswersWithoutAKey)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // The texts in shows are compared byte for byte with the page source, so a change in attribute
    // order or quoting on a page fails here even if it looks the same in a browser.
    struct Case {
        QString path;
        QStringList shows;
    };
    const std::vector<Case> cases = {
        {"/signup", {"<form method=\"post\" action=\"/signup\"", "name=\"email\"", "name=\"password\""}},
        {"/reset-password", {"action=\"/reset-password\"", "name=\"access_token\"", "Forgot password?"}},
        {"/support", {"<h1>Support</h1>", "cloud/mail"}},
        {"/about", {"id=\"terms\"", "Terms of Service", "id=\"disclaimer\"", "Medical Disclaimer"}},
        {"/app", {"You're all set"}},
    };
    for (const Case &c : cases) {
        const HttpResult r = httpRequest("GET", QUrl(f.baseUrl() + c.path));
        EXPECT_EQ(r.status, 200) << c.path.toStdString();
        EXPECT_TRUE(r.header("Content-Type").startsWith("text/html")) << c.path.toStdString();
        // Forbids other sites to show these pages in a frame, which matters most for the two that
        // take passwords.
        EXPECT_TRUE(r.header("Content-Security-Policy").contains("frame-ancestors 'none'")) << c.path.toStdString();
        for (const QString &text : c.shows)
            EXPECT_TRUE(r.body.contains(text.toUtf8())) << c.path.toStdString() << " lacks " << text.toStdString();
    }
    // A known page with an unsupported method gives 405. /support has no form, so even a
    // well-formed POST is refused there, while /signup and /reset-password accept one.
    EXPECT_EQ(httpRequest("DELETE", QUrl(f.baseUrl() + "/about")).status, 405);
    EXPECT_EQ(httpRequest("POST", QUrl(f.baseUrl() + "/support"), "x=1", {{"Content-Type", "application/x-www-form-urlencoded"}}).status, 405);
}

TEST(CloudSitePages, TheSignUpFormMakesAnAccountThatSignsIn)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const QString email = uniqueEmail("site-signup");
    const HttpResult made = postForm(f, "/signup", form({{"email", email}, {"password", "first-pw-1"}}), f.baseUrl().toUtf8());
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    EXPECT_TRUE(made.body.contains("Your account is ready"));
    EXPECT_TRUE(made.body.contains(email.toUtf8()));
    // Signs in through the auth service itself, so the success page is backed by an account that
    // really works.
    EXPECT_EQ(signIn(f, email, "first-pw-1"), 200);

    // The auth service's refusals come back on the form, the address kept and escaped.
    const HttpResult again = postForm(f, "/signup", form({{"email", email}, {"password", "first-pw-1"}}), {});
    EXPECT_EQ(again.status, 422);
    EXPECT_TRUE(again.body.contains("User already registered"));
    const HttpResult weak = postForm(f, "/signup", form({{"email", uniqueEmail("site-weak")}, {"password", "123"}}), {});
    EXPECT_EQ(weak.status, 422);
    EXPECT_TRUE(weak.body.contains("Password should be at least 6 characters."));
    // The address comes back in the refused form, so its markup must arrive as &lt;b&gt;. Checking
    // both the missing raw text and the escaped text also catches a page that simply drops the
    // address.
    const HttpResult odd = postForm(f, "/signup", form({{"email", "<b>x@example.test"}, {"password", "first-pw-1"}}), {});
    EXPECT_EQ(odd.status, 400);
    EXPECT_FALSE(odd.body.contains("<b>x@"));
    EXPECT_TRUE(odd.body.contains("&lt;b&gt;x@example.test"));

    // A form posted from another site makes no account.
    const QString other = uniqueEmail("site-forged");
    const HttpResult forged = postForm(f, "/signup", form({{"email", other}, {"password", "forged-pw-1"}}), "https://evil.example");
    EXPECT_EQ(forged.status, 403);
    // The 403 alone would not prove that nothing was stored; the failing sign-in does.
    EXPECT_EQ(signIn(f, other, "forged-pw-1"), 400);
}

TEST(CloudSitePages, TheResetPageSetsTheNewPasswordFromTheMailedLink)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("site-reset");
    const QString resetPage = f.baseUrl() + "/reset-password";
    ASSERT_EQ(f.call("POST", "/auth/v1/recover?redirect_to=" + QString::fromUtf8(QUrl::toPercentEncoding(resetPage)),
                     toJson(QJsonObject{{"email", a.email}}))
                  .status,
              200);
    const QList<QJsonObject> mails = mailsTo(f.server(), a.email);
    ASSERT_FALSE(mails.isEmpty());
    // The redirect must not be followed, since the token is read from its Location header.
    const HttpResult link = httpRequest("GET", QUrl(mails.last().value("link").toString()));
    ASSERT_EQ(link.status, 303);
    const QUrl landing(QString::fromUtf8(link.header("Location")));
    EXPECT_EQ(landing.adjusted(QUrl::RemoveFragment).toString(), resetPage);
    // The token travels in the fragment, the part after "#", which browsers do not send to a
    // server. The test therefore takes it out here and posts it as the access_token field of the
    // form.
    const QString token = QUrlQuery(landing.fragment()).queryItemValue("access_token");
    ASSERT_FALSE(token.isEmpty());

    EXPECT_EQ(postForm(f, "/reset-password", form({{"password", "new-pw-123"}}), {}).status, 400) << "no token, no change";
    EXPECT_EQ(postForm(f, "/reset-password", form({{"access_token", "forged"}, {"password", "new-pw-123"}}), {}).status, 401);
    const HttpResult saved = postForm(f, "/reset-password", form({{"access_token", token}, {"password", "new-pw-123"}}), f.baseUrl().toUtf8());
    ASSERT_EQ(saved.status, 200) << saved.body.toStdString();
    EXPECT_TRUE(saved.body.contains("Your new password is saved"));
    // Both checks are needed: the old password must stop working and the new one must start to.
    EXPECT_EQ(signIn(f, a.email, a.password), 400);
    EXPECT_EQ(signIn(f, a.email, "new-pw-123"), 200);
}
