// marovel unmount TARGET [--wait] | --all [--wait]
//
// The driver locks and dismounts the volume before it lets the disk go,
// retrying for about 20 seconds when someone has the volume open, and the
// control device serves nobody else meanwhile; so the daemon answers an
// unmount of a disk its clients hold at once, without the driver. The
// command first asks the daemon who holds the disk and, when someone does,
// says so at once (exit code 5); with --wait it asks again ten times a
// second, for up to about 20 seconds, and sends the request once nobody
// holds the disk. The wait is this command's alone: nobody else's request
// waits behind it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/ui/command_log.h"
#include "cli/ui/log_escape.h"
#include "cli/commands/control_channel.h"
#include "cli/commands/disk_target.h"
#include "cli/open/disk_owner.h"
#include "cli/ui/status_advice.h"
#include "host/client/text.h"

namespace marovel::commands {
namespace {

// How often --wait asks whether a held disk is released (as often as the
// driver tries to lock its volume, UnmountOptions::waitChecks times).
constexpr std::chrono::milliseconds kReleaseCheckEvery{100};

std::string DescribeHolders(const std::vector<protocol::Holder>& holders)
{
    std::string text;
    for (const protocol::Holder& holder : holders) {
        if (!text.empty()) {
            text += ", ";
        }
        text += "pid " + std::to_string(holder.pid) + " (" + holder.user + ", " + std::to_string(holder.handles) +
                (holder.handles == 1 ? " handle)" : " handles)");
    }
    return text;
}

// Draws "waiting ... N s" on a terminal while the unmount waits.
class WaitingIndicator {
public:
    WaitingIndicator(const ui::Console& console, std::string what) : console_(console), what_(std::move(what))
    {
        if (console_.interactive) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~WaitingIndicator()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void Run()
    {
        auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        bool drawn = false;
        while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            console_.err << "\r  waiting for " << what_ << "... " << seconds.count() << " s   " << std::flush;
            drawn = true;
        }
        if (drawn) {
            console_.err << "\n";
        }
    }

