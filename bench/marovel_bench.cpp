// marovel_bench [--quick] [--json] [--rounds N] [--cache none|writeback] [--dir FOLDER] [--chart PNG]
//               [--markdown FILE]
//
// Measures, in one run on one machine, contenders interleaved round by round
// (A B C A B C ...), medians over the rounds:
//   workloads  4 KiB sequential and random reads and writes, 1 MiB sequential
//              reads and writes, each on a plain and an encrypted disk;
//   contenders the stack in-process, the stack through the daemon, raw I/O on
//              a file of the same file system, raw AES-128-CBC per 4 KiB
//              block, the read+decrypt and write design limits, qemu-io on a
//              LUKS aes-128-cbc-plain64 and on a raw image in the same cache
//              mode; `marovel read`/`write` through the daemon; N disks in
//              parallel (1, 2, 4, 8) against raw's own curve;
//   and what users run, each against qemu in the same cache mode
//              (`cache=none,aio=native` against the daemon's none):
//              fio through the NBD export (4 KiB random reads and writes at
//              depth 1 and 8, 1 MiB sequential reads), nbdcopy out and in,
//              each also on nbdkit's memory plugin (the NBD transport's
//              floor: what any NBD server pays per request here),
//              ext4 on the export (mkfs, untar, cp, each ending in syncfs),
//              the untar and cp on a file system `marovel open` mounted,
//              against qemu-storage-daemon's FUSE export of a LUKS image
//              with a loop device and the kernel's ext4 on it,
//              `marovel read`/`write` against dd with O_DIRECT and qemu-img
//              convert from and to LUKS.
// Prints throughput, p50/p99 latency, CPU and page faults per request, and
// each ratio of the targets next to its target, marked SHORT where it falls
// short, then for each row still short the parts of its cost per request,
// each from cells of the same run (what bounds it). It asserts nothing: absolute figures are noise on a shared machine,
// the ratios within one run are what it is for.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/chart.h"
#include "bench/filesystem_contender.h"
#include "bench/fio_contender.h"
#include "bench/nbd_contender.h"
#include "bench/open_contender.h"
#include "bench/processes.h"
#include "bench/qemu_contender.h"
#include "bench/raw_contenders.h"
#include "bench/results.h"
#include "bench/stack_disk.h"
#include "bench/transfer_contenders.h"
#include "bench/workload.h"
#include "cli/backend/in_process_backend.h"
#include "cli/backend/daemon_backend.h"
#include "cli/image/image_file.h"
#include "cli/image/key_file.h"
#include "cli/ui/size_text.h"
#include "host/client/client.h"
#include "nbd/disk_export.h"

namespace marovel::bench {
namespace {

// Compares the disk stack with other ways of moving the same bytes. Parse turns the command line
// into Options; Run prepares the files, opens the contenders, measures them round by round and
// files each Measurement in one Results under workload, variant and contender. The targets and
// notes are then computed from those cells, so a cell's three words must be spelled alike where it
// is added and where it is looked up. Order matters on the way out too: objects in Run are
// destroyed in reverse, disks and servers before the daemon, and the folder last.
constexpr uint32_t k4K = 4096;
constexpr uint32_t k1M = 1u << 20;

struct Options {
    bool quick = false;
    bool json = false;
    int rounds = 3;
    bool writeback = false;
    std::string folder;
    std::string marovel;   // the marovel command, for the daemon
    std::string only;      // one workload and the in-process stack alone (for profiles)
    std::string chart;     // a PNG of what users run, or none
    std::string markdown;  // the README's section of this run, or none
};

// Goes two levels up from the running executable and down into cli: /b/bench/marovel_bench gives
// /b/cli/marovel. If the link cannot be read, the path is empty and the result is the relative
// cli/marovel; Run checks that the command is executable before it uses it.
std::string DefaultMarovel()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path().parent_path() / "cli" / "marovel").string();
}

Options Parse(int argc, char** argv)
{
    Options options;
    const char* tmp = std::getenv("TMPDIR");
    options.folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/var/tmp";
    options.marovel = DefaultMarovel();
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--quick") {
            options.quick = true;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--rounds" && i + 1 < argc) {
            options.rounds = std::atoi(argv[++i]);
        } else if (argument == "--cache" && i + 1 < argc) {
            std::string mode = argv[++i];
            if (mode != "none" && mode != "writeback") {
                std::cerr << "marovel_bench: --cache takes none or writeback\n";
                std::exit(2);
            }
            options.writeback = mode == "writeback";
        } else if (argument == "--dir" && i + 1 < argc) {
            options.folder = argv[++i];
        } else if (argument == "--chart" && i + 1 < argc) {
            options.chart = argv[++i];
        } else if (argument == "--markdown" && i + 1 < argc) {
            options.markdown = argv[++i];
        } else if (argument == "--only" && i + 1 < argc) {
            options.only = argv[++i];
        } else if (argument == "--marovel" && i + 1 < argc) {
            options.marovel = argv[++i];
        } else {
            std::cerr
                << "usage: marovel_bench [--quick] [--json] [--rounds N] [--cache none|writeback] [--dir FOLDER] [--chart PNG] "
                   "[--markdown FILE]\n"
                   "  --quick   small workloads, a run of under a minute\n"
                   "  --json    one JSON object on standard output instead of the table\n"
                   "  --rounds  interleaved rounds, at least 3 (default 3)\n"
                   "  --cache   the host's cache mode, and qemu's (default none: O_DIRECT)\n"
                   "  --dir     folder for the test files (default $TMPDIR or /var/tmp)\n"
                   "  --chart F a PNG (gnuplot) of what users run: Marovel, raw I/O, the NBD floor and qemu per "
                   "workload\n"
                   "  --markdown F  the README's section of this run: what users run as a table, what bounds the\n"
                   "            rows still short, the chart\n"
                   "  --only W  only workload W (such as 4K-rand-read) on the in-process stack, to profile it;\n"
                   "            `scale`: only the N disks in parallel; `depth`: only fio at depth 1 and 8\n"
                   "            through the export, with the in-process 4K random reads and writes\n";
            std::exit(argument == "--help" ? 0 : 2);
        }
    }
    if (options.rounds < 3) {
        std::cerr << "marovel_bench: --rounds takes 3 or more (medians of interleaved rounds)\n";
        std::exit(2);
    }
    return options;
}

// Creates an image of `size` bytes at `path`, replacing a file already there. The key alone
// decides the kind: null makes a plain image, anything else one encrypted under that key.
void MakeImage(const std::string& path, const image::ImageKey* key, uint64_t size)
{
    std::filesystem::remove(path);
    image::CreateImageOptions options;
    options.path = path;
    options.size = size;
    options.kind = key != nullptr ? image::ImageKind::RawKey : image::ImageKind::Plain;
    options.key = key;
    image::CreateImage(options);
}

// The temporary RawFile is gone at the end of its statement, so the file is closed again before a
// contender opens it. `direct` applies to this filling only; later opens choose their own mode.
void MakeFilledFile(const std::string& path, uint64_t size, bool direct)
{
    MakeImage(path, nullptr, size);
    RawFile(path, direct).Fill(size);
}

// Logs progress to standard error (the table or the JSON goes to standard output).
void Say(const std::string& text)
{
    std::fprintf(stderr, "marovel_bench: %s\n", text.c_str());
}

// The parts of the cost of the row added last, each read from a cell of
// this run in the round whose ratio is the row's median (so that they are
// of the moment the ratio is, a round's contenders running one after the
// other), in one unit (microseconds per request of `unitBytes`, divided by
// `divisor`); a part whose cell was not measured is left out, and so is a
// difference one of whose terms is missing.
class Parts {
public:
    Parts(const Results& results, double unitBytes, double divisor = 1)
        : results_(results), unitBytes_(unitBytes), divisor_(divisor), round_(results.LastTargetRound())
    {
    }
    std::optional<double> Of(const std::string& label, const Cell& cell)
    {
        std::optional<double> value = results_.Micros(cell, unitBytes_, round_);
        if (value) {
            *value /= divisor_;
            parts_.push_back({label, *value});
        }
        return value;
    }
    // `from` less each of `less`.
    std::optional<double> Less(const std::string& label, std::optional<double> from,
                               std::initializer_list<std::optional<double>> less)
    {
        if (!from) {
            return std::nullopt;
        }
        double value = *from;
        for (const std::optional<double>& term : less) {
            if (!term) {
                return std::nullopt;
            }
            value -= *term;
        }
        parts_.push_back({label, value});
        return value;
    }
    std::vector<BoundPart> Take() { return std::move(parts_); }

private:
    const Results& results_;
    double unitBytes_;
    double divisor_;
    int round_;
    std::vector<BoundPart> parts_;
};

