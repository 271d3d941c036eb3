/*
 * Registers a factory that builds a new VideosTab for each Videos body; videos is captured by
 * reference, so it must outlive the registered factory.
 */
#include "evidence/ui/videoScreens.h"

#include "card/ui/cardScreen.h"

namespace bc::evidence {

void registerVideosTab(VideoActions &videos, VideosTabHooks hooks)
{
    card::CardScreen::setTabBodyFactory(QStringLiteral("Videos"),
                                        [&videos, hooks = std::move(hooks)](const card::CardGroups &groups, QWidget *parent) {
                                            return new VideosTab(groups, videos, hooks, parent);
                                        });
}

} // namespace bc::evidence
