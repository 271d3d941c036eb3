// Sections of the settings page that are built beside the page. Each returns the section's whole
// content (its title row included) for the page to frame, or null while the section is not offered;
// the page leaves a null section and its jump button out.
//
// Look: a section's title is a QLabel named "settingsSectionTitle" and its lead text a QLabel named
// "settingsSectionText"; the page's themed style sheet draws both, so every section reads alike.
#pragma once

class QWidget;

namespace bc::shell {
struct ScreenContext;
}

namespace bc::settings {

// Every stored media file, its preview and the picture shrink.
QWidget *createMediaLibrarySection(const shell::ScreenContext &context);
// The guided tour button, the web guide link and the help topics.
QWidget *createHelpSection(const shell::ScreenContext &context);
// The About box: version, models, release notes and the manual update check.
QWidget *createAboutSection(const shell::ScreenContext &context);

} // namespace bc::settings
