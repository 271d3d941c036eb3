// Custom sections of the evidence and video libraries: user-made sections with their own list of
// references (or video links), notes, and the media filed under them. Writes pass the read-only guard.
#pragma once

#include "db/records.h"

#include <QJsonArray>
#include <QList>
#include <QVariant>

namespace bc::db {

// A stored JSON list: an empty or NULL text reads as []; any other text that is not a JSON list
// fails with a bc::Error carrying the parser's message (the reads of sections and libraries have no
// fallback, so a damaged list is reported instead of shown as empty).
QJsonArray parseStoredList(const QVariant &stored, const QString &column);

inline const QString SECTION_TYPE_EVIDENCE = QStringLiteral("evidence");
inline const QString SECTION_TYPE_VIDEO = QStringLiteral("video");

struct NewCustomSection {
    QString id;
    QString name;
    qint64 sortOrder = 0;
    QString sectionType = SECTION_TYPE_EVIDENCE;
};

struct CustomSectionContent {
    QJsonArray evidence; // EvidenceReference objects
    QString notes;
    bool operator==(const CustomSectionContent &) const = default;
};

struct VideoSectionContent {
    QJsonArray videoLinks; // VideoLink objects
    bool operator==(const VideoSectionContent &) const = default;
};

struct ProcedureMediaCount {
    QString procedure_id;
    qint64 count = 0;
    bool operator==(const ProcedureMediaCount &) const = default;
};

struct SectionMediaCount {
    QString custom_section_id;
    qint64 count = 0;
    bool operator==(const SectionMediaCount &) const = default;
};

// Sections by sort_order, then created_at; only the given type when one is given.
QList<CustomSection> getCustomSections(const OptText &sectionType = std::nullopt);
void createCustomSection(const NewCustomSection &section);
void renameCustomSection(const QString &id, const QString &name);
// Deletes the media rows filed under the section, then the section, in one transaction.
void deleteCustomSection(const QString &id);
// {evidence, notes} of the section; both empty for an unknown section.
CustomSectionContent getCustomSectionContent(const QString &id);
void saveCustomSectionContent(const QString &id, const CustomSectionContent &content);
// The video links of the section; [] for an unknown section.
VideoSectionContent getVideoCustomSectionContent(const QString &id);
void saveVideoCustomSectionContent(const QString &id, const VideoSectionContent &content);
// The section's media rows, newest first; only the given context when one is given.
QList<MediaItem> getMediaForCustomSection(const QString &id, const OptText &context = std::nullopt);
// Media rows per procedure among those of the context that have a procedure.
QList<ProcedureMediaCount> getMediaCountsByContext(const QString &context);
// Media rows per custom section among those filed under one.
QList<SectionMediaCount> getCustomSectionMediaCounts();

} // namespace bc::db
