// The sections the Settings page builds itself; each returns its whole content (title row included)
// for the page to frame.
#pragma once

class QWidget;

namespace bc::settings {

struct SettingsGroups;
class SettingsPage;

QWidget *createAppearanceSection(SettingsGroups &groups);
QWidget *createBackupSection(SettingsGroups &groups);
QWidget *createCloudSyncSection(SettingsGroups &groups, SettingsPage *page);
QWidget *createSharedLinksSection(SettingsGroups &groups, SettingsPage *page);
// Gemini first, then Claude.
QWidget *createApiKeysSection(SettingsGroups &groups);

} // namespace bc::settings
