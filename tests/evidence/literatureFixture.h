// A loopback stand-in for the E-utilities and the Generative Language API: canned replies per path,
// optional delays by search term, and every request kept for inspection.
#pragma once

#include "core/config.h"
#include "support/fixtureHttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace bc::test {

// The order of the ids counts: abstracts are asked for the first three, so 101 to 103 get one and
// 104 and 105 don't.
inline QByteArray fiveIdsSearch()
{
    return R"({"esearchresult":{"count":"5","idlist":["101","102","103","104","105"]}})";
}

// 102 has no title; 101 has four authors.
inline QByteArray fiveSummaries()
{
    // Record 104 has no authors key at all, unlike 102 with its empty list, so both forms pass
    // through the reader.
    return R"({"result":{"uids":["101","102","103","104","105"],
  "101":{"title":"Tranexamic acid in TKA <img src=x>","authors":[{"name":"Ames A"},{"name":"Bell B"},{"name":"Cole C"},{"name":"Dunn D"}],"source":"J Arthroplasty","pubdate":"2021 Mar"},
  "102":{"title":"","authors":[],"source":"Nowhere","pubdate":"2020"},
  "103":{"title":"Topical versus IV TXA","authors":[{"name":"Egan E"}],"source":"Bone Joint J","pubdate":"2019 Jan 5"},
  "104":{"title":"TXA dosing","source":"CORR","pubdate":"2018"},
  "105":{"title":"TXA and thromboembolism","authors":[{"name":"Fox F"},{"name":"Gray G"},{"name":"Hale H"}],"source":"JBJS","pubdate":"2017"}}})";
}

inline QByteArray threeAbstracts()
{
    // The first abstract breaks inside a sentence and has a second paragraph: the tests expect the
    // broken line joined and METHODS left out. Record 2 writes its marker in capitals.
    return "1. J Arthroplasty. 2021.\n\nTranexamic acid in TKA.\n\nAbstract\nBACKGROUND: Blood loss\nmatters.\n\nMETHODS: none\n\nPMID: 101  [Indexed for MEDLINE]\n\n\n"
           "2. Nowhere. 2020.\n\nABSTRACT\nUntitled record text.\n\nPMID: 102\n\n\n"
           "3. Bone Joint J. 2019.\n\nTopical versus IV TXA.\n\nAbstract\nBoth work.\n\nPMID: 103\n";
}

class LiteratureServer {
public:
    LiteratureServer()
    {
        // Both services share one server, so answer() can tell them apart by the path alone.
        setConfigOverride(cfg::ncbiUrl, server.url().toString());
        setConfigOverride(cfg::geminiUrl, server.url().toString());
        server.setHandler([this](const FixtureRequest &r) { return answer(r); });
    }
    ~LiteratureServer() { clearConfigOverrides(); }

    FixtureResponse answer(const FixtureRequest &r)
    {
        // set() takes the same mutex, so a reply can't be swapped while it is being copied out.
        QMutexLocker lock(&mutex);
        const QByteArray path = r.path;
        auto pick = [&](const char *prefix) -> std::optional<FixtureResponse> {
            if (!path.contains(prefix))
                return std::nullopt;
            // The key is compared with the encoded address up to the next "&": "slow" matches
            // "term=slow&" but not "term=slower&".
            for (auto it = slowTerms.cbegin(); it != slowTerms.cend(); ++it)
                if (path.contains("term=" + it.key() + "&")) {
                    // Works on a copy: status and headers stay those of the normal reply, while
                    // the body names an id found nowhere else.
                    FixtureResponse slow = replies.value(QByteArray(prefix));
                    slow.delayMs = it.value();
                    slow.body = slowBody;
                    return slow;
                }
            // A step without a reply set yields a default-constructed response, not the 404 below.
            return replies.value(QByteArray(prefix));
        };
        for (const char *p : {"esearch", "esummary", "efetch", "generateContent"})
            if (auto resp = pick(p))
                return *resp;
        return FixtureResponse::json(404, "{}");
    }

    void set(const char *step, FixtureResponse r)
    {
        // QMutex isn't recursive, so standard() must not hold it while calling set().
        QMutexLocker lock(&mutex);
        replies.insert(QByteArray(step), std::move(r));
    }

    // Restores the four replies only; slow terms and recorded requests stay as they are.
    void standard()
    {
        set("esearch", FixtureResponse::json(200, fiveIdsSearch()));
        set("esummary", FixtureResponse::json(200, fiveSummaries()));
        FixtureResponse text = FixtureResponse::json(200, threeAbstracts());
        text.headers = {{"Content-Type", "text/plain"}};
        set("efetch", text);
        set("generateContent",
            FixtureResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":"**Summary**\nTXA works."}]}}]})"));
    }

    QList<FixtureRequest> requestsFor(const char *step) const
    {
        QList<FixtureRequest> out;
        for (const FixtureRequest &r : server.requests())
            if (r.path.contains(step))
                out << r;
        return out;
    }

    FixtureHttpServer server;
    QMutex mutex;
    QHash<QByteArray, FixtureResponse> replies;
    QHash<QByteArray, int> slowTerms; // esearch term -> delay
    QByteArray slowBody = R"({"esearchresult":{"idlist":["999"]}})";
};

// Runs the event loop until pred holds or ms pass; the result of pred.
template <class Pred> bool spinUntil(Pred pred, int ms = 15000)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the first turn, so one that already holds costs no wait. A
    // condition that is always false makes this a plain pause with events running.
    while (!pred() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return pred();
}

} // namespace bc::test
