// The evidence and video libraries read across the whole vault: each procedure's references or video
// links (from its shared content) and those of the custom sections. Read-only.
#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>

namespace bc::db {

struct VideoLibraryEntry {
    QString procedure_id;
    QJsonArray video_links;
    QString procedure_name;
    QString subspecialty_id;
    bool operator==(const VideoLibraryEntry &) const = default;
};

struct EvidenceLibraryEntry {
    QString procedure_id;
    QJsonArray evidence;
    QString evidence_notes; // decrypted
    QString procedure_name;
    QString subspecialty_id;
    bool operator==(const EvidenceLibraryEntry &) const = default;
};

struct CustomSectionEvidence {
    QString id;
    QString name;
    QJsonArray evidence;
    QString notes;
    bool operator==(const CustomSectionEvidence &) const = default;
};

struct CustomSectionVideoLinks {
    QString id;
    QString name;
    QJsonArray video_links;
    bool operator==(const CustomSectionVideoLinks &) const = default;
};

// One entry per procedure that has shared content. A stored list that is not valid JSON fails the
// whole read (bc::Error with the parser's message); an empty one reads as [].
QList<VideoLibraryEntry> getAllVideoLibrary();
QList<EvidenceLibraryEntry> getAllEvidenceLibrary();
// Every custom section of type "evidence" / "video", with its list parsed the same way.
QList<CustomSectionEvidence> getAllCustomSectionEvidence();
QList<CustomSectionVideoLinks> getAllCustomSectionVideoLinks();

} // namespace bc::db
