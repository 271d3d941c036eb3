// Life-cycle ports for tests: no cloud, no settings to load and no field key (a test of the key sets
// fieldKey to nullptr for the vault's own); a test sets its own where it needs one.
#pragma once

#include "store/startup.h"

namespace bc::test {

// A field key that is never derived: the vault stays as it is, and nothing runs in the background.
class NoFieldKey final : public store::FieldKeyPort {
public:
    void setKey(const QString &, std::function<void()>) override {}
    void dropKey() override {}
    void sealPlaintext() override {}
};

inline NoFieldKey &noFieldKey()
{
    static NoFieldKey port;
    return port;
}

inline store::LifecyclePorts testLifecyclePorts()
{
    store::LifecyclePorts p;
    p.pull = &store::noPull();
    p.uploads = &store::noUploads();
    p.session = &store::noSession();
    p.account = &store::noCloudAccount();
    p.loadSettings = [] {};
    p.fieldKey = &noFieldKey();
    return p;
}

} // namespace bc::test