std::string PerRequest(uint32_t bytes)
{
    return bytes >= k1M ? "us per 1 MiB" : "us per " + std::to_string(bytes / 1024) + " KiB request";
}

struct Setup {
    uint64_t diskSize;
    uint64_t cliSize;
    uint64_t count4K;
    uint64_t count1M;
    uint64_t countScale;
    std::vector<int> scale;
    uint64_t exportSize;  // the disk the NBD and file system rows use
    int tarFiles;
    double fioSeconds;
};

// The rows a user meets: fio through the NBD export, nbdcopy, ext4 on the
// export, and whole-disk transfers, each against qemu in the same cache
// mode.
struct FioRow {
    FioJob job;
    bool read;
};

// The same job on the NBD transport's floor, for at most a second: with no
// storage under it the floor's rate barely moves within a run, and a second
// at depth 1 is tens of thousands of its requests; the full three seconds
// of every job would add some 45 s to a full run.
FioJob FloorJob(const FioJob& job)
{
    FioJob floor = job;
    floor.seconds = std::min(job.seconds, 1.0);
    return floor;
}

class Bench {
public:
    explicit Bench(const Options& options);
    int Run();

private:
    void PrepareFiles();
    void StartInProcess();
    void StartDaemon();
    void StartExport();
    void StartNbdServers();
    void PrepareOpen();
    void MakeWorkloads();
    int RunProfile();
    int RunScaleProfile();
    int RunDepthProfile();
    void RunInProcessRound();
    void RunTransferRound();
    void RunExportRound();
    void RunFilesystemRound();
    void RunOpenRound();
    void RunScaleRound();
    void AddInProcessTargets();
    void AddUserTargets();
    void AddScaleTargets();
    void AddSteadyStateNotes();
    // The parts of a row's cost (see Parts), bound to the target added last.
    void BoundInProcess(const Workload& w, const std::string& variant);
    void BoundExport(const std::string& workload, const std::string& inProcess, uint32_t unit, int depth);
    void BoundCommand(const std::string& cell, const std::string& variant);
    void BoundFilesystem(const std::vector<std::pair<std::string, Cell>>& contenders);
    void Chart();
    void Report();
    // A target that differs by cache mode (0: the ratio is shown, no target).
    void Target(const std::string& name, const Cell& subject, const Cell& reference, double noneTarget,
                double writebackTarget)
    {
        results_.AddTarget(name, subject, reference, direct_ ? noneTarget : writebackTarget);
    }

