// cryptodiskd driven for a while by root and by another user at once, with
// mixed requests on a dozen disks while files are written through their
// mounted volumes: every request is answered with the outcome its own
// request calls for, the daemon's open descriptors and resident memory stay
// flat after a warm-up, and no mount is left behind.
// ZEL_SOAK_SECONDS sets how long it runs (60 by default).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "failure_message.h"
#include "program_runner.h"
#include "reachable_programs.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the command line program against one daemon from six threads, three workers as root and
// three as nobody, each with disks of its own. A worker keeps a model of every disk, picks
// requests at random and compares each exit code with what the model calls for; a mismatch travels
// back as false through Check, Step and RunUntil to RunAll. The same workers run twice, for a
// warm-up and for the rest of the time, and unmount their disks after each run. The daemon's
// footprint is taken after both runs and compared, and the mount table is searched before and
// after the daemon stops.
constexpr uid_t nobody = 65534;
constexpr int workersPerUser = 3;
// 2 users with 3 workers of 2 disks each make the dozen. Keep it at 10 or below: MountPoint tells
// a worker's disks apart by one digit.
constexpr int disksPerWorker = 2;
// The time one request may take; Describe words exit code -1 as no answer in time.
constexpr auto requestBound = 90s;
// With 20 descriptors after the warm-up, up to 24 pass at the end.
constexpr long fdAllowance = 4;
// 12288 KiB, in the unit that the VmRSS line uses.
constexpr long rssAllowanceKiB = 12 * 1024;
// A sanitizer's allocator holds freed memory back in a quarantine and maps
// shadow memory of its own: the daemon's resident memory then tells nothing
// about the daemon.
// Under ThreadSanitizer the daemon serves too few requests in a minute to
// tell a leak (the concurrency of its requests is tested on its own).
#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
// Clang tells its sanitizers through __has_feature, GCC through the macro tested first.
constexpr bool threadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool threadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
// The soak still runs in such a build, with the checks of outcomes, descriptors and mounts.
constexpr bool residentMemoryTells = false;
#elif defined(__has_feature)
constexpr bool residentMemoryTells = !__has_feature(address_sanitizer) && !threadSanitizer;
#else
constexpr bool residentMemoryTells = !threadSanitizer;
#endif
// One wrong password throughout: a repeated one counts once, so the disks never lock.
const std::string wrongPassword = "not the password";

// Text that is not a number counts as 0 and is raised to 4. That minimum keeps the warm-up, a
// quarter in whole seconds, at 1 second or more; 3 / 4 would give 0.
std::chrono::seconds SoakDuration() {
    const char* seconds = std::getenv("ZEL_SOAK_SECONDS");
    return std::chrono::seconds(seconds ? std::max(4L, std::atol(seconds)) : 60L);
}

struct DaemonFootprint {
    long descriptors = 0;
    long residentKiB = 0;
};

// Counts the entries of /proc/<pid>/fd, one for each open descriptor. The iterator throws when the
// process is gone, so the daemon must still run; without a VmRSS line the resident size stays 0.
DaemonFootprint FootprintOf(pid_t pid) {
    DaemonFootprint footprint;
    const fs::path process = "/proc/" + std::to_string(pid);
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(process / "fd")) ++footprint.descriptors;
    std::ifstream status(process / "status");
    // "VmRSS:" has six characters; atol starts behind them, skips the blanks and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) footprint.residentKiB = std::atol(line.c_str() + 6);
    return footprint;
}

// Lines of the mount table that mention `text`.
std::string MountsMentioning(const std::string& text) {
    std::ifstream table("/proc/self/mountinfo");
    // Whole lines are collected, so that a failed comparison with "" prints what is still mounted.
    std::string found;
    for (std::string line; std::getline(table, line);)
        if (line.find(text) != std::string::npos) found += line + "\n";
    return found;
}

// One disk as the worker that drives it knows it.
struct Disk {
    fs::path directory;
    std::string path;
    std::string password = "first password";
    bool exists = false;
    bool mounted = false;
    // Once set, Mount leaves out --format, so that the files on the volume outlive the next mount.
    bool formatted = false;
    int renames = 0;
    std::string lastFile;             // written through the volume, read back after the next mount
    std::deque<std::string> history;  // the last requests, for a failure's message
};

