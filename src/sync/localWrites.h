// The port between queueing and a running pull: every dedupe key the outbox queues is announced
// here, so a pull already under way leaves that card or row alone.
#pragma once

#include <QString>
#include <functional>

namespace bc::sync {

using Unsubscribe = std::function<void()>;

Unsubscribe onLocalWrite(std::function<void(const QString &dedupeKey)> listener);
void notifyLocalWrite(const QString &dedupeKey);

} // namespace bc::sync
