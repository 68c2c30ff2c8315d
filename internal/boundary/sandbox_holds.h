// The sandboxes of every Confinement of this program, known by the folders
// their commands may write (the root and its git folders), so that a
// command a person approved runs beside none of them that could reach what
// it works on: another conversation's on the same project, a team run's
// work trees (they share the repository's git folder), the verification's
// own sandbox.
//
//   SandboxHolds::Entry entry = SandboxHolds::Starting(ctx, places);  // waits out holds
//   ... start the sandbox, entry.Started(sandbox) ...
//
//   SandboxHolds::Hold hold = SandboxHolds::HoldNear(ctx, places, owner);
//   ... the check and the approved command ...
//   hold.Release();  // or its end
//
// A hold pauses every registered sandbox whose places contain, or lie
// inside, one of the given places (platform::Sandbox::Pause: frozen and
// confirmed, or ended where that cannot be done); a sandbox that is just
// starting is waited for and then paused; a sandbox that would start on
// such places while the hold lasts waits for its end. Holds near one
// another come one after the other.
#ifndef VARNOC_INTERNAL_BOUNDARY_SANDBOX_HOLDS_H_
#define VARNOC_INTERNAL_BOUNDARY_SANDBOX_HOLDS_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/sandbox.h"

namespace boundary {

class SandboxHolds {
 public:
  struct Record;

  // One sandbox's place in the registry, from before it starts until it
  // ends (or the entry goes).
  class Entry {
   public:
    Entry() = default;
    ~Entry();
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;

    // The sandbox has started (or, with null, failed to start).
    void Started(std::shared_ptr<platform::Sandbox> sandbox);

   private:
    friend class SandboxHolds;
    std::shared_ptr<Record> record_;
  };

  // What a hold did, for the approved command's output.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { Release(); }
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;

    // The sandboxes paused, and those ended because they could not be.
    int held() const { return held_; }
    int ended() const { return ended_; }
    // True when the context ended while the hold waited for another one:
    // nothing is held, and the caller runs nothing.
    bool cancelled() const { return cancelled_; }

    // Lets the paused sandboxes go on, and the waiting ones start.
    void Release();

   private:
    friend class SandboxHolds;
    uint64_t id_ = 0;
    std::vector<std::shared_ptr<platform::Sandbox>> paused_;
    int held_ = 0;
    int ended_ = 0;
    bool cancelled_ = false;
  };

  // Registers a sandbox of `owner` (its Confinement) about to start on
  // `places` (absolute, resolved), first waiting while a hold near them
  // lasts (or until `ctx` ends), but not for `own`: the hold its caller
  // took itself.
  static Entry Starting(const platform::Context& ctx, std::vector<std::string> places,
                        const void* owner, const Hold* own = nullptr);

  // Which sandboxes a hold pauses: every one near its places (before a
  // command a person approved, which runs outside), or only its owner's
  // (before a check that runs apart in a sandbox of its own: the other
  // sandboxes cannot see it, so the team's workers check side by side).
  enum class Scope { kNear, kOwn };

  // Pauses every sandbox registered near `places` (see above), or only
  // `owner`'s with kOwn, first waiting while another hold that could pause
  // one of them lasts (or until `ctx` ends).
  static Hold HoldNear(const platform::Context& ctx, const std::vector<std::string>& places,
                       const void* owner, Scope scope = Scope::kNear);

  // With false, HoldNear holds only the sandboxes of its own `owner`, as
  // each Confinement did by itself before. For tests.
  static void SetNearForTesting(bool near);
};

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_SANDBOX_HOLDS_H_
