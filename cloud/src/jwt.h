// HS256 JSON Web Tokens for sessions and signed storage addresses, plus the small token helpers
// (random tokens, SHA-256 hex, base64url) that auth and storage share.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace bc::cloud {

QByteArray base64UrlEncode(const QByteArray &data);
QByteArray base64UrlDecode(const QByteArray &text, bool *ok = nullptr);

QByteArray signJwt(const QJsonObject &claims, const QByteArray &secret);

struct JwtCheck {
    bool ok = false;
    bool expired = false;
    QString error;   // always mentions "JWT" so callers can pass it on
    QJsonObject claims;
};
// Verifies signature (HS256 only), structure and `exp` against nowSecs.
JwtCheck verifyJwt(const QByteArray &token, const QByteArray &secret, qint64 nowSecs);

// Random token of n bytes, hex encoded (lower case).
QByteArray randomHex(int bytes);
// Random token of n bytes, base64url encoded.
QByteArray randomUrlToken(int bytes);
QByteArray sha256Hex(const QByteArray &data);
QByteArray sha256(const QByteArray &data);
// Constant-time equality.
bool secureEquals(const QByteArray &a, const QByteArray &b);

} // namespace bc::cloud
