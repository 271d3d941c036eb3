// Written by scripts/tools/grabHelpScreens.cpp from the screenshots it grabs; do not edit by hand.
// Each named control's centre in percent of its screenshot (x from the left, y from the top).
#include "settings/guidedTour.h"

namespace bc::settings {

const QHash<QString, HotspotPosition> &HOTSPOT_POSITIONS()
{
    static const QHash<QString, HotspotPosition> positions{
        {QStringLiteral("addImageFirst"), {88.54, 42.22}},
        {QStringLiteral("addSurgeonBtn"), {9.65, 97.22}},
        {QStringLiteral("addToEvidenceBtn"), {81.53, 44.36}},
        {QStringLiteral("aiButton"), {85.28, 2.67}},
        {QStringLiteral("aiGoToSettings"), {83.96, 47.89}},
        {QStringLiteral("aiInput"), {84.03, 91.28}},
        {QStringLiteral("claudeKeyInput"), {58.54, 54.56}},
        {QStringLiteral("confirmSaveBtn"), {67.71, 90.11}},
        {QStringLiteral("editReviewBtn"), {67.15, 90.11}},
        {QStringLiteral("extractDataBtn"), {71.25, 90.11}},
        {QStringLiteral("geminiKeyInput"), {58.54, 25.44}},
        {QStringLiteral("importOpReportNav"), {9.65, 53.44}},
        {QStringLiteral("litSearchInput"), {88.89, 16.56}},
        {QStringLiteral("literatureTab"), {98.96, 55.11}},
        {QStringLiteral("newProcedureBtn"), {14.24, 97.22}},
        {QStringLiteral("newSpecialtyBtn"), {5.14, 97.22}},
        {QStringLiteral("orModeButton"), {95.83, 2.67}},
        {QStringLiteral("procedureFormAdd"), {2.43, 97.33}},
        {QStringLiteral("sidebarNotes"), {9.65, 39}},
        {QStringLiteral("specialtyFormAdd"), {2.43, 93.44}},
        {QStringLiteral("surgeonFormAdd"), {5.14, 93.44}},
        {QStringLiteral("tabCaseCart"), {55.69, 21.11}},
        {QStringLiteral("tabImplants"), {62.71, 21.11}},
        {QStringLiteral("tabVideos"), {9.65, 32.11}},
        {QStringLiteral("tabXrays"), {48.96, 21.11}},
        {QStringLiteral("uploadVideoBtn"), {87.99, 47.44}},
        {QStringLiteral("videoUrlInput"), {42.22, 67.89}},
        {QStringLiteral("xrayEditorBtn"), {25.83, 62}},
    };
    return positions;
}

} // namespace bc::settings
