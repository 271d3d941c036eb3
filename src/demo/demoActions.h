// The demo's start and its two choices. The demo runs on an in-memory vault under a fixed demo user:
// its start (the demo branch of initApp) asks for a choice first, then opens a fresh vault holding
// either the sample library with a worked-up knee replacement open, or nothing at all. Nothing of it
// reaches the cloud: the program gives the demo no cloud ports.
#pragma once

#include "store/state.h"

#include <QString>
#include <functional>

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::demo {

inline constexpr char kDemoModeKey[] = "bramblecrest_demo_mode";
inline constexpr char kSampleMode[] = "sample";
inline constexpr char kBlankMode[] = "blank";

// The demo user: id "demo", no e-mail, name "Demo".
store::AuthUser demoUser();

struct DemoPorts {
    // The demo's device storage (the choice lives there while the process runs). Required: building
    // the actions without one stops the program.
    std::function<store::OptText(const QString &key)> readLocal;
    std::function<void(const QString &key, const QString &value)> writeLocal;
    std::function<void(const QString &key)> removeLocal;
    // Opens a fresh, empty vault (default: db::initMemoryVault, then the library emptied).
    std::function<void()> openVault;
    // Fills the open vault with the sample library (default: the shipped dataset).
    std::function<void()> seedSample;

    // The names of the required members left empty.
    QStringList missingRequired() const;
};

class DemoActions {
public:
    DemoActions(store::StoreServices &services, DemoPorts ports);
    DemoActions(const DemoActions &) = delete;
    DemoActions &operator=(const DemoActions &) = delete;

    // The lifecycle whose list reads and selection the start uses; set before start().
    void setLifecycle(store::AppLifecycle *life) { life_ = life; }

    // "sample", "blank", or none while the visitor has not chosen (an unknown value reads as none).
    store::OptText demoMode() const;
    // The demo branch of initApp: asks for a choice, or opens the chosen library.
    void start();
    // Stores the choice ("sample" or "blank") and starts again.
    void chooseDemoMode(const QString &choice);
    // Drops everything: a fresh empty vault, the choice forgotten, back to the chooser.
    void restartDemo();

private:
    store::StoreServices &s_;
    DemoPorts p_;
    store::AppLifecycle *life_ = nullptr;
};

} // namespace bc::demo
