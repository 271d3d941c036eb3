// Surgeon-profile files: a list of surgeons (name, role, primary specialty, headshot) written from
// one vault and added to another, without any card data. The export reads each chosen surgeon's
// headshot (the local file, else the cloud copy by a signed address); the import adds the surgeons
// whose names the vault does not hold yet, stores their headshots, and queues their cloud writes.
#pragma once

#include "db/records.h"
#include "formats/json.h"
#include "formats/templateImport.h"

#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

namespace bc::formats {

inline const QString kNotSurgeonProfiles = QStringLiteral("This file is not a surgeon profiles export.");

struct SurgeonProfileEntry {
    QString name;
    OptText primary_specialty_id;
    QString role = QStringLiteral("surgeon");
    OptText photo_data;      // Base64 of the headshot
    OptText photo_file_name;
};

// "Bramblecrest_Surgeons_<YYYY-MM-DD>.json" for the UTC day of ms.
QString surgeonProfilesFileName(qint64 ms);

struct Headshot {
    QString photo_data;
    QString photo_file_name;
};
// The surgeon's headshot: its local file, else its cloud copy; none without a photo or when neither
// can be read (or it is over the one-file size limit).
QCoro::Task<std::optional<Headshot>> headshotToBase64(db::Surgeon surgeon, TemplatePorts ports);
// The export entry of a surgeon, headshot included when it reads.
QCoro::Task<SurgeonProfileEntry> surgeonProfileEntry(db::Surgeon surgeon, TemplatePorts ports);

// The file's text: {version 1, type "surgeon_profiles", exported_at, surgeons}, two-space indented.
QByteArray surgeonProfilesText(const QList<SurgeonProfileEntry> &entries, qint64 ms);
// Asks where to save (the default name, filter "JSON") and writes the file there on a worker; false
// when the user cancelled. Throws bc::Error with the reason when it cannot be written.
QCoro::Task<bool> writeSurgeonProfilesFile(QList<SurgeonProfileEntry> entries);
// Asks for the file to import; the empty text when the user cancelled.
QString readSurgeonProfilesFile();

struct ProfileImportResult {
    int added = 0;
    int skipped = 0;
    int photos = 0;
    // Entries passed over because they are not a surgeon the vault can hold: not an object, or a
    // name, role, specialty or photo that is not text or longer than the surgeon editor takes.
    int invalid = 0;
    QStringList addedIds;
};

// Adds the file's surgeons whose trimmed, lower-cased names the vault does not hold (a repeated name
// in the file once); an entry that is not a valid surgeon (see ProfileImportResult::invalid) is
// counted and passed over. A primary specialty the vault lacks is left off. A document of another kind
// throws kNotSurgeonProfiles before anything is written. A failure stops the import with its
// message; the surgeons added before it stay and are still queued for the cloud.
QCoro::Task<ProfileImportResult> importSurgeonProfiles(Json document, TemplatePorts ports);

// "Export complete" line: "2 surgeon profiles saved · 1 with photo."
QString profilesExportedText(int saved, int withPhoto);
// "Import complete" line: "1 added · 2 skipped (already exist) · 1 photo restored", then, when some
// entries could not be read, " · 3 skipped (not a valid surgeon entry)".
QString profilesImportedText(const ProfileImportResult &result);

} // namespace bc::formats
