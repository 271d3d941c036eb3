// Object storage against the real server: key confinement to the caller's prefix or an active
// workspace, upload/upsert, download, signed addresses, delete and copy.
#include "cloudTestHelpers.h"

namespace {

// Ends with a slash, so keys are appended directly. A key that starts with a slash itself
// therefore produces an empty path segment, which the tests use on purpose.
const QString kObj = QStringLiteral("/storage/v1/object/bramblecrest-media/");

// The key goes into the URL as given, without encoding, so callers can pass sequences such as
// %2E%2E. Overwriting is allowed unless upsert is false.
HttpResult put(CloudFixture &f, const TestAccount &a, const QString &key, const QByteArray &bytes, bool upsert = true)
{
    return f.call("POST", kObj + key, bytes, a.accessToken,
                  {{"Content-Type", "image/png"}, {"x-upsert", upsert ? "true" : "false"}, {"cache-control", "max-age=3600"}});
}

} // namespace

TEST(CloudStorage, KeysAreConfinedToTheCallerAndItsWorkspaces)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("store-a");
    const TestAccount b = f.createAccount("store-b");
    const QString ws = createWorkspace(f, a);

    // All uploads are sent by a. The statuses separate two reasons for refusal: 403 for a
    // well-formed key outside the caller's reach, 400 for a key whose shape is not acceptable,
    // such as one with an empty segment.
    struct Case {
        const char *what;
        QString key;
        int status;
    } cases[] = {
        {"own prefix", a.id + "/proc1/procedure/1700000000000001_x.png", 200},
        {"another account's prefix", b.id + "/proc1/procedure/1_x.png", 403},
        {"workspace of which the caller is a member", "ws/" + ws + "/proc1/procedure/2_x.png", 200},
        {"workspace the caller does not belong to", "ws/not-mine/proc1/procedure/3_x.png", 403},
        {"encoded parent segment", a.id + "/%2E%2E/" + b.id + "/x.png", 403},  // the client folds it into b's prefix
        {"empty segment", a.id + "//x.png", 400},
        {"bare account id", a.id, 403},
    };
    for (const Case &c : cases) {
        const HttpResult r = put(f, a, c.key, "bytes");
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.toStdString();
        if (c.status == 200) {
            // The answer names the object with the bucket in front and the key decoded, so the
            // expected text is decoded as well.
            EXPECT_EQ(r.json().toObject().value("Key").toString(), "bramblecrest-media/" + QUrl::fromPercentEncoding(c.key.toUtf8()));
        }
    }
    // Nothing escaped the storage folder.
    EXPECT_FALSE(QFile::exists(f.server().storageDir() + "/bramblecrest-media/" + b.id));
    EXPECT_EQ(put(f, a, "/" + a.id + "/abs.png", "x").status, 400);
}

