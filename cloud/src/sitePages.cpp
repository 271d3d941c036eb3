/*
 * Builds the small HTML pages for visitors and lets the sign-up and password-reset forms act
 * through the auth service. sitePage() checks the method and picks a handler by path; a form
 * handler turns the posted fields into a JSON request, passes it to AuthService::handle() in the
 * same process, and renders the reply's status and message. Every HTML answer is assembled by
 * page(), which adds the common frame and headers. Nothing is stored here between requests, so
 * whatever a form needs again must travel in the page or in the post.
 */
#include "sitePages.h"

#include "authService.h"

#include <QJsonDocument>
#include <QUrl>

namespace bc::cloud {

namespace {

// Placed unescaped inside the page's style element and read as Latin-1, so keep it to plain ASCII.
// The dark rules at the end override the light ones above by coming later with the same selectors.
const char *kStyle =
    "body{font-family:system-ui,sans-serif;max-width:560px;margin:48px auto;padding:0 20px;line-height:1.5;"
    "color:#1d2430;background:#f6f7f9}"
    "main{background:#fff;border:1px solid #d9dde3;border-radius:10px;padding:24px 28px}"
    "h1{font-size:24px;margin-top:0}h2{font-size:18px;margin-top:28px}"
    "label{display:block;margin-top:12px;font-weight:600}"
    "input{width:100%;box-sizing:border-box;padding:8px;margin-top:4px;border:1px solid #b9c0ca;border-radius:6px;font:inherit}"
    "button{margin-top:18px;padding:9px 18px;border:0;border-radius:6px;background:#2563eb;color:#fff;font:inherit;cursor:pointer}"
    ".note{padding:10px 12px;border-radius:6px;background:#eef4ff;border:1px solid #bfd3ff}"
    ".error{padding:10px 12px;border-radius:6px;background:#fdecec;border:1px solid #f5b5b5;color:#8a1c1c}"
    "nav a{margin-right:14px}"
    "@media (prefers-color-scheme:dark){body{color:#e6e9ee;background:#14171c}main{background:#1d2128;border-color:#343a44}"
    "input{background:#14171c;color:#e6e9ee;border-color:#4a515c}.note{background:#1b2a44;border-color:#2f4d80}"
    ".error{background:#3a1c1c;border-color:#7a3030;color:#ffc9c9}a{color:#8ab4ff}}";

// Covers <, >, & and the double quote, so the result fits element text and double-quoted
// attributes. An attribute in single quotes would need more than this.
QString esc(const QString &text) { return text.toHtmlEscaped(); }

// The title is escaped here but the body goes in as markup, so each caller must pass visitor or
// service text through esc() before building it in.
HttpReply page(int status, const QString &title, const QString &body)
{
    // The three-argument arg() replaces all markers in one pass. Chained calls would search text
    // already inserted, and a "%3" typed by a visitor into the email field would then be taken for
    // a marker.
    const QString html = QStringLiteral("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                                        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                                        "<title>%1 · Bramblecrest</title><style>%2</style></head><body><main>%3</main>"
                                        "<p><nav><a href=\"/signup\">Sign up</a><a href=\"/support\">Support</a>"
                                        "<a href=\"/about\">About</a></nav></p></body></html>")
                             .arg(esc(title), QString::fromLatin1(kStyle), body);
    HttpReply r;
    r.status = status;
    r.body = html.toUtf8();
    // The title separator is not ASCII, so the charset named here must agree with the toUtf8()
    // above.
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    // A page can hold the email address a visitor typed, so it is not to be kept in a cache.
    r.setHeader("Cache-Control", "no-store");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.setHeader("Referrer-Policy", "no-referrer");
    // Only the reset page runs a script: it moves the token out of the address into the form.
    r.setHeader("Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    return r;
}

// The first field of that name wins. A missing field and an empty one both come back as an empty
// string, so callers can test for emptiness but cannot tell the two apart.
QString formValue(const QList<QPair<QString, QString>> &form, const QString &key)
{
    for (const auto &f : form)
        if (f.first == key)
            return f.second;
    return {};
}

// A form posted from another site is refused: browsers name the page's origin on every form post.
bool fromOwnPages(const HttpRequest &req, const CloudConfig &cfg)
{
    const QByteArray origin = req.header("origin");
    return origin.isEmpty() || QString::fromUtf8(origin) == cfg.publicUrl;
}

// The auth service's answer as the message it carries.
QString authMessage(const HttpReply &r)
{
    // A body that is not a JSON object yields an empty object, and the lookups below then fall
    // through to the general sentence with the status number.
    const QJsonObject o = QJsonDocument::fromJson(r.body).object();
    // "msg" is preferred, and "message" is used when "msg" is absent or not a string:
    // {"message":"Try later"} gives "Try later". An empty "msg" does not fall back to "message"
    // but to the general sentence.
    const QString msg = o.value(QLatin1String("msg")).toString(o.value(QLatin1String("message")).toString());
    return msg.isEmpty() ? QStringLiteral("Something went wrong (%1). Please try again.").arg(r.status) : msg;
}

// A request to the auth service as the program would send it.
HttpRequest authRequest(const CloudConfig &cfg, const QByteArray &method, const QString &path, const QJsonObject &body,
                        const QString &clientAddress, const QByteArray &bearer = {})
{
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.rawPath = path.toUtf8();
    // The handlers call the service directly, so the headers a program would send over the network
    // have to be supplied here, including the project's anonymous key.
    req.headers = {{"apikey", cfg.anonKey}, {"content-type", "application/json"}};
    // Sign-up passes no bearer and so sends no authorization header at all, rather than one with
    // an empty token.
    if (!bearer.isEmpty())
        req.headers.append({"authorization", "Bearer " + bearer});
    req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The visitor's own address is carried over, so the service sees who is asking and not just
    // that a page called it.
    req.clientAddress = clientAddress;
    return req;
}

QString signupForm(const QString &email, const QString &error)
{
    // The email is filled in again after a failed attempt, while the password has to be retyped
    // and never appears in the page. With an empty error the first marker vanishes and no alert
    // box is drawn. Both values come from outside and are escaped before insertion.
    return QStringLiteral("<h1>Create your free account</h1>"
                          "<p>One account keeps your preference cards on every computer you use.</p>%1"
                          "<form method=\"post\" action=\"/signup\">"
                          "<label for=\"email\">Email</label><input id=\"email\" name=\"email\" type=\"email\" required value=\"%2\" autocomplete=\"email\">"
                          "<label for=\"password\">Password (6 characters or more)</label>"
                          "<input id=\"password\" name=\"password\" type=\"password\" required minlength=\"6\" autocomplete=\"new-password\">"
                          "<button type=\"submit\">Create account</button></form>")
        .arg(error.isEmpty() ? QString() : QStringLiteral("<p class=\"error\" role=\"alert\">%1</p>").arg(esc(error)), esc(email));
}

HttpReply signup(const HttpRequest &req, const CloudConfig &cfg, AuthService &auth)
{
    // sitePage() lets GET, HEAD and POST through for this path, so this branch serves the first
    // two with an empty form.
    if (req.method != "POST")
        return page(200, QStringLiteral("Sign up"), signupForm({}, {}));
    if (!fromOwnPages(req, cfg))
        return page(403, QStringLiteral("Sign up"), signupForm({}, QStringLiteral("This form can only be sent from this page.")));
    // A posted HTML form is encoded like a query string, so the same parser reads it.
    const auto form = parseQueryString(req.body);
    // Spaces around the email are trimmed as typing slips, but the password is passed on exactly
    // as typed, because a space may be part of it.
    const QString email = formValue(form, QStringLiteral("email")).trimmed();
    const QString password = formValue(form, QStringLiteral("password"));
    const HttpReply r = auth.handle(authRequest(cfg, "POST", QStringLiteral("/auth/v1/signup"),
                                                QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}},
                                                req.clientAddress),
                                    QStringLiteral("signup"));
    // The service's status becomes the page's status: a 422 reply gives a 422 page with its
    // message above the form and the email kept. The service decides whether the password will do;
    // the form's minlength is a hint that the browser applies.
    if (r.status != 200)
        return page(r.status, QStringLiteral("Sign up"), signupForm(email, authMessage(r)));
    // The address is visitor input and is shown inside markup, hence esc().
    return page(200, QStringLiteral("Account created"),
                QStringLiteral("<h1>Your account is ready</h1><p class=\"note\">Go back to Bramblecrest and sign in as <b>%1</b> "
                               "with the password you just chose.</p>")
                    .arg(esc(email)));
}

// The form starts hidden and the script reveals it once it finds a token; otherwise the note about
// opening the mail link stays. An error_description in the fragment replaces the note through
// textContent, so any markup in it shows as plain text. replaceState() then drops the fragment,
// which keeps the token out of the address bar and the history entry. The element ids are shared
// by markup and script and must change together.
QString resetForm(const QString &error)
{
    // The reset mail's link returns here with the session in the address's fragment, which only the
    // page itself can read: a small script puts it into the form.
    return QStringLiteral("<h1>Choose a new password</h1>%1"
                          "<p id=\"nolink\" class=\"note\">Open the link in the password-reset email to choose a new password. "
                          "Ask for that email with \"Forgot password?\" on Bramblecrest's sign-in screen.</p>"
                          "<form id=\"reset\" method=\"post\" action=\"/reset-password\" hidden>"
                          "<input type=\"hidden\" id=\"token\" name=\"access_token\">"
                          "<label for=\"password\">New password (6 characters or more)</label>"
                          "<input id=\"password\" name=\"password\" type=\"password\" required minlength=\"6\" autocomplete=\"new-password\">"
                          "<button type=\"submit\">Save new password</button></form>"
                          "<script>(function(){var p=new URLSearchParams(location.hash.slice(1));var t=p.get('access_token');"
                          "if(p.get('error_description')){var n=document.getElementById('nolink');n.className='error';"
                          "n.textContent=p.get('error_description');}"
                          "if(t){document.getElementById('token').value=t;document.getElementById('reset').hidden=false;"
                          "document.getElementById('nolink').hidden=true;history.replaceState(null,'',location.pathname);}})();</script>")
        .arg(error.isEmpty() ? QString() : QStringLiteral("<p class=\"error\" role=\"alert\">%1</p>").arg(esc(error)));
}

HttpReply resetPassword(const HttpRequest &req, const CloudConfig &cfg, AuthService &auth)
{
    // A visit through the mail link arrives here as a plain GET, since browsers do not send the
    // fragment to the server.
    if (req.method != "POST")
        return page(200, QStringLiteral("Reset password"), resetForm({}));
    if (!fromOwnPages(req, cfg))
        return page(403, QStringLiteral("Reset password"), resetForm(QStringLiteral("This form can only be sent from this page.")));
    const auto form = parseQueryString(req.body);
    const QByteArray token = formValue(form, QStringLiteral("access_token")).toUtf8();
    // Checked before calling the service, because authRequest() leaves out the authorization
    // header for an empty token and the request would then name no account.
    if (token.isEmpty())
        return page(400, QStringLiteral("Reset password"), resetForm(QStringLiteral("This page needs the link from your password-reset email.")));
    // The token from the mail link serves as the bearer, so it determines whose password is
    // changed; the form carries no email.
    const HttpReply r = auth.handle(authRequest(cfg, "PUT", QStringLiteral("/auth/v1/user"),
                                                QJsonObject{{QStringLiteral("password"), formValue(form, QStringLiteral("password"))}},
                                                req.clientAddress, token),
                                    QStringLiteral("user"));
    // The page built here does not contain the posted token, so it shows the message together with
    // the note and keeps the form hidden.
    if (r.status != 200)
        return page(r.status, QStringLiteral("Reset password"), resetForm(authMessage(r)));
    return page(200, QStringLiteral("Password saved"),
                QStringLiteral("<h1>Your new password is saved</h1><p class=\"note\">Go back to Bramblecrest and sign in with it.</p>"));
}

// Fixed text without request data, so nothing needs escaping. It tells visitors where mails are
// written and that accounts are confirmed at once, so a change to either must be made here too.
HttpReply support()
{
    return page(200, QStringLiteral("Support"),
                QStringLiteral("<h1>Support</h1>"
                               "<p>This is the cloud that runs on your own computer. Its accounts, cards and files stay here.</p>"
                               "<h2>Signing in</h2><p>Create an account on the <a href=\"/signup\">sign-up page</a>, then sign in "
                               "with the same email and password in Bramblecrest. Accounts are confirmed at once; the emails this "
                               "cloud would send (confirmation, password reset) are written as files to the <code>cloud/mail</code> "
                               "folder of Bramblecrest's data folder.</p>"
                               "<h2>Forgot your password?</h2><p>Use \"Forgot password?\" on the sign-in screen, then open the link "
                               "in the newest file of that mail folder.</p>"));
}

// The ids on the two headings let links open /about#terms and /about#disclaimer directly; renaming
// one breaks such links.
HttpReply about()
{
    return page(200, QStringLiteral("About"),
                QStringLiteral("<h1>About Bramblecrest</h1>"
                               "<p>Bramblecrest keeps how each procedure is done: per-surgeon preference cards, shared procedure "
                               "content, media, notes and evidence, on your computer and, with an account, in your cloud.</p>"
                               "<h2 id=\"terms\">Terms of Service</h2>"
                               "<p>You keep the rights to everything you write in Bramblecrest. You use it for your own professional "
                               "work and are responsible for what you store, including keeping patient-identifying information out "
                               "of cards, notes and files. The program is provided as is, without warranty of any kind.</p>"
                               "<h2 id=\"disclaimer\">Medical Disclaimer</h2>"
                               "<p>Bramblecrest does not provide medical advice. Its content, including anything written by its AI "
                               "assistant or imported from other sources, is reference material for trained professionals and does "
                               "not replace clinical judgement, the instructions of implant and instrument makers, or the policies "
                               "of your institution.</p>"));
}

// Makes no call to the auth service: it reports a confirmation that took place before the visitor
// reached /app.
HttpReply confirmed()
{
    return page(200, QStringLiteral("You're all set"),
                QStringLiteral("<h1>You're all set</h1><p class=\"note\">Your email is confirmed. Go back to Bramblecrest and sign in.</p>"));
}

} // namespace

