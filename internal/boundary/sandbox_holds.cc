/*
 * Keeps one process-wide registry of sandboxes and holds, with a mutex and a condition variable
 * through which starts and holds wait for each other. A start waits until no hold reaches it, then
 * adds a record that counts as starting until Started is called. A hold waits for the holds it
 * meets, enters itself so that new starts wait, lets the starts under way finish, and then pauses
 * what it reaches. Releasing a hold resumes those sandboxes before its registry entry goes and the
 * waiters wake.
 */
#include "internal/boundary/sandbox_holds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "internal/audit/private_folders.h"

namespace boundary {

struct SandboxHolds::Record {
  std::vector<std::string> places;
  // Compared by address and not dereferenced here.
  const void* owner = nullptr;
  // True from registration until Started, so a hold can wait for a sandbox it has no pointer to
  // yet.
  bool starting = true;
  // Weak, so the registry does not keep a sandbox alive; one already destroyed gives null in
  // HoldNear and is passed over.
  std::weak_ptr<platform::Sandbox> sandbox;
};

namespace {

struct ActiveHold {
  uint64_t id = 0;
  std::vector<std::string> places;
  const void* owner = nullptr;
  SandboxHolds::Scope scope = SandboxHolds::Scope::kNear;
};

// The registry: every sandbox's record and every hold under way.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<SandboxHolds::Record>> records;
  std::vector<ActiveHold> holds;
  // Starts at 1 because id 0 means "no hold" in Hold and in Starting.
  uint64_t next_id = 1;
};

Registry& TheRegistry() {
  // Never destroyed, so an entry or hold that ends during static destruction still finds the
  // mutex.
  static Registry* registry = new Registry();
  return *registry;
}

std::atomic<bool> hold_near{true};

// Whether one of `a` contains, or lies inside, one of `b`.
bool PlacesMeet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    // Both directions are tested: with "/p" against "/p/.git" one of the two calls matches
    // whichever side holds the parent, while "/p/a" and "/p/b" do not meet.
    for (const std::string& y : b) {
      if (audit::InsideAny(x, {y}) || audit::InsideAny(y, {x})) return true;
    }
  }
  return false;
}

// Whether a hold of `owner` on `places` reaches a sandbox of `other_owner`
// on `other_places`.
bool Reaches(const std::vector<std::string>& places, const void* owner, SandboxHolds::Scope scope,
             const std::vector<std::string>& other_places, const void* other_owner) {
  if (scope == SandboxHolds::Scope::kOwn || !hold_near.load()) return owner == other_owner;
  return PlacesMeet(places, other_places);
}

// Whether two holds could pause one sandbox: they then come one after the
// other.
bool HoldsMeet(const ActiveHold& a, const ActiveHold& b) {
  // Two kOwn holds of different owners run side by side even on the same places. One kNear hold
  // among the two is enough to compare places instead.
  if (a.scope == SandboxHolds::Scope::kOwn && b.scope == SandboxHolds::Scope::kOwn) {
    return a.owner == b.owner;
  }
  if (!hold_near.load()) return a.owner == b.owner;
  return PlacesMeet(a.places, b.places);
}

}  // namespace

SandboxHolds::Entry::~Entry() {
  // A moved-from entry has no record and must return before locking: Starting can destroy one
  // while it still has this mutex, which is not recursive.
  if (record_ == nullptr) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.records.erase(std::remove(r.records.begin(), r.records.end(), record_), r.records.end());
  r.cv.notify_all();
}

SandboxHolds::Entry::Entry(Entry&& other) noexcept : record_(std::move(other.record_)) {}

SandboxHolds::Entry& SandboxHolds::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // Takes the old record along and unregisters it at the end of this block, once the new one is
    // in place.
    Entry gone(std::move(*this));
    record_ = std::move(other.record_);
  }
  return *this;
}

void SandboxHolds::Entry::Started(std::shared_ptr<platform::Sandbox> sandbox) {
  if (record_ == nullptr) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  record_->sandbox = sandbox;
  record_->starting = false;
  r.cv.notify_all();
}

// Taking the id leaves 0 behind, so the moved-from hold's destructor does not remove the registry
// entry that now belongs to this one.
SandboxHolds::Hold::Hold(Hold&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      paused_(std::move(other.paused_)),
      held_(other.held_),
      ended_(other.ended_),
      cancelled_(other.cancelled_) {}

SandboxHolds::Hold& SandboxHolds::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    id_ = std::exchange(other.id_, 0);
    paused_ = std::move(other.paused_);
    held_ = other.held_;
    ended_ = other.ended_;
    cancelled_ = other.cancelled_;
  }
  return *this;
}

