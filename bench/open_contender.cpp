// marovel open and close, and qemu-storage-daemon's FUSE export.
#include "bench/open_contender.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "bench/processes.h"
#include "bench/qemu_contender.h"

namespace marovel::bench {

std::vector<std::string> MarovelOpen::OpenCommand(const Paths& paths)
{
    return {"env",
            "XDG_RUNTIME_DIR=" + paths.runtime,
            paths.marovel,
            "--socket",
            paths.daemonSocket,
            "open",
            paths.image,
            paths.folder,
            "--key-file",
            paths.keyFile,
            "--kernel",
            "--cache",
            paths.cache};
}

std::vector<std::string> MarovelOpen::CloseCommand(const Paths& paths)
{
    return {"env",       "XDG_RUNTIME_DIR=" + paths.runtime, paths.marovel, "--socket", paths.daemonSocket, "close",
            paths.folder};
}

MarovelOpen::MarovelOpen(const Paths& paths) : paths_(paths)
{
    std::filesystem::create_directories(paths_.folder);
    if (!std::filesystem::exists(paths_.runtime)) {
        std::filesystem::create_directory(paths_.runtime);
        std::filesystem::permissions(paths_.runtime, std::filesystem::perms::owner_all);
    }
    // open returns once the folder shows the files.
    RunProgram(OpenCommand(paths_));
}

MarovelOpen::~MarovelOpen()
{
    try {
        RunProgram(CloseCommand(paths_));
    } catch (const std::exception& error) {
        // The daemon's stop at the end of the run closes what is left open.
        std::fprintf(stderr, "marovel_bench: %s\n", error.what());
    }
}

std::vector<std::string> QemuFuseFile::Command(const std::string& image, const std::string& file,
                                               const std::string& pidFile, bool direct)
{
    return {"qemu-storage-daemon",
            "--object",
            kQemuSecret,
            "--blockdev",
            "node-name=disk," + QemuImageOptions(image, true, direct),
            "--export",
            "type=fuse,id=bench,node-name=disk,mountpoint=" + file + ",writable=on",
            "--pidfile",
            pidFile};
}

QemuFuseFile::QemuFuseFile(const std::string& image, const std::string& folder, bool direct) : file_(folder + "/disk")
{
    std::filesystem::create_directories(folder);
    // The export mounts over a regular file, which shows the image once it is served.
    std::ofstream(file_).flush();
    std::string pidFile = folder + "/qsd.pid";
    pid_ = StartAndWait(
        Command(image, file_, pidFile, direct), {{"/dev/null", 0}, {"/dev/null", 1}},
        [&] {
            struct stat st {};
            return stat(file_.c_str(), &st) == 0 && st.st_size > 0;
        },
        "serve " + image);
}

QemuFuseFile::~QemuFuseFile()
{
    Stop();
}

void QemuFuseFile::Stop()
{
    if (pid_ > 0) {
        // SIGTERM: the export unmounts its file and the image is flushed and closed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace marovel::bench
