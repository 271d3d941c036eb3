// Shared dialog helpers: the yes/no question, the error box, one line of text for any error, and
// opening a link outside the program through the host's shell-open gate. All go through one
// injectable DialogService, so tests answer dialogs without a window.
#pragma once

#include <QString>
#include <exception>

namespace bc::store {

class DialogService {
public:
    virtual ~DialogService() = default;
    // A warning-kind question; true when the user confirms.
    virtual bool confirm(const QString &message, const QString &title) = 0;
    // An error-kind message box; returns when it is closed.
    virtual void message(const QString &message, const QString &title) = 0;
    // Hands an address to the system's default application (the shell-open gate decides).
    virtual void openExternal(const QString &url) = 0;
};

// The service in use: the host's dialogs unless a test installed another.
DialogService &dialogService();
// Installs a service (tests); nullptr restores the host's. The caller keeps ownership.
void setDialogService(DialogService *service);

// The host's dialog and shell-open bridges. Without a host (or when its bridge fails) a question counts
// as declined and a message is logged; a refused or failed link is told to the user by the host, with
// its address: nothing bypasses the shell-open gate.
class HostDialogService final : public DialogService {
public:
    bool confirm(const QString &message, const QString &title) override;
    void message(const QString &message, const QString &title) override;
    void openExternal(const QString &url) override;
};

bool confirmDialog(const QString &message, const QString &title = QStringLiteral("Confirm"));
void messageDialog(const QString &message, const QString &title = QStringLiteral("Bramblecrest"));

// The address openExternalLink opens: http(s) kept, a DOI resolver address or a bare DOI
// ("10.dddd...") made into the resolver's https address, anything else prefixed with "https://".
QString normalizeExternalUrl(const QString &text);
// Nothing for empty text; otherwise the normalised address goes to the dialog service's openExternal.
void openExternalLink(const QString &text);

} // namespace bc::store
