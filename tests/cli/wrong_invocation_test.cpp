// What a user who gets a command wrong is told: for each wrong (or
// unusual) invocation, the first line of the message and the exit code.
// {dir} in a line stands for the test's folder.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/naming/user_accounts.h"
#include "cli/ui/display_width.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

// Runs the command-line program as a child process with wrong or unusual arguments and checks its
// exit code, its messages and what it leaves on disk. The two tests on this fixture work on images
// that SetUp makes in one folder and send commands through Marovel; what one command mounts stays
// mounted for the next, so their order matters. The two terminal tests use no fixture: they fork
// the program on a pseudo-terminal, wait for a prompt with ReadUntil, type an answer and read on
// until the terminal closes.
class WrongInvocationConcurrency : public EndToEnd {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the lines below already use its helpers and
        // its folder.
        EndToEnd::SetUp();
        // 64K is 65536 bytes, or 16 blocks of 4096, so the image passes the size rule that the 4KB
        // and 1GB rows break.
        ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
        // The passphrase matches both the pw file written below and the "pw" line that one row
        // sends on standard input; changing one means changing all three.
        CreateEncryptedImage("secret.img", "64K", "pw");
        // Nothing here writes raw.key beforehand: the create command has to produce it. The image
        // carries no header, so nothing in it can tell a later mount that it is encrypted, which
        // is what the warning rows depend on.
        CommandResult raw = Marovel(
            {"image", "create", Path("raw.img"), "--size", "64K", "--encrypt", "--key-file", Path("raw.key")});
        ASSERT_EQ(0, raw.exitCode) << raw.Describe();
        WriteFile("pw", {'p', 'w', '\n'});
        // A second image with a key file of its own, so that mounting raw2.img with raw.key is a
        // well-formed command with the wrong key.
        CommandResult other = Marovel(
            {"image", "create", Path("raw2.img"), "--size", "64K", "--encrypt", "--key-file", Path("raw2.key")});
        ASSERT_EQ(0, other.exitCode) << other.Describe();
        WriteFile("short.img", std::vector<uint8_t>(100, 0));
        // What an image create killed outright leaves (its pid long gone).
        WriteFile(".left.img.partial-2147483646-0", std::vector<uint8_t>(4096, 0));
        // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so
        // a command that simply opened it would hang the test instead of failing.
        ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0666));
    }

    // Turns the placeholder in a table row into the real folder: with a folder of /tmp/x,
    // "{dir}/raw.img" becomes "/tmp/x/raw.img". Arguments and expected messages both go through
    // it, so the two stay in step.
    std::string Expand(std::string text) const
    {
        // Searches from the start again after each replacement, until no placeholder is left. It
        // ends because the folder's own path does not contain "{dir}".
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
            // 5 is the length of "{dir}"; it has to change with the placeholder.
            text.replace(at, 5, folder_);
        }
        return text;
    }
};

std::string FirstLine(const std::string& text)
{
    // Text without a newline gives npos, and substr then returns all of it, so a message that is
    // not ended by a newline still compares correctly.
    return text.substr(0, text.find('\n'));
}