// Has no lock: its disks, counters and random numbers belong to the thread in RunUntil while that
// runs. The test reads the counters after RunAll has joined the threads.
class Worker {
public:
    // `home` must exist already, because only the mount points below it are created. The fixed
    // seed makes a worker draw the same numbers in every run; how many it uses depends on the
    // time.
    Worker(std::string cryptodisk, std::string socket, std::optional<uid_t> user, fs::path home, unsigned seed)
        : cryptodisk_(std::move(cryptodisk)), socket_(std::move(socket)), user_(user), random_(seed) {
        for (int index = 0; index < disksPerWorker; ++index) {
            Disk disk;
            disk.directory = home;
            disk.path = (home / ("disk-" + std::to_string(index) + ".cd")).string();
            MakeMountPoint(MountPoint(disk));
            disks_.push_back(disk);
        }
    }

    // Drives its disks until `deadline`, then leaves them unmounted;
    // false after the first request whose outcome was not the one asked for.
    bool RunUntil(Clock::time_point deadline) {
        // The deadline is looked at between steps, so a step begun just before it still runs to
        // its end.
        while (Clock::now() < deadline)
            if (!Step(disks_[random_() % disks_.size()])) return false;
        // Volumes left mounted would count in the footprint that is taken after the run.
        for (Disk& disk : disks_)
            if (disk.mounted && !Expect(disk, {"unmount", disk.path}, "", cryptodisk::exitSuccess)) return false;
        // Expect does not touch the model, and the next run has to start from unmounted disks.
        for (Disk& disk : disks_) disk.mounted = false;
        return true;
    }
    // Counts over both runs; the test subtracts what the warm-up had reached.
    int Requests() const { return requests_; }
    int Mounts() const { return mounts_; }

private:
    // The model decides first: a missing disk can only be created, and a mounted one goes to
    // StepMounted, so rename, delete and the like meet unmounted disks. Of the 11 draws, 9 and 10
    // fall to the default, which makes mounting twice as likely as each other request.
    bool Step(Disk& disk) {
        if (!disk.exists) return Create(disk);
        if (disk.mounted) return StepMounted(disk);
        switch (random_() % 11) {
            case 0:
                return Expect(disk, {"info", disk.path}, "", cryptodisk::exitSuccess);
            case 1:
                return Expect(disk, {"settings", disk.path}, "", cryptodisk::exitSuccess);
            case 2:
                return Expect(disk, {"settings", disk.path, "--auto-activation", random_() % 2 ? "on" : "off"}, "",
                              cryptodisk::exitSuccess);
            case 3:
                return Expect(disk, {"mount", disk.path}, wrongPassword + "\n", cryptodisk::exitWrongPassword);
            case 4:
                // The first line is the current password, the second the new one. The model keeps
                // the old password, so a refused change that took effect would fail a later
                // request.
                return Expect(disk, {"passwd", disk.path}, wrongPassword + "\nother\n", cryptodisk::exitWrongPassword);
            case 5:
                return Expect(disk, {"delete", disk.path}, wrongPassword + "\n", cryptodisk::exitWrongPassword);
            case 6:
                return ChangePassword(disk);
            case 7:
                return Rename(disk);
            case 8:
                return Delete(disk);
            default:
                return Mount(disk);
        }
    }
    // Draws 2 and 3 both write, so half of the steps on a mounted disk go through the volume.
    bool StepMounted(Disk& disk) {
        switch (random_() % 4) {
            case 0:
                return Expect(disk, {"info", disk.path}, "", cryptodisk::exitSuccess);
            case 1:
                // Cleared before the answer is known; a wrong outcome ends the worker anyway.
                disk.mounted = false;
                return Expect(disk, {"unmount", disk.path}, "", cryptodisk::exitSuccess);
            default:
                return WriteThroughVolume(disk);
        }
    }

