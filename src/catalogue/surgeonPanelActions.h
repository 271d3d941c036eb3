// What the surgeon panel reads beside the store: the preference fields of a surgeon's card for a
// procedure, from the open vault.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::catalogue {

class SurgeonPanelActions {
public:
    explicit SurgeonPanelActions(store::StoreServices &s) : s_(s) {}

    // The five panel fields of the card as the panel shows them (empty texts for a card not written
    // yet); none when the vault could not be read (logged).
    std::optional<QJsonObject> readPanelFields(const QString &procId, const QString &surgeonId);

private:
    store::StoreServices &s_;
};

} // namespace bc::catalogue