TEST_F(WrongInvocationConcurrency, EachMistakeIsNamedOnTheFirstLineWithItsExitCode)
{
    // No other user runs a command here: the folder is closed to them, so
    // that the key files in it draw no warning that others could replace
    // them.
    ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        // In the rows, 2 goes with a command line, option or key that cannot be used as given, 3
        // with a well-formed request that is refused or fails, and 0 with success, even when a
        // warning is printed.
        int exitCode;
        std::string firstLine;      // of standard error
        std::string alsoSays = "";  // a later line of standard error, when the first is not the point
    } cases[] = {
        // Unknown words, named with the nearest command.
        {{"lst"},
         "",
         2,
         "marovel: 'lst' is not a marovel command; did you mean 'list'? (the commands are version, "
         "mount, unmount, status, list, image, read, write, export, open, close, demo or daemon)"},
        {{"stauts", "E:"},
         "",
         2,
         "marovel: 'stauts' is not a marovel command; did you mean 'status'? (the commands "
         "are version, mount, unmount, status, list, image, read, write, export, open, close, demo or daemon)"},
        // Two letters swapped are one slip, even in a short word.
        {{"moutn", "E:"},
         "",
         2,
         "marovel: 'moutn' is not a marovel command; did you mean 'mount'? (the commands are version, "
         "mount, unmount, status, list, image, read, write, export, open, close, demo or daemon)"},
        {{"image", "crate", "x"},
         "",
         2,
         "marovel: 'crate' is not a marovel image command; did you mean 'image "
         "create'? (the commands are create, info, passphrase, key, upgrade, resize, reencrypt, encrypt, decrypt, convert or header)"},
        {{"frobnicate"},
         "",
         2,
         "marovel: 'frobnicate' is not a marovel command (the commands are version, mount, "
         "unmount, status, list, image, read, write, export, open, close, demo or daemon)"},
        // Unknown options, named with the nearest one of that command.
        {{"unmount", "--bogus", "E:"},
         "",
         2,
         "marovel: 'marovel unmount' has no option --bogus (see 'marovel unmount --help')"},
        {{"mount", "{dir}/plain.img", "--drve", "K"},
         "",
         2,
         "marovel: 'marovel mount' has no option --drve; did you mean --drive? (see 'marovel mount --help')"},
        // A mistyped required option is named as mistyped, not as missing.
        {{"image", "create", "{dir}/z.img", "--sise", "1G"},
         "",
         2,
         "marovel: 'marovel image create' has no option --sise; did you mean --size? (see 'marovel image create "
         "--help')"},
        {{"mount", "{dir}/plain.img", "--drive", "C"},
         "",
         2,
         "marovel: --drive C: C: is the host's own drive (its /), so no disk can be mounted on it; choose a letter "
         "from D to Z"},
        // Mount options that point the wrong way.
        {{"mount", "{dir}/plain.img"}, "", 2, "marovel: say where to mount: --drive LETTER or --volume"},
        {{"mount", "{dir}/plain.img", "--drive", "H", "--volume"},
         "",
         2,
         "marovel: give either --drive LETTER or --volume, not both"},
        {{"mount", "{dir}/plain.img", "--volume", "--name", "x/y"},
         "",
         2,
         "marovel: --name 'x/y': a disk name is one word of letters, digits, '.', '_' and '-', such as data or "
         "backup-2"},
        {{"mount", "{dir}/plain.img", "--volume", "--name", "bad name"},
         "",
         2,
         "marovel: --name 'bad name': a disk name is one word of letters, digits, '.', '_' and '-', such as data or "
         "backup-2"},
        {{"mount", "{dir}/plain.img", "--drive", "E", "--offset", "512"},
         "",
         2,
         "marovel: --offset must be a multiple of 4096"},
        // A mount that works but can never be written in full is told so.
        {{"mount", "{dir}/plain.img", "--drive", "F", "--length", "100"},
         "",
         0,
         "marovel: mounted {dir}/plain.img on F: (read-write, plain, 100 bytes)"},
        // Mounted already: where, and by whom, before anything else.
        {{"mount", "{dir}/plain.img", "--drive", "G", "--read-only"},
         "",
         3,
         "marovel: {dir}/plain.img is mounted read-write on F: by you; nothing was mounted (unmount it there first, "
         "see 'marovel list')"},
        // A FIFO with no writer: refused at once, never waited on.
        {{"mount", "{dir}/fifo", "--drive", "E", "--passphrase-file", "{dir}/pw"},
         "",
         3,
         "marovel: cannot mount {dir}/fifo: {dir}/fifo is a FIFO, not an image file"},
        {{"mount", "{dir}/fifo", "--drive", "E"}, "", 3, "marovel: cannot mount {dir}/fifo on E:"},
        // Missing images: the real cause, with or without a passphrase.
        {{"mount", "{dir}/missing.img", "--drive", "E", "--passphrase-file", "{dir}/pw"},
         "",
         3,
         "marovel: cannot mount {dir}/missing.img: cannot open {dir}/missing.img: No such file or directory"},
        {{"mount", "{dir}/missing.img", "--drive", "E", "--key-file", "{dir}/raw.key"},
         "",
         3,
         "marovel: cannot mount {dir}/missing.img: cannot open {dir}/missing.img: No such file or directory"},
        {{"mount", "{dir}/missing.img", "--drive", "E"}, "", 3, "marovel: cannot mount {dir}/missing.img on E:"},
        // A key file that is not there is refused as a missing image is.
        {{"mount", "{dir}/raw.img", "--drive", "E", "--key-file", "{dir}/missing.key"},
         "",
         3,
         "marovel: key file {dir}/missing.key: No such file or directory"},
        // And so is a passphrase file.
        {{"mount", "{dir}/secret.img", "--drive", "E", "--passphrase-file", "{dir}/missing.pw"},
         "",
         3,
         "marovel: cannot open the passphrase file {dir}/missing.pw: No such file or directory"},
        {{"mount", "{dir}/plain.img", "--drive", "E", "--passphrase-file", "{dir}/pw"},
         "",
         2,
         "marovel: {dir}/plain.img has no Marovel header, so there is no passphrase to give; a headerless encrypted "
         "image needs --key-file, or --header-file where its header is a file of its own"},
        // A passphrase without --encrypt makes no plain image.
        {{"image", "create", "{dir}/z.img", "--size", "1M", "--passphrase-file", "{dir}/pw"},
         "",
         2,
         "marovel: a passphrase goes with --encrypt: add --encrypt for an encrypted image, or drop the passphrase "
         "option for a plain one; nothing was created"},
        {{"image", "create", "{dir}/z.img", "--size", "1M", "--key-file", "{dir}/z.key"},
         "",
         2,
         "marovel: --key-file goes with --encrypt; nothing was created"},
        {{"image", "create", "{dir}/z.img", "--size", "1M", "--no-fill"},
         "",
         2,
         "marovel: --no-fill goes with --encrypt (a plain image is always sparse)"},
        {{"image", "create", "{dir}/plain.img", "--size", "64K"},
         "",
         3,
         "marovel: cannot create {dir}/plain.img: File exists"},
        // Sizes as util-linux reads them.
        {{"image", "create", "{dir}/z.img", "--size", "4KB"},
         "",
         2,
         "marovel: --size must be a positive multiple of 4096 bytes, such as 64M or 1G (KB, MB and GB count in 1000s: "
         "1GB is 1 000 000 000 bytes, while 1G and 1GiB are 1 073 741 824)"},
        {{"image", "create", "{dir}/z.img", "--size", "1GB"},
         "",
         2,
         "marovel: --size must be a positive multiple of 4096 bytes, such as 64M or 1G (KB, MB and GB count in 1000s: "
         "1GB is 1 000 000 000 bytes, while 1G and 1GiB are 1 073 741 824)"},
        // A killed creation's leftover is named, with how to remove it.
        {{"image", "create", "{dir}/left.img", "--size", "64K"},
         "",
         0,
         "marovel: found {dir}/.left.img.partial-2147483646-0, left by an image create of {dir}/left.img that was "
         "killed before it finished; remove it with: rm -- '{dir}/.left.img.partial-2147483646-0'"},
        {{"image", "info", "{dir}/short.img"},
         "",
         3,
         "marovel: {dir}/short.img is not an image: 100 bytes, less than one 4096-byte block, and no Marovel header"},
        {{"image", "create", "{dir}/z.img", "--size", "0.1K"},
         "",
         2,
         "marovel: --size 0.1K is not a whole number of bytes"},
        {{"image", "create", "{dir}/z.img", "--size", "lots"},
         "",
         2,
         "marovel: --size takes a size such as 4096, 64K (64 KiB), 64KB (64 000 bytes), 1.5G or 1T, not 'lots'"},
        {{"image", "create", "{dir}/z.img", "--size", "16E"},
         "",
         3,
         "marovel: --size 16E is larger than any disk can be (at most 16 EiB less one byte)"},
        {{"image", "create", "{dir}/z.img", "--size", "8E"},
         "",
         3,
         "marovel: cannot create {dir}/z.img: the file system cannot hold a file of 9223372036854775808 bytes"},
        {{"image", "create", "{dir}/half.img", "--size", "1.5M"}, "", 0, ""},
        // Standard input as the passphrase file or the key file.
        {{"mount", "{dir}/secret.img", "--drive", "K", "--passphrase-file", "-"},
         "wrong\n",
         3,
         "marovel: wrong passphrase for {dir}/secret.img (or its header was altered); nothing was mounted"},
        {{"mount", "{dir}/secret.img", "--drive", "J", "--passphrase-file", "-"},
         "pw\n",
         0,
         "marovel: mounted {dir}/secret.img on J: (read-write, encrypted (passphrase), 64 KiB)"},
        // No passphrase is asked for (there is none on the input) before the
        // refusal of an image mounted already.
        {{"mount", "{dir}/secret.img", "--drive", "K", "--passphrase-file", "-"},
         "",
         3,
         "marovel: {dir}/secret.img is mounted read-write on J: by you; nothing was mounted (unmount it there first, "
         "see 'marovel list')"},
        // A headerless encrypted image mounted as plain, or under another
        // image's key: mounted, with a warning.
        {{"mount", "{dir}/raw.img", "--drive", "N", "--read-only"},
         "",
         0,
         "marovel: mounted {dir}/raw.img on N: (read-only, plain, 64 KiB)",
         "marovel: warning: the first block of {dir}/raw.img looks random, as encrypted data does: if it is a "
         "headerless encrypted image, unmount it and mount it with --key-file; writing to it as plain destroys that "
         "data"},
        {{"mount", "{dir}/raw2.img", "--drive", "O", "--key-file", "{dir}/raw.key"},
         "",
         0,
         "marovel: mounted {dir}/raw2.img on O: (read-write, encrypted (key file), 64 KiB)",
         "marovel: warning: the first block of {dir}/raw2.img looks random even decrypted with {dir}/raw.key: the key "
         "may be another image's (writing would mix the two keys' data), or the image was made with --no-fill and "
         "that block never written"},
        // Export over what is there already: refused, nothing replaced.
        {{"export", "F:", "--unix", "{dir}/pw"},
         "",
         3,
         "marovel: --unix {dir}/pw: something is there already (not a socket); choose another path, or remove it if "
         "nothing uses it. Nothing was exported"},
        {{"mount", "{dir}/raw.img", "--drive", "L", "--key-file", "-"},
         "not a key\n",
         2,
         "marovel: key file -: expected 32 bytes, or 64 hexadecimal digits (key then IV seed)"},
        // Versions, with and without a daemon.
        {{"--version"}, "", 0, ""},
        // Unmounting what is not there, or busy.
        {{"unmount"}, "", 2, "marovel: say what to unmount: a TARGET (E:, a mount point name) or --all"},
        {{"unmount", "E:", "--all"}, "", 2, "marovel: give either a TARGET or --all, not both"},
        {{"unmount", "Z:"}, "", 3, "marovel: no disk is mounted as Z: (see 'marovel list')"},
        {{"unmount", "\\??\\MarovelDiskVolume9\\"},
         "",
         3,
         "marovel: no disk is mounted as \\??\\MarovelDiskVolume9\\ (see 'marovel list')"},
        {{"status", "Q:"}, "", 3, "marovel: no disk is mounted as Q: (see 'marovel list')"},
        {{"read", "Q:", "-o", "{dir}/x"}, "", 3, "marovel: cannot open Q:"},
    };
    // Failures in the loop are EXPECTs, so one wrong row does not stop the others. When several
    // rows fail, look at the earliest first: a mount that did not happen also breaks the rows that
    // count on it.
    for (const Case& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(Expand(argument));
        }
        // The arguments go over as separate strings, so "bad name" arrives as one argument with
        // its space and the backslashes of a device name need no shell quoting.
        CommandResult result = Marovel(arguments, c.input);
        // Only for failure messages: the words are joined by plain spaces, so a printed command
        // may need quotes before it can be pasted into a shell.
        std::string command;
        for (const std::string& argument : arguments) {
            command += " " + argument;
        }
        EXPECT_EQ(c.exitCode, result.exitCode) << "marovel" << command << "\n" << result.Describe();
        // The whole line has to match, not just a part, so any change to a message's wording has
        // to be made in the table too.
        EXPECT_EQ(Expand(c.firstLine), FirstLine(result.err)) << "marovel" << command;
        // Looks through all of standard error, since the warning of a mount that worked comes
        // after its "mounted" line.
        EXPECT_NE(std::string::npos, result.err.find(Expand(c.alsoSays))) << "marovel" << command << "\n" << result.err;
    }
    // A correct key draws no warning.
    ASSERT_EQ(0, Marovel({"unmount", "N:"}).exitCode);
    // N: had to be unmounted first, as raw.img was still on it and a second mount would be
    // refused. The image was made with this key and without --no-fill, so neither cause named in
    // the raw2.img warning applies.
    CommandResult right = Marovel({"mount", Path("raw.img"), "--drive", "P", "--key-file", Path("raw.key")});
    EXPECT_EQ(0, right.exitCode) << right.Describe();
    // Searches the whole output rather than its first line, because a warning would come below the
    // "mounted" line.
    EXPECT_EQ(std::string::npos, right.err.find("warning")) << right.err;
    ASSERT_EQ(0, Marovel({"unmount", "P:"}).exitCode);

    // The 100-byte disk on F: is mounted, and said at once to be one whose
    // only block can never be written.
    ASSERT_EQ(0, Marovel({"unmount", "F:"}).exitCode);
    // F: still held this same mount from the table, so it is unmounted and mounted again to look
    // at the later lines. 100 bytes is no whole block and a remainder of 100, so the "last 100
    // bytes" of the warning are the entire disk.
    CommandResult partial = Marovel({"mount", Path("plain.img"), "--drive", "F", "--length", "100"});
    EXPECT_NE(std::string::npos,
              partial.err.find("warning: the disk's length (100 bytes) is not a whole number of 4096-byte blocks: its "
                               "last 100 bytes can be read but never written"))
        << partial.err;

    // Calls RunMarovel directly to choose the socket itself. Nothing creates none.sock, so the
    // command finds no daemon there, yet it must still print its own version on standard output
    // and put the complaint on standard error.
    CommandResult missing = RunMarovel(Invocation{{"version", "--socket", Path("none.sock")}, "", {}, {}}, folder_);
    // 4 sets an unreachable daemon apart from the 2 of wrong use and the 3 of a refusal.
    EXPECT_EQ(4, missing.exitCode) << missing.Describe();
    EXPECT_EQ("marovel 1.0.0, daemon protocol 3", FirstLine(missing.out));
    EXPECT_EQ("marovel: no driver to ask for its interface version: cannot reach the daemon at " + Path("none.sock") +
                  ": no daemon is listening there",
              FirstLine(missing.err));
    // An image the user may not read: the real cause, not "no header".
    if (geteuid() == 0) {
        // The folder's mode of 0755 lets the other user reach the file, so it is the file's own
        // 0600 that refuses the open and gives "Permission denied".
        WriteFile("private.img", std::vector<uint8_t>(4096, 0), 0600);
        // Running a command as another user takes root, hence the check of the effective uid
        // around this part.
        CommandResult unreadable = Marovel({"mount", Path("private.img"), "--drive", "M", "--passphrase-file",
                                            Path("pw")},
                                           "", RunAs{65534, 65534, {}});
        EXPECT_EQ(3, unreadable.exitCode) << unreadable.Describe();
        EXPECT_EQ("marovel: cannot mount " + Path("private.img") + ": cannot open " + Path("private.img") +
                      ": Permission denied",
                  FirstLine(unreadable.err));
    } else {
        std::cout << "[ NOTE ] an unreadable image needs a second user, so root; not tried as uid " << geteuid()
                  << "\n";
    }
    // The option prints the program's version alone, while the version command above adds the
    // daemon protocol to the same line.
    CommandResult own = RunMarovel(Invocation{{"--version"}, "", {}, {}}, folder_);
    EXPECT_EQ("marovel 1.0.0", FirstLine(own.out));
    // F:, J: and O: are still mounted at this point; the other letters were refused or have been
    // unmounted.
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// Whether `pid` waits in read(2) on its standard input.
bool ReadsStandardInput(pid_t pid)
{
    // The kernel shows here the system call a blocked process is waiting in: its number, then its
    // arguments in hexadecimal. For a process that is running it shows the word "running" instead.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    // Read as strings because the first field is not always a number. If the process is gone or
    // the file cannot be read, both stay empty and the answer is false.
    std::string number, fd;
    syscall >> number >> fd;
    // Call number 0 is read on x86-64, and its first argument is the descriptor, so "0 0x0" means
    // waiting for standard input. Other architectures number their calls differently.
    return number == "0" && fd == "0x0";
}