    // Also creates a disk again after Delete, so what is known of the old one is reset. A lastFile
    // left over would make Mount look for a file that the new volume never held.
    bool Create(Disk& disk) {
        disk.password = "first password";
        disk.formatted = false;
        disk.lastFile.clear();
        disk.exists =
            Expect(disk, {"create", disk.path, "--size", "8M"}, disk.password + "\n", cryptodisk::exitSuccess);
        return disk.exists;
    }
    bool ChangePassword(Disk& disk) {
        const std::string next = "password " + std::to_string(random_());
        if (!Expect(disk, {"passwd", disk.path}, disk.password + "\n" + next + "\n", cryptodisk::exitSuccess))
            return false;
        // Taken over only after success, since later requests must give the password the disk
        // really has.
        disk.password = next;
        return true;
    }
    bool Rename(Disk& disk) {
        // The counter makes each name a new one: disk-0.cd becomes disk-0-1.cd, then
        // disk-0-1-2.cd.
        const std::string renamed =
            (disk.directory / (fs::path(disk.path).stem().string() + "-" + std::to_string(++disk.renames) + ".cd"))
                .string();
        if (!Expect(disk, {"rename", disk.path, renamed}, "", cryptodisk::exitSuccess)) return false;
        disk.path = renamed;
        // The test process looks for itself; as root it can enter the other user's 0700 home too.
        return Check(disk, fs::exists(renamed), "the renamed disk is there");
    }
    bool Delete(Disk& disk) {
        if (!Expect(disk, {"delete", disk.path}, disk.password + "\n", cryptodisk::exitSuccess)) return false;
        // The path is kept, and the next step on this disk creates it there again.
        disk.exists = false;
        return Check(disk, !fs::exists(disk.path), "the deleted disk is gone");
    }
    bool Mount(Disk& disk) {
        const fs::path mountPoint = MountPoint(disk);
        std::vector<std::string> arguments = {"mount", disk.path, "--mountpoint", mountPoint.string()};
        if (!disk.formatted) arguments.push_back("--format");
        // Run instead of Expect, because two exit codes are acceptable here. On exitInUse the disk
        // stays unmounted in the model and no mount is counted.
        const ProgramResult result = Run(disk, arguments, disk.password + "\n");
        // Another test of the machine may take the free letter the daemon picked.
        if (result.exitCode == cryptodisk::exitInUse) return true;
        if (!Check(disk, result.exitCode == cryptodisk::exitSuccess, Describe(arguments, result))) return false;
        disk.mounted = disk.formatted = true;
        ++mounts_;
        // A disk not written to since its creation has nothing to compare. Otherwise the name
        // alone is enough to rebuild the expected content.
        return Check(disk, disk.lastFile.empty() || ReadBack(mountPoint / disk.lastFile) == ContentOf(disk.lastFile),
                     "the file written before the last unmount reads back: " + disk.lastFile);
    }
    // A file replaces the last one, so that the small volume never fills.
    bool WriteThroughVolume(Disk& disk) {
        const fs::path mountPoint = MountPoint(disk);
        const std::string name = "file-" + std::to_string(random_());
        {
            // The block closes the file, which flushes it before it is read back. The test process
            // writes here itself, not a program run as the worker's user.
            std::ofstream file(mountPoint / name, std::ios::binary);
            file << ContentOf(name);
        }
        // The stream's state is not looked at; a failed open or write shows as a difference here.
        if (!Check(disk, ReadBack(mountPoint / name) == ContentOf(name), "written through " + mountPoint.string()))
            return false;
        // Removed only after the new file has read back, so two files exist for a moment.
        if (!disk.lastFile.empty()) fs::remove(mountPoint / disk.lastFile);
        disk.lastFile = name;
        return true;
    }
    // Derived from the name, so files of different names differ and one volume's data in another
    // is noticed. "file-123" has 8 characters and gives 4096 bytes.
    static std::string ContentOf(const std::string& name) {
        std::string content;
        for (int block = 0; block < 512; ++block) content += name;
        return content;
    }
    // A file that cannot be opened gives an empty string, which never equals ContentOf of a name.
    static std::string ReadBack(const fs::path& file) {
        std::ifstream stream(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }
    // An empty directory of the worker's user.
    void MakeMountPoint(const fs::path& directory) const {
        fs::create_directory(directory);
        // Without a user the owner is root; the number serves as user and as group.
        const uid_t owner = user_.value_or(0);
        if (::chown(directory.c_str(), owner, owner) != 0)
            throw std::runtime_error("cannot chown " + directory.string());
    }
    // Stays the same when the disk is renamed.
    static fs::path MountPoint(const Disk& disk) {
        // The first six characters survive each rename: disk-0.cd and disk-0-1-2.cd both give
        // files-disk-0.
        return disk.directory / ("files-" + fs::path(disk.path).filename().string().substr(0, 6));
    }

    bool Expect(Disk& disk, const std::vector<std::string>& arguments, const std::string& input, int exitCode) {
        const ProgramResult result = Run(disk, arguments, input);
        return Check(disk, result.exitCode == exitCode,
                     Describe(arguments, result) + " (expected exit code " + std::to_string(exitCode) + ")");
    }
    // Every request passes through here, so this is where they are counted and remembered.
    // --password-stdin is given even to requests that need no password; their input is empty.
    ProgramResult Run(Disk& disk, const std::vector<std::string>& arguments, const std::string& input) {
        ++requests_;
        std::vector<std::string> full = {"--socket", socket_, "--password-stdin"};
        full.insert(full.end(), arguments.begin(), arguments.end());
        ProgramResult result = RunProgram(cryptodisk_, full, {input, user_, requestBound});
        // Without the error output, which keeps the history to one short line for each request.
        disk.history.push_back(Describe(arguments, {result.exitCode, "", ""}));
        if (disk.history.size() > 8) disk.history.pop_front();
        return result;
    }
    // Runs on the worker's thread. ADD_FAILURE records the failure but does not leave the
    // function, so the callers have to act on the result.
    bool Check(Disk& disk, bool holds, const std::string& what) const {
        if (holds) return true;
        std::string history;
        for (const std::string& request : disk.history) history += "\n  " + request;
        ADD_FAILURE() << "user " << (user_ ? *user_ : 0) << ", " << disk.path << ": " << what << "\nafter:" << history;
        return holds;
    }
    static std::string Describe(const std::vector<std::string>& arguments, const ProgramResult& result) {
        std::ostringstream text;
        for (const std::string& argument : arguments) text << argument << " ";
        text << "-> exit code " << result.exitCode << (result.exitCode == -1 ? " (no answer in time)" : "") << ": "
             << result.err;
        return text.str();
    }

    std::string cryptodisk_;
    std::string socket_;
    // No value stands for root: MakeMountPoint and Check read it as 0.
    std::optional<uid_t> user_;
    std::minstd_rand random_;
    std::vector<Disk> disks_;
    int requests_ = 0;
    int mounts_ = 0;
};

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips come before directory_ is set, so that TearDown finds nothing to remove.
        if (::geteuid() != 0) GTEST_SKIP() << "two users driving the daemon needs root";
        if (threadSanitizer) GTEST_SKIP() << "a ThreadSanitizer build serves too few requests to tell a leak";
        directory_ = fs::temp_directory_path() / ("cryptodiskd-soak-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_ / "run");
        // Set explicitly, whatever the umask: the other user has to pass through here to the
        // socket and to its home.
        fs::permissions(directory_, fs::perms(0755));
        fs::permissions(directory_ / "run", fs::perms(0755));
        programs_.emplace(nobody);
    }
    void TearDown() override {
        // The daemon goes first, because its socket and state lie below the directory removed
        // next.
        daemon_.reset();
        if (!directory_.empty()) fs::remove_all(directory_);
    }

