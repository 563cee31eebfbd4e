/*
 * Builds a list of candidate paths in order of preference and returns the first one this process
 * can read; if there is none, the failure message lists every path tried.
 */
#include "cli/export/nbdkit_plugin.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "cli/ui/exit_codes.h"

#ifndef MAROVEL_NBDKIT_PLUGIN_DIR
#define MAROVEL_NBDKIT_PLUGIN_DIR "/usr/lib/x86_64-linux-gnu/nbdkit/plugins"
#endif

namespace marovel::exporting {
namespace {

constexpr const char* kPluginFile = "nbdkit-marovel-plugin.so";

}  // namespace

std::string FindPlugin()
{
    std::error_code error;
    // With the error_code a failed read does not throw; the two places relative to the binary are
    // then skipped.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::vector<std::filesystem::path> candidates;
    if (!error) {
        candidates.push_back(self.parent_path() / kPluginFile);
        // For a binary at /opt/m/bin/tool this gives /opt/m/lib/nbdkit/plugins.
        candidates.push_back(self.parent_path().parent_path() / "lib/nbdkit/plugins" / kPluginFile);
    }
    candidates.push_back(std::filesystem::path(MAROVEL_NBDKIT_PLUGIN_DIR) / kPluginFile);
    for (const std::filesystem::path& candidate : candidates) {
        if (access(candidate.c_str(), R_OK) == 0) {
            return candidate.string();
        }
    }
    std::string looked;
    for (const std::filesystem::path& candidate : candidates) {
        looked += "\n  " + candidate.string();
    }
    ui::InternalFailure("the NBD plugin is not installed; looked for:" + looked);
}

}  // namespace marovel::exporting
