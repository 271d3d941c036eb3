// The ordered JSON reader and writer of the exchange files.
#include "formats/json.h"

#include <gtest/gtest.h>

using bc::formats::Json;
using bc::formats::parseJson;
using bc::formats::writeJson;

namespace {

// Written the way the files are expected to look: two-space indentation, keys in their own order
// (not sorted), empty containers inline, non-ASCII text unescaped, control characters as \u00xx.
const char *kDocument = R"({
  "version": "1.0",
  "app": "Bramblecrest",
  "zeta": {
    "b": [
      1,
      -3,
      1.5,
      1700000000000123,
      1e-7,
      1e+21,
      0.000001
    ],
    "a": true,
    "empty_list": [],
    "empty_object": {},
    "nothing": null
  },
  "text": "Müller — \"quoted\" \\ line\nbreak\ttab \u0001 😀",
  "alpha": false
})";

TEST(OrderedJson, ReadAndWrittenAgainGivesTheSameText)
{
    QString error;
    const Json doc = parseJson(QByteArray(kDocument), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(doc.keys(), QStringList({"version", "app", "zeta", "text", "alpha"}));
    EXPECT_EQ(doc["text"].toString(), QString::fromUtf8("Müller — \"quoted\" \\ line\nbreak\ttab \x01 😀"));
    EXPECT_EQ(writeJson(doc), QByteArray(kDocument));
}

TEST(OrderedJson, InsertKeepsPlaceAndUndefinedMembersAreLeftOut)
{
    Json o = Json::object();
    o.insert("b", Json(1));
    o.insert("a", Json(2));
    o.insert("b", Json(3)); // replaced in place
    o.insert("gone", Json());
    Json list = Json::array();
    list.append(Json());
    o.insert("list", list);
    EXPECT_EQ(writeJson(o), QByteArray("{\n  \"b\": 3,\n  \"a\": 2,\n  \"list\": [\n    null\n  ]\n}"));
    // A key met twice keeps its first place and its last value.
    EXPECT_EQ(writeJson(parseJson(R"({"x":1,"y":2,"x":3})")), QByteArray("{\n  \"x\": 3,\n  \"y\": 2\n}"));
}

TEST(OrderedJson, MalformedTextIsRefusedWithAReason)
{
    const QByteArray deep = QByteArray(300, '[') + QByteArray(300, ']');
    for (const QByteArray &bad : {QByteArray(""), QByteArray("{"), QByteArray("[1,]"), QByteArray("{\"a\" 1}"),
                                  QByteArray("\"\\x\""), QByteArray("01"), QByteArray("nul"), QByteArray("\"a\nb\""),
                                  QByteArray("{} x"), deep}) {
        QString error;
        const Json v = parseJson(bad, &error);
        EXPECT_TRUE(v.isUndefined()) << bad.left(20).toStdString();
        EXPECT_FALSE(error.isEmpty()) << bad.left(20).toStdString();
    }
    QString error;
    EXPECT_TRUE(parseJson(QByteArray("\xEF\xBB\xBF{}"), &error).isObject()) << "a byte-order mark is skipped";
}

TEST(OrderedJson, ExportTimeIsUtcWithMilliseconds)
{
    EXPECT_EQ(bc::formats::isoTimeUtc(1797431833123), QStringLiteral("2026-12-16T14:37:13.123Z"));
    EXPECT_EQ(bc::formats::isoTimeUtc(1797431833000), QStringLiteral("2026-12-16T14:37:13.000Z"));
}

} // namespace
