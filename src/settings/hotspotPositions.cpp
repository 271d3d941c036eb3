// Written by scripts/tools/grab-help-screens from the screenshots it grabs; do not edit by hand.
// Each named control's centre in percent of its screenshot (x from the left, y from the top).
#include "settings/guidedTour.h"

namespace bc::settings {

const QHash<QString, HotspotPosition> &HOTSPOT_POSITIONS()
{
    static const QHash<QString, HotspotPosition> positions{
        {QStringLiteral("newSpecialtyBtn"), {8.3, 92.72}},
        {QStringLiteral("specialtyFormAdd"), {5.99, 97.28}},
        {QStringLiteral("addSurgeonBtn"), {8.3, 97.06}},
        {QStringLiteral("surgeonFormAdd"), {5.99, 97.28}},
        {QStringLiteral("newProcedureBtn"), {8.3, 97.06}},
        {QStringLiteral("procedureFormAdd"), {5.99, 97.28}},
        {QStringLiteral("tabCaseCart"), {49.7, 16.75}},
        {QStringLiteral("tabImplants"), {55.89, 16.75}},
        {QStringLiteral("tabXrays"), {43.78, 16.75}},
        {QStringLiteral("tabVideos"), {82.28, 16.75}},
        {QStringLiteral("aiButton"), {83.57, 2.94}},
        {QStringLiteral("orModeButton"), {93.58, 2.94}},
        {QStringLiteral("literatureTab"), {99.13, 48.78}},
        {QStringLiteral("sidebarNotes"), {8.3, 42.03}},
        {QStringLiteral("addImageFirst"), {91.91, 37.34}},
        {QStringLiteral("xrayEditorBtn"), {24.31, 57.9}},
        {QStringLiteral("geminiKeyInput"), {42.4, 31.7}},
        {QStringLiteral("claudeKeyInput"), {42.4, 78.4}},
        {QStringLiteral("litSearchInput"), {87.04, 7.22}},
        {QStringLiteral("addToEvidenceBtn"), {81.53, 44.36}},
        {QStringLiteral("uploadVideoBtn"), {90.86, 32.97}},
        {QStringLiteral("videoUrlInput"), {43.37, 59.17}},
        {QStringLiteral("aiGoToSettings"), {84.03, 64.91}},
        {QStringLiteral("aiInput"), {84.03, 91.28}},
        {QStringLiteral("importOpReportNav"), {7.18, 58.81}},
        {QStringLiteral("extractDataBtn"), {73.4, 80.92}},
        {QStringLiteral("editReviewBtn"), {69.88, 81.75}},
        {QStringLiteral("confirmSaveBtn"), {69.79, 94.56}},
    };
    return positions;
}

} // namespace bc::settings