    // A home directory that only `user` may enter.
    fs::path HomeOf(const std::string& name, uid_t user) {
        const fs::path home = directory_ / name;
        fs::create_directories(home);
        EXPECT_EQ(::chown(home.c_str(), user, user), 0);
        fs::permissions(home, fs::perms(0700));
        return home;
    }
    std::string Socket() const { return (directory_ / "run" / "cryptodiskd.sock").string(); }

    // Runs every worker until `deadline` at once; false when one of them met a wrong outcome.
    static bool RunAll(std::vector<Worker>& workers, Clock::time_point deadline) {
        // Written by several threads. One worker's failure does not stop the others, which go on
        // to the deadline.
        std::atomic<bool> allHeld = true;
        std::vector<std::thread> threads;
        for (Worker& worker : workers)
            threads.emplace_back([&worker, &allHeld, deadline] {
                if (!worker.RunUntil(deadline)) allHeld = false;
            });
        // The threads hold references to the workers and to allHeld, so they must end before this
        // returns; the vector must not grow meanwhile.
        for (std::thread& thread : threads) thread.join();
        return allHeld;
    }
    // The footprint once the daemon has finished what ended just before: its
    // descriptors down to `descriptorsAtMost` and its resident memory no
    // longer falling (the lowest seen), so that what the last requests still
    // held is not counted.
    DaemonFootprint SettledFootprint(long descriptorsAtMost) const {
        DaemonFootprint settled = FootprintOf(daemon_->Pid());
        int steady = 0;
        // Waits at most 100 times 100 ms, about 10 seconds. It ends earlier once the descriptors
        // are within the limit and five samples in a row brought no new low; if that never comes,
        // the caller's comparison sees the last count.
        for (int attempt = 0; attempt < 100 && (settled.descriptors > descriptorsAtMost || steady < 5); ++attempt) {
            std::this_thread::sleep_for(100ms);
            const DaemonFootprint now = FootprintOf(daemon_->Pid());
            // Only a new low starts the count again: after 5000 and 4900, a sample of 4950 or 4900
            // counts as steady.
            steady = now.residentKiB < settled.residentKiB ? 0 : steady + 1;
            settled.descriptors = now.descriptors;
            settled.residentKiB = std::min(settled.residentKiB, now.residentKiB);
        }
        return settled;
    }

    fs::path directory_;
    std::optional<ReachablePrograms> programs_;
    std::unique_ptr<BackgroundProgram> daemon_;
};

