// Dialog helpers: error text, link normalisation, and questions, messages and links answered
// without a window (through a scripted service, and through the host facade).
#include "fakeHost.h"
#include "scriptedDialogs.h"
#include "store/dialogs.h"

#include "core/config.h"
#include "core/error.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace bc::store;

TEST(DialogHelpers, ErrorText)
{
    EXPECT_EQ(bc::errorText(QStringLiteral("  ")), "Unknown error");
    EXPECT_EQ(bc::errorText(QStringLiteral(" disk full ")), "disk full");
    EXPECT_EQ(bc::errorText(bc::Error(QStringLiteral("x "))), "x");
    EXPECT_EQ(bc::errorText(std::runtime_error("boom")), "boom");
    // Rethrowing a null exception_ptr is undefined, so this case has to be answered without
    // looking inside it.
    EXPECT_EQ(bc::errorText(std::exception_ptr()), "Unknown error");
    EXPECT_EQ(bc::errorText(std::make_exception_ptr(bc::Error(QString()))), "Unknown error");
    // The pointer holds an int, not an exception with a message, so the fallback text is all there
    // is to show.
    EXPECT_EQ(bc::errorText(std::make_exception_ptr(42)), "Unknown error");
    EXPECT_EQ(bc::errorText(QString(), QStringLiteral("Nothing")), "Nothing");
    // Here 42501 is the message itself, not the code, so it wins over the given fallback.
    EXPECT_EQ(bc::errorText(std::make_exception_ptr(bc::Error(QStringLiteral("42501"))), "Nothing"), "42501");
    // No message: details, hint and code, those not blank, in that order.
    EXPECT_EQ(bc::errorText(bc::Error({}, "42501", 403, "a", "check the policy")), "a \u2014 check the policy \u2014 42501");
}

TEST(DialogHelpers, NormalizeExternalUrl)
{
    struct Case {
        QString in, out;
    } cases[] = {
        {"", ""},
        {"  https://example.org/a  ", "https://example.org/a"},
        {"HTTP://EXAMPLE.ORG", "HTTP://EXAMPLE.ORG"},
        {"doi.org/10.1000/xyz", "https://doi.org/10.1000/xyz"},
        {"DOI.ORG/10.1000/xyz", "https://DOI.ORG/10.1000/xyz"},
        {"10.1056/NEJMoa123", "https://doi.org/10.1056/NEJMoa123"},
        {"10.12/abc", "https://10.12/abc"},
        {"10.123/abc", "https://10.123/abc"},
        {"pubmed.ncbi.nlm.nih.gov/123", "https://pubmed.ncbi.nlm.nih.gov/123"},
        {"example.org/path?q=1", "https://example.org/path?q=1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizeExternalUrl(c.in), c.out) << c.in.toStdString();

    bc::setConfigOverride("doi_resolver_url", "http://127.0.0.1:9/resolve/");
    EXPECT_EQ(normalizeExternalUrl("10.1056/x"), "http://127.0.0.1:9/resolve/10.1056/x");
    // Left set, the override would give the next test a local address where it expects doi.org.
    bc::clearConfigOverrides();
}

TEST(DialogHelpers, AnsweredByAScriptedService)
{
    bc::test::ScriptedDialogs dialogs;
    // Two answers for three questions: they are used up in order, and the third question finds
    // none.
    dialogs.answers = {true, false};
    EXPECT_TRUE(confirmDialog("Log out of Bramblecrest?", "Log Out"));
    EXPECT_FALSE(confirmDialog("Delete it?"));
    EXPECT_FALSE(confirmDialog("Again?")) << "no answer left: not confirmed";
    messageDialog("Could not import.");
    openExternalLink("10.1056/NEJMoa123");
    openExternalLink("");
    // Six calls leave five entries, because the empty link is dropped before it reaches the
    // service. The entries also show the default button label and message title where the caller
    // gave none.
    EXPECT_EQ(dialogs.calls, QStringList({"confirm|Log Out|Log out of Bramblecrest?", "confirm|Confirm|Delete it?",
                                          "confirm|Confirm|Again?", "message|Bramblecrest|Could not import.",
                                          "open|https://doi.org/10.1056/NEJMoa123"}));
}

TEST(DialogHelpers, HostServiceUsesTheHostBridgesAndItsShellOpenGate)
{
    bc::test::FakeHost host;
    bc::Host::setInstance(&host);
    HostDialogService service;
    setDialogService(&service);

    host.answer = false;
    EXPECT_FALSE(confirmDialog("Remove it?", "Remove"));
    messageDialog("Broken file", "Import");
    openExternalLink(" example.org/a ");
    // The last field is the message kind as a number: a question goes out as a Warning, a plain
    // message as an Error. The link arrives trimmed and with its scheme added.
    EXPECT_EQ(host.calls, QStringList({QStringLiteral("ask|Remove|Remove it?|%1").arg(int(bc::MessageKind::Warning)),
                                       QStringLiteral("message|Import|Broken file|%1").arg(int(bc::MessageKind::Error)),
                                       "open|https://example.org/a"}));

    // A link the gate refuses is never opened some other way and never thrown at the caller: it is
    // logged, and the user is told, with the address to copy.
    host.refuseOpen = true;
    // Starts the record afresh, so that the count below covers the refused link alone.
    host.calls.clear();
    bc::test::LogCapture log;
    EXPECT_NO_THROW(openExternalLink("file:///etc/passwd"));
    EXPECT_TRUE(log.contains("Could not open a link: Opening https://file:///etc/passwd is not allowed"));
    // The one entry is the message to the user. The check is an ASSERT because the lines below
    // read calls[0].
    ASSERT_EQ(host.calls.size(), 1);
    EXPECT_TRUE(host.calls[0].startsWith("message|Couldn't open the link|")) << host.calls[0].toStdString();
    EXPECT_TRUE(host.calls[0].contains("https://file:///etc/passwd"));
    EXPECT_TRUE(host.calls[0].endsWith(QStringLiteral("|%1").arg(int(bc::MessageKind::Warning))));

    // The service and the host are locals of this test, so both globals are reset before they go
    // out of scope.
    setDialogService(nullptr);
    bc::Host::setInstance(nullptr);
}