    const Options& options_;
    Setup setup_;
    bool direct_;
    std::string mode_;
    std::string folder_;
    struct Cleanup {
        std::string folder;
        ~Cleanup()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup_;
    Results results_;
    image::ImageKey key_;
    image::BlockCipher cipher_;
    std::string transferSource_;
    std::string cliRaw_;
    std::unique_ptr<RawFile> raw_;
    bool qemu_ = false;
    std::unique_ptr<QemuImage> qemuRaw_, qemuLuks_, qemuCliLuks_;
    std::unique_ptr<backend::InProcessHost> host_;
    std::unique_ptr<backend::InProcessBackend> local_;
    std::unique_ptr<StackDisk> plain_, secret_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::unique_ptr<backend::DaemonBackend> remote_;
    std::unique_ptr<StackDisk> daemonPlain_, daemonSecret_, exportDisk_;
    std::unique_ptr<QemuImage> nbdLuks_;
    std::unique_ptr<NbdServer> exportServer_, qemuNbd_, floor_;
    bool chartDrawn_ = false;  // the section of this run links only a chart it drew
    std::vector<Workload> workloads_;
    Workload scaleLoad_;
    std::vector<FioRow> fioRows_;
    std::optional<FilesystemWork> filesystem_;
    // The file systems `marovel open` and qemu-storage-daemon's FUSE export
    // reach, each made once and kept across rounds.
    std::optional<MarovelOpen::Paths> open_;
    std::unique_ptr<QemuImage> qemuOpen_;
};

Bench::Bench(const Options& options)
    : options_(options),
      setup_(options.quick ? Setup{32u << 20, 32u << 20, 768, 12, 384, {1, 2, 4, 8}, 256u << 20, 500, 1}
                           : Setup{64u << 20, 256u << 20, 4096, 64, 2048, {1, 2, 4, 8}, 1u << 30, 3000, 3}),
      direct_(!options.writeback),
      mode_(options.writeback ? "writeback" : "none"),
      folder_(options.folder + "/marovel-bench-" + std::to_string(getpid())),
      cleanup_{folder_},
      key_(image::ImageKey::Random()),
      cipher_(key_.aesKey(), key_.ivSeed())
{
}

void Bench::PrepareFiles()
{
    std::filesystem::create_directories(folder_);
    Say("preparing files in " + folder_);
    MakeFilledFile(folder_ + "/raw.bin", setup_.diskSize, direct_);
    MakeFilledFile(folder_ + "/plain.img", setup_.diskSize, direct_);
    MakeImage(folder_ + "/secret.img", &key_, setup_.diskSize);
    uint64_t daemonSize = std::max(setup_.diskSize, setup_.cliSize);
    MakeFilledFile(folder_ + "/daemon-plain.img", daemonSize, direct_);
    MakeImage(folder_ + "/daemon-secret.img", &key_, daemonSize);
    for (int i = 0; i < setup_.scale.back(); ++i) {
        MakeFilledFile(folder_ + "/scale" + std::to_string(i) + ".img", setup_.diskSize, direct_);
        MakeFilledFile(folder_ + "/scale-raw" + std::to_string(i) + ".bin", setup_.diskSize, direct_);
    }
    transferSource_ = folder_ + "/transfer.bin";
    MakeFilledFile(transferSource_, setup_.cliSize, false);
    cliRaw_ = folder_ + "/cli-raw.bin";
    MakeFilledFile(cliRaw_, setup_.cliSize, direct_);
    raw_ = std::make_unique<RawFile>(folder_ + "/raw.bin", direct_);
    if (direct_ && !raw_->direct()) {
        results_.AddNote("O_DIRECT is not available in " + options_.folder + ": every contender used the page cache");
    }
    qemu_ = options_.only.empty() && OnPath("qemu-io") && OnPath("qemu-img");
    if (qemu_) {
        qemuRaw_ = std::make_unique<QemuImage>(folder_, "qemu-raw.img", false, setup_.diskSize, direct_);
        qemuLuks_ = std::make_unique<QemuImage>(folder_, "qemu-luks.img", true, setup_.diskSize, direct_);
        qemuCliLuks_ = std::make_unique<QemuImage>(folder_, "qemu-cli-luks.img", true, setup_.cliSize, direct_);
        results_.AddCommand("qemu-io (a script of one read or write a line on standard input)", qemuLuks_->Command());
    } else if (options_.only.empty()) {
        results_.AddNote("qemu-io or qemu-img is not installed: the qemu contenders were not measured");
    }
}

void Bench::StartInProcess()
{
    host_ = std::make_unique<backend::InProcessHost>(1.0, options_.writeback);
    if (!host_->DriverLoaded()) {
        throw std::runtime_error("the driver did not load");
    }
    local_ = std::make_unique<backend::InProcessBackend>(*host_, host::client::System(), backend::PeerOfThisProcess());
    plain_ = std::make_unique<StackDisk>(*local_, folder_ + "/plain.img", nullptr, u'P');
    secret_ = std::make_unique<StackDisk>(*local_, folder_ + "/secret.img", &key_, u'Q');
}

void Bench::StartDaemon()
{
    if (access(options_.marovel.c_str(), X_OK) != 0) {
        results_.AddNote("no marovel command at " + options_.marovel + ": the daemon contenders were not measured");
        return;
    }
    // The mode is given either way, so that the daemon's default does not decide it.
    std::vector<std::string> extra = {"--cache", mode_};
    daemon_ = std::make_unique<DaemonProcess>(options_.marovel, folder_ + "/daemon.sock", extra);
    remote_ = std::make_unique<backend::DaemonBackend>(daemon_->socket());
    daemonPlain_ = std::make_unique<StackDisk>(*remote_, folder_ + "/daemon-plain.img", nullptr, u'R', daemon_->pid());
    daemonSecret_ = std::make_unique<StackDisk>(*remote_, folder_ + "/daemon-secret.img", &key_, u'S', daemon_->pid());
    std::vector<std::string> daemonCommand = {options_.marovel, "daemon", "--socket", daemon_->socket()};
    daemonCommand.insert(daemonCommand.end(), extra.begin(), extra.end());
    results_.AddCommand("the daemon", daemonCommand);
}

// An encrypted disk of real data mounted on X: through the daemon, and
// `marovel export` serving it.
void Bench::StartExport()
{
    std::string image = folder_ + "/export.img";
    MakeImage(image, &key_, setup_.exportSize);
    RawFile(image, direct_).Fill(setup_.exportSize);
    exportDisk_ = std::make_unique<StackDisk>(*remote_, image, &key_, u'X', daemon_->pid());
    exportServer_ = std::make_unique<NbdServer>(
        NbdServer::Export(options_.marovel, daemon_->socket(), "X:", folder_ + "/export.sock"));
}

// The NBD export of an encrypted disk of real data, and qemu-nbd on a LUKS
// image of the same size, filled too (qemu-io holds the other images'
// locks).
void Bench::StartNbdServers()
{
    if (!daemon_ || !qemu_ || !OnPath("nbdcopy") || !OnPath("qemu-nbd") || !OnPath("nbdkit")) {
        results_.AddNote("nbdcopy, qemu-nbd, nbdkit or the daemon is missing: the NBD contenders were not measured");
        return;
    }
    try {
        StartExport();
        results_.AddCommand("the export", {options_.marovel, "--socket", daemon_->socket(), "export", "X:", "--unix",
                                           folder_ + "/export.sock"});
        nbdLuks_ = std::make_unique<QemuImage>(folder_, "qemu-nbd-luks.img", true, setup_.exportSize, direct_);
        qemuNbd_ = std::make_unique<NbdServer>(
            NbdServer::QemuLuks(nbdLuks_->path(), folder_ + "/qemu-nbd.sock", direct_));
        results_.AddCommand("qemu-nbd",
                            NbdServer::QemuLuksCommand(nbdLuks_->path(), folder_ + "/qemu-nbd.sock", direct_));
        // The transport's floor serves the export's own bytes, copied in once.
        floor_ = std::make_unique<NbdServer>(NbdServer::Memory(setup_.exportSize, folder_ + "/floor.sock"));
        RunProgram({"nbdcopy", exportServer_->Uri(), floor_->Uri()});
        results_.AddCommand(
            "the NBD transport floor (nbdkit as the export runs it, the memory plugin for "
            "Marovel's; filled once with the export's bytes by nbdcopy)",
            NbdServer::MemoryCommand(setup_.exportSize, folder_ + "/floor.sock"));
        results_.AddCommand("nbdcopy out (the same on each server)", qemuNbd_->CopyOutCommand());
        results_.AddCommand("nbdcopy in (the same on each server)", qemuNbd_->CopyInCommand(transferSource_));
    } catch (const std::exception& error) {
        floor_.reset();
        qemuNbd_.reset();
        exportServer_.reset();
        results_.AddNote(std::string("the NBD contenders were not measured: ") + error.what());
        return;
    }
    if (!OnPath("fio")) {
        results_.AddNote("fio is not installed: the fio rows were not measured");
    } else {
        uint64_t span = std::min(setup_.cliSize, setup_.exportSize);
        auto job = [&](const char* name, const char* rw, uint32_t block, int depth) {
            return FioRow{FioJob{name, rw, block, depth, span, setup_.fioSeconds},
                          std::string(rw).find("read") != std::string::npos};
        };
        fioRows_.push_back(job("fio-4K-randread-1", "randread", k4K, 1));
        if (!options_.quick) {
            fioRows_.push_back(job("fio-4K-randread-8", "randread", k4K, 8));
            fioRows_.push_back(job("fio-4K-randwrite-1", "randwrite", k4K, 1));
            fioRows_.push_back(job("fio-4K-randwrite-8", "randwrite", k4K, 8));
            fioRows_.push_back(job("fio-1M-read-1", "read", k1M, 1));
        }
        results_.AddCommand("fio (nbd engine; the same jobs on each server; --rw, --bs, --iodepth per row)",
                            FioCommand(fioRows_.front().job, qemuNbd_->Uri(), direct_, "REPORT.json"));
        results_.AddCommand("fio (raw file)", FioCommand(fioRows_.front().job, cliRaw_, direct_, "REPORT.json"));
        results_.AddCommand("fio (the NBD transport floor: the same jobs, 1 s each)",
                            FioCommand(FloorJob(fioRows_.front().job), floor_->Uri(), direct_, "REPORT.json"));
    }
    std::string why;
    if (!CanMountExports(&why)) {
        results_.AddNote("ext4 on the export was not measured: " + why);
    } else {
        filesystem_ = MakeFilesystemWork(folder_, setup_.tarFiles, transferSource_, setup_.cliSize, !options_.quick);
        std::vector<std::vector<std::string>> commands = FilesystemCommands("/dev/loopN", folder_ + "/fs/mnt",
                                                                            *filesystem_);
        results_.AddCommand("ext4 (each server as a file by nbdfuse, a loop device on it): mkfs", commands[0]);
        results_.AddCommand("ext4: untar", commands[1]);
        results_.AddCommand("ext4: cp", commands[2]);
    }
}

void Bench::MakeWorkloads()
{
    for (bool write : {true, false}) {
        workloads_.push_back(MakeWorkload(k4K, write, false, setup_.count4K, setup_.diskSize));
        workloads_.push_back(MakeWorkload(k4K, write, true, setup_.count4K, setup_.diskSize));
        workloads_.push_back(MakeWorkload(k1M, write, false, setup_.count1M, setup_.diskSize));
    }
    scaleLoad_ = MakeWorkload(k4K, false, true, setup_.countScale, setup_.diskSize);
}

// A profile's run: one workload, the in-process stack and raw I/O (whose
// share of the profile is the part the stack cannot lose), nothing else.
int Bench::RunProfile()
{
    if (options_.only == "scale") {
        return RunScaleProfile();
    }
    if (options_.only == "depth") {
        return RunDepthProfile();
    }
    for (const Workload& w : workloads_) {
        if (w.name == options_.only) {
            for (int round = 0; round < options_.rounds; ++round) {
                results_.Add({w.name, "plain", "stack"}, plain_->Run(w));
                results_.Add({w.name, "encrypted", "stack"}, secret_->Run(w));
                results_.Add({w.name, "plain", "raw"}, raw_->Run(w));
                if (!w.write && w.request == k1M) {
                    results_.Add({w.name, "plain", "limit"}, raw_->RunReadThenCopyTwice(w));
                }
            }
            results_.AddTarget(w.name + " plain: stack / raw", {w.name, "plain", "stack"}, {w.name, "plain", "raw"}, 0);
            results_.AddTarget(w.name + " plain: stack / (raw read + two copies)", {w.name, "plain", "stack"},
                               {w.name, "plain", "limit"}, 0);
        }
    }
    results_.PrintTable("marovel_bench: " + options_.only + " only");
    return 0;
}

// The N disks side by side alone, with their scaling.
int Bench::RunScaleProfile()
{
    for (int round = 0; round < options_.rounds; ++round) {
        RunScaleRound();
    }
    AddScaleTargets();
    results_.PrintTable("marovel_bench: scale only");
    return 0;
}

// The export at depth alone: fio at depth 1 and 8 through the export of an
// encrypted disk, and the in-process latency its depth-8 rows are held
// against, interleaved round by round (no qemu contender).
int Bench::RunDepthProfile()
{
    StartDaemon();
    if (!daemon_ || !OnPath("fio") || !OnPath("nbdkit")) {
        throw std::runtime_error("the depth profile needs the daemon, fio and nbdkit");
    }
    StartExport();
    uint64_t span = std::min(setup_.cliSize, setup_.exportSize);
    for (const char* rw : {"randread", "randwrite"}) {
        for (int depth : {1, 8}) {
            std::string name = std::string("fio-4K-") + rw + "-" + std::to_string(depth);
            fioRows_.push_back(
                FioRow{FioJob{name, rw, k4K, depth, span, setup_.fioSeconds}, std::string(rw) == "randread"});
        }
    }
    for (int round = 0; round < options_.rounds; ++round) {
        for (const Workload& w : workloads_) {
            if (w.request == k4K && w.name.find("rand") != std::string::npos) {
                results_.Add({w.name, "encrypted", "stack"}, secret_->Run(w));
            }
        }
        for (const FioRow& row : fioRows_) {
            results_.Add({row.job.name, "encrypted", "export"},
                         RunFio(row.job, exportServer_->Uri(), direct_, folder_, daemon_->pid()));
        }
    }
    for (const FioRow& row : fioRows_) {
        if (row.job.depth > 1) {
            results_.AddTarget(row.job.name + ": export req/s / (1 / in-process latency)",
                               {row.job.name, "encrypted", "export"},
                               {row.read ? "4K-rand-read" : "4K-rand-write", "encrypted", "stack"}, 0.9);
        }
    }
    results_.PrintTable("marovel_bench: depth only");
    return 0;
}

void Bench::RunInProcessRound()
{
    for (const Workload& w : workloads_) {
        results_.Add({w.name, "plain", "stack"}, plain_->Run(w));
        if (daemonPlain_)
            results_.Add({w.name, "plain", "daemon"}, daemonPlain_->Run(w));
        results_.Add({w.name, "plain", "raw"}, raw_->Run(w));
        if (w.write)
            results_.Add({w.name, "plain", "limit"}, raw_->RunBlockWrites(w, nullptr));
        else if (w.request == k1M)
            results_.Add({w.name, "plain", "limit"}, raw_->RunReadThenCopyTwice(w));
        if (qemu_)
            results_.Add({w.name, "plain", "qemu-raw"}, qemuRaw_->Run(w));
        if (qemu_)
            results_.Add({w.name, "plain", "qemu-luks"}, qemuLuks_->Run(w));

        results_.Add({w.name, "encrypted", "stack"}, secret_->Run(w));
        if (daemonSecret_)
            results_.Add({w.name, "encrypted", "daemon"}, daemonSecret_->Run(w));
        results_.Add({w.name, "encrypted", "limit"},
                     w.write ? raw_->RunBlockWrites(w, &cipher_) : raw_->RunReadThenDecrypt(w, cipher_));
        // Raw AES-128-CBC per 4 KiB block over the same requests.
        AlignedBuffer buffer(w.request);
        Measurement m;
        m.Start();
        for (uint64_t offset : w.offsets) {
            m.Time(w.request, [&] {
                std::span<uint8_t> data(buffer.data, w.request);
                w.write ? cipher_.Encrypt(offset, data) : cipher_.Decrypt(offset, data);
            });
        }
        m.Stop();
        results_.Add({w.name, "encrypted", "aes"}, std::move(m));
    }
}

// `marovel read`/`write` as a person runs them, against dd with O_DIRECT on
// a raw file (plain) and qemu-img convert from and to LUKS (encrypted), the
// same bytes each.
void Bench::RunTransferRound()
{
    if (!daemon_) {
        return;
    }
    uint64_t bytes = setup_.cliSize;
    std::string marovelOut = folder_ + "/read-marovel.bin";
    std::string qemuOut = folder_ + "/read-qemu.bin";
    for (bool write : {true, false}) {
        if (write && options_.quick) {
            continue;
        }
        std::string cell = write ? "cmd-write" : "cmd-read";
        auto marovel = [&](const char* drive, const std::string& file) {
            std::vector<std::string> command = MarovelTransferCommand(options_.marovel, daemon_->socket(), drive, write,
                                                                      file, bytes);
            results_.AddCommand(std::string("marovel ") + (write ? "write" : "read"), command);
            return TimeTransfer(command, bytes, daemon_->pid());
        };
        results_.Add({cell, "plain", "marovel"}, marovel("R:", write ? transferSource_ : "/dev/null"));
        std::vector<std::string> dd = DdCommand(cliRaw_, write, transferSource_, bytes, direct_);
        results_.AddCommand(std::string("dd ") + (write ? "write" : "read"), dd);
        results_.Add({cell, "plain", "dd"}, TimeTransfer(dd, bytes, 0));
        if (options_.quick) {
            continue;
        }
        std::filesystem::remove(marovelOut);
        results_.Add({cell, "encrypted", "marovel"}, marovel("S:", write ? transferSource_ : marovelOut));
        if (!write) {
            // qemu-img convert must write its file, so the row against it
            // writes one too; against the in-process read, which keeps
            // nothing, the same read goes to /dev/null.
            results_.Add({cell, "encrypted", "marovel-null"}, marovel("S:", "/dev/null"));
        }
        if (qemu_) {
            std::filesystem::remove(qemuOut);
            std::vector<std::string> convert = QemuConvertCommand(qemuCliLuks_->path(), write,
                                                                  write ? transferSource_ : qemuOut, direct_);
            results_.AddCommand(std::string("qemu-img convert ") + (write ? "to" : "from") + " LUKS", convert);
            results_.Add({cell, "encrypted", "qemu-img"}, TimeTransfer(convert, bytes, 0));
        }
    }
    std::filesystem::remove(marovelOut);
    std::filesystem::remove(qemuOut);
}

// nbdcopy out of and into each server, then each fio job on each, and raw
// I/O's own figure for the fio jobs.
void Bench::RunExportRound()
{
    if (!exportServer_ || !qemuNbd_ || !floor_) {
        return;
    }
    int daemonPid = daemon_->pid();
    results_.Add({"nbd-read", "encrypted", "export"}, exportServer_->CopyOut(setup_.exportSize, daemonPid));
    results_.Add({"nbd-read", "encrypted", "qemu-nbd"}, qemuNbd_->CopyOut(setup_.exportSize, 0));
    results_.Add({"nbd-read", "plain", "nbd-floor"}, floor_->CopyOut(setup_.exportSize, floor_->pid()));
    if (!options_.quick) {
        results_.Add({"nbd-write", "encrypted", "export"},
                     exportServer_->CopyIn(transferSource_, setup_.cliSize, daemonPid));
        results_.Add({"nbd-write", "encrypted", "qemu-nbd"}, qemuNbd_->CopyIn(transferSource_, setup_.cliSize, 0));
        results_.Add({"nbd-write", "plain", "nbd-floor"},
                     floor_->CopyIn(transferSource_, setup_.cliSize, floor_->pid()));
    }
    for (const FioRow& row : fioRows_) {
        results_.Add({row.job.name, "encrypted", "export"},
                     RunFio(row.job, exportServer_->Uri(), direct_, folder_, daemonPid));
        results_.Add({row.job.name, "encrypted", "qemu-nbd"}, RunFio(row.job, qemuNbd_->Uri(), direct_, folder_, 0));
        results_.Add({row.job.name, "plain", "nbd-floor"},
                     RunFio(FloorJob(row.job), floor_->Uri(), direct_, folder_, floor_->pid()));
        results_.Add({row.job.name, "plain", "raw"}, RunFio(row.job, cliRaw_, direct_, folder_, 0));
    }
}

void Bench::RunFilesystemRound()
{
    if (!filesystem_ || !exportServer_ || !qemuNbd_) {
        return;
    }
    auto add = [&](const char* contender, const FilesystemRound& round) {
        results_.Add({"ext4-mkfs", "encrypted", contender}, round.mkfs);
        results_.Add({"ext4-untar", "encrypted", contender}, round.untar);
        if (filesystem_->copyLarge) {
            results_.Add({"ext4-cp", "encrypted", contender}, round.copy);
        }
    };
    add("export", bench::RunFilesystemRound(exportServer_->Uri(), setup_.exportSize, *filesystem_,
                                            folder_ + "/fs-export", daemon_->pid()));
    add("qemu-nbd",
        bench::RunFilesystemRound(qemuNbd_->Uri(), setup_.exportSize, *filesystem_, folder_ + "/fs-qemu", 0));
}

// The image `marovel open` opens (an encrypted one of real data, its key in
// a key file) and qemu's LUKS image, each with ext4 made once as the export
// rows make it (inode tables written at once, so no lazy initialisation
// goes on under the rounds' work): the Marovel one through a mount of its
// own and an export, taken down again before the first open.
void Bench::PrepareOpen()
{
    if (!filesystem_ || !exportServer_ || !qemuNbd_) {
        return;
    }
    if (!OnPath("qemu-storage-daemon")) {
        results_.AddNote(
            "qemu-storage-daemon is not installed (Debian's qemu-system-common): the marovel open rows were not "
            "measured");
        return;
    }
    try {
        MarovelOpen::Paths paths{options_.marovel,
                                 daemon_->socket(),
                                 folder_ + "/open.img",
                                 folder_ + "/open.key",
                                 folder_ + "/open/mnt",
                                 folder_ + "/open/run",
                                 mode_};
        MakeImage(paths.image, &key_, setup_.exportSize);
        RawFile(paths.image, direct_).Fill(setup_.exportSize);
        image::WriteKeyFile(paths.keyFile, key_);
        {
            StackDisk disk(*remote_, paths.image, &key_, u'O', daemon_->pid());
            NbdServer server = NbdServer::Export(options_.marovel, daemon_->socket(), "O:", folder_ + "/open.sock");
            MakeFilesystem(server.Uri(), folder_ + "/open-mkfs");
        }
        qemuOpen_ = std::make_unique<QemuImage>(folder_, "qemu-open.img", true, setup_.exportSize, direct_);
        {
            QemuFuseFile file(qemuOpen_->path(), folder_ + "/qemu-open", direct_);
            LoopDevice loop(file.file(), folder_ + "/qemu-open");
            MakeFilesystemOn(loop.device());
        }
        open_ = paths;
    } catch (const std::exception& error) {
        qemuOpen_.reset();
        results_.AddNote(std::string("the marovel open rows were not measured: ") + error.what());
        return;
    }
    std::string file = folder_ + "/qemu-open/disk";
    results_.AddCommand("open rows: marovel open (each round; then the ext4 untar and cp in its folder)",
                        MarovelOpen::OpenCommand(*open_));
    results_.AddCommand("open rows: marovel close (each round)", MarovelOpen::CloseCommand(*open_));
    results_.AddCommand(
        "open rows: qemu-storage-daemon (each round; then a loop device on its file, ext4 mounted "
        "nodev,nosuid as marovel open mounts it, the untar and cp)",
        QemuFuseFile::Command(qemuOpen_->path(), file, folder_ + "/qemu-open/qsd.pid", direct_));
    results_.AddCommand("open rows: the loop device on qemu-storage-daemon's file", LoopDevice::LoopCommand(file));
    results_.AddCommand(
        "open rows: qemu-nbd through nbdfuse (each round; nbdfuse and a loop device as the "
        "export rows', ext4 mounted nodev,nosuid)",
        NbdServer::QemuLuksCommand(qemuOpen_->path(), folder_ + "/qemu-open-nbd.sock", direct_));
    results_.AddCommand("open rows: after each round's untar and cp, on each (untimed)", ClearCommand(open_->folder));
}

// The untar and cp in a folder `marovel open` mounted, in one mounted on
// qemu-storage-daemon's file, and in one mounted through the chain open
// was built of before it served the disk's file itself (nbdfuse, a loop
// device) on qemu-nbd, each opened and closed around its work.
void Bench::RunOpenRound()
{
    if (!open_) {
        return;
    }
    auto add = [&](const char* contender, const FilesystemRound& round) {
        results_.Add({"open-untar", "encrypted", contender}, round.untar);
        if (filesystem_->copyLarge) {
            results_.Add({"open-cp", "encrypted", contender}, round.copy);
        }
    };
    {
        MarovelOpen opened(*open_);
        add("open", RunOnMounted(open_->folder, *filesystem_, daemon_->pid()));
    }
    {
        QemuFuseFile file(qemuOpen_->path(), folder_ + "/qemu-open", direct_);
        LoopDevice loop(file.file(), folder_ + "/qemu-open");
        // As marovel open mounts the kernel's file systems.
        KernelMount mounted(loop.device(), folder_ + "/qemu-open/mnt", MS_NODEV | MS_NOSUID);
        add("qemu-fuse", RunOnMounted(mounted.point(), *filesystem_, file.pid()));
    }
    {
        // The chain marovel open was built of before, with qemu-nbd as its
        // server: what an NBD hop and nbdfuse cost qemu's side.
        NbdServer server = NbdServer::QemuLuks(qemuOpen_->path(), folder_ + "/qemu-open-nbd.sock", direct_);
        add("qemu-nbd", RunOnExport(server.Uri(), *filesystem_, folder_ + "/qemu-open-nbd", MS_NODEV | MS_NOSUID, 0));
    }
}

// N disks read at random in parallel, and raw I/O on as many files.
void Bench::RunScaleRound()
{
    for (int n : setup_.scale) {
        std::string name = "scale-x" + std::to_string(n);
        {
            std::vector<std::unique_ptr<StackDisk>> disks;
            for (int i = 0; i < n; ++i) {
                disks.push_back(std::make_unique<StackDisk>(*local_, folder_ + "/scale" + std::to_string(i) + ".img",
                                                            nullptr, static_cast<char16_t>(u'E' + i)));
            }
            Measurement m;
            m.Start();
            std::vector<std::thread> threads;
            for (int i = 0; i < n; ++i) {
                threads.emplace_back([&, i] { disks[i]->RunUntimed(scaleLoad_); });
            }
            for (std::thread& t : threads)
                t.join();
            m.Stop();
            m.Account(scaleLoad_.Bytes() * n, scaleLoad_.offsets.size() * n);
            results_.Add({name, "plain", "stack"}, std::move(m));
        }
        {
            std::vector<std::unique_ptr<RawFile>> files;
            for (int i = 0; i < n; ++i) {
                files.push_back(
                    std::make_unique<RawFile>(folder_ + "/scale-raw" + std::to_string(i) + ".bin", direct_));
            }
            Measurement m;
            m.Start();
            std::vector<std::thread> threads;
            for (int i = 0; i < n; ++i) {
                threads.emplace_back([&, i] { files[i]->Run(scaleLoad_); });
            }
            for (std::thread& t : threads)
                t.join();
            m.Stop();
            m.Account(scaleLoad_.Bytes() * n, scaleLoad_.offsets.size() * n);
            results_.Add({name, "plain", "raw"}, std::move(m));
        }
    }
}

void Bench::AddInProcessTargets()
{
    const char* rawName = direct_ ? "raw O_DIRECT" : "raw buffered";
    std::string qemuMode = direct_ ? "cache=none,aio=native" : "cache=writeback";
    for (const Workload& w : workloads_) {
        for (const char* variant : {"plain", "encrypted"}) {
            std::string v = variant;
            Cell stack{w.name, v, "stack"};
            auto target = [&](const std::string& name, const Cell& subject, const Cell& reference, double wanted) {
                results_.AddTarget(name, subject, reference, wanted);
                BoundInProcess(w, v);
            };
            if (w.request == k4K) {
                target(w.name + " " + v + ": stack / " + rawName, stack, {w.name, "plain", "raw"}, 0.9);
                target(w.name + " " + v + ": daemon / " + rawName, {w.name, v, "daemon"}, {w.name, "plain", "raw"},
                       0.9);
                target(w.name + " " + v + ": stack / qemu-io LUKS " + qemuMode, stack, {w.name, "plain", "qemu-luks"},
                       1.7);
            } else if (!w.write && v == "encrypted") {
                target(w.name + " encrypted: stack / (raw read + decrypt)", stack, {w.name, v, "limit"}, 0.9);
                target(w.name + " encrypted: stack / qemu-io LUKS " + qemuMode, stack, {w.name, "plain", "qemu-luks"},
                       1.6);
            } else if (!w.write) {
                target(w.name + " plain: stack / " + rawName, stack, {w.name, "plain", "raw"}, 0.9);
                // What is left once the driver's two copies are paid: the host's share.
                target(w.name + " plain: stack / (raw read + the driver's two copies)", stack,
                       {w.name, "plain", "limit"}, 0.9);
            } else {
                target(w.name + " " + v + ": stack / design limit (serial 4K writes)", stack, {w.name, v, "limit"},
                       0.95);
            }
        }
    }
    for (const char* variant : {"plain", "encrypted"}) {
        std::string v = variant;
        results_.AddTarget("marovel write via daemon " + v + " / stack in-process 1M write",
                           {"cmd-write", v, "marovel"}, {"1M-seq-write", v, "stack"}, 0.9);
        BoundCommand("cmd-write", v);
        // Both sides of this ratio keep nothing of what they read.
        std::string reader = v == "plain" ? "marovel" : "marovel-null";
        results_.AddTarget("marovel read via daemon " + v + " (to /dev/null) / stack in-process 1M read",
                           {"cmd-read", v, reader}, {"1M-seq-read", v, "stack"}, 0.9);
        BoundCommand("cmd-read", v);
    }
}

// An in-process row: raw I/O, the design limit where the bench measures
// one, the stack, and what the stack adds to each; the daemon's hop.
void Bench::BoundInProcess(const Workload& w, const std::string& variant)
{
    Parts parts(results_, w.request);
    std::optional<double> raw = parts.Of(std::string(direct_ ? "raw O_DIRECT" : "raw buffered") + " on a file",
                                         {w.name, "plain", "raw"});
    const char* limitName = w.write              ? "design limit: serial 4 KiB writes"
                            : variant == "plain" ? "design limit: raw read + the driver's two copies"
                                                 : "design limit: raw read + decrypt";
    std::optional<double> limit = parts.Of(limitName, {w.name, variant, "limit"});
    if (variant == "encrypted") {
        parts.Of("  of which AES-128-CBC", {w.name, "encrypted", "aes"});
    }
    std::optional<double> stack = parts.Of("the stack in-process", {w.name, variant, "stack"});
    if (!w.write || w.request == k4K) {
        // (A 1 MiB write is one write for raw I/O, 256 for the stack: its
        // design limit is the comparison.)
        parts.Less("  the request's hand-off and copies: stack - raw", stack, {raw});
    }
    parts.Less("  the stack - its design limit", stack, {limit});
    std::optional<double> daemon = parts.Of("the stack through the daemon", {w.name, variant, "daemon"});
    parts.Less("  the daemon hop: daemon - in-process", daemon, {stack});
    parts.Of("qemu-io LUKS, the same requests", {w.name, "plain", "qemu-luks"});
    results_.Bound(PerRequest(w.request), parts.Take());
}

// A row through the NBD export: the transport's floor (any NBD server pays
// it), the daemon's disk as the plugin reaches it and, within that, the
// daemon's hop, the in-process stack and the design's own work. At depth 1
// a request pays them one after the other, so what is left of the export's
// time is the plugin's own; with requests in flight (`depth` above 1, or 0
// for nbdcopy's), or a read the plugin splits into pieces it sends at once
// (larger than nbd::kReadPiece), the parts overlap and no such remainder is
// worked out.
void Bench::BoundExport(const std::string& workload, const std::string& inProcess, uint32_t unit, int depth)
{
    bool write = inProcess.find("write") != std::string::npos;
    Parts parts(results_, unit);
    std::optional<double> total = parts.Of("the export", {workload, "encrypted", "export"});
    parts.Of("qemu-nbd, the same work", {workload, "encrypted", "qemu-nbd"});
    std::optional<double> floor = parts.Of("NBD transport floor: nbdkit memory, the same work",
                                           {workload, "plain", "nbd-floor"});
    std::optional<double> daemon = parts.Of("the daemon's disk (" + inProcess + ", depth 1, through the daemon)",
                                            {inProcess, "encrypted", "daemon"});
    std::optional<double> stack = parts.Of("  the stack in-process", {inProcess, "encrypted", "stack"});
    parts.Less("  the daemon hop: daemon - in-process", daemon, {stack});
    parts.Of(std::string("  within the stack, its design limit (") +
                 (write ? "serial 4 KiB writes" : "raw read + decrypt") + ")",
             {inProcess, "encrypted", "limit"});
    parts.Of("  within the stack, AES-128-CBC", {inProcess, "encrypted", "aes"});
    std::string per = PerRequest(unit);
    if (depth == 1 && !write && unit > nbd::kReadPiece) {
        // The plugin sends such a read to the daemon as pieces in flight on
        // several connections, so even at depth 1 its parts overlap.
        per += " (the export reads it in " + std::to_string(unit / nbd::kReadPiece) +
               " pieces in flight at once: the parts overlap)";
    } else if (depth == 1) {
        parts.Less("the rest: export - floor - daemon's disk", total, {floor, daemon});
    } else if (depth > 1) {
        per += " (export, qemu-nbd and floor at depth " + std::to_string(depth) +
               ": 1 / throughput; the parts overlap)";
    } else {
        per += " (nbdcopy keeps requests in flight: the parts overlap)";
    }
    results_.Bound(per, parts.Take());
}

// `marovel read`/`write`: the command, its contender, and the daemon's and
// the in-process stack's own 1 MiB requests.
void Bench::BoundCommand(const std::string& cell, const std::string& variant)
{
    bool write = cell == "cmd-write";
    std::string inProcess = write ? "1M-seq-write" : "1M-seq-read";
    Parts parts(results_, k1M);
    std::optional<double> command = parts.Of(std::string("marovel ") + (write ? "write" : "read"),
                                             {cell, variant, "marovel"});
    parts.Of(variant == "plain" ? "dd, the same bytes" : "qemu-img convert, the same bytes",
             {cell, variant, variant == "plain" ? "dd" : "qemu-img"});
    std::optional<double> daemon = parts.Of("the daemon's disk (" + inProcess + " through the daemon)",
                                            {inProcess, variant, "daemon"});
    std::optional<double> stack = parts.Of("  the stack in-process", {inProcess, variant, "stack"});
    parts.Less("  the daemon hop: daemon - in-process", daemon, {stack});
    parts.Of("  within the stack, its design limit", {inProcess, variant, "limit"});
    parts.Less("marovel - the daemon's disk", command, {daemon});
    if (!write && variant == "encrypted") {
        std::optional<double> toNull = parts.Of("marovel read to /dev/null", {cell, variant, "marovel-null"});
        parts.Less("  the output file: marovel - marovel to /dev/null", command, {toNull});
    }
    results_.Bound(PerRequest(k1M), parts.Take());
}

// A file system row, timed as a whole: each contender's run and the
// differences between them in order.
void Bench::BoundFilesystem(const std::vector<std::pair<std::string, Cell>>& contenders)
{
    Parts parts(results_, 0, 1000);
    std::vector<std::optional<double>> values;
    for (const auto& [label, cell] : contenders) {
        values.push_back(parts.Of(label, cell));
    }
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        parts.Less("  " + contenders[i].first + " - " + contenders[i + 1].first, values[i], {values[i + 1]});
    }
    results_.Bound("ms per run", parts.Take());
}

