/*
 * Puts the vault's field encryption behind the port. setKey starts the derivation and, for a fresh
 * key, a coroutine that waits for it and then calls ready; sealing runs as another background
 * coroutine.
 */
#include "store/fieldKeyPort.h"

#include "core/error.h"
#include "core/log.h"
#include "db/vaultCrypto.h"

#include <qcoro/qcorotask.h>

namespace bc::store {

namespace {

QCoro::Task<void> callWhenReady(std::function<void()> ready)
{
    QCoro::Task<void> deriving = db::vaultKeyReady();
    co_await deriving;
    // During the wait the key may have been dropped or another derivation started; ready is then
    // skipped.
    if (db::hasVaultKey() && !db::isVaultKeyPending())
        ready();
}

QCoro::Task<void> sealInBackground()
{
    try {
        QCoro::Task<void> pass = db::encryptExistingPlaintextData();
        co_await pass;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Encrypt-existing-data pass failed: ") + errorText(std::current_exception()));
    }
}

class VaultFieldKey final : public FieldKeyPort {
public:
    void setKey(const QString &userId, std::function<void()> ready) override
    {
        // Worked out before current_ and the vault key change, since it compares against both.
        const bool fresh = !db::hasVaultKey() || db::isVaultKeyPending() || userId != current_;
        current_ = userId;
        db::setVaultKey(userId);
        if (fresh && ready)
            callWhenReady(std::move(ready));
    }
    void dropKey() override
    {
        current_.clear();
        db::setVaultKey(QString());
    }
    void sealPlaintext() override { sealInBackground(); }

private:
    QString current_;
};

} // namespace

FieldKeyPort &vaultFieldKey()
{
    static VaultFieldKey port;
    return port;
}

} // namespace bc::store
