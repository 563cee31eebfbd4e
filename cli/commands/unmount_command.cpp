// marovel unmount TARGET
//
// The driver locks and dismounts the volume before it lets the disk go,
// retrying for a while when someone has the volume open. While that wait
// runs, the user is told who holds it; when it fails, the same.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/commands/control_channel.h"
#include "cli/commands/disk_target.h"
#include "cli/ui/status_advice.h"

namespace marovel::commands {
namespace {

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

// Draws "waiting ... N s" on a terminal while the unmount request is out.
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

}  // namespace

int RunUnmount(client::DeviceClient& client, const ui::Console& console, const std::string& text)
{
    std::optional<DiskTarget> target = ParseDiskTarget(text);
    if (!target || target->mountPoint.empty()) {
        ui::UsageError("'" + text + "' names no mount point: give a drive letter (E:) or a mount point name "
                       "(\\??\\MarovelDiskVolume0\\)");
    }
    ControlChannel control(client);
    std::vector<protocol::Holder> holders = client.Holders(target->mountPoint);
    if (!holders.empty()) {
        console.Note(target->display + " is open by " + DescribeHolders(holders) +
                     "; the unmount waits for the volume to be released, and gives up after about 20 seconds");
    }
    NTSTATUS status;
    {
        WaitingIndicator waiting(console, "the volume on " + target->display + " to be released");
        status = target->driveLetter ? control.UnmountDrive(target->letter) : control.UnmountVolume(target->mountPoint);
    }
    if (!NT_SUCCESS(status)) {
        std::string remedy;
        holders = client.Holders(target->mountPoint);
        if (!holders.empty()) {
            remedy = "The volume on " + target->display + " is still in use: it is held by " +
                     DescribeHolders(holders) + ". Close it there (or end that program) and unmount again.";
        } else if (status == STATUS_INVALID_PARAMETER && target->driveLetter) {
            remedy = "No disk is mounted on " + target->display + " (see 'marovel list').";
        } else if (status == STATUS_ACCESS_DENIED) {
            remedy = "Only the user who mounted the disk, or an administrator, may unmount it.";
        }
        ui::FailWith("unmount " + target->display, status, remedy);
    }
    console.Note("unmounted " + target->display);
    return 0;
}

}  // namespace marovel::commands