// Checks disks whose state changes under the user: H: loses its image, I: is the untouched disk to
// compare with and also takes the interrupted write, J: has a name that is wider in bytes than on
// screen. The last part needs root and a second user with a private G:.
TEST_F(WrongInvocationConcurrency, DeletedImagesOthersPrivateLettersAndInterruptedWritesAreNamed)
{
    // An image deleted while mounted: marked in list and status, and every
    // command that writes warns.
    ASSERT_EQ(0, Marovel({"image", "create", Path("gone.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("gone.img"), "--drive", "H"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "I"}).exitCode);
    // Removes only the name. The mounted disk goes on working, as the successful write below
    // shows, but what is written has no file left to be found in later.
    ASSERT_EQ(0, unlink(Path("gone.img").c_str()));
    CommandResult list = Marovel({"list"});
    EXPECT_NE(std::string::npos, list.out.find(Path("gone.img") + " (deleted)")) << list.out;
    // The mark must not appear on I:, whose image still exists; otherwise a list that marked every
    // row would pass.
    EXPECT_EQ(std::string::npos, list.out.find(Path("plain.img") + " (deleted)")) << list.out;
    // The spaces after "image:" are part of the text searched for, so a change to the column width
    // of status fails here as well.
    EXPECT_NE(std::string::npos,
              Marovel({"status", "H:"}).out.find("image:         " + Path("gone.img") + " (deleted)"));
    // The warning does not turn into a failure: the data is written and the exit code stays 0.
    CommandResult write = Marovel({"write", "H:"}, "data");
    EXPECT_EQ(0, write.exitCode) << write.Describe();
    EXPECT_EQ("marovel: warning: the image of H:, " + Path("gone.img") +
                  ", was deleted while mounted: what is written to H: is lost when it is unmounted",
              FirstLine(write.err));
    EXPECT_EQ(std::string::npos, Marovel({"write", "I:"}, "data").err.find("deleted"));

    // Ctrl-C in a write says how much was written, as dd does, and still
    // ends the command by the signal.
    {
        Background writer(Command({"write", "I:"}, "abc"), folder_);
        // The signal waits until the command is seen blocked on its input. Sent right after the
        // start, it could arrive before the command is ready to report anything.
        ASSERT_TRUE(WaitUntil([&] { return ReadsStandardInput(writer.pid()); }));
        writer.Kill(SIGINT);
        // A negative value stands for an end by signal, so this tells a command killed by SIGINT
        // from one that caught it and then exited with a code of its own.
        EXPECT_EQ(-SIGINT, writer.Wait());
        // Read only after Wait, when the process has ended and can add nothing more to the file.
        const std::vector<uint8_t> err = ReadWholeFile(writer.errorPath());
        const std::string text(err.begin(), err.end());
        EXPECT_NE(std::string::npos, text.find("marovel: interrupted: 0 bytes written to I: from offset 0\n")) << text;
    }

    // list pads by the columns a path takes, not its bytes: every row's
    // SIZE starts where the header's does.
    ASSERT_EQ(0, Marovel({"image", "create", Path("d\xc3\xa9j\xc3\xa0-\xe6\x97\xa5.img"), "--size", "64K"}).exitCode);
    // The name has two characters of two bytes and one of three bytes that fills two columns: 14
    // bytes but 11 columns. Padding by bytes would shift this row's size by three columns.
    ASSERT_EQ(0, Marovel({"mount", Path("d\xc3\xa9j\xc3\xa0-\xe6\x97\xa5.img"), "--drive", "J"}).exitCode);
    std::istringstream rows(Marovel({"list"}).out);
    std::vector<size_t> sizeColumn;
    for (std::string row; std::getline(rows, row);) {
        // The first line is the header, recognised by the vector still being empty, and is
        // searched for its title. The later lines are searched for the size itself, which works
        // because all the images here are 64K.
        const size_t at = row.find(sizeColumn.empty() ? "SIZE" : "64 KiB");
        ASSERT_NE(std::string::npos, at) << row;
        // find gives an offset in bytes; measuring the width of the text before it gives the
        // screen column, which is what has to agree.
        sizeColumn.push_back(ui::DisplayWidth(row.substr(0, at)));
    }
    // The header and the rows of H:, I: and J:. Another disk left mounted, or an extra line in the
    // output, would fail this.
    ASSERT_EQ(4u, sizeColumn.size());
    EXPECT_EQ(std::vector<size_t>(4, sizeColumn[0]), sizeColumn);
    // Done before the skip below, so that the test leaves none of these disks mounted whether or
    // not it goes on.
    ASSERT_EQ(0, Marovel({"unmount", "--all"}).exitCode);

    // Another user's private letter, as an administrator opens it: the
    // device to give instead.
    if (geteuid() != 0) {
        // This ends the test here and reports it as skipped, though the parts above have already
        // run and their failures still count.
        GTEST_SKIP() << "another user's private letter needs a second user, so root; not tried as uid " << geteuid();
    }
    const RunAs other{65534, 65534, {}};
    ASSERT_EQ(0, Marovel({"image", "create", Path("theirs.img"), "--size", "64K"}, "", other).exitCode);
    CommandResult mounted = Marovel({"mount", Path("theirs.img"), "--drive", "G"}, "", other);
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    // Asked as the owner, because G: is a letter that only this user sees.
    const std::string device = Marovel({"status", "G:", "--json"}, "", other).out;
    const size_t at = device.find("\\\\Device\\\\");
    ASSERT_NE(std::string::npos, at) << device;
    // Takes the name up to the quote that closes the JSON string.
    std::string name = device.substr(at, device.find('"', at) - at);
    // Undoes the JSON doubling, so that the name can be compared with the message and passed as an
    // argument. Each pass shortens the name by one character, so the loop ends.
    for (size_t slash; (slash = name.find("\\\\")) != std::string::npos;) {
        name.replace(slash, 2, "\\");
    }
    const std::string owner = naming::UserName(65534);
    for (const char* command : {"read", "write", "export"}) {
        // Run as root, which has no G: of its own here. Each refusal has to suggest the same
        // command again with the device name, not a general hint.
        CommandResult refused = Marovel({command, "G:"}, "");
        EXPECT_EQ(3, refused.exitCode) << refused.Describe();
        EXPECT_NE(std::string::npos,
                  refused.err.find("G: is " + owner + "'s private drive letter, which only " + owner +
                                   " sees; open its device instead: marovel " + command + " " + name))
            << refused.err;
    }
    // Follows the advice just checked: the suggested device has to open for root, or the message
    // would lead nowhere.
    CommandResult byDevice = Marovel({"read", name, "-o", Path("theirs.bin")});
    EXPECT_EQ(0, byDevice.exitCode) << byDevice.Describe();
    // Unmounted by its owner, for whom the letter exists.
    ASSERT_EQ(0, Marovel({"unmount", "G:"}, "", other).exitCode);
}

// Reads the terminal until `text` appears (or it closes); what was read.
std::string ReadUntil(int terminal, const std::string& text)
{
    std::string seen;
    char buffer[256];
    // Searches everything read so far, not just the last piece, since a prompt may arrive split
    // over two reads. There is no time limit: if the text does not come while the terminal stays
    // open, the call waits.
    while (seen.find(text) == std::string::npos) {
        ssize_t got = read(terminal, buffer, sizeof(buffer));
        // On Linux, reading the master side fails with EIO once the program has ended and its side
        // is closed, so an error here is the usual end of output and not a fault.
        if (got <= 0) {
            break;
        }
        // What came in the same read after the text is kept and returned too; a later call will
        // not see it again.
        seen.append(buffer, static_cast<size_t>(got));
    }
    return seen;
}

TEST(WrongInvocationOnATerminal, TwoDifferentNewPassphrasesCreateNothingAndSaySo)
{
    char pattern[] = "/tmp/marovel-tty-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string image = std::string(pattern) + "/new.img";
    int terminal = -1;
    // The child gets the terminal as its standard input, output and error, so the program prompts
    // as it would for a person; the parent holds the other end and plays the keyboard.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(MAROVEL_BINARY, "marovel", "image", "create", image.c_str(), "--size", "64K", "--encrypt", "--kdf-log2n",
              "10", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the child from running on into the test
        // program's own code, and 127 cannot be taken for the expected 2.
        _exit(127);
    }
    // The answer is typed only after its prompt has been seen, so each line goes to the question
    // it is meant for.
    ReadUntil(terminal, "New passphrase for " + image + ": ");
    ASSERT_EQ(6, write(terminal, "first\n", 6));
    ReadUntil(terminal, "Repeat to confirm: ");
    ASSERT_EQ(7, write(terminal, "second\n", 7));
    // A text the program does not print, so this reads until the terminal closes. It comes before
    // waitpid because a program with unread output could block on a full terminal and not exit.
    std::string rest = ReadUntil(terminal, "\n.never");
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << rest;
    EXPECT_NE(std::string::npos, rest.find("marovel: the two passphrases differ; no image was created")) << rest;
    // The message alone is not enough: the refusal must also leave no file at the image's path.
    EXPECT_FALSE(std::filesystem::exists(image));
    std::filesystem::remove_all(pattern);
}

TEST(WrongInvocationOnATerminal, AKilledCreationsLeftoverIsOfferedForRemoval)
{
    char pattern[] = "/tmp/marovel-tty-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string image = std::string(pattern) + "/new.img";
    // The name is a dot, the image's file name, ".partial-", a process id and a counter.
    // 2147483646 is far above the highest id Linux hands out (4194304), so the creation it names
    // can't be still running.
    const std::string leftover = std::string(pattern) + "/.new.img.partial-2147483646-0";
    // The temporary stream creates an empty file and closes it at the end of the statement, before
    // the program starts.
    ASSERT_TRUE(std::ofstream(leftover).good());
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without --encrypt no passphrase is asked for, so the question about the leftover is the
        // one that needs an answer.
        execl(MAROVEL_BINARY, "marovel", "image", "create", image.c_str(), "--size", "64K",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string asked = ReadUntil(terminal, "now? [y/N] ");
    EXPECT_NE(std::string::npos, asked.find("marovel: found " + leftover + ", left by an image create of " + image))
        << asked;
    // The capital N in the prompt marks no as the default, so the removal needs an explicit y.
    ASSERT_EQ(2, write(terminal, "y\n", 2));
    std::string rest = ReadUntil(terminal, "\n.never");
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rest;
    EXPECT_NE(std::string::npos, rest.find("marovel: removed " + leftover)) << rest;
    // After the removal the command still has to do its own work: the leftover is gone, the new
    // image exists and the exit code is 0.
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(image));
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace marovel::test
