// marovel_bench [--size BYTES] [--dir FOLDER]
//
// Measures, in one run on one machine: raw O_DIRECT pread/pwrite of a test
// file in 64 KiB requests; raw AES-128-CBC of the same amount of data per
// 4096-byte block; and the whole stack (client, I/O manager, framework,
// driver, host file) for a plain and an encrypted disk, writes and reads,
// in the same 64 KiB requests. Prints throughput, latency and the ratios of
// the stack to the raw figures. It asserts nothing: the numbers are for
// people.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench/raw_baselines.h"
#include "bench/stack_io.h"
#include "cli/client/local_client.h"
#include "cli/image/image_file.h"
#include "cli/ui/size_text.h"
#include "host/security/identity.h"

namespace marovel::bench {
namespace {

constexpr uint32_t kRequest = 64 << 10;

struct Options {
    uint64_t size = 128u << 20;
    std::string folder;
};

Options Parse(int argc, char** argv)
{
    Options options;
    const char* tmp = std::getenv("TMPDIR");
    options.folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/var/tmp";
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--size" && i + 1 < argc) {
            ui::ParsedSize parsed = ui::ParseSize(argv[++i]);
            std::optional<uint64_t> size;
            if (parsed.result == ui::ParsedSize::Ok) {
                size = parsed.bytes;
            }
            if (!size || *size == 0 || *size % kRequest != 0) {
                std::cerr << "marovel_bench: --size takes a multiple of 64K, such as 256M\n";
                std::exit(2);
            }
            options.size = *size;
        } else if (argument == "--dir" && i + 1 < argc) {
            options.folder = argv[++i];
        } else {
            std::cerr << "usage: marovel_bench [--size BYTES] [--dir FOLDER]\n"
                         "  --size  data per measurement, a multiple of 64K (default 128M)\n"
                         "  --dir   folder for the test files (default $TMPDIR or /var/tmp)\n";
            std::exit(argument == "--help" ? 0 : 2);
        }
    }
    return options;
}

void Row(const char* name, const Measurement& m)
{
    std::printf("  %-34s %9.1f MiB/s   p50 %8.1f us   p99 %8.1f us\n", name, m.MibPerSecond(), m.Percentile(0.5),
                m.Percentile(0.99));
}

void Ratio(const char* name, double stack, double raw)
{
    std::printf("  %-48s %6.2f\n", name, raw > 0 ? stack / raw : 0);
}

// Throughput of doing the I/O and then the cipher work one after the other.
double Serial(double ioMib, double cipherMib)
{
    return ioMib > 0 && cipherMib > 0 ? 1.0 / (1.0 / ioMib + 1.0 / cipherMib) : 0;
}

void MakeFile(const std::string& path, const image::ImageKey* key, uint64_t size)
{
    std::filesystem::remove(path);
    image::CreateImageOptions options;
    options.path = path;
    options.size = size;
    options.kind = key != nullptr ? image::ImageKind::RawKey : image::ImageKind::Plain;
    options.key = key;
    image::CreateImage(options);
}

int Run(const Options& options)
{
    std::string folder = options.folder + "/marovel-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    struct Cleanup {
        std::string folder;
        ~Cleanup() { std::filesystem::remove_all(folder); }
    } cleanup{folder};

    image::ImageKey key = image::ImageKey::Random();
    const std::string rawFile = folder + "/raw.bin";
    const std::string plainImage = folder + "/plain.img";
    const std::string secretImage = folder + "/secret.img";
    MakeFile(rawFile, nullptr, options.size);
    MakeFile(plainImage, nullptr, options.size);
    MakeFile(secretImage, &key, options.size);

    std::printf("marovel_bench: %s per measurement, %u KiB requests, files in %s\n",
                ui::FormatSize(options.size).c_str(), kRequest >> 10, folder.c_str());

    RawIo raw = MeasureRawIo(rawFile, options.size, kRequest);
    RawCipher cipher = MeasureRawCipher(key, options.size, kRequest);

    client::LocalHost host;
    if (!host.DriverLoaded()) {
        std::fprintf(stderr, "marovel_bench: the driver did not load\n");
        return 1;
    }
    client::LocalClient client(host, host::security::System(), client::PeerOfThisProcess());
    StackIo plain = MeasureStack(client, plainImage, nullptr, options.size, kRequest);
    StackIo secret = MeasureStack(client, secretImage, &key, options.size, kRequest);

    std::printf("\nraw baselines (%s)\n", raw.direct ? "O_DIRECT" : "buffered: O_DIRECT not available here");
    Row("file pwrite", raw.write);
    Row("file pread", raw.read);
    Row("AES-128-CBC encrypt, 4 KiB blocks", cipher.encrypt);
    Row("AES-128-CBC decrypt, 4 KiB blocks", cipher.decrypt);
    std::printf("\nwhole stack (client -> I/O manager -> framework -> driver -> host file)\n");
    Row("plain disk write", plain.write);
    Row("plain disk read", plain.read);
    Row("encrypted disk write", secret.write);
    Row("encrypted disk read", secret.read);

    std::printf("\nratios (stack / raw; 1.00 means no overhead)\n");
    Ratio("plain write / raw pwrite", plain.write.MibPerSecond(), raw.write.MibPerSecond());
    Ratio("plain read / raw pread", plain.read.MibPerSecond(), raw.read.MibPerSecond());
    Ratio("encrypted write / raw pwrite", secret.write.MibPerSecond(), raw.write.MibPerSecond());
    Ratio("encrypted read / raw pread", secret.read.MibPerSecond(), raw.read.MibPerSecond());
    Ratio("encrypted write / (raw pwrite then AES encrypt)", secret.write.MibPerSecond(),
          Serial(raw.write.MibPerSecond(), cipher.encrypt.MibPerSecond()));
    Ratio("encrypted read / (raw pread then AES decrypt)", secret.read.MibPerSecond(),
          Serial(raw.read.MibPerSecond(), cipher.decrypt.MibPerSecond()));
    return 0;
}

}  // namespace
}  // namespace marovel::bench

int main(int argc, char** argv)
{
    try {
        return marovel::bench::Run(marovel::bench::Parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "marovel_bench: %s\n", error.what());
        return 1;
    }
}
