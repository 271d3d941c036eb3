// The signed-in account's field key: derived in the background when a session is applied, dropped at
// sign-out, and the pass that seals text written before the key existed. The store always has one:
// the vault's own unless a test hands in its own.
#pragma once

#include <QString>
#include <functional>

namespace bc::store {

class FieldKeyPort {
public:
    virtual ~FieldKeyPort() = default;
    // Starts deriving the key of this account without waiting; ready is called on the calling thread
    // once the key can be used (not when the account's key is already in force).
    virtual void setKey(const QString &userId, std::function<void()> ready) = 0;
    virtual void dropKey() = 0;
    // Seals, in the background, the text of the open vault that was stored before the key existed.
    virtual void sealPlaintext() = 0;
};

// The vault's field encryption.
FieldKeyPort &vaultFieldKey();

} // namespace bc::store
