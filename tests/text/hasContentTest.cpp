/*
 * Checks which values count as content: a table of variants goes through hasContent, then a
 * QJsonValue is passed directly.
 */
#include "text/hasContent.h"

#include <QJsonArray>
#include <gtest/gtest.h>

namespace {

using bc::text::hasContent;

TEST(HasContent, ByKindOfValue)
{
    // Strings are judged by what they hold. Markup with no visible text and JSON whose leaves are
    // blank, zero or false count as empty; "[not json" does not parse, so it counts as plain text.
    const struct {
        QVariant value;
        bool expected;
    } cases[] = {
        {QVariant(), false},
        {QVariant(false), false},
        {QVariant(0), false},
        {QVariant(3), true},
        {QVariant(true), true},
        {QStringLiteral("0"), false},
        {QStringLiteral("  "), false},
        {QStringLiteral("<p>&nbsp;</p>"), false},
        {QStringLiteral("<p><br></p>"), false},
        {QStringLiteral("[]"), false},
        {QStringLiteral("{\"a\": \"\"}"), false},
        {QStringLiteral("[\"x\"]"), true},
        {QStringLiteral("[0, false, \"<b></b>\"]"), false},
        {QStringLiteral("{\"a\": {\"b\": [1]}}"), true},
        {QStringLiteral("[not json"), true},
        {QStringLiteral("<b>text</b>"), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hasContent(c.value), c.expected) << c.value.toString().toStdString();
    EXPECT_TRUE(hasContent(QJsonValue(QJsonArray{QStringLiteral("x")})));
}

} // namespace
