// The fault plan. One lock over the rules, the call counts and the recording,
// taken only while calls are watched; a gate holds a call after the lock is
// released, so a held routine never holds up calls of other routines.
#include "host/fault/fault_plan.h"

#include <unordered_map>
#include <mutex>
#include <set>

#include "host/ke/bugcheck.h"
#include "host/test_control.h"

namespace host::fault {
namespace {

// One planned failure, matched against the routine's running count. A rule with a call number is
// used up when it fires; one with 0 stays until Reset.
struct FailureRule {
    unsigned long long onCall = 0;  // the routine's call count that fails; 0: every call
    NTSTATUS status = STATUS_SUCCESS;
};

struct RoutinePlan {
    unsigned long long calls = 0;
    std::vector<FailureRule> failures;
};

class FaultPlan {
public:
    static FaultPlan& Instance()
    {
        // Never destroyed: platform routines may still run while the process exits.
        static FaultPlan* plan = new FaultPlan;
        return *plan;
    }

    // Counts the call and decides its fate. Returns whether it fails.
    bool Call(std::string_view routine, bool canFail, NTSTATUS* status)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The reference is used only under the lock, because Reset clears the map it points into.
        RoutinePlan& plan = PlanOf(routine);
        unsigned long long call = ++plan.calls;
        // Looked up by view first, so that a name is copied into a string only the first time it
        // is seen.
        if (canFail && failable_.find(routine) == failable_.end()) {
            failable_.emplace(routine);
        }
        if (recording_) {
            recorded_.emplace_back(routine);
        }
        // The call is already counted and recorded here, but no rule is consulted and status stays
        // unwritten.
        if (!canFail) {
            return false;
        }
        // Rules are tried in the order they were armed, and the first match decides the status.
        for (auto it = plan.failures.begin(); it != plan.failures.end(); ++it) {
            if (it->onCall == 0 || it->onCall == call) {
                *status = it->status;
                // Counts start at 1, so an every-call rule, whose number is 0, never matches here
                // and stays armed. The erase invalidates the iterator, which is why the loop is
                // left at once.
                if (it->onCall == call) {
                    plan.failures.erase(it);
                    --rules_;
                    UpdateWatching();
                }
                return true;
            }
        }
        return false;
    }

    void Reset()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Drops the counts along with the rules, so call numbers start again from 1. The counting
        // switch is left as it was, and watching stays on if it was set.
        plans_.clear();
        recording_ = false;
        recorded_.clear();
        rules_ = 0;
        UpdateWatching();
    }

    void CountCalls(bool on)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        counting_ = on;
        UpdateWatching();
    }

    void AddFailure(std::string_view routine, unsigned n, NTSTATUS status)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        RoutinePlan& plan = PlanOf(routine);
        // Turns "n-th from now" into an absolute count: with 5 calls seen, n = 2 stores 7, so the
        // next call passes and the one after it fails. 0 is kept as the mark for every call.
        plan.failures.push_back({n == 0 ? 0 : plan.calls + n, status});
        ++rules_;
        UpdateWatching();
    }

    unsigned Count(std::string_view routine)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A routine not called since the last Reset reads as 0, and asking creates no entry for
        // it.
        auto it = plans_.find(routine);
        return it == plans_.end() ? 0 : static_cast<unsigned>(it->second.calls);
    }

    bool Failable(std::string_view routine)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return failable_.find(routine) != failable_.end();
    }

    void StartRecording()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        recorded_.clear();
        recording_ = true;
        UpdateWatching();
    }

    std::vector<std::string> StopRecording()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        recording_ = false;
        UpdateWatching();
        std::vector<std::string> recorded;
        // The swap hands the names over and leaves the member empty, so a second stop returns an
        // empty list.
        recorded.swap(recorded_);
        return recorded;
    }

private:
    FaultPlan() = default;

    // Lock held.
    void UpdateWatching() { detail::watching.store(counting_ || recording_ || rules_ != 0, std::memory_order_release); }

    RoutinePlan& PlanOf(std::string_view routine)
    {
        auto it = plans_.find(routine);
        if (it == plans_.end()) {
            // A string is built only for a routine the map does not hold yet.
            it = plans_.emplace(std::string(routine), RoutinePlan{}).first;
        }
        return it->second;
    }

    // Lets the map be searched with a string_view. Stored strings are hashed as views too, so
    // equal names give equal hashes.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };

    std::mutex mutex_;
    std::unordered_map<std::string, RoutinePlan, NameHash, std::equal_to<>> plans_;
    bool counting_ = false;
    unsigned long rules_ = 0;  // failure rules not yet used up
    bool recording_ = false;
    std::vector<std::string> recorded_;
    // Routines seen asking ShouldFail. A property of the routine, not of the
    // plan: Reset keeps it.
    std::set<std::string, std::less<>> failable_;
};

}  // namespace

bool detail::ShouldFailWatched(std::string_view routine, NTSTATUS* status)
{
    // The verdict is fixed before the gate: a call held there is already counted, and a rule armed
    // meanwhile does not change its result.
    bool fails = FaultPlan::Instance().Call(routine, true, status);
    PassGate(routine);
    return fails;
}

void detail::ObserveWatched(std::string_view routine)
{
    // Only fills the parameter: Call does not write a status when the routine cannot fail.
    NTSTATUS unused;
    FaultPlan::Instance().Call(routine, false, &unused);
    PassGate(routine);
}

void Reset()
{
    // The plan is emptied before held calls are let go, so calls they make afterwards meet none of
    // the old rules.
    FaultPlan::Instance().Reset();
    ReleaseAll();
}

void CountCalls(bool on)
{
    FaultPlan::Instance().CountCalls(on);
}

void FailOnCall(std::string_view routine, unsigned n, NTSTATUS status)
{
    // Refused because AddFailure reads 0 as every call.
    if (n == 0) {
        Unsupported("host::fault::FailOnCall", "call number 0 (calls count from 1)");
    }
    FaultPlan::Instance().AddFailure(routine, n, status);
}

void FailAlways(std::string_view routine, NTSTATUS status)
{
    FaultPlan::Instance().AddFailure(routine, 0, status);
}

unsigned CallCount(std::string_view routine)
{
    return FaultPlan::Instance().Count(routine);
}

bool CanFail(std::string_view routine)
{
    return FaultPlan::Instance().Failable(routine);
}

void StartRecording()
{
    FaultPlan::Instance().StartRecording();
}

std::vector<std::string> StopRecording()
{
    return FaultPlan::Instance().StopRecording();
}

}  // namespace host::fault
