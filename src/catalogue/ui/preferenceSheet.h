// The preference sheet of the viewed surgeon for one procedure: the header (photo, name, procedure,
// the saved and not-saved indications), "← All Surgeons", the procedure to show, the surgeon's
// specialties, and the seven preference fields, each saved when it loses focus.
#pragma once

#include "catalogue/surgeonSheet.h"
#include "catalogue/ui/surgeonsView.h"

#include <QHash>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::card {
class RichTextArea;
}
namespace bc::media {
class MediaImage;
}

namespace bc::catalogue {

class PreferenceSheet : public QWidget {
    Q_OBJECT
public:
    PreferenceSheet(SurgeonsGroups groups, SurgeonSheet &sheet, QWidget *parent = nullptr);
    ~PreferenceSheet() override;

    QComboBox *procedureBox() const { return procedure_; }
    QComboBox *primaryBox() const { return primary_; }
    QList<QCheckBox *> specialtyBoxes() const { return checks_; }
    QLineEdit *lineField(const QString &key) const { return lines_.value(key); }
    card::RichTextArea *richField(const QString &key) const { return areas_.value(key); }
    QLabel *savedLabel() const { return saved_; }
    QLabel *notSavedBadge() const { return notSaved_; }
    QLabel *emptyLine() const { return empty_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void buildFields(QVBoxLayout *col);
    void refreshHeader();
    void refreshProcedures();
    void refreshSpecialties();
    void refreshIndications();
    void showValues();
    void showValue(const QString &key);

    SurgeonsGroups g_;
    SurgeonSheet &sheet_;
    bool loading_ = false; // values being put into the fields, not typed

    media::MediaImage *photo_ = nullptr;
    QLabel *name_ = nullptr;
    QLabel *procName_ = nullptr;
    QLabel *saved_ = nullptr;
    QLabel *notSaved_ = nullptr;
    QComboBox *procedure_ = nullptr;
    QComboBox *primary_ = nullptr;
    QWidget *checksBox_ = nullptr;
    QList<QCheckBox *> checks_;
    QLabel *noSpecialties_ = nullptr;
    QLabel *empty_ = nullptr;
    QWidget *fields_ = nullptr;
    QHash<QString, QLineEdit *> lines_;
    QHash<QString, card::RichTextArea *> areas_;
    QStringList shownSpecialtyIds_;
};

} // namespace bc::catalogue
