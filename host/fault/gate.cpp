// Gates. A flag keeps the routines' path free of the lock while no gate is set.
#include "host/test_control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"

namespace host::fault {
namespace {

// A gate counts down, then holds one call, then is released. Once it holds, the held call alone
// removes it.
struct Gate {
    unsigned callsToGo = 0;  // the gated call is the one that brings this to 0
    bool holding = false;
    bool released = false;
};

struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Gate, std::less<>> gates;
    // Written under the mutex but read without it in PassGate, so that calls skip the lock while
    // no gate exists.
    std::atomic<bool> any{false};
};

Gates& State()
{
    // Never destroyed: platform routines may still run while the process exits.
    static Gates* gates = new Gates;
    return *gates;
}

}  // namespace

void HoldOnCall(std::string_view routine, unsigned n)
{
    if (n == 0) {
        Unsupported("host::fault::HoldOnCall", "call number 0 (calls count from 1)");
    }
    Gates& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.gates[std::string(routine)] = Gate{n, false, false};
    state.any = true;
}

bool WaitUntilHeld(std::string_view routine)
{
    Gates& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    // The predicate is checked before waiting, so a call that arrived earlier is noticed at once.
    // On timeout its last value is returned.
    return state.changed.wait_for(lock, std::chrono::minutes(1), [&] {
        auto it = state.gates.find(routine);
        return it != state.gates.end() && it->second.holding;
    });
}

void Release(std::string_view routine)
{
    Gates& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    auto it = state.gates.find(routine);
    if (it == state.gates.end()) {
        return;
    }
    // The held call still uses its map entry, so it is only marked here and erased by that call
    // when it wakes.
    if (it->second.holding) {
        it->second.released = true;
        // Waiting tests and held calls of all routines share one condition variable, so all are
        // woken and each checks its own state.
        state.changed.notify_all();
    } else {
        // Released before its call came: the gate is lifted.
        state.gates.erase(it);
        state.any = !state.gates.empty();
    }
}

void ReleaseAll()
{
    Gates& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (auto it = state.gates.begin(); it != state.gates.end();) {
        if (it->second.holding) {
            it->second.released = true;
            ++it;
        } else {
            it = state.gates.erase(it);
        }
    }
    // Stays true while held calls have yet to wake; each updates it again on leaving.
    state.any = !state.gates.empty();
    state.changed.notify_all();
}

void PassGate(std::string_view routine)
{
    Gates& state = State();
    if (!state.any) {
        return;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    auto it = state.gates.find(routine);
    // The order matters: while a call is held, further calls of the routine pass without counting,
    // so the countdown cannot wrap below 0. With n = 2 the first call takes it to 1 and passes,
    // the second to 0 and holds.
    if (it == state.gates.end() || it->second.holding || --it->second.callsToGo != 0) {
        return;
    }
    it->second.holding = true;
    state.changed.notify_all();
    // Waiting gives up the mutex, so other routines and Release can proceed. The iterator stays
    // valid when other map entries come and go.
    state.changed.wait(lock, [&] { return it->second.released; });
    state.gates.erase(it);
    state.any = !state.gates.empty();
}

}  // namespace host::fault
