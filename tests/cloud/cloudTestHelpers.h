// Shortcuts shared by the cloud server tests.
#pragma once

#include "cloud/cloudFixture.h"

#include <QDir>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

// Gives the cloud tests one shared CloudFixture and the steps they chain on it: build a JSON body,
// create a workspace, bring in a member, read the mail sent to an address. The id answered by
// createWorkspace is what addMember needs, and both act with the owner's access token. Failures
// are recorded by gtest inside the helper, so the calling test goes on unless it checks for
// itself.
inline QByteArray toJson(const QJsonValue &v)
{
    // A value that is not an array goes through toObject(), so a bare number or null is sent as
    // {}.
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

inline CloudFixture &cloud()
{
    // The check is not fatal and the fixture is returned even when it is not ok, which is why
    // tests run REQUIRE_CLOUD() first.
    CloudFixture &f = CloudFixture::shared();
    EXPECT_TRUE(f.ok()) << f.error().toStdString();
    return f;
}

// This is a macro because FAIL() returns from the function it stands in, and that has to be the
// test body itself.
#define REQUIRE_CLOUD()                                                             \
    do {                                                                            \
        if (!CloudFixture::shared().ok())                                           \
            FAIL() << "cloud fixture: " << CloudFixture::shared().error().toStdString(); \
    } while (0)

// A body that is no object, or has no code, gives an empty string.
inline QString errorCode(const HttpResult &r) { return r.json().toObject().value(QLatin1String("code")).toString(); }

// Creates a workspace owned by the account and answers its id.
inline QString createWorkspace(CloudFixture &f, const TestAccount &owner, const QString &name = QStringLiteral("Program"))
{
    // The Accept value asks for one object in place of a list, so the id can be read straight from
    // the answer.
    const HttpResult r = f.call("POST", QStringLiteral("/rest/v1/workspaces?select=*"),
                                toJson(QJsonObject{{"name", name}, {"program_name", ""}, {"owner_id", owner.id}}), owner.accessToken,
                                {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    // ASSERT cannot be used in a function that returns a value, so a failure here still answers an
    // id, an empty one.
    EXPECT_EQ(r.status, 201) << r.body.toStdString();
    return r.json().toObject().value(QLatin1String("id")).toString();
}

// Makes `member` an active member of the workspace (invite, redeem, approval by the owner).
inline void addMember(CloudFixture &f, const QString &ws, const TestAccount &owner, const TestAccount &member,
                      const QString &role = QStringLiteral("member"))
{
    // One open invite per workspace: the earlier one is revoked first, as the program does.
    f.call("PATCH", QStringLiteral("/rest/v1/workspace_invites?workspace_id=eq.%1&revoked=eq.false").arg(ws),
           toJson(QJsonObject{{"revoked", true}}), owner.accessToken);
    // The token is made on the server's side, so it is named in the select to come back with the
    // new row.
    const HttpResult inv = f.call("POST", QStringLiteral("/rest/v1/workspace_invites?select=token,created_at"),
                                  toJson(QJsonObject{{"workspace_id", ws}, {"created_by", owner.id}}), owner.accessToken,
                                  {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    // A fatal failure here leaves only addMember; the test that called it carries on.
    ASSERT_EQ(inv.status, 201) << inv.body.toStdString();
    const QString token = inv.json().toObject().value(QLatin1String("token")).toString();
    const HttpResult red = f.call("POST", QStringLiteral("/rest/v1/rpc/redeem_workspace_invite"), toJson(QJsonObject{{"p_token", token}}),
                                  member.accessToken);
    ASSERT_EQ(red.status, 200) << red.body.toStdString();
    QJsonObject patch{{"status", "active"}, {"joined_at", "2024-01-01T00:00:00.000Z"}};
    // The role is sent only when it differs from the plain one, so ordinary members do not depend
    // on the right to change roles.
    if (role != QLatin1String("member")) patch.insert("role", role);
    const HttpResult ok = f.call("PATCH", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(ws, member.id),
                                 toJson(patch), owner.accessToken, {{"Prefer", "return=representation"}});
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    // A PATCH that matches no row can still answer 200 with an empty list; one returned row shows
    // the membership was really changed.
    ASSERT_EQ(ok.json().toArray().size(), 1);
}

// The mail files of the server's sink addressed to `to`, oldest first.
inline QList<QJsonObject> mailsTo(CloudServerProcess &server, const QString &to)
{
    QList<QJsonObject> out;
    QDir dir(server.mailDir());
    // The order comes from the file names alone, so it is by age only while those names sort by
    // time.
    for (const QString &name : dir.entryList({"*.json"}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        file.open(QIODevice::ReadOnly);
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        if (o.value(QLatin1String("to")).toString() == to) out.append(o);
    }
    return out;
}
