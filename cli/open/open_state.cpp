/*
 * Keeps two kinds of JSON record in the state folder: `<id>.json` for a disk that is open and
 * `<id>.ended` for one whose supervisor closed it. Both are saved through one helper that replaces
 * the file in a single rename, and both are found again by listing the folder for their suffix.
 * Loading is forgiving: a record that cannot be read or parsed is left out, not reported, while a
 * failed save goes to ui::InternalFailure. The last part reads /proc, so that a recorded
 * supervisor pid can be told from a later process that got the same number.
 */
#include "cli/open/open_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/ui/exit_codes.h"

namespace marovel::open {

namespace {

// Written under a temporary name, then renamed over `path`: a reader sees
// the old text or the new, never half.
void WriteWhole(const std::string& path, const std::string& text)
{
    // The temporary name ends in ".new", so the listings for ".json" and ".ended" pass over a
    // half-written file. It lies in the same folder as `path`, which keeps the rename within one
    // file system.
    const std::string temporary = path + ".new";
    // O_TRUNC reuses a leftover from an interrupted save. O_NOFOLLOW makes the open fail if the
    // name is a symbolic link, and 0600 keeps a newly made record to its owner.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ui::InternalFailure("cannot write " + temporary + ": " + std::strerror(errno));
    }
    // A short write counts as a failure, so a cut-off text is never renamed into place.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        ui::InternalFailure("cannot write " + path + ": " + std::strerror(errno));
    }
}

// The paths of the folder's files whose names end in `suffix` (and are
// longer than it); none when the folder cannot be read.
std::vector<std::string> FilesEndingIn(const std::string& folderPath, const std::string& suffix)
{
    std::vector<std::string> paths;
    DIR* folder = opendir(folderPath.c_str());
    if (folder == nullptr) {
        return paths;
    }
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // The size test comes first because the subtraction after it would wrap for a name shorter
        // than the suffix. For "ab12.json" and ".json" the comparison starts at 9 - 5 = 4.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            paths.push_back(folderPath + "/" + name);
        }
    }
    closedir(folder);
    return paths;
}

std::string EndedPath(const std::string& stateFolder, const std::string& id)
{
    return stateFolder + "/" + id + ".ended";
}

}  // namespace

std::string StatePath(const std::string& stateFolder, const std::string& id)
{
    return stateFolder + "/" + id + ".json";
}

// The keys here must match those LoadState reads. A key it fetches with at() is required: rename
// or drop one here and the whole record is rejected on loading.
void SaveState(const std::string& stateFolder, const OpenState& s)
{
    nlohmann::json j = {
        {"id", s.id},
        {"image", s.image},
        {"folder", s.folder},
        {"daemonSocket", s.daemonSocket},
        {"target", s.target},
        {"mountedDisk", s.mountedDisk},
        {"readOnly", s.readOnly},
        {"fuse", s.fuse},
        {"partition", s.partition},
        {"partitionOffset", s.partitionOffset},
        {"partitionLength", s.partitionLength},
        {"fs", s.fs},
        {"fsProgram", s.fsProgram},
        {"workFolder", s.workFolder},
        {"socket", s.socket},
        {"nbdFile", s.nbdFile},
        {"loopDevice", s.loopDevice},
        {"loopAttachment", s.loopAttachment},
        {"supervisor", s.supervisor},
        {"supervisorStart", s.supervisorStart},
        {"nbdkit", s.nbdkit},
        {"nbdfuse", s.nbdfuse},
        {"fileServer", s.fileServer},
        {"fileServerStart", s.fileServerStart},
        {"fsProcess", s.fsProcess},
        {"phase", s.phase},
    };
    WriteWhole(StatePath(stateFolder, s.id), j.dump(2) + "\n");
}