// What users meet. The targets differ by cache mode: in `none` a write is
// one synchronous 4 KiB write per block by the driver's design, so writes
// are held against that limit, with the NBD transport's floor that every
// request through the export pays on top, and their ratio to qemu is shown
// alone.
void Bench::AddUserTargets()
{
    std::string qemu = direct_ ? "qemu-nbd cache=none,aio=native" : "qemu-nbd cache=writeback";
    for (const FioRow& row : fioRows_) {
        const std::string& name = row.job.name;
        Cell subject{name, "encrypted", "export"};
        std::string inProcess = row.job.block == k1M ? "1M-seq-read" : row.read ? "4K-rand-read" : "4K-rand-write";
        auto bound = [&] { BoundExport(name, inProcess, row.job.block, row.job.depth); };
        double wanted = row.job.block == k4K && row.read && row.job.depth == 1 ? 0.9 : 1.0;
        bool shownOnly = !row.read || row.job.depth > 1;
        Target(name + ": export / " + qemu, subject, {name, "encrypted", "qemu-nbd"}, shownOnly ? 0 : wanted, wanted);
        bound();
        results_.AddTarget(name + ": export / NBD transport floor (nbdkit memory)", subject,
                           {name, "plain", "nbd-floor"}, 0);
        if (row.job.depth > 1) {
            // The disk's queue is served one request at a time by design:
            // what depth can win is the idle time between requests.
            results_.AddTarget(name + ": export req/s / (1 / in-process latency)", subject,
                               {inProcess, "encrypted", "stack"}, 0.9);
            bound();
        } else if (!row.read && direct_) {
            // At depth 1 a request waits for the transport and then for the
            // write: the two latencies add.
            Cell limit{name, "encrypted", "floor+lim"};
            results_.AddCombined(limit, {name, "plain", "nbd-floor"}, {inProcess, "encrypted", "limit"},
                                 Combine::Serial);
            results_.AddTarget(name + ": export / (NBD floor + serial 4K write limit)", subject, limit, 0.9);
            bound();
            results_.AddTarget(name + ": export / serial 4K write limit alone", subject,
                               {inProcess, "encrypted", "limit"}, 0);
        }
    }
    Target("nbdcopy out: export / " + qemu, {"nbd-read", "encrypted", "export"}, {"nbd-read", "encrypted", "qemu-nbd"},
           1.0, 1.0);
    BoundExport("nbd-read", "1M-seq-read", k1M, 0);
    Target("nbdcopy in: export / " + qemu, {"nbd-write", "encrypted", "export"}, {"nbd-write", "encrypted", "qemu-nbd"},
           0, 1.0);
    BoundExport("nbd-write", "1M-seq-write", k1M, 0);
    for (const char* step : {"nbd-read", "nbd-write"}) {
        results_.AddTarget(std::string("nbdcopy ") + (step == std::string("nbd-read") ? "out" : "in") +
                               ": export / NBD transport floor (nbdkit memory)",
                           {step, "encrypted", "export"}, {step, "plain", "nbd-floor"}, 0);
    }
    if (direct_) {
        // nbdcopy keeps many requests in flight, so the transport of some
        // overlaps the writes of others: the slower of the two sets the pace.
        Cell limit{"nbd-write", "encrypted", "floor||lim"};
        results_.AddCombined(limit, {"nbd-write", "plain", "nbd-floor"}, {"1M-seq-write", "encrypted", "limit"},
                             Combine::Pipelined);
        results_.AddTarget("nbdcopy in: export / slower of (NBD floor, serial 4K write limit)",
                           {"nbd-write", "encrypted", "export"}, limit, 0.9);
        BoundExport("nbd-write", "1M-seq-write", k1M, 0);
        results_.AddTarget("nbdcopy in: export / serial 4K write limit alone", {"nbd-write", "encrypted", "export"},
                           {"1M-seq-write", "encrypted", "limit"}, 0);
    }
    results_.AddTarget("NBD export nbdcopy in, encrypted / stack in-process 1M write",
                       {"nbd-write", "encrypted", "export"}, {"1M-seq-write", "encrypted", "stack"}, 0.85);
    BoundExport("nbd-write", "1M-seq-write", k1M, 0);
    results_.AddTarget("NBD export nbdcopy out, encrypted / stack in-process 1M read",
                       {"nbd-read", "encrypted", "export"}, {"1M-seq-read", "encrypted", "stack"}, 0.85);
    BoundExport("nbd-read", "1M-seq-read", k1M, 0);
    for (const char* step : {"ext4-mkfs", "ext4-untar", "ext4-cp"}) {
        Target(std::string(step) + ": export / " + qemu, {step, "encrypted", "export"}, {step, "encrypted", "qemu-nbd"},
               0, 1.0);
        BoundFilesystem({{"the export", {step, "encrypted", "export"}}, {"qemu-nbd", {step, "encrypted", "qemu-nbd"}}});
    }
    std::string fuse = std::string("qemu-storage-daemon ") + (direct_ ? "cache=none,aio=native" : "cache=writeback");
    for (const char* step : {"open-untar", "open-cp"}) {
        Target(std::string(step) + ": marovel open / " + fuse, {step, "encrypted", "open"},
               {step, "encrypted", "qemu-fuse"}, 0, 1.0);
        // Against the chain open was built of before it served the disk's
        // file itself (an NBD hop and nbdfuse), with qemu-nbd as its server,
        // and what that chain costs qemu's side.
        BoundFilesystem({{"marovel open", {step, "encrypted", "open"}},
                         {"qemu-nbd through nbdfuse", {step, "encrypted", "qemu-nbd"}},
                         {"qemu-storage-daemon", {step, "encrypted", "qemu-fuse"}}});
        results_.AddTarget(std::string(step) + ": marovel open / qemu-nbd through nbdfuse", {step, "encrypted", "open"},
                           {step, "encrypted", "qemu-nbd"}, 0);
        results_.AddTarget(std::string(step) + ": qemu-nbd through nbdfuse / qemu-storage-daemon",
                           {step, "encrypted", "qemu-nbd"}, {step, "encrypted", "qemu-fuse"}, 0);
    }
    const char* dd = direct_ ? "dd O_DIRECT" : "dd buffered";
    std::string convert = direct_ ? "qemu-img convert (direct,native)" : "qemu-img convert (writeback)";
    results_.AddTarget(std::string("marovel read plain / ") + dd, {"cmd-read", "plain", "marovel"},
                       {"cmd-read", "plain", "dd"}, 0.8);
    BoundCommand("cmd-read", "plain");
    results_.AddTarget("marovel read encrypted / " + convert + " from LUKS", {"cmd-read", "encrypted", "marovel"},
                       {"cmd-read", "encrypted", "qemu-img"}, 1.2);
    BoundCommand("cmd-read", "encrypted");
    results_.AddTarget(std::string("marovel write plain / ") + dd, {"cmd-write", "plain", "marovel"},
                       {"cmd-write", "plain", "dd"}, 0);
    Target("marovel write encrypted / " + convert + " to LUKS", {"cmd-write", "encrypted", "marovel"},
           {"cmd-write", "encrypted", "qemu-img"}, 0, 1.2);
    BoundCommand("cmd-write", "encrypted");
    if (direct_) {
        for (const char* variant : {"plain", "encrypted"}) {
            results_.AddTarget(std::string("marovel write ") + variant + " / design limit (serial 4K writes)",
                               {"cmd-write", variant, "marovel"}, {"1M-seq-write", variant, "limit"}, 0.95);
            BoundCommand("cmd-write", variant);
        }
    }
}