    const ui::Console& console_;
    std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// One line per process that holds the disk: the `marovel open` or
// `marovel export` behind an nbdkit (once, however many handles it holds),
// with what ends it; any other holder as the daemon names it.
std::string HolderLines(const std::vector<protocol::Holder>& holders)
{
    std::string lines;
    std::set<pid_t> named;
    for (const protocol::Holder& holder : holders) {
        std::optional<open::DiskOwner> owner = open::DiskOwnerOf(static_cast<pid_t>(holder.pid));
        if (!owner) {
            lines += "\n    pid " + std::to_string(holder.pid) + " (" + holder.user + ", " +
                     std::to_string(holder.handles) + (holder.handles == 1 ? " handle)" : " handles)");
            continue;
        }
        if (!named.insert(owner->pid).second) {
            continue;
        }
        lines += "\n    pid " + std::to_string(owner->pid) + ": " + owner->commandLine;
        if (owner->kind == "open") {
            lines += owner->folder.empty()
                         ? "; close it with 'marovel close'"
                         : " (files at " + owner->folder + "); close it with 'marovel close " + owner->folder + "'";
        } else {
            lines += "; end it with Ctrl-C once nothing uses its NBD clients";
        }
    }
    return lines;
}

// Whether the listing has a disk on the target's mount point (in any
// user's names: an administrator sees other users' private letters).
bool Listed(const std::vector<protocol::MountRecord>& mounts, const DiskTarget& target)
{
    for (const protocol::MountRecord& mount : mounts) {
        if (host::client::FromUtf8(mount.mountPoint) == target.mountPoint) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void FailBusy(const DiskTarget& target, const std::vector<protocol::Holder>& holders, bool waited)
{
    // The daemon never hears of this refusal: the command logs it.
    ui::LogCommandEvent(
        {LOG_WARNING,
         "unmount " + target.display + " refused: busy, held by " + ui::EscapeForLog(DescribeHolders(holders)),
         target.display, "BUSY", ""});
    throw ui::CommandFailure(ui::kExitBusy, "cannot unmount " + target.display +
                                                " while it is in use\n  It is held by:" + HolderLines(holders) +
                                                "\n  Close it there (or end that program) and unmount again" +
                                                (waited ? "." : ", or give --wait to wait about 20 seconds for it."));
}

void UnmountOne(backend::Backend& client, ControlChannel& control, const ui::Console& console, const DiskTarget& target,
                const UnmountOptions& options)
{
    std::vector<protocol::Holder> holders = client.Holders(target.mountPoint);
    if (!holders.empty()) {
        if (!options.wait) {
            FailBusy(target, holders, false);
        }
        console.Note(target.display + " is open by " + DescribeHolders(holders) +
                     "; the unmount waits for the volume to be released, and gives up after about 20 seconds");
        WaitingIndicator waiting(console, "the volume on " + target.display + " to be released");
        for (int check = 0; check < options.waitChecks && !holders.empty(); ++check) {
            std::this_thread::sleep_for(kReleaseCheckEvery);
            holders = client.Holders(target.mountPoint);
        }
        if (!holders.empty()) {
            FailBusy(target, holders, true);
        }
    }
    NTSTATUS status = target.driveLetter ? control.UnmountDrive(target.letter)
                                         : control.UnmountVolume(target.mountPoint);
    if (!NT_SUCCESS(status)) {
        std::string remedy;
        holders = client.Holders(target.mountPoint);
        if (!holders.empty()) {
            // The driver answers a volume it could not lock with access
            // denied; here the cause is known.
            FailBusy(target, holders, true);
        }
        if (status == (target.driveLetter ? STATUS_INVALID_PARAMETER : STATUS_NO_SUCH_DEVICE) &&
            !Listed(client.ListMounts(), target)) {
            // The driver's status says no more than this, in its own words.
            ui::Refusal("no disk is mounted as " + target.display + " (see 'marovel list')");
        }
        if (status == STATUS_INVALID_PARAMETER && target.driveLetter) {
            remedy = "No disk is mounted on " + target.display + " (see 'marovel list').";
        } else if (status == STATUS_ACCESS_DENIED) {
            remedy = "Only the user who mounted the disk, or an administrator, may unmount it.";
        }
        ui::FailWith("unmount " + target.display, status, remedy);
    }
    console.Note("unmounted " + target.display);
}

// Every disk the caller may unmount (the listing shows an ordinary user
// the details of their own disks only), newest first, as the driver's own
// sweep takes them. A disk that cannot go is reported and the rest still go.
int UnmountAll(backend::Backend& client, ControlChannel& control, const ui::Console& console,
               const UnmountOptions& options)
{
    std::vector<protocol::MountRecord> mounts = client.ListMounts();
    int worst = 0;
    size_t done = 0;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (it->withheld) {
            continue;
        }
        // \??\E:\ is a drive letter, and is unmounted as one.
        const std::string& name = it->mountPoint;
        const bool letter = name.size() == 7 && name.rfind("\\??\\", 0) == 0 && name[5] == ':';
        std::optional<DiskTarget> target = ParseDiskTarget(letter ? name.substr(4, 2) : name);
        if (!target) {
            continue;
        }
        try {
            UnmountOne(client, control, console, *target, options);
            ++done;
        } catch (const ui::CommandFailure& failure) {
            console.err << "marovel: " << failure.what() << "\n";
            // A refusal outranks busy, and a failure outranks both.
            if (worst == 0 || failure.code == ui::kExitInternal ||
                (failure.code == ui::kExitRefused && worst == ui::kExitBusy)) {
                worst = failure.code;
            }
        }
    }
    if (worst == 0 && done == 0) {
        console.Note("no disks of yours are mounted");
    }
    return worst;
}

}  // namespace

int RunUnmount(backend::Backend& client, const ui::Console& console, const UnmountOptions& options)
{
    if (options.all == !options.target.empty()) {
        ui::UsageError(options.all ? "give either a TARGET or --all, not both"
                                   : "say what to unmount: a TARGET (E:, a mount point name) or --all");
    }
    std::optional<DiskTarget> target;
    if (!options.all) {
        target = ParseDiskTarget(options.target);
        if (!target || target->mountPoint.empty()) {
            ui::UsageError("'" + options.target +
                           "' names no mount point: give a drive letter (E:) or a mount "
                           "point name (\\??\\MarovelDiskVolume0\\)");
        }
    }
    ControlChannel control(client);
    if (options.all) {
        return UnmountAll(client, control, console, options);
    }
    UnmountOne(client, control, console, *target, options);
    return 0;
}

}  // namespace marovel::commands