// Gives nothing when the file cannot be opened, is not valid JSON, lacks a required key or holds a
// value of the wrong type. The exception is caught here, so callers see one kind of failure.
std::optional<OpenState> LoadState(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    try {
        nlohmann::json j = nlohmann::json::parse(in);
        OpenState s;
        s.id = j.at("id").get<std::string>();
        s.image = j.at("image").get<std::string>();
        s.folder = j.at("folder").get<std::string>();
        s.daemonSocket = j.at("daemonSocket").get<std::string>();
        s.target = j.at("target").get<std::string>();
        s.mountedDisk = j.at("mountedDisk").get<bool>();
        s.readOnly = j.at("readOnly").get<bool>();
        s.fuse = j.at("fuse").get<bool>();
        s.partition = j.at("partition").get<int>();
        s.partitionOffset = j.at("partitionOffset").get<uint64_t>();
        s.partitionLength = j.at("partitionLength").get<uint64_t>();
        s.fs = j.at("fs").get<std::string>();
        s.fsProgram = j.at("fsProgram").get<std::string>();
        s.workFolder = j.at("workFolder").get<std::string>();
        s.socket = j.at("socket").get<std::string>();
        s.nbdFile = j.at("nbdFile").get<std::string>();
        s.loopDevice = j.at("loopDevice").get<std::string>();
        // Read with value() and a default, so a record without the key still loads; at() would
        // throw and lose the whole state. Fields added later need the same treatment if older
        // records are to stay readable.
        s.loopAttachment = j.value("loopAttachment", std::string());
        s.supervisor = j.at("supervisor").get<pid_t>();
        s.supervisorStart = j.at("supervisorStart").get<uint64_t>();
        s.nbdkit = j.at("nbdkit").get<pid_t>();
        s.nbdfuse = j.at("nbdfuse").get<pid_t>();
        // Zero stands for "no such process recorded", as in a fresh OpenState.
        s.fileServer = j.value("fileServer", pid_t{0});
        s.fileServerStart = j.value("fileServerStart", uint64_t{0});
        s.fsProcess = j.at("fsProcess").get<pid_t>();
        s.phase = j.at("phase").get<std::string>();
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The states come in the order readdir gives, which is not sorted.
std::vector<OpenState> LoadAllStates(const std::string& stateFolder)
{
    std::vector<OpenState> states;
    for (const std::string& path : FilesEndingIn(stateFolder, ".json")) {
        if (std::optional<OpenState> state = LoadState(path)) {
            states.push_back(std::move(*state));
        }
    }
    return states;
}

void RemoveState(const std::string& stateFolder, const OpenState& state)
{
    unlink(StatePath(stateFolder, state.id).c_str());
}

void SaveEnded(const std::string& stateFolder, const EndedOpen& ended)
{
    nlohmann::json j = {{"id", ended.id},
                        {"folder", ended.folder},
                        {"image", ended.image},
                        {"target", ended.target},
                        {"why", ended.why}};
    WriteWhole(EndedPath(stateFolder, ended.id), j.dump(2) + "\n");
}

std::vector<EndedOpen> LoadAllEnded(const std::string& stateFolder)
{
    std::vector<EndedOpen> all;
    for (const std::string& path : FilesEndingIn(stateFolder, ".ended")) {
        // The stream is not checked: if the file has gone since the listing, parsing the empty
        // input throws and the record is skipped like a damaged one.
        std::ifstream in(path);
        try {
            nlohmann::json j = nlohmann::json::parse(in);
            all.push_back(EndedOpen{j.at("id").get<std::string>(), j.at("folder").get<std::string>(),
                                    j.at("image").get<std::string>(), j.at("target").get<std::string>(),
                                    j.at("why").get<std::string>()});
        } catch (const std::exception&) {
            // Half a record is no record; the next save replaces it.
        }
    }
    return all;
}

void RemoveEnded(const std::string& stateFolder, const std::string& id)
{
    unlink(EndedPath(stateFolder, id).c_str());
}

std::vector<std::string> StatFieldsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // With no such process the stream yields an empty text, so the search for ')' finds nothing
    // and the result is empty.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold anything: the fields
    // count from after its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    // Skips the ')' and the space after it. From "7 (a) b) S 1 ..." the first field is "S".
    std::istringstream words(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; words >> field;) {
        fields.push_back(field);
    }
    return fields;
}

uint64_t StartTimeOf(pid_t pid)
{
    if (pid <= 0) {
        return 0;
    }
    // The start time is field 22, the 20th from the state.
    const std::vector<std::string> fields = StatFieldsOf(pid);
    // The list starts at field 3, so field n is at index n - 3, and 22 - 3 = 19.
    return fields.size() >= 20 ? std::stoull(fields[19]) : 0;
}

// A pid alone proves nothing, since the kernel reuses numbers. The start time must also equal the
// one saved with it.
bool SupervisorAlive(const OpenState& state)
{
    return state.supervisor > 0 && StartTimeOf(state.supervisor) == state.supervisorStart;
}

}  // namespace marovel::open
