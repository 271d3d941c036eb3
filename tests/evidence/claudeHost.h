// A host whose "call_claude" answers from a script: each call records its arguments and answers the
// next scripted result (a default answer when the script is empty). While held, answers wait until
// the test lets them go.
#pragma once

#include "core/host.h"

#include <QList>
#include <chrono>
#include <deque>
#include <qcoro/qcorotimer.h>

namespace bc::test {

class ClaudeHost : public bc::Host {
public:
    QList<QJsonObject> calls;
    std::deque<CommandResult> script;
    bool held = false;
    // While held, calls before this index are let go.
    int released = 0;
    int answered = 0;

    QCoro::Task<CommandResult> invoke(QString name, QJsonObject args) override
    {
        if (name != QLatin1String("call_claude"))
            co_return CommandResult::failure(QStringLiteral("Command %1 not found").arg(name));
        const qsizetype index = calls.size();
        calls << args;
        CommandResult result = CommandResult::success(QJsonObject{{QStringLiteral("content"), QStringLiteral("An answer")}});
        if (!script.empty()) {
            result = script.front();
            script.pop_front();
        }
        // Polls until released: how long the test takes to release decides nothing.
        while (held && index >= released) {
            QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await pause;
        }
        ++answered;
        co_return result;
    }

    // The `request` of call i.
    QJsonObject request(qsizetype i) const { return calls.value(i).value(QStringLiteral("request")).toObject(); }
};

// Installs a host for the life of the object.
struct InstalledHost {
    explicit InstalledHost(bc::Host *h) : previous(bc::Host::instance()) { bc::Host::setInstance(h); }
    ~InstalledHost() { bc::Host::setInstance(previous); }
    bc::Host *previous;
};

} // namespace bc::test
