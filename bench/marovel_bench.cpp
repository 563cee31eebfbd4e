// marovel_bench [--quick] [--json] [--rounds N] [--cache none|writeback] [--dir FOLDER]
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
//              parallel (1, 2, 4, 8) against raw's own curve.
// Prints throughput, p50/p99 latency, CPU and page faults per request, and
// each ratio of the targets next to its target, marked SHORT where it falls
// short. It asserts nothing: absolute figures are noise on a shared machine,
// the ratios within one run are what it is for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/nbd_contender.h"
#include "bench/processes.h"
#include "bench/qemu_contender.h"
#include "bench/raw_contenders.h"
#include "bench/results.h"
#include "bench/stack_disk.h"
#include "bench/workload.h"
#include "cli/backend/in_process_backend.h"
#include "cli/backend/daemon_backend.h"
#include "cli/image/image_file.h"
#include "cli/ui/size_text.h"
#include "host/client/client.h"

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

// Parse fills `folder` and `marovel` with defaults before it reads the arguments. An empty `only`
// means the full comparison.
struct Options {
    bool quick = false;
    bool json = false;
    int rounds = 3;
    bool writeback = false;
    std::string folder;
    std::string marovel;  // the marovel command, for the daemon
    std::string only;     // one workload and the in-process stack alone (for profiles)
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

// Ends the process itself on a bad argument (status 2) or on --help (status 0), before Run has
// created anything. An option that needs a value but comes last fails its `i + 1 < argc` test and
// falls through to the usage text, as does --help.
Options Parse(int argc, char** argv)
{
    Options options;
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is taken; an unset, empty or relative one gives /var/tmp.
    options.folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/var/tmp";
    options.marovel = DefaultMarovel();
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--quick") {
            options.quick = true;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--rounds" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which the minimum below then rejects.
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
        } else if (argument == "--only" && i + 1 < argc) {
            options.only = argv[++i];
        } else if (argument == "--marovel" && i + 1 < argc) {
            options.marovel = argv[++i];
        } else {
            std::cerr << "usage: marovel_bench [--quick] [--json] [--rounds N] [--cache none|writeback] [--dir FOLDER]\n"
                         "  --quick   small workloads, a run of under a minute\n"
                         "  --json    one JSON object on standard output instead of the table\n"
                         "  --rounds  interleaved rounds, at least 3 (default 3)\n"
                         "  --cache   the host's cache mode, and qemu's (default none: O_DIRECT)\n"
                         "  --dir     folder for the test files (default $TMPDIR or /var/tmp)\n"
                         "  --only W  only workload W (such as 4K-rand-read) on the in-process stack, to profile it\n";
            std::exit(argument == "--help" ? 0 : 2);
        }
    }
    // Checked after the loop, so when --rounds is repeated only the last value counts.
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

// Sizes are in bytes and counts in requests. `scale` must ascend, because its last entry decides
// how many files are prepared, and must contain 1, the base of the scaling ratios.
struct Setup {
    uint64_t diskSize;
    uint64_t cliSize;
    uint64_t count4K;
    uint64_t count1M;
    uint64_t countScale;
    std::vector<int> scale;
};

