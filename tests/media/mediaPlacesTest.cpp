/*
 * Checks how pictures are tied to procedure steps through context keys made from a hash of the
 * step's text and its occurrence number. The first test pins the hash and the key format, the next
 * two cover the label shown for a step and the ordered list of places, and the last covers the
 * moves needed when steps are edited. Expected keys come from key(), so the expectations follow
 * cyrb53, whose own results are held by two fixed values. All of it works on plain values, with no
 * host or database.
 */
#include "media/mediaPlaces.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::media;

namespace {

// Hashes the text exactly as given, without trimming, so callers pass text that is already
// trimmed. The hash is written in base 36 and n counts equal texts from 0: "abc" with n = 1 gives
// stepimg_1dtlchkfkb1_1.
QString key(const QString &text, int n) { return QStringLiteral("stepimg_%1_%2").arg(QString::number(cyrb53(text), 36)).arg(n); }

db::MediaItem picture(qint64 id, const QString &context)
{
    db::MediaItem m;
    m.id = id;
    m.context = context;
    return m;
}

} // namespace

TEST(StepPictureKeys, HashTrimmedTextAndCountRepeats)
{
    // Pictures carry the hash inside their context, so a changed result would no longer match
    // contexts already stored.
    EXPECT_EQ(cyrb53(QStringLiteral("abc")), 5059922895146125ULL);
    EXPECT_EQ(cyrb53(QString()), 3338908027751811ULL);
    // The third text trims to "abc", a repeat of the first, and so gets the same hash with
    // occurrence 1.
    const QStringList keys = stepPictureContexts(QStringList{"abc", "Close", "  abc ", "<p>abc</p>"});
    EXPECT_EQ(keys[0], "stepimg_1dtlchkfkb1_0");
    EXPECT_EQ(keys[1], key("Close", 0));
    EXPECT_EQ(keys[2], "stepimg_1dtlchkfkb1_1");
    EXPECT_EQ(keys[3], key("<p>abc</p>", 0)); // markup is part of the text that is hashed
    EXPECT_TRUE(isStepPictureContext(keys[0]));
    EXPECT_FALSE(isStepPictureContext("steps_reference"));
}

TEST(PicturePlaces, StepLabelsAreCleanedAndCut)
{
    const QString sixty(60, QLatin1Char('x'));
    // Break and block tags must part words, so "Release<br>MCL" does not become "ReleaseMCL". The
    // decoded "<5 min>" must stay in the label and not be taken for a tag. The limit is 60
    // characters including the ellipsis: 60 pass whole, 61 become 59 and "…".
    struct Case {
        QString text;
        QString label;
    } cases[] = {
        {"<p>Incise&nbsp;the   <b>skin</b></p>", "Incise the skin"},
        {"Release<br>MCL<div>then</div>PCL", "Release MCL then PCL"},
        {"Trial &amp; cement &lt;5 min&gt; &#8211; &quot;ok&quot;", "Trial & cement <5 min> – \"ok\""},
        {"  tabs\tand\nlines  ", "tabs and lines"},
        {sixty, sixty},
        {sixty + "y", QString(59, QLatin1Char('x')) + "…"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stepPlaceText(c.text), c.label) << c.text.toStdString();
}

TEST(PicturePlaces, StepPlacesComeFirstInTheStepsGroup)
{
    const QStringList steps{"Expose", "<b>Close</b>"};
    const std::vector<PicturePlace> places = picturePlacesFor(steps);
    QStringList contexts, tabs;
    for (const PicturePlace &p : places) {
        contexts << p.context;
        tabs << p.tab;
    }
    EXPECT_EQ(contexts, (QStringList{"positioning", "draping", key("Expose", 0), key("<b>Close</b>", 0), "steps_reference",
                                     "xray_preop", "xray_intraop", "xray_postop", "case_cart", "implant", "postop_protocol"}));
    EXPECT_EQ(tabs, (QStringList{"Positioning", "Positioning", "Procedure Steps", "Procedure Steps", "Procedure Steps", "X-Rays",
                                 "X-Rays", "X-Rays", "Case Cart", "Implants", "Post-Op"}));
    // Two fixed places come before the steps, so index 3 is the second step. Its number counts
    // from 1 and its label is cleaned, although its key hashes the markup.
    EXPECT_EQ(places[3].label, "Step 2: Close");

    struct Case {
        QString context;
        // Empty when the context is no place for the given steps.
        std::optional<QString> label;
    } cases[] = {
        {key("Close", 0), std::nullopt}, // not a key these steps make
        {key("<b>Close</b>", 0), "Step 2: Close"},
        {"positioning", "Additional Positioning Diagrams"},
        {"postop_protocol", "Post-Op Protocols"},
        {"procedure", std::nullopt},
        {"notes", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(picturePlaceLabel(c.context, steps), c.label) << c.context.toStdString();
    // Without steps only the fixed places are left: the eleven listed above less the two steps.
    EXPECT_TRUE(picturePlacesFor({}).size() == PICTURE_PLACES.size());
}

TEST(StepPictureRemap, PicturesFollowTheStepTheyWereMadeFor)
{
    const qint64 now = 1'700'000'000'000;
    // The ending put on a key to move a picture out of the way: "_x" and the time in base 36. It
    // matches no step's key, since those end in an occurrence number.
    const QString parked = QStringLiteral("_x") + QString::number(now, 36);
    struct Case {
        const char *name;
        QStringList before, after;
        // For each step in after, its index in before, or -1 for a new step.
        std::vector<int> sourceOf;
        QList<db::MediaItem> pictures;
        // Each move is picture id, old context, new context. The comparison is ordered, so moves
        // must come in the order of the pictures.
        std::vector<store::PictureMove> moves;
    } cases[] = {
        {"first of two equal steps deleted",
         {"Close", "Close"}, {"Close"}, {1},
         {picture(1, key("Close", 0)), picture(2, key("Close", 1))},
         {{1, key("Close", 0), key("Close", 0) + parked}, {2, key("Close", 1), key("Close", 0)}}},
        {"text changed",
         {"Incise", "Close"}, {"Open", "Close"}, {0, 1},
         {picture(1, key("Incise", 0)), picture(2, key("Close", 0))},
         {{1, key("Incise", 0), key("Open", 0)}}},
        {"unique step deleted: its pictures stay on no step",
         {"Incise", "Close"}, {"Close"}, {1},
         {picture(1, key("Incise", 0)), picture(2, key("Close", 0))},
         {}},
        {"equal steps swap places through a reorder",
         {"A", "B", "A"}, {"A", "A", "B"}, {2, 0, 1},
         {picture(1, key("A", 0)), picture(2, key("A", 1)), picture(3, key("B", 0))},
         {{1, key("A", 0), key("A", 1)}, {2, key("A", 1), key("A", 0)}}},
        {"new step before equal text shifts the occurrence",
         {"A"}, {"A", "A"}, {-1, 0},
         {picture(1, key("A", 0))},
         {{1, key("A", 0), key("A", 1)}}},
        {"other places and stale keys are left alone",
         {"A"}, {"B"}, {0},
         {picture(1, "positioning"), picture(2, key("Gone", 0)), picture(3, key("A", 0))},
         {{3, key("A", 0), key("B", 0)}}},
    };
    // In the first case the kept step was index 1, so its picture goes from Close_1 to Close_0.
    // The deleted step's picture already sits on Close_0 and would turn up on the wrong step, so
    // it is parked. A deleted step whose key nobody takes over needs no move.
    for (const Case &c : cases)
        EXPECT_EQ(remapStepPictures({c.pictures, c.before, c.after, c.sourceOf, now}), c.moves) << c.name;
}
