// FlowCatalog: the domain scan and the worker that repeats it.
#include "feeds/FlowCatalog.h"

#include "feeds/DomainTrust.h"
#include "feeds/FlowDefinition.h"
#include "feeds/PrintableText.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#if GRIDLUME_HAVE_MXL
#include "mxl/mxl.h"
#endif

namespace {

#if GRIDLUME_HAVE_MXL

// Callback for mxlForEachFlow: user is scanDomain's ids vector, and each id is copied into a
// string of its own.
int collectFlowId(const char* flowId, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(flowId);
    return 0;
}

// The flows of one domain, appended to flows in name then id order.
CatalogDomain scanDomain(const std::string& path, std::vector<CatalogFlow>& flows) {
    CatalogDomain domain{path, DomainState::Listed, 0, {}};
    // The owner is judged before the library is given the path, so an untrusted domain is never
    // opened. A directory that does not exist has no owner to judge and goes on, to be classed by
    // the library's answer.
    const DomainOwner owner = DomainTrust::instance().judge(path);
    if (owner.exists) {
        domain.owner = feeds::printableText(userName(owner.uid));
        if (!owner.trusted) {
            domain.state = DomainState::Untrusted;
            return domain;
        }
    }
    // The library refuses a path that names something other than a directory here.
    mxlInstance* instance = mxlCreateInstance(path.c_str(), nullptr);
    if (instance == nullptr) {
        domain.state = DomainState::Unreadable;
        return domain;
    }
    std::vector<std::string> ids;
    const mxlStatus listed = mxlForEachFlow(instance, collectFlowId, &ids);
    if (listed != MXL_STATUS_OK) {
        // Not found at this point concerns the domain as a whole and reads as Missing; any other
        // failure reads as Unreadable. From here on, every way out has to destroy the instance.
        domain.state = listed == MXL_ERR_FLOW_NOT_FOUND ? DomainState::Missing : DomainState::Unreadable;
        mxlDestroyInstance(instance);
        return domain;
    }
    // flows already holds the earlier domains' entries. Remembering where this domain starts keeps
    // the sort below from mixing them and preserves the requested domain order.
    const size_t first = flows.size();
    for (const std::string& id : ids) {
        mxlFlowSummary summary{};
        const mxlStatus status = mxlInspectFlow(instance, id.c_str(), &summary);
        if (status == MXL_ERR_FLOW_NOT_FOUND) {
            continue; // removed between the listing and the look
        }
        if (status != MXL_STATUS_OK) {
            // One bad flow is counted and passed over, so the rest of the domain is still listed.
            ++domain.unreadableFlows;
            continue;
        }
        // Forces an end to the name before it is read as a C string, even if the array came back
        // full.
        summary.name[sizeof(summary.name) - 1] = '\0';
        flows.push_back(CatalogFlow{path, id, feeds::printableText(summary.name), summary.width,
                                    summary.height, summary.grainRate.numerator, summary.grainRate.denominator,
                                    summary.live != 0});
    }
    mxlDestroyInstance(instance);
    std::sort(flows.begin() + static_cast<std::ptrdiff_t>(first), flows.end(),
              [](const CatalogFlow& a, const CatalogFlow& b) {
                  // The id settles equal names, giving a stable order between scans: (Cam 2, b),
                  // (Cam 1, z), (Cam 1, a) become (Cam 1, a), (Cam 1, z), (Cam 2, b).
                  return std::tie(a.name, a.id) < std::tie(b.name, b.id);
              });
    return domain;
}

#else

CatalogDomain scanDomain(const std::string& path, std::vector<CatalogFlow>&) {
    return CatalogDomain{path, DomainState::Unsupported, 0, {}};
}

#endif

} // namespace

std::vector<std::string> catalogDomains(const AppConfig& config) {
    std::vector<std::string> domains;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& path) {
        // insert reports true only for a path not seen before, so /a, /b, /a gives /a, /b. Paths
        // are compared as text: /a and /a/ count as two domains.
        if (!path.empty() && seen.insert(path).second) {
            domains.push_back(path);
        }
    };
    for (const FeedConfig& feed : config.feeds) {
        if (feed.kind == FeedKind::MxlSdk) {
            add(feed.mxlDomain);
        }
    }
    for (const std::string& path : config.browseDomains) {
        add(path);
    }
    return domains;
}

CatalogSnapshot scanFlowDomains(const std::vector<std::string>& domains, uint64_t generation) {
    CatalogSnapshot snapshot;
    snapshot.generation = generation;
    snapshot.domains.reserve(domains.size());
    for (const std::string& path : domains) {
        snapshot.domains.push_back(scanDomain(path, snapshot.flows));
    }
    return snapshot;
}

const char* domainStateName(DomainState state) {
    switch (state) {
    case DomainState::Listed: return "listed";
    case DomainState::Missing: return "missing";
    case DomainState::Unreadable: return "unreadable";
    case DomainState::Unsupported: return "unsupported";
    case DomainState::Untrusted: return "untrusted domain";
    }
    // Reached only by a value outside the enumeration.
    return "unreadable";
}

FlowCatalog::FlowCatalog(std::vector<std::string> domains, std::chrono::milliseconds period)
    : mDomains(std::move(domains)), mPeriod(period), mSnapshot(std::make_shared<const CatalogSnapshot>()),
      mWorker([this] { run(); }) {}

FlowCatalog::~FlowCatalog() {
    {
        std::lock_guard lock(mWakeMutex);
        // Set under the mutex so the change cannot fall between the worker's test of the flag and
        // its sleep, where the wake-up would be lost and the join would last until the period ran
        // out.
        mStop = true;
    }
    mWake.notify_one();
    mWorker.join();
}

std::shared_ptr<const CatalogSnapshot> FlowCatalog::snapshot() const {
    std::lock_guard lock(mSnapshotMutex);
    return mSnapshot;
}

void FlowCatalog::refreshNow() {
    {
        std::lock_guard lock(mWakeMutex);
        // A request made during a scan stays set and makes the next wait return at once; several
        // requests before that wait collapse into one scan.
        mRefresh = true;
    }
    mWake.notify_one();
}

void FlowCatalog::run() {
    for (uint64_t generation = 1;; ++generation) {
        // Built entirely before it is published and never changed after: readers share it freely.
        auto next = std::make_shared<const CatalogSnapshot>(scanFlowDomains(mDomains, generation));
        {
            std::lock_guard lock(mSnapshotMutex);
            // Only pointers are exchanged under the lock, leaving the old snapshot in next.
            mSnapshot.swap(next);
        }
        next.reset(); // the old snapshot goes here, outside the lock, unless a reader still holds it
        std::unique_lock lock(mWakeMutex);
        // The period runs from the end of a scan: at 1000 ms, a scan taking 300 ms puts the starts
        // about 1300 ms apart. The predicate keeps a spurious wake-up from starting one early.
        mWake.wait_for(lock, mPeriod, [this] { return mStop || mRefresh; });
        if (mStop) {
            return;
        }
        // Cleared while mWakeMutex is still held, so a request arriving later is kept for the next
        // wait.
        mRefresh = false;
    }
}