TEST_F(SoakTest, TwoUsersDriveADozenDisksAndTheDaemonStaysFlat) {
    daemon_ = StartDaemon(Socket(), (directory_ / "state").string());
    ASSERT_NE(daemon_, nullptr);
    // HomeOf creates the probe directory, which the mount point on the next line needs.
    const fs::path probeDisk = HomeOf("probe", 0) / "probe.cd";
    fs::create_directory(directory_ / "probe" / "files");
    const ProgramResult created =
        RunProgram(programs_->Cryptodisk(),
                   {"--socket", Socket(), "--password-stdin", "create", probeDisk.string(), "--size", "8M"},
                   {"secret\n", std::nullopt});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const ProgramResult probe = RunProgram(programs_->Cryptodisk(),
                                           {"--socket", Socket(), "--password-stdin", "mount", probeDisk.string(),
                                            "--format", "--mountpoint", (directory_ / "probe" / "files").string()},
                                           {"secret\n", std::nullopt});
    // Found out before the workers start, since they would take this exit code for a wrong
    // outcome.
    if (probe.exitCode == cryptodisk::exitNotAvailable) GTEST_SKIP() << "mounting is not available: " << probe.err;
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    // Has to be unmounted again, or the search of the mount table at the end would find it.
    ASSERT_EQ(RunProgram(programs_->Cryptodisk(), {"--socket", Socket(), "unmount", probeDisk.string()}).exitCode, 0);

    std::vector<Worker> workers;
    for (int index = 0; index < workersPerUser; ++index) {
        const std::string suffix = std::to_string(index);
        // Seeds 1, 3 and 5 go to root's workers, 2, 4 and 6 to the others, so no two draw the same
        // sequence.
        workers.emplace_back(programs_->Cryptodisk(), Socket(), std::nullopt, HomeOf("root-" + suffix, 0),
                             unsigned(2 * index + 1));
        workers.emplace_back(programs_->Cryptodisk(), Socket(), nobody, HomeOf("nobody-" + suffix, nobody),
                             unsigned(2 * index + 2));
    }
    const auto duration = SoakDuration();
    // A quarter of the time: 15 of 60 seconds, which leaves 45 for the second run.
    ASSERT_TRUE(RunAll(workers, Clock::now() + duration / 4)) << "during the warm-up";
    // No limit on the descriptors is known yet, so this waits for the memory alone.
    const DaemonFootprint warm = SettledFootprint(std::numeric_limits<long>::max());
    int requestsBefore = 0;
    for (const Worker& worker : workers) requestsBefore += worker.Requests();

    const bool held = RunAll(workers, Clock::now() + duration - duration / 4);
    // Waits for the same limit that is checked below, so descriptors still being closed are not
    // taken for a leak.
    const DaemonFootprint end = SettledFootprint(warm.descriptors + fdAllowance);
    int requests = 0, mounts = 0;
    for (const Worker& worker : workers) requests += worker.Requests(), mounts += worker.Mounts();
    // Comes before the comparisons: a worker that stopped early may have left disks mounted, which
    // would blur them.
    ASSERT_TRUE(held);
    RecordProperty("requests", requests);
    // A leak of one descriptor per request then exceeds the allowance of 4 by far.
    EXPECT_GT(requests - requestsBefore, 100) << "too few requests after the warm-up to tell a leak";
    EXPECT_GT(mounts, 10) << "too few volumes mounted to tell a leak";
    EXPECT_LE(end.descriptors, warm.descriptors + fdAllowance)
        << "open descriptors after the warm-up " << warm.descriptors << ", at the end " << end.descriptors << ", after "
        << requests - requestsBefore << " requests";
    if (residentMemoryTells) {
        EXPECT_LE(end.residentKiB, warm.residentKiB + rssAllowanceKiB)
            << "resident KiB after the warm-up " << warm.residentKiB << ", at the end " << end.residentKiB;
    }
    std::cout << "soak: " << requests << " requests, " << mounts << " mounts; descriptors " << warm.descriptors
              << " -> " << end.descriptors << ", resident KiB " << warm.residentKiB << " -> " << end.residentKiB
              << "\n";

    // The process id keeps another daemon's mounts out of the search, and the dash after it keeps
    // 123 from matching 1234.
    const std::string devices = "zel-warden/" + std::to_string(daemon_->Pid()) + "-";
    EXPECT_EQ(MountsMentioning(directory_.string()) + MountsMentioning(devices), "") << "left mounted";
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_EQ(MountsMentioning(directory_.string()), "") << "left mounted after the daemon stopped";
}

}  // namespace
}  // namespace tools_test
