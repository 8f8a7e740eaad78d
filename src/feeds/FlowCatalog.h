// FlowCatalog: what flows the domains in use offer, for the flow browser. A worker thread scans the
// domains about once a second through the library's inspection calls (no reader is opened, so the
// scan never touches a flow's grains) and publishes each result as an immutable snapshot; the frame
// loop takes the latest one with snapshot(), which only copies a shared pointer.
//
// The scan has its own SDK instances, never the instance cache's, so it shares no handle with the
// loop's feeds. Without the SDK every domain reads as Unsupported and no flow is listed.
#pragma once

#include "config/AppConfig.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct CatalogFlow {
    std::string domain;
    std::string id;     // as the flow's file names it
    std::string name;   // name, else label; control characters shown as '?'
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t rateNumerator = 0;
    int64_t rateDenominator = 1;
    bool live = false;  // false: stale (writer gone) or not ready yet
};

// Untrusted: owned by a user the viewer does not trust (DomainTrust); its flows are not listed.
enum class DomainState : uint32_t { Listed, Missing, Unreadable, Unsupported, Untrusted };

struct CatalogDomain {
    std::string path;
    DomainState state = DomainState::Listed;
    uint32_t unreadableFlows = 0; // flow files the library could not make sense of
    std::string owner;            // the directory's owner by name (printable); empty when there is none
};

struct CatalogSnapshot {
    uint64_t generation = 0;            // 0 before the first scan; grows by one per scan
    std::vector<CatalogDomain> domains; // in the order asked for
    std::vector<CatalogFlow> flows;     // by domain (that order), then name, then id
};

// Every slot's MXL domain, then the "--browse" ones; duplicates and empty paths dropped, first
// appearance kept.
std::vector<std::string> catalogDomains(const AppConfig& config);
// One scan of domains, blocking on the file system; any thread.
CatalogSnapshot scanFlowDomains(const std::vector<std::string>& domains, uint64_t generation);
// "listed", "missing", "unreadable", "unsupported", "untrusted domain"
const char* domainStateName(DomainState state);

class FlowCatalog {
public:
    // Starts the worker, which scans at once and then every period.
    explicit FlowCatalog(std::vector<std::string> domains,
                         std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    ~FlowCatalog(); // stops and joins the worker; a scan in progress finishes first

    // The newest snapshot (generation 0, empty, until the first scan ends). Safe from any thread.
    std::shared_ptr<const CatalogSnapshot> snapshot() const;
    // Asks for a scan now instead of at the end of the period.
    void refreshNow();

    FlowCatalog(const FlowCatalog&) = delete;
    FlowCatalog& operator=(const FlowCatalog&) = delete;

private:
    void run();

    const std::vector<std::string> mDomains;
    const std::chrono::milliseconds mPeriod;
    mutable std::mutex mSnapshotMutex; // held only to copy or replace mSnapshot
    std::shared_ptr<const CatalogSnapshot> mSnapshot;
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mStop = false;
    bool mRefresh = false;
    std::thread mWorker; // last: starts after everything it uses exists
};
