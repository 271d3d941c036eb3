// The Evidence tab of the card: search, the built-in foundational papers and textbook readings of the
// procedure, the surgeon's uploaded papers, the shared references with citation look-up and BibTeX
// export, and the shared evidence notes.
#pragma once

#include "card/ui/cardBody.h"
#include "evidence/citation.h"
#include "evidence/referenceData.h"

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace bc::evidence {

class EvidenceTabPrivate;

class EvidenceTab : public card::CardBody {
    Q_OBJECT
public:
    explicit EvidenceTab(const card::CardGroups &services, QWidget *parent = nullptr);
    ~EvidenceTab() override;

    // The look-up behind "Fetch Citation" (tests give their own).
    using CitationLookup = std::function<QCoro::Task<CitationResult>(QString text)>;
    void setCitationLookup(CitationLookup lookup);
    // The reference tables in place of the shipped ones (tests).
    void setReferenceTables(std::shared_ptr<const PaperIndex> papers, std::shared_ptr<const TextbookIndex> readings);

    inline static const QString kChangedWhileEditing =
        QStringLiteral("This item changed on another device while you were editing. Your text is still here.");
    inline static const QString kChangedNotDeleted =
        QStringLiteral("This item changed on another device, so nothing was saved. Check it and try again.");

    // Parts the tests drive.
    QLineEdit *searchBox() const;
    QWidget *papersSection() const;
    QWidget *readingsSection() const;
    QList<QPushButton *> paperAddButtons() const;
    QLineEdit *citeInput() const;
    QPushButton *fetchButton() const;
    QLabel *citeNotice() const;
    QLabel *countLine() const;
    QPushButton *exportButton() const;
    QPushButton *addManuallyButton() const;
    QWidget *form() const;
    QLabel *formHeading() const;
    QLineEdit *titleField() const;
    QLineEdit *authorsField() const;
    QComboBox *levelField() const;
    QPlainTextEdit *notesField() const;
    QPushButton *formSubmit() const;
    QPushButton *formCancel() const;
    QList<QWidget *> referenceCards() const; // the cards shown, in order
    QLabel *emptyState() const;
    QPlainTextEdit *evidenceNotes() const;
    void startEdit(int shownIndex);
    void deleteReference(int shownIndex);
    void exportOne(int shownIndex);
    // Whether the reference tables have been read (they load off the GUI thread).
    bool tablesReady() const;

signals:
    void citationApplied();

private:
    std::unique_ptr<EvidenceTabPrivate> d;
};

// Puts the tab into the card screen.
void registerEvidenceTab();

} // namespace bc::evidence
