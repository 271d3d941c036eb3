// "Surgeon Profiles": exports the chosen surgeons to a surgeon-profile file, or imports such a file.
// Screens: the choice, the export selection, the export result, the import confirmation and the
// import result. The file work itself comes in through ports, so the dialog never waits on a file.
#pragma once

#include "formats/surgeonProfiles.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace bc::store {
class Store;
}

namespace bc::widgets {
class DialogShell;
}

namespace bc::formats {

struct ProfileExportOutcome {
    int saved = 0;
    int withPhoto = 0;
};

struct SurgeonProfilesPorts {
    // Writes the file of the surgeons (by id, in the list's order); none when the user cancelled the
    // save dialog. Throws bc::Error with the reason.
    std::function<QCoro::Task<std::optional<ProfileExportOutcome>>(QStringList surgeonIds)> exportProfiles;
    // Asks for a file and imports it; none when no file was chosen. Throws bc::Error with the reason.
    std::function<QCoro::Task<std::optional<ProfileImportResult>>()> importProfiles;
};

class SurgeonProfilesModal : public QObject {
    Q_OBJECT
public:
    enum class Mode { Choose, ExportConfirm, ExportDone, ImportConfirm, ImportDone };

    // Opens over window; deletes itself when closed.
    SurgeonProfilesModal(QWidget *window, store::Store &store, SurgeonProfilesPorts ports, Mode initial = Mode::Choose);
    ~SurgeonProfilesModal() override;

    // Closes unless a file is being written or imported.
    void close();
    Mode mode() const;
    bool busy() const;
    QString errorText() const;
    // The surgeons chosen for the export, by id.
    QStringList selectedIds() const;
    widgets::DialogShell *frame() const;

signals:
    void closed();
    void modeChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::formats
