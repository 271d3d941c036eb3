// The head row of the update dialogs: an icon before the frame's title and a "✕" button at its right.
#pragma once

class QPushButton;
class QString;

namespace bc::widgets {
class DialogShell;
}

namespace bc::settings {

// Puts icon before the frame's title and returns the close button placed at the row's right, named
// closeName for assistive tools and showing hint as its tooltip.
QPushButton *addDialogHead(widgets::DialogShell *frame, const QString &icon, const QString &closeName, const QString &hint);

} // namespace bc::settings
