// The CPT Codes panel of a card: the procedure's codes (stored at creation, else the curated rows of
// its id) to copy, the card's own codes with removal, a form to add one, and a link to the CMS fee
// schedule search for everything else.
#pragma once

#include "catalogue/cpt.h"
#include "db/records.h"

#include <QJsonArray>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::store {
class NavigationActions;
class SaveActions;
class Store;
} // namespace bc::store

namespace bc::catalogue {

inline constexpr const char *kItemChangedNotSaved = "This item changed on another device, so nothing was saved. Check it and try again.";

// The address of the CMS physician fee-schedule search.
QString cmsFeeScheduleUrl();

class CptCodesPanel : public QWidget {
    Q_OBJECT
public:
    // proc: the open card's procedure. The card's own codes are read from the store's open card.
    CptCodesPanel(store::Store &store, store::NavigationActions &nav, store::SaveActions &save, const db::Procedure &proc,
                  QWidget *parent = nullptr);

    // The codes shown are fixed until the procedure id changes.
    void setProcedure(const db::Procedure &proc);

    const CptPanelCodes &codes() const { return codes_; }
    QLabel *footer() const { return footer_; }
    QLineEdit *codeBox() const { return codeBox_; }
    QLineEdit *descriptionBox() const { return descriptionBox_; }
    QPushButton *addButton() const { return addButton_; }
    QWidget *customSection() const { return customSection_; }

    // The actions the buttons take.
    void copyCode(QPushButton *button, const QString &code);
    void removeCustom(const CptEntry &entry);
    void addCustom();

private:
    void buildCodes();
    void buildCustom(const QJsonArray &custom);
    QPushButton *codeButton(const QString &code);
    QJsonArray currentCustom() const;

    store::Store &store_;
    store::NavigationActions &nav_;
    store::SaveActions &save_;
    QString procId_;
    CptPanelCodes codes_;
    QVBoxLayout *codesBox_ = nullptr;
    QWidget *customSection_ = nullptr;
    QVBoxLayout *customBox_ = nullptr;
    QLineEdit *codeBox_ = nullptr;
    QLineEdit *descriptionBox_ = nullptr;
    QPushButton *addButton_ = nullptr;
    QLabel *footer_ = nullptr;
    bool adding_ = false;
};

} // namespace bc::catalogue
