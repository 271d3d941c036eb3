// A preference card that the product's web pages leave for a new account, imported into an empty
// vault as the first procedure and surgeon. Only the web edition hands such a card over; the desktop
// program keeps the import so that the two stay alike.
#pragma once

#include <QJsonObject>

namespace bc::store {
class StoreServices;
}

namespace bc::workspaces {

// card: {procedure, surgeon, position, table_type, bump_type, positioning_extras, fluoroscopy,
// tourniquet, tourniquet_sterile, setup, draping, postop {box: text}, pearls [{type, text}], steps
// [{text, critical, comment}], instruments [{name}], implants [{name, size, detail}]}, each member
// optional. Nothing happens when the vault already lists a procedure or a surgeon. The card goes
// under the first of the store's specialties; with none, the surgeon has no specialty and the
// procedure goes under a new one, "Imported". A failing step throws; what was written before it stays.
void importPendingPrefCard(store::StoreServices &services, const QJsonObject &card);

} // namespace bc::workspaces
