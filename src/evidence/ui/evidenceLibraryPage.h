// A page of the evidence library: a procedure's (with its key papers and textbook readings) or a
// custom section's papers, references and notes. The bar leads back to the index and to PubMed; the
// action bar uploads papers, opens the reference form and auto-cites. Every add, edit or delete is
// applied to the list the vault holds at that moment.
#pragma once

#include "evidence/ui/libraryGroups.h"
#include "media/mediaIntake.h"

#include <QWidget>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;

namespace bc::card {
class RichTextArea;
}

namespace bc::evidence {

class EvidenceLibraryPagePrivate;

class EvidenceLibraryPage : public QWidget {
    Q_OBJECT
public:
    EvidenceLibraryPage(LibraryGroups groups, LibraryTarget target, QWidget *parent = nullptr);
    ~EvidenceLibraryPage() override;

    inline static const QString kChangedWhileEditing =
        QStringLiteral("This item changed on another device while you were editing. Your text is still here.");
    inline static const QString kChangedNotDeleted =
        QStringLiteral("This item changed on another device, so nothing was saved. Check it and try again.");

    const LibraryTarget &target() const;
    // Reads the page's content again.
    void reload();

    QLabel *breadcrumb() const;
    QPushButton *backButton() const;
    QPushButton *pubmedButton() const;
    QTabBar *tabs() const;
    QLineEdit *citeInput() const;
    QPushButton *fetchButton() const;
    QLabel *citeNotice() const;
    QPushButton *addReferenceButton() const;
    QPushButton *uploadButton() const;
    QWidget *form() const;
    QLabel *formHeading() const;
    QLineEdit *titleField() const;
    QPushButton *formSubmit() const;
    card::RichTextArea *notes() const;
    QStringList referenceTitles() const;
    QStringList fileNames() const;
    QString emptyText() const; // the shown tab's empty line ("" while rows show)

    void startEdit(int index);
    void deleteReference(int index);
    void deleteFile(qint64 mediaId);
    void addFiles(const QList<media::DroppedFile> &files);

signals:
    void citationApplied();

private:
    std::unique_ptr<EvidenceLibraryPagePrivate> d;
};

} // namespace bc::evidence
