/*
 * Signs and checks HS256 tokens and provides the encoding, hashing and random helpers around them.
 * signJwt joins the encoded header and claims with a dot and appends an HMAC over that text.
 * verifyJwt goes the other way: it splits and decodes, checks the algorithm, then the signature,
 * and only then reads the expiry. Claims reach the result only once the signature has matched.
 */
#include "jwt.h"

#include <QJsonDocument>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace bc::cloud {

QByteArray base64UrlEncode(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray base64UrlDecode(const QByteArray &text, bool *ok)
{
    // Without the abort flag Qt skips invalid characters, so differing texts could decode to the
    // same bytes.
    auto r = QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (ok)
        *ok = bool(r);
    return r.decoded;
}

static QByteArray hmacSha256(const QByteArray &key, const QByteArray &data)
{
    // Sized for the largest digest OpenSSL has; len reports the 32 bytes that SHA-256 fills.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(data.constData()),
         size_t(data.size()), out, &len);
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QByteArray signJwt(const QJsonObject &claims, const QByteArray &secret)
{
    const QByteArray header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray body = base64UrlEncode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray signingInput = header + '.' + body;
    return signingInput + '.' + base64UrlEncode(hmacSha256(secret, signingInput));
}

JwtCheck verifyJwt(const QByteArray &token, const QByteArray &secret, qint64 nowSecs)
{
    JwtCheck r;
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3) {
        r.error = QStringLiteral("JWT malformed");
        return r;
    }
    bool ok1 = false, ok2 = false, ok3 = false;
    const QByteArray header = base64UrlDecode(parts[0], &ok1);
    const QByteArray body = base64UrlDecode(parts[1], &ok2);
    const QByteArray sig = base64UrlDecode(parts[2], &ok3);
    const QJsonDocument h = QJsonDocument::fromJson(header);
    const QJsonDocument b = QJsonDocument::fromJson(body);
    if (!ok1 || !ok2 || !ok3 || !h.isObject() || !b.isObject()) {
        r.error = QStringLiteral("JWT malformed");
        return r;
    }
    // The header is only compared, never used to pick an algorithm, so a token that names "none"
    // is refused.
    if (h.object().value(QLatin1String("alg")).toString() != QLatin1String("HS256")) {
        r.error = QStringLiteral("JWT algorithm not accepted");
        return r;
    }
    // The HMAC covers the encoded parts exactly as received. Writing the JSON out again could
    // change spacing or key order and break a valid signature.
    if (!secureEquals(sig, hmacSha256(secret, parts[0] + '.' + parts[1]))) {
        r.error = QStringLiteral("JWT signature invalid");
        return r;
    }
    // Set before the expiry checks, so an expired token still returns its verified claims, with ok
    // false.
    r.claims = b.object();
    const QJsonValue exp = r.claims.value(QLatin1String("exp"));
    // A missing exp and one sent as a string are both refused, so no token is valid without an
    // end.
    if (!exp.isDouble()) {
        r.error = QStringLiteral("JWT has no expiry");
        return r;
    }
    // There is no leeway: with exp 1000 the token holds at 999 and has expired at 1000.
    if (qint64(exp.toDouble()) <= nowSecs) {
        r.expired = true;
        r.error = QStringLiteral("JWT expired");
        return r;
    }
    r.ok = true;
    return r;
}

QByteArray randomHex(int bytes)
{
    QByteArray buf(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(buf.data()), bytes);
    return buf.toHex();
}

QByteArray randomUrlToken(int bytes)
{
    QByteArray buf(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(buf.data()), bytes);
    // Without padding, 32 bytes become 43 characters; randomHex would give 64.
    return base64UrlEncode(buf);
}

QByteArray sha256(const QByteArray &data)
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), out);
    return QByteArray(reinterpret_cast<const char *>(out), SHA256_DIGEST_LENGTH);
}

QByteArray sha256Hex(const QByteArray &data) { return sha256(data).toHex(); }

bool secureEquals(const QByteArray &a, const QByteArray &b)
{
    // The sizes are compared first, since CRYPTO_memcmp reads the same count from both sides. Only
    // the content is compared in constant time, and two empty arrays are equal.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace bc::cloud
