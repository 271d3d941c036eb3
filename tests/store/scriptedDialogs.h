// A dialog service for tests: answers questions from a queue and records every call, no window.
#pragma once

#include "store/dialogs.h"

#include <QList>
#include <QStringList>

namespace bc::test {

class ScriptedDialogs : public bc::store::DialogService {
public:
    ScriptedDialogs() { bc::store::setDialogService(this); }
    ~ScriptedDialogs() override { bc::store::setDialogService(nullptr); }

    QList<bool> answers; // taken in order; false when empty
    QStringList calls;

    bool confirm(const QString &message, const QString &title) override
    {
        calls << QStringLiteral("confirm|%1|%2").arg(title, message);
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void message(const QString &message, const QString &title) override
    {
        calls << QStringLiteral("message|%1|%2").arg(title, message);
    }
    void openExternal(const QString &url) override { calls << QStringLiteral("open|") + url; }
};

} // namespace bc::test