// Returns 0 after a full or a profile's run and 1 when the driver does not load. Other failures
// leave as exceptions, which unwind the locals here and so stop the children and remove the
// folder.
int Run(const Options& options)
{
    // The values follow the field order of Setup. A full run's 4096 requests of 4 KiB move 16 MiB
    // and its 64 of 1 MiB move 64 MiB, the size of the disk; a quick run moves 3 MiB and 12 MiB on
    // a 32 MiB disk.
    Setup setup = options.quick ? Setup{32u << 20, 32u << 20, 768, 12, 384, {1, 2, 4, 8}}
                                : Setup{64u << 20, 256u << 20, 4096, 64, 2048, {1, 2, 4, 8}};
    // The raw and qemu contenders take this flag and the stack takes `writeback`, so both sides
    // run in the same cache mode.
    bool direct = !options.writeback;
    // The process id keeps two runs in the same parent folder apart.
    std::string folder = options.folder + "/marovel-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    // Declared ahead of everything that opens a file in the folder, so its destructor runs after
    // theirs, on a return as well as on an exception.
    struct Cleanup {
        std::string folder;
        ~Cleanup() { std::filesystem::remove_all(folder); }
    } cleanup{folder};

    Results results;
    std::string mode = options.writeback ? "writeback" : "none";
    Say("preparing files in " + folder);
    image::ImageKey key = image::ImageKey::Random();
    // Built from the key of the encrypted images, so the cipher and limit contenders do their work
    // under the same key as the stack.
    image::BlockCipher cipher(key.aesKey(), key.ivSeed());
    MakeFilledFile(folder + "/raw.bin", setup.diskSize, direct);
    MakeFilledFile(folder + "/plain.img", setup.diskSize, direct);
    MakeImage(folder + "/secret.img", &key, setup.diskSize);
    // The daemon's disks serve both the workloads, whose offsets are made for diskSize, and the
    // commands, which move cliSize bytes, so they take the larger: 256 MiB in a full run, 32 MiB
    // in a quick one.
    uint64_t daemonSize = std::max(setup.diskSize, setup.cliSize);
    MakeFilledFile(folder + "/daemon-plain.img", daemonSize, direct);
    MakeImage(folder + "/daemon-secret.img", &key, daemonSize);
    // Each disk of the widest step needs an image for the stack and a file for raw I/O. With 8
    // disks that is 16 files, 1 GiB in a full run.
    int widest = setup.scale.back();
    for (int i = 0; i < widest; ++i) {
        MakeFilledFile(folder + "/scale" + std::to_string(i) + ".img", setup.diskSize, direct);
        MakeFilledFile(folder + "/scale-raw" + std::to_string(i) + ".bin", setup.diskSize, direct);
    }
    // The input of the write commands and of nbdcopy. It is written through the page cache in
    // either mode.
    std::string transferSource = folder + "/transfer.bin";
    MakeFilledFile(transferSource, setup.cliSize, false);

    RawFile raw(folder + "/raw.bin", direct);
    // Asks the opened file what it really got, since a file system may refuse O_DIRECT. The run
    // goes on, but the note tells the reader that the figures are cached ones.
    if (direct && !raw.direct()) {
        results.AddNote("O_DIRECT is not available in " + options.folder + ": every contender used the page cache");
    }

    bool qemu = options.only.empty() && OnPath("qemu-io") && OnPath("qemu-img");
    // Both stay null without qemu, so each use below is guarded by `qemu`.
    std::unique_ptr<QemuImage> qemuRaw, qemuLuks;
    if (qemu) {
        qemuRaw = std::make_unique<QemuImage>(folder, "qemu-raw.img", false, setup.diskSize, direct);
        qemuLuks = std::make_unique<QemuImage>(folder, "qemu-luks.img", true, setup.diskSize, direct);
    } else if (options.only.empty()) {
        results.AddNote("qemu-io or qemu-img is not installed: the qemu contenders were not measured");
    }

    backend::InProcessHost host(1.0, options.writeback);
    // Checked before the first disk is opened, since both the plain and the encrypted disk depend
    // on this host.
    if (!host.DriverLoaded()) {
        std::fprintf(stderr, "marovel_bench: the driver did not load\n");
        return 1;
    }
    backend::InProcessBackend local(host, host::client::System(), backend::PeerOfThisProcess());
    // Drive letters must not clash on one host: P and Q stay open for the whole run, while the
    // scaling disks further down use E to L.
    StackDisk plain(local, folder + "/plain.img", nullptr, u'P');
    StackDisk secret(local, folder + "/secret.img", &key, u'Q');

    // The order of these declarations is the reverse of the teardown: the daemon's disks go first,
    // then the connection, then the daemon itself.
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<backend::DaemonBackend> remote;
    std::unique_ptr<StackDisk> daemonPlain, daemonSecret;
    if (!options.only.empty()) {
        // No daemon for a profile's run.
    } else if (access(options.marovel.c_str(), X_OK) == 0) {
        std::vector<std::string> extra;
        if (options.writeback) {
            extra = {"--cache", "writeback"};
        }
        // The constructor starts the daemon, so it must come before the backend that connects to
        // its socket. `extra` gives the daemon the cache mode of the in-process stack.
        daemon = std::make_unique<DaemonProcess>(options.marovel, folder + "/daemon.sock", extra);
        remote = std::make_unique<backend::DaemonBackend>(daemon->socket());
        // The letters R and S are fixed by the commands and the export below, which name these
        // disks as R: and S:.
        daemonPlain = std::make_unique<StackDisk>(*remote, folder + "/daemon-plain.img", nullptr, u'R', daemon->pid());
        daemonSecret = std::make_unique<StackDisk>(*remote, folder + "/daemon-secret.img", &key, u'S', daemon->pid());
    } else {
        results.AddNote("no marovel command at " + options.marovel + ": the daemon contenders were not measured");
    }

    // The NBD export of the daemon's encrypted disk, and qemu-nbd on a LUKS
    // image of its own (qemu-io holds the other one's lock).
    std::unique_ptr<QemuImage> nbdLuks;
    std::unique_ptr<NbdServer> exportServer, qemuNbd;
    // Needs `daemon` because the export serves its disk S:, which daemonSecret has opened by now.
    if (daemon && qemu && OnPath("nbdcopy") && OnPath("qemu-nbd") && OnPath("nbdkit")) {
        try {
            exportServer = std::make_unique<NbdServer>(
                NbdServer::Export(options.marovel, daemon->socket(), "S:", folder + "/export.sock"));
            nbdLuks = std::make_unique<QemuImage>(folder, "qemu-nbd-luks.img", true, setup.diskSize, direct);
            qemuNbd = std::make_unique<NbdServer>(
                NbdServer::QemuLuks(nbdLuks->path(), folder + "/qemu-nbd.sock", direct));
        } catch (const std::exception& error) {
            // The export may already be running when a later step throws. Dropping it stops its
            // process, and the rounds then skip the NBD copies, which need both servers.
            exportServer.reset();
            results.AddNote(std::string("the NBD contenders were not measured: ") + error.what());
        }
    } else if (options.only.empty()) {
        results.AddNote("nbdcopy, qemu-nbd, nbdkit or the daemon is missing: the NBD contenders were not measured");
    }

    // Six workloads, the three writes ahead of the three reads. They are built once, so each round
    // and each contender replays the same offsets.
    std::vector<Workload> workloads;
    for (bool write : {true, false}) {
        workloads.push_back(MakeWorkload(k4K, write, false, setup.count4K, setup.diskSize));
        workloads.push_back(MakeWorkload(k4K, write, true, setup.count4K, setup.diskSize));
        workloads.push_back(MakeWorkload(k1M, write, false, setup.count1M, setup.diskSize));
    }
    // One load shared by all scaling threads: each runs the same offsets, but on a disk or file of
    // its own. A full run's 2048 requests make 8 MiB per disk.
    Workload scaleLoad = MakeWorkload(k4K, false, true, setup.countScale, setup.diskSize);

    if (!options.only.empty()) {
        // A profile's run: one workload, the in-process stack, nothing else.
        for (const Workload& w : workloads) {
            // The name must match exactly, such as 4K-rand-read.
            if (w.name == options.only) {
                for (int round = 0; round < options.rounds; ++round) {
                    results.Add({w.name, "plain", "stack"}, plain.Run(w));
                    results.Add({w.name, "encrypted", "stack"}, secret.Run(w));
                }
            }
        }
        // Ends before the targets, which need contenders that this run did not measure.
        results.PrintTable("marovel_bench: " + options.only + " only");
        return 0;
    }
    for (int round = 1; round <= options.rounds; ++round) {
        Say("round " + std::to_string(round) + " of " + std::to_string(options.rounds));
        // Within a round a workload visits its contenders back to back, so a slow spell of the
        // machine tends to hit all of them rather than one.
        for (const Workload& w : workloads) {
            results.Add({w.name, "plain", "stack"}, plain.Run(w));
            if (daemonPlain)
                results.Add({w.name, "plain", "daemon"}, daemonPlain->Run(w));
            results.Add({w.name, "plain", "raw"}, raw.Run(w));
            // With no cipher this is the limit for plain writes. Plain reads get no limit cell, as
            // their target is raw I/O itself.
            if (w.write)
                results.Add({w.name, "plain", "limit"}, raw.RunBlockWrites(w, nullptr));
            if (qemu)
                results.Add({w.name, "plain", "qemu-raw"}, qemuRaw->Run(w));
            // Filed under "plain" although the image is encrypted. There is one such cell per
            // workload, and the targets of both variants look it up there.
            if (qemu)
                results.Add({w.name, "plain", "qemu-luks"}, qemuLuks->Run(w));

            results.Add({w.name, "encrypted", "stack"}, secret.Run(w));
            if (daemonSecret)
                results.Add({w.name, "encrypted", "daemon"}, daemonSecret->Run(w));
            // The least work an encrypted disk can do for the same requests: encrypt and write
            // block by block, or read and then decrypt.
            results.Add({w.name, "encrypted", "limit"},
                        w.write ? raw.RunBlockWrites(w, &cipher) : raw.RunReadThenDecrypt(w, cipher));
            {
                // Raw AES-128-CBC per 4 KiB block over the same requests.
                AlignedBuffer buffer(w.request);
                Measurement m;
                m.Start();
                // No I/O here: the cipher works in place on one buffer, again and again, so the
                // time is that of the cipher alone.
                for (uint64_t offset : w.offsets) {
                    m.Time(w.request, [&] {
                        std::span<uint8_t> data(buffer.data, w.request);
                        w.write ? cipher.Encrypt(offset, data) : cipher.Decrypt(offset, data);
                    });
                }
                m.Stop();
                results.Add({w.name, "encrypted", "aes"}, std::move(m));
            }
        }
        // Each command is timed as a whole, so these cells have throughput and CPU but no
        // latencies.
        if (daemon) {
            // The marovel command through the daemon, as a person runs it.
            std::string length = std::to_string(setup.cliSize);
            for (const char* variant : {"plain", "encrypted"}) {
                std::string drive = std::string(variant) == "plain" ? "R:" : "S:";
                // The write comes first, so the read gets back what was just written to the drive.
                for (bool write : {true, false}) {
                    std::vector<std::string> command = {options.marovel, write ? "write" : "read", drive,
                                                        "--socket",      daemon->socket(),         "--length",
                                                        length};
                    command.insert(command.end(), {write ? "-i" : "-o", write ? transferSource : "/dev/null"});
                    // The usage figures are running totals, so the cost of the command is the
                    // difference of two readings. Children are included because the command is a
                    // child that RunProgram waits for, and the daemon's pid adds the work done on
                    // its side.
                    Usage before = UsageNow(daemon->pid(), true);
                    double seconds = RunProgram(command);
                    Usage after = UsageNow(daemon->pid(), true);
                    Measurement m;
                    // One request stands for 1 MiB here: 256 MiB counts as 256 requests, which
                    // makes CPU per request comparable with the 1M workloads.
                    m.SetWhole(setup.cliSize, setup.cliSize / k1M, seconds, after.cpuSeconds - before.cpuSeconds);
                    results.Add({write ? "cmd-write" : "cmd-read", variant, "marovel"}, std::move(m));
                }
            }
        }
        if (exportServer && qemuNbd) {
            results.Add({"nbd-write", "encrypted", "export"},
                        exportServer->CopyIn(transferSource, setup.cliSize, daemon->pid()));
            // Copies raw.bin instead of the transfer file because the image behind qemu-nbd is
            // only diskSize long, 64 MiB against the transfer's 256 MiB in a full run.
            results.Add({"nbd-write", "encrypted", "qemu-nbd"},
                        qemuNbd->CopyIn(folder + "/raw.bin", setup.diskSize, 0));
            // nbdcopy copies the whole export, so the byte count must be the size of the disk
            // behind it: daemonSize here, diskSize for qemu-nbd.
            results.Add({"nbd-read", "encrypted", "export"}, exportServer->CopyOut(daemonSize, daemon->pid()));
            results.Add({"nbd-read", "encrypted", "qemu-nbd"}, qemuNbd->CopyOut(setup.diskSize, 0));
        }
        for (int n : setup.scale) {
            std::string name = "scale-x" + std::to_string(n);
            {
                // The disks are opened before the clock starts, so mounting is not measured. The
                // block closes them before the raw files take their turn, and frees the letters
                // for the next step.
                std::vector<std::unique_ptr<StackDisk>> disks;
                for (int i = 0; i < n; ++i) {
                    disks.push_back(std::make_unique<StackDisk>(local, folder + "/scale" + std::to_string(i) + ".img",
                                                                nullptr, static_cast<char16_t>(u'E' + i)));
                }
                Measurement m;
                m.Start();
                std::vector<std::thread> threads;
                for (int i = 0; i < n; ++i) {
                    // `i` is captured by value because the loop changes it while the threads run.
                    // The rest may go by reference, since the threads are joined before the block
                    // ends.
                    threads.emplace_back([&, i] { disks[i]->RunUntimed(scaleLoad); });
                }
                for (std::thread& t : threads)
                    t.join();
                m.Stop();
                // The threads share no Measurement, so the totals are added once they are done: 8
                // disks of 8 MiB give 64 MiB and 16384 requests.
                m.Account(scaleLoad.Bytes() * n, scaleLoad.offsets.size() * n);
                results.Add({name, "plain", "stack"}, std::move(m));
            }
            {
                std::vector<std::unique_ptr<RawFile>> files;
                for (int i = 0; i < n; ++i) {
                    files.push_back(
                        std::make_unique<RawFile>(folder + "/scale-raw" + std::to_string(i) + ".bin", direct));
                }
                Measurement m;
                m.Start();
                std::vector<std::thread> threads;
                for (int i = 0; i < n; ++i) {
                    // The Measurement each file returns is dropped; the one around all threads
                    // counts, as for the stack.
                    threads.emplace_back([&, i] { files[i]->Run(scaleLoad); });
                }
                for (std::thread& t : threads)
                    t.join();
                m.Stop();
                m.Account(scaleLoad.Bytes() * n, scaleLoad.offsets.size() * n);
                results.Add({name, "plain", "raw"}, std::move(m));
            }
        }
    }

    // The targets.
    const char* rawName = direct ? "raw O_DIRECT" : "raw buffered";
    const char* qemuMode = direct ? "cache=none" : "cache=writeback";
    for (const Workload& w : workloads) {
        for (const char* variant : {"plain", "encrypted"}) {
            std::string v = variant;
            Cell stack{w.name, v, "stack"};
            if (w.request == k4K) {
                // Raw I/O has only a "plain" cell, so the encrypted stack too is held to 0.9 of
                // raw I/O that does no encryption.
                results.AddTarget(w.name + " " + v + ": stack / " + rawName, stack, {w.name, "plain", "raw"}, 0.9);
                results.AddTarget(w.name + " " + v + ": stack / qemu-io LUKS " + qemuMode, stack,
                                  {w.name, "plain", "qemu-luks"}, 1.7);
            } else if (!w.write && v == "encrypted") {
                // A large encrypted read is held to raw read plus decryption instead of raw alone,
                // so the cost of the cipher is on both sides of the ratio.
                results.AddTarget(w.name + " encrypted: stack / (raw read + decrypt)", stack, {w.name, v, "limit"},
                                  0.9);
                results.AddTarget(w.name + " encrypted: stack / qemu-io LUKS " + std::string(qemuMode), stack,
                                  {w.name, "plain", "qemu-luks"}, 1.6);
            } else if (!w.write) {
                results.AddTarget(w.name + " plain: stack / " + rawName, stack, {w.name, "plain", "raw"}, 0.9);
            } else {
                // Large writes of either variant have a limit cell, measured with the cipher for
                // encrypted and without it for plain.
                results.AddTarget(w.name + " " + v + ": stack / design limit (serial 4K writes)", stack,
                                  {w.name, v, "limit"}, 0.95);
            }
        }
    }
    for (const char* variant : {"plain", "encrypted"}) {
        std::string v = variant;
        // The left side goes through the daemon and the right side stays in this process, so the
        // ratio shows what the trip costs: 900 MiB/s against 1000 gives 0.9, just on target.
        results.AddTarget("marovel write via daemon " + v + " / stack in-process 1M write", {"cmd-write", v, "marovel"},
                          {"1M-seq-write", v, "stack"}, 0.9);
        results.AddTarget("marovel read via daemon " + v + " / stack in-process 1M read", {"cmd-read", v, "marovel"},
                          {"1M-seq-read", v, "stack"}, 0.9);
    }
    results.AddTarget("NBD export nbdcopy in, encrypted / stack in-process 1M write",
                      {"nbd-write", "encrypted", "export"}, {"1M-seq-write", "encrypted", "stack"}, 0.85);
    results.AddTarget("NBD export nbdcopy out, encrypted / stack in-process 1M read",
                      {"nbd-read", "encrypted", "export"}, {"1M-seq-read", "encrypted", "stack"}, 0.85);
    results.AddTarget("NBD export nbdcopy out / qemu-nbd LUKS " + std::string(qemuMode),
                      {"nbd-read", "encrypted", "export"}, {"nbd-read", "encrypted", "qemu-nbd"}, 1.2);
    // N disks: the stack's own scaling (N disks' throughput over N times
    // one disk's) held against raw's scaling in the same rounds, so that
    // where raw I/O itself stops scaling the target follows it.
    for (int n : setup.scale) {
        std::string name = "scale-x" + std::to_string(n);
        const auto* stackN = results.Rounds({name, "plain", "stack"});
        const auto* stack1 = results.Rounds({"scale-x1", "plain", "stack"});
        const auto* rawN = results.Rounds({name, "plain", "raw"});
        const auto* raw1 = results.Rounds({"scale-x1", "plain", "raw"});
        // One disk is the base and would only be compared with itself.
        if (n == 1 || !stackN || !stack1 || !rawN || !raw1)
            continue;
        std::vector<double> stackScaling, rawScaling, relative;
        // The same index means the same round in all four lists, because each round adds one run
        // to each of these cells. Ratios are taken within a round, and the median only afterwards.
        for (size_t r = 0; r < stackN->size(); ++r) {
            // With 1000 MiB/s on one disk and 3200 on four, the scaling is 3200 / (4 * 1000) =
            // 0.8.
            double s = (*stackN)[r].MibPerSecond() / (n * (*stack1)[r].MibPerSecond());
            double w = (*rawN)[r].MibPerSecond() / (n * (*raw1)[r].MibPerSecond());
            stackScaling.push_back(s);
            rawScaling.push_back(w);
            // Raw scaling of 0.5 turns the stack's 0.8 into 1.6. The cap keeps raw scaling above
            // 1, which is noise or caching, from raising the bar: at 1.2 the result stays 0.8.
            relative.push_back(s / std::min(1.0, w));
        }
        // Takes a copy, so the caller's list keeps its round order. With an even count it picks
        // the upper of the middle two. The list is not empty, as there are at least 3 rounds.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        char note[128];
        std::snprintf(note, sizeof(note), "stack's scaling %.2f, raw's own %.2f", median(stackScaling),
                      median(rawScaling));
        results.AddComputedTarget(std::to_string(n) + " disks 4K-rand-read: stack's scaling / raw's (capped at 1)",
                                  median(relative), 0.8, note);
    }
    for (const char* variant : {"plain", "encrypted"}) {
        const Measurement* m = results.Median({"1M-seq-read", variant, "stack"});
        const Measurement* r = results.Median({"1M-seq-read", "plain", "raw"});
        const Measurement* s = results.Median({"4K-rand-read", variant, "stack"});
        const Measurement* sr = results.Median({"4K-rand-read", "plain", "raw"});
        // All four medians are read below, so the note is left out when one is missing.
        if (m && r && s && sr) {
            char text[256];
            // The mark appears above one fault in 20 requests. With 64 requests of 1 MiB, 3 faults
            // (0.047) pass and 4 (0.063) do not.
            std::snprintf(text, sizeof(text),
                          "steady state, %s: page faults per request: 1M read %.2f (raw %.2f), 4K read %.2f (raw "
                          "%.2f); CPU us per request: 1M read %.1f (raw %.1f), 4K read %.1f (raw %.1f)%s",
                          variant, m->FaultsPerRequest(), r->FaultsPerRequest(), s->FaultsPerRequest(),
                          sr->FaultsPerRequest(), m->CpuPerRequest(), r->CpuPerRequest(), s->CpuPerRequest(),
                          sr->CpuPerRequest(),
                          m->FaultsPerRequest() > 0.05 || s->FaultsPerRequest() > 0.05 ? "  SHORT (target: none)" : "");
            results.AddNote(text);
        }
    }

    // The mode is one of two fixed words, so it needs no JSON escaping.
    char optionsJson[256];
    std::snprintf(optionsJson, sizeof(optionsJson),
                  "{\"quick\":%s,\"rounds\":%d,\"cache\":\"%s\",\"disk_bytes\":%llu,\"command_bytes\":%llu}",
                  options.quick ? "true" : "false", options.rounds, mode.c_str(),
                  static_cast<unsigned long long>(setup.diskSize), static_cast<unsigned long long>(setup.cliSize));
    // Only one of the two forms goes to standard output, so that the JSON can be piped to another
    // program as it is.
    if (options.json) {
        std::fputs(results.Json(optionsJson).c_str(), stdout);
    } else {
        char heading[256];
        std::snprintf(heading, sizeof(heading),
                      "marovel_bench: cache %s, %d rounds interleaved, medians; disks of %s; 4K workloads %llu "
                      "requests, 1M %llu; marovel read/write %s",
                      mode.c_str(), options.rounds, ui::FormatSize(setup.diskSize).c_str(),
                      static_cast<unsigned long long>(setup.count4K), static_cast<unsigned long long>(setup.count1M),
                      ui::FormatSize(setup.cliSize).c_str());
        results.PrintTable(heading);
    }
    return 0;
}

}  // namespace
}  // namespace marovel::bench

// Catching here makes sure the stack is unwound, so the destructors in Run stop the daemon and
// remove the folder before the process ends with 1.
int main(int argc, char** argv)
{
    try {
        return marovel::bench::Run(marovel::bench::Parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "marovel_bench: %s\n", error.what());
        return 1;
    }
}
