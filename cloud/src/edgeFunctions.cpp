#include "edgeFunctions.h"

#include "mailSink.h"
#include "pgConn.h"

#include <QJsonDocument>

HttpReply functionError(int status, const QString &code, const QString &message)
{
    return jsonReply(status, QJsonObject{{QStringLiteral("error"), code}, {QStringLiteral("message"), message}});
}

HttpReply EdgeFunctions::handle(const Caller &caller, const HttpRequest &req, const QString &name)
{
    if (req.method != "POST") return functionError(405, QStringLiteral("method_not_allowed"), QStringLiteral("Use POST"));
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        return functionError(400, QStringLiteral("bad_request"), QStringLiteral("The body must be a JSON object"));
    if (name == QLatin1String("notify-security-alert")) return notifySecurityAlert(caller, doc.object());
    return functionError(404, QStringLiteral("not_found"), QStringLiteral("Function not found"));
}

HttpReply EdgeFunctions::notifySecurityAlert(const Caller &caller, const QJsonObject &body)
{
    if (!caller.isUser()) return functionError(401, QStringLiteral("unauthorized"), QStringLiteral("Sign in first"));
    const QString event = body.value(QLatin1String("event")).toString();
    const QString device = body.value(QLatin1String("device_id")).toString().left(64);
    if (event != QLatin1String("sign_in"))
        return functionError(400, QStringLiteral("bad_request"), QStringLiteral("Unknown event"));
    writeMail(m_cfg.mailDir, caller.email, QStringLiteral("security-alert"), QStringLiteral("New sign-in to your account"),
              QStringLiteral("Your account was just used to sign in on a device."), QString(),
              QJsonObject{{QStringLiteral("device_id"), device}, {QStringLiteral("user_id"), caller.sub}});
    return jsonReply(200, QJsonObject{{QStringLiteral("ok"), true}});
}