// Exact, case-sensitive matches: "/signup/" is not a site page. Keep this list in step with the
// choice in sitePage(), where a path without a branch of its own gets the confirmation page.
bool isSitePage(const QString &path)
{
    return path == QLatin1String("/signup") || path == QLatin1String("/reset-password") || path == QLatin1String("/support") ||
           path == QLatin1String("/about") || path == QLatin1String("/app");
}

// Expects a path that isSitePage() accepts; it does not check this again and has no 404 answer.
HttpReply sitePage(const HttpRequest &req, const CloudConfig &cfg, AuthService &auth)
{
    const bool form = req.path == QLatin1String("/signup") || req.path == QLatin1String("/reset-password");
    if (req.method != "GET" && req.method != "HEAD" && !(form && req.method == "POST")) {
        HttpReply r = emptyReply(405);
        // HTTP requires a 405 to list the allowed methods. POST /about is told "GET, HEAD", while
        // PUT /signup is told "GET, HEAD, POST".
        r.setHeader("Allow", form ? "GET, HEAD, POST" : "GET, HEAD");
        return r;
    }
    HttpReply r = req.path == QLatin1String("/signup")           ? signup(req, cfg, auth)
                  : req.path == QLatin1String("/reset-password") ? resetPassword(req, cfg, auth)
                  : req.path == QLatin1String("/support")        ? support()
                  : req.path == QLatin1String("/about")          ? about()
                                                                 : confirmed();
    // HEAD takes the same route as GET, as the form handlers act on POST alone, and the finished
    // reply is then marked.
    r.headOnly = req.method == "HEAD";
    return r;
}

} // namespace bc::cloud
