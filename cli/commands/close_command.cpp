// marovel close DIR | IMAGE | TARGET
// marovel close --all
//
// Undoes an open: unmounts the file system at DIR (never lazily: a busy
// one stays mounted, and the processes holding it are named, exit code 5),
// then tells the disk's supervisor to take down the rest (block layer,
// the disk's file, Marovel disk) and waits until it has.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/open/mount_table.h"
#include "cli/open/open_chain.h"
#include "cli/open/runtime_folder.h"
#include "cli/ui/exit_codes.h"

namespace marovel::commands {
namespace {

// How long the supervisor may take over the rest of the chain.
constexpr std::chrono::seconds kSupervisorTime{60};

bool NamesOpen(const std::string& folder, const std::string& image, const std::string& diskTarget,
               const std::string& what)
{
    char resolved[PATH_MAX];
    const std::string path = realpath(what.c_str(), resolved) != nullptr ? resolved : what;
    std::string target = what;
    if (target.size() == 1) {
        target += ":";
    }
    for (char& c : target) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return folder == path || image == path || diskTarget == what || diskTarget == target;
}

bool Names(const open::OpenState& state, const std::string& what)
{
    return NamesOpen(state.folder, state.image, state.target, what);
}

// What the supervisor of `id` left when it closed by itself because the
// daemon had gone: its words, and the record removed. Empty when none.
std::string TakeEnded(const std::string& stateFolder, const std::string& id)
{
    for (const open::EndedOpen& ended : open::LoadAllEnded(stateFolder)) {
        if (ended.id == id) {
            open::RemoveEnded(stateFolder, id);
            return ended.why;
        }
    }
    return "";
}

void CloseOne(const ui::Console& console, const std::string& stateFolder, open::OpenState state)
{
    auto note = [&](const std::string& text) { console.Note(text); };
    std::string why;
    if (!open::SupervisorAlive(state)) {
        // Its supervisor is gone: close does what it would have.
        if (!open::TearDown(stateFolder, state.daemonSocket, state, note, &why)) {
            throw ui::CommandFailure(ui::kExitBusy, "cannot close " + state.folder + " while it is in use by " + why +
                                                        "\n  Close those files (and leave the folder) there, then "
                                                        "run 'marovel close " +
                                                        state.folder + "' again.");
        }
        console.Note("closed " + state.folder + " (its supervisor had stopped; cleared what it left)");
        return;
    }
    if (!open::MountedTypeAt(state.folder).empty()) {
        const std::vector<std::string> holders = open::HoldersOf(state.folder);
        std::string words;
        if (!holders.empty() || !open::UnmountFolder(state, &words)) {
            std::string named;
            for (const std::string& holder : holders) {
                named += (named.empty() ? "" : ", ") + holder;
            }
            throw ui::CommandFailure(ui::kExitBusy,
                                     "cannot close " + state.folder + " while it is in use" +
                                         (named.empty() ? ": " + words : " by " + named) +
                                         "\n  Close those files (and leave the folder) there, then run 'marovel "
                                         "close " +
                                         state.folder + "' again.");
        }
    }
    kill(state.supervisor, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kSupervisorTime;
    while (open::SupervisorAlive(state) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (open::SupervisorAlive(state)) {
        ui::InternalFailure("the supervisor of " + state.folder + " (pid " + std::to_string(state.supervisor) +
                            ") has not finished closing it; see the journal");
    }
    if (std::optional<open::OpenState> left = open::LoadState(open::StatePath(stateFolder, state.id))) {
        // It stopped half-way: finish what it left.
        if (!open::TearDown(stateFolder, left->daemonSocket, *left, note, &why)) {
            ui::InternalFailure("cannot finish closing " + state.folder + ": " + why);
        }
    }
    const std::string ended = TakeEnded(stateFolder, state.id);
    console.Note("closed " + state.folder + " (" +
                 (ended.empty() ? state.target + " unmounted" : ended + ", and " + state.target + " with it") + ")");
}

}  // namespace

int RunClose(const ui::Console& console, const CloseOptions& options)
{
    if (options.all == !options.what.empty()) {
        ui::UsageError(options.all ? "give either DIR or --all, not both"
                                   : "say what to close: the folder (or image, or drive) of an open disk, or --all");
    }
    const std::string stateFolder = open::OpenStateFolder();
    std::vector<open::OpenState> states = open::LoadAllStates(stateFolder);
    int worst = 0;
    size_t done = 0;
    for (const open::OpenState& state : states) {
        if (!options.all && !Names(state, options.what)) {
            continue;
        }
        ++done;
        try {
            CloseOne(console, stateFolder, state);
        } catch (const ui::CommandFailure& failure) {
            if (!options.all) {
                throw;
            }
            console.err << "marovel: " << failure.what() << "\n";
            worst = worst == 0 || failure.code == ui::kExitInternal ? failure.code : worst;
        }
    }
    // Those their supervisors closed because the daemon had gone: said once,
    // then forgotten.
    for (const open::EndedOpen& ended : open::LoadAllEnded(stateFolder)) {
        if (!options.all && !NamesOpen(ended.folder, ended.image, ended.target, options.what)) {
            continue;
        }
        ++done;
        open::RemoveEnded(stateFolder, ended.id);
        console.Note(ended.folder + " was closed already, when " + ended.why + " (" + ended.target +
                     " went with it); nothing is left to close. Open it again once the daemon runs: marovel open " +
                     ended.image + " " + ended.folder);
    }
    if (done == 0) {
        if (!options.all) {
            ui::Refusal("nothing of yours is open as " + options.what + " (see 'marovel list')");
        }
        console.Note("nothing of yours is open");
    }
    return worst;
}

}  // namespace marovel::commands