void SandboxHolds::Hold::Release() {
  // Resumed while the hold is still registered: were it removed first, a waiting hold could pause
  // the same sandbox and this call would undo that.
  for (const std::shared_ptr<platform::Sandbox>& sandbox : paused_) sandbox->Resume();
  paused_.clear();
  if (id_ == 0) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.holds.erase(std::remove_if(r.holds.begin(), r.holds.end(),
                               [this](const ActiveHold& h) { return h.id == id_; }),
                r.holds.end());
  id_ = 0;
  r.cv.notify_all();
}

SandboxHolds::Entry SandboxHolds::Starting(const platform::Context& ctx,
                                           std::vector<std::string> places, const void* owner,
                                           const Hold* own) {
  Registry& r = TheRegistry();
  std::unique_lock<std::mutex> lock(r.mu);
  // Without a hold of the caller's own this is 0, which matches no registered hold, so none is
  // exempt.
  const uint64_t own_id = own != nullptr ? own->id_ : 0;
  auto held = [&] {
    for (const ActiveHold& h : r.holds) {
      if (h.id != own_id && Reaches(h.places, h.owner, h.scope, places, owner)) return true;
    }
    return false;
  };
  // The end of a hold wakes this; a Stop meanwhile is seen within moments.
  while (held() && !ctx.Done()) r.cv.wait_for(lock, std::chrono::milliseconds(50));
  Entry entry;
  entry.record_ = std::make_shared<Record>();
  entry.record_->places = std::move(places);
  entry.record_->owner = owner;
  // Added under the same lock as the last check of held(), so no hold can slip in between; a later
  // one finds this record starting.
  r.records.push_back(entry.record_);
  return entry;
}

SandboxHolds::Hold SandboxHolds::HoldNear(const platform::Context& ctx,
                                          const std::vector<std::string>& places, const void* owner,
                                          Scope scope) {
  Registry& r = TheRegistry();
  Hold hold;
  // The id stays 0 because HoldsMeet does not look at it.
  const ActiveHold wanted{0, places, owner, scope};
  std::vector<std::shared_ptr<platform::Sandbox>> near;
  {
    std::unique_lock<std::mutex> lock(r.mu);
    // One hold near a place at a time: a second one would hold the first
    // one's own sandbox (a verification's) while the first waits for the
    // second to end before it starts anything.
    auto other_hold = [&] {
      for (const ActiveHold& h : r.holds) {
        if (HoldsMeet(wanted, h)) return true;
      }
      return false;
    };
    while (other_hold() && !ctx.Done()) r.cv.wait_for(lock, std::chrono::milliseconds(50));
    // Also taken when the context had ended before the call. The id is still 0, so releasing this
    // hold changes nothing in the registry.
    if (ctx.Done()) {
      hold.cancelled_ = true;
      return hold;
    }
    // From now on nothing starts near these places; what is starting is
    // waited for (a start ends within its own bound).
    hold.id_ = r.next_id++;
    // Entered before waiting for starts, or new ones could keep arriving and prolong the wait.
    r.holds.push_back({hold.id_, places, owner, scope});
    auto starting = [&] {
      for (const std::shared_ptr<Record>& record : r.records) {
        if (record->starting && Reaches(places, owner, scope, record->places, record->owner)) {
          return true;
        }
      }
      return false;
    };
    // Waiting gives up the mutex, which Started needs in order to clear the flag.
    r.cv.wait_for(lock, std::chrono::seconds(60), [&] { return !starting(); });
    for (const std::shared_ptr<Record>& record : r.records) {
      if (!Reaches(places, owner, scope, record->places, record->owner)) continue;
      if (std::shared_ptr<platform::Sandbox> sandbox = record->sandbox.lock()) {
        // A sandbox found under two records is paused, counted and later resumed once.
        if (std::find(near.begin(), near.end(), sandbox) == near.end()) near.push_back(sandbox);
      }
    }
  }
  // Paused without the mutex, so other users of the registry are not held up meanwhile; the shared
  // pointers in near keep the sandboxes alive.
  for (const std::shared_ptr<platform::Sandbox>& sandbox : near) {
    // With one sandbox held, one ended and one gone, held() and ended() are both 1 and Release
    // resumes just the first.
    switch (sandbox->Pause()) {
      case platform::Sandbox::Hold::kHeld:
        hold.paused_.push_back(sandbox);
        ++hold.held_;
        break;
      case platform::Sandbox::Hold::kEnded:
        ++hold.ended_;
        break;
      case platform::Sandbox::Hold::kGone:
        break;
    }
  }
  return hold;
}

// The flag is read anew at each comparison, so a change also affects holds already registered.
void SandboxHolds::SetNearForTesting(bool near) { hold_near.store(near); }

}  // namespace boundary