// N disks: the stack's own scaling (N disks' throughput over N times one
// disk's) held against raw's scaling in the same rounds, so that where raw
// I/O itself stops scaling the target follows it.
void Bench::AddScaleTargets()
{
    for (int n : setup_.scale) {
        std::string name = "scale-x" + std::to_string(n);
        const auto* stackN = results_.Rounds({name, "plain", "stack"});
        const auto* stack1 = results_.Rounds({"scale-x1", "plain", "stack"});
        const auto* rawN = results_.Rounds({name, "plain", "raw"});
        const auto* raw1 = results_.Rounds({"scale-x1", "plain", "raw"});
        if (n == 1 || !stackN || !stack1 || !rawN || !raw1)
            continue;
        std::vector<double> stackScaling, rawScaling, relative;
        for (size_t r = 0; r < stackN->size(); ++r) {
            double s = (*stackN)[r].MibPerSecond() / (n * (*stack1)[r].MibPerSecond());
            double w = (*rawN)[r].MibPerSecond() / (n * (*raw1)[r].MibPerSecond());
            stackScaling.push_back(s);
            rawScaling.push_back(w);
            relative.push_back(s / std::min(1.0, w));
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        char note[128];
        std::snprintf(note, sizeof(note), "stack's scaling %.2f, raw's own %.2f", median(stackScaling),
                      median(rawScaling));
        results_.AddComputedTarget(std::to_string(n) + " disks 4K-rand-read: stack's scaling / raw's (capped at 1)",
                                   median(relative), 0.8, note);
        Parts parts(results_, k4K);
        parts.Of("1 disk: the stack", {"scale-x1", "plain", "stack"});
        parts.Of(std::to_string(n) + " disks: the stack", {name, "plain", "stack"});
        parts.Of("1 file: raw I/O", {"scale-x1", "plain", "raw"});
        parts.Of(std::to_string(n) + " files: raw I/O", {name, "plain", "raw"});
        results_.Bound(PerRequest(k4K) + " (N disks: 1 / their total throughput)", parts.Take());
    }
}

void Bench::AddSteadyStateNotes()
{
    for (const char* variant : {"plain", "encrypted"}) {
        const Measurement* m = results_.Median({"1M-seq-read", variant, "stack"});
        const Measurement* r = results_.Median({"1M-seq-read", "plain", "raw"});
        const Measurement* s = results_.Median({"4K-rand-read", variant, "stack"});
        const Measurement* sr = results_.Median({"4K-rand-read", "plain", "raw"});
        if (m && r && s && sr) {
            char text[256];
            std::snprintf(text, sizeof(text),
                          "steady state, %s: page faults per request: 1M read %.2f (raw %.2f), 4K read %.2f (raw "
                          "%.2f); CPU us per request: 1M read %.1f (raw %.1f), 4K read %.1f (raw %.1f)%s",
                          variant, m->FaultsPerRequest(), r->FaultsPerRequest(), s->FaultsPerRequest(),
                          sr->FaultsPerRequest(), m->CpuPerRequest(), r->CpuPerRequest(), s->CpuPerRequest(),
                          sr->CpuPerRequest(),
                          m->FaultsPerRequest() > 0.05 || s->FaultsPerRequest() > 0.05 ? "  SHORT (target: none)" : "");
            results_.AddNote(text);
        }
    }
}

void Bench::Chart()
{
    if (options_.chart.empty()) {
        return;
    }
    std::vector<ChartBar> bars;
    for (const FioRow& row : fioRows_) {
        bars.push_back({row.job.name,
                        {row.job.name, "encrypted", "export"},
                        Cell{row.job.name, "plain", "raw"},
                        Cell{row.job.name, "plain", "nbd-floor"},
                        {row.job.name, "encrypted", "qemu-nbd"}});
    }
    for (const char* step : {"nbd-read", "nbd-write"}) {
        bars.push_back({step,
                        {step, "encrypted", "export"},
                        std::nullopt,
                        Cell{step, "plain", "nbd-floor"},
                        {step, "encrypted", "qemu-nbd"}});
    }
    for (const char* step : {"ext4-mkfs", "ext4-untar", "ext4-cp"}) {
        bars.push_back(
            {step, {step, "encrypted", "export"}, std::nullopt, std::nullopt, {step, "encrypted", "qemu-nbd"}});
    }
    for (const char* step : {"open-untar", "open-cp"}) {
        bars.push_back(
            {step, {step, "encrypted", "open"}, std::nullopt, std::nullopt, {step, "encrypted", "qemu-fuse"}});
    }
    for (const char* step : {"cmd-read", "cmd-write"}) {
        bars.push_back({std::string(step) + " (LUKS)",
                        {step, "encrypted", "marovel"},
                        Cell{step, "plain", "dd"},
                        std::nullopt,
                        {step, "encrypted", "qemu-img"}});
    }
    std::string why;
    std::string title = "Marovel (daemon, NBD export, marovel open), raw I/O, the NBD floor and qemu, cache " + mode_ +
                        " (qemu " + (direct_ ? "cache=none,aio=native" : "cache=writeback") + "), medians of " +
                        std::to_string(options_.rounds) + " interleaved rounds";
    chartDrawn_ = DrawChart(results_, bars, title, options_.chart, &why);
    if (chartDrawn_) {
        results_.AddNote("chart: " + options_.chart);
    } else {
        results_.AddNote("no chart: " + why);
    }
}

void Bench::Report()
{
    char optionsJson[320];
    std::snprintf(optionsJson, sizeof(optionsJson),
                  "{\"quick\":%s,\"rounds\":%d,\"cache\":\"%s\",\"disk_bytes\":%llu,\"command_bytes\":%llu,"
                  "\"export_bytes\":%llu}",
                  options_.quick ? "true" : "false", options_.rounds, mode_.c_str(),
                  static_cast<unsigned long long>(setup_.diskSize), static_cast<unsigned long long>(setup_.cliSize),
                  static_cast<unsigned long long>(setup_.exportSize));
    if (!options_.markdown.empty()) {
        std::string text = direct_ ? "Cache `none` (the daemon's and `open`'s `--cache none`; qemu "
                                     "`cache.direct=on,file.aio=native`):\n\n"
                                   : "Cache `writeback` (the default; qemu `cache.direct=off`):\n\n";
        text += results_.MarkdownTable("users");
        if (chartDrawn_) {
            // Where --readme of scripts/bench puts the chart.
            text += "\n![cache " + mode_ + "](docs/bench/chart-cache-" + mode_ + ".png)\n";
        }
        std::string bounds = results_.MarkdownBounds("users");
        if (!bounds.empty()) {
            text += "\n" + bounds;
        }
        std::ofstream out(options_.markdown);
        out << text;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + options_.markdown);
        }
    }
    if (options_.json) {
        std::fputs(results_.Json(optionsJson).c_str(), stdout);
        return;
    }
    char heading[320];
    std::snprintf(heading, sizeof(heading),
                  "marovel_bench: cache %s, %d rounds interleaved, medians; disks of %s; 4K workloads %llu "
                  "requests, 1M %llu; marovel read/write %s; export disk %s, fio %.0f s a job",
                  mode_.c_str(), options_.rounds, ui::FormatSize(setup_.diskSize).c_str(),
                  static_cast<unsigned long long>(setup_.count4K), static_cast<unsigned long long>(setup_.count1M),
                  ui::FormatSize(setup_.cliSize).c_str(), ui::FormatSize(setup_.exportSize).c_str(), setup_.fioSeconds);
    results_.PrintTable(heading);
}

int Bench::Run()
{
    PrepareFiles();
    StartInProcess();
    MakeWorkloads();
    if (!options_.only.empty()) {
        return RunProfile();
    }
    StartDaemon();
    StartNbdServers();
    PrepareOpen();
    for (int round = 1; round <= options_.rounds; ++round) {
        Say("round " + std::to_string(round) + " of " + std::to_string(options_.rounds));
        RunInProcessRound();
        RunTransferRound();
        RunExportRound();
        RunFilesystemRound();
        RunOpenRound();
        RunScaleRound();
    }
    results_.Section("stack");
    AddInProcessTargets();
    results_.Section("users");
    AddUserTargets();
    results_.Section("scale");
    AddScaleTargets();
    AddSteadyStateNotes();
    Chart();
    Report();
    return 0;
}

}  // namespace
}  // namespace marovel::bench

int main(int argc, char** argv)
{
    try {
        marovel::bench::Options options = marovel::bench::Parse(argc, argv);
        return marovel::bench::Bench(options).Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "marovel_bench: %s\n", error.what());
        return 1;
    }
}
