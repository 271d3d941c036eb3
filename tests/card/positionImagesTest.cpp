/*
 * Pins the built-in position list by its count, its ends and one path, plus assetPath's slash
 * handling.
 */
#include "card/positionImages.h"

#include <gtest/gtest.h>

namespace {

using bc::card::assetPath;
using bc::card::positionImages;
using bc::card::positionNames;

TEST(Positions, InOrderWithTheirPictures)
{
    // ASSERT stops here, because first() and last() need a non-empty list.
    ASSERT_EQ(positionNames().size(), 9);
    EXPECT_EQ(positionNames().first(), QStringLiteral("Supine"));
    EXPECT_EQ(positionNames().last(), QStringLiteral("Supine With Bump"));
    EXPECT_EQ(positionImages().at(6).second, QStringLiteral("/positions/knee-arthroscopy-with-leg-holder.jpg"));
    EXPECT_EQ(assetPath(QStringLiteral("//positions/a.jpg")), QStringLiteral("/positions/a.jpg"));
}

} // namespace