TEST(CloudStorage, UploadDownloadSignDeleteAndCopy)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("files-a");
    const TestAccount b = f.createAccount("files-b");
    const QString key = a.id + "/p1/procedure/1700000000000001_photo.png";
    ASSERT_EQ(put(f, a, key, "first").status, 200);
    // Without upsert an existing object is a conflict. "second" must not be stored; the next
    // upload then replaces "first" with "third", which is what all later reads expect.
    EXPECT_EQ(put(f, a, key, "second", false).status, 409);
    ASSERT_EQ(put(f, a, key, "third").status, 200);

    const HttpResult got = f.call("GET", kObj + key, {}, a.accessToken);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "third");
    EXPECT_EQ(got.header("Content-Type"), "image/png");
    // Another account and a caller without a session both get 404, not 403, so the answer does not
    // reveal that the object exists.
    EXPECT_EQ(f.call("GET", kObj + key, {}, b.accessToken).status, 404);
    EXPECT_EQ(f.call("GET", kObj + key).status, 404);

    // Signed address: works without a session, only for that key and only untampered.
    const HttpResult sign = f.call("POST", "/storage/v1/object/sign/bramblecrest-media/" + key, toJson(QJsonObject{{"expiresIn", 3600}}), a.accessToken);
    ASSERT_EQ(sign.status, 200) << sign.body.toStdString();
    const QString signedUrl = sign.json().toObject().value("signedURL").toString();
    // The returned address is relative to the storage service, so the test puts the base URL and
    // /storage/v1 in front before using it.
    ASSERT_TRUE(signedUrl.startsWith("/object/sign/bramblecrest-media/"));
    EXPECT_EQ(httpRequest("GET", QUrl(f.baseUrl() + "/storage/v1" + signedUrl)).body, "third");
    QString otherKey = signedUrl;
    // Keeps the rest of the address and changes just the file name. The 400 shows that the
    // signature is bound to the key; the appended "x" below shows that altered trailing text is
    // refused too.
    otherKey.replace("photo.png", "other.png");
    EXPECT_EQ(httpRequest("GET", QUrl(f.baseUrl() + "/storage/v1" + otherKey)).status, 400);
    EXPECT_EQ(httpRequest("GET", QUrl(f.baseUrl() + "/storage/v1" + signedUrl + "x")).status, 400);
    EXPECT_EQ(f.call("POST", "/storage/v1/object/sign/bramblecrest-media/" + key, toJson(QJsonObject{{"expiresIn", 60}}), b.accessToken).status, 404);

    // Copy: the caller must be able to read the source and write the destination.
    const QString ws = createWorkspace(f, a);
    // The keys travel in a JSON body, where no URL handling folds "..", so the server sees the
    // parent segments as written. It answers 400 to them, in the source as well as in the
    // destination.
    auto copy = [&](const TestAccount &who, const QString &from, const QString &to) {
        return f.call("POST", "/storage/v1/object/copy",
                      toJson(QJsonObject{{"bucketId", "bramblecrest-media"}, {"sourceKey", from}, {"destinationKey", to}}), who.accessToken);
    };
    EXPECT_EQ(copy(b, key, b.id + "/stolen.png").status, 404);
    EXPECT_EQ(copy(a, key, a.id + "/../" + b.id + "/gift.png").status, 400);
    EXPECT_EQ(copy(a, a.id + "/p1/../../" + b.id + "/keep.png", a.id + "/mine.png").status, 400);
    // A readable source is not enough: the destination lies under b's prefix and is refused with
    // 403. Compare the first copy, where b cannot read the source and gets 404.
    EXPECT_EQ(copy(a, key, b.id + "/gift.png").status, 403);
    const QString wsKey = "ws/" + ws + "/p1/procedure/1_photo.png";
    const HttpResult copied = copy(a, key, wsKey);
    ASSERT_EQ(copied.status, 200) << copied.body.toStdString();
    EXPECT_EQ(copied.json().toObject().value("Key").toString(), "bramblecrest-media/" + wsKey);
    EXPECT_EQ(f.call("GET", kObj + wsKey, {}, a.accessToken).body, "third");

    // Delete by names removes only what the caller may use.
    ASSERT_EQ(put(f, b, b.id + "/keep.png", "b").status, 200);
    const HttpResult del = f.call("DELETE", "/storage/v1/object/bramblecrest-media",
                                  toJson(QJsonObject{{"prefixes", QJsonArray{key, b.id + "/keep.png"}}}), a.accessToken);
    ASSERT_EQ(del.status, 200);
    // Two names are sent and one is deleted. The foreign one is skipped without an error, so the
    // caller has to look at the returned list, not the status, to learn what went. The read as b
    // at the end confirms that its object is intact.
    EXPECT_EQ(del.json().toArray().size(), 1);
    EXPECT_EQ(f.call("GET", kObj + key, {}, a.accessToken).status, 404);
    EXPECT_EQ(f.call("GET", kObj + b.id + "/keep.png", {}, b.accessToken).body, "b");
}

TEST(CloudStorage, StoredObjectsNeverRunAsPagesAndLongNamesAreRefused)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("active-content");
    // attachment tells whether the type must be sent as a download. The bytes are the same for all
    // cases, so the declared type alone has to decide.
    const struct {
        const char *type;
        bool attachment;
    } cases[] = {{"text/html", true}, {"image/svg+xml", true}, {"application/xml", true}, {"image/png", false}, {"application/pdf", false}};
    int n = 0;
    for (const auto &c : cases) {
        const QString key = a.id + QString("/obj%1").arg(n++);
        ASSERT_EQ(f.call("POST", kObj + key, "<svg onload=alert(1)>", a.accessToken, {{"Content-Type", c.type}}).status, 200) << c.type;
        const HttpResult got = f.call("GET", kObj + key, {}, a.accessToken);
        ASSERT_EQ(got.status, 200) << c.type;
        // nosniff is expected for every type, including image/png, because the stored bytes are
        // really SVG markup and a browser must not guess that from the content.
        EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff") << c.type;
        EXPECT_EQ(got.header("Content-Disposition").startsWith("attachment"), c.attachment) << c.type;
    }
    // The last segment is 260 characters long, 256 plus ".png", while common file systems stop at
    // 255 bytes for one name. The server must answer with a clear 400 instead of failing on the
    // write.
    const HttpResult longName = put(f, a, a.id + "/" + QString(256, QLatin1Char('n')) + ".png", "x");
    EXPECT_EQ(longName.status, 400) << longName.body.toStdString();
}
