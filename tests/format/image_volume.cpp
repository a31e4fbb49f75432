/*
 * Gives a format test a disposable volume and ways to inspect it afterwards. The constructor makes
 * a temporary directory, a sparse image and a neighbouring file, then binds the image to a free
 * drive letter; the destructor unbinds it and deletes the directory. Checks read the image file
 * directly, while label and cluster size come from running ntfs-3g tools through RunTool.
 */
#include "image_volume.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "win32/drive_map.h"

extern char** environ;

namespace format_test {
namespace {

constexpr const char* otherFileContent = "not for formatting\n";

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The ntfs-3g tools live in the system's program directories, not always in PATH.
std::string ToolPath(const std::string& name) {
    for (const char* directory : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (access((directory + name).c_str(), X_OK) == 0) return directory + name;
    }
    return name;
}

}  // namespace

// The exit code stays -1 when the program cannot be started or is ended by a signal. Without
// capture, nothing but this process holds the pipe's write end, so the read loop ends at once and
// the output is empty.
ToolResult RunTool(const std::vector<std::string>& arguments, bool captureOutput) {
    int pipeEnds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the duplicates
    // made on 1 and 2 do not inherit that flag and stay open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    // argv needs writable char pointers, and these point into this copy, so its strings must not
    // change until the program has been started.
    std::vector<std::string> copy = arguments;
    copy[0] = ToolPath(copy[0]);
    std::vector<char*> argv;
    for (std::string& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Has to happen before the loop: while this process holds a write end, read never reports end
    // of file.
    close(pipeEnds[1]);
    ToolResult result;
    char buffer[4096];
    // The output is drained before waitpid, because a program that fills the pipe would block and
    // never exit.
    for (ssize_t count; (count = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, count);
    close(pipeEnds[0]);
    if (error) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

WCHAR FreeDriveLetter() {
    // Bit 0 stands for A, so P is tested as bit 15. The search ends at Y; Z is not tried.
    const DWORD bound = GetLogicalDrives();
    for (WCHAR letter = u'P'; letter < u'Z'; ++letter) {
        if (!(bound & (DWORD{1} << (letter - u'A')))) return letter;
    }
    throw std::runtime_error("no free drive letter");
}

ImageVolume::ImageVolume(std::size_t size) {
    char pattern[] = "/tmp/format_test.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    directory_ = pattern;
    imagePath_ = directory_ + "/volume.img";
    otherFilePath_ = directory_ + "/other.txt";
    std::ofstream(otherFilePath_) << otherFileContent;
    std::ofstream(imagePath_, std::ios::binary).close();
    // Growing the empty file leaves a hole that reads as zeros, so a new image passes
    // ImageIsAllZeros without its size being written to disk.
    std::filesystem::resize_file(imagePath_, size);
    letter_ = FreeDriveLetter();
    if (!ZelBindDriveLetter(letter_, imagePath_.c_str(), nullptr)) throw std::runtime_error("bind");
}

ImageVolume::~ImageVolume() {
    // The letter is released before its image is deleted. The error_code form of remove_all
    // reports failure without throwing from the destructor.
    ZelUnbindDriveLetter(letter_);
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
}

std::u16string ImageVolume::Drive() const { return std::u16string{letter_, u':', u'\\'}; }

bool ImageVolume::ImageIsAllZeros() const {
    const std::string content = ReadFile(imagePath_);
    return content.find_first_not_of('\0') == std::string::npos;
}

void ImageVolume::FillImageWith(char byte) {
    const auto size = std::filesystem::file_size(imagePath_);
    // Opening with in as well keeps the file from being truncated, so the bytes are overwritten in
    // place and the size stays the same.
    std::ofstream(imagePath_, std::ios::binary | std::ios::in) << std::string(size, byte);
}

std::size_t ImageVolume::SectorsFilledWith(char byte) const {
    constexpr std::size_t sectorSize = 512;
    const std::string content = ReadFile(imagePath_);
    std::size_t count = 0;
    // An incomplete sector at the end is not counted: 1300 bytes give offsets 0 and 512, since
    // 1024 + 512 exceeds the size.
    for (std::size_t offset = 0; offset + sectorSize <= content.size(); offset += sectorSize) {
        const auto sector = content.begin() + static_cast<std::ptrdiff_t>(offset);
        if (std::all_of(sector, sector + sectorSize, [byte](char value) { return value == byte; })) ++count;
    }
    return count;
}

// A boot sector starts with a three-byte jump, followed by the eight-character OEM name, padded
// with spaces.
bool ImageVolume::ImageHoldsNtfs() const { return ReadFile(imagePath_).substr(3, 8) == "NTFS    "; }

bool ImageVolume::OtherFileIsUntouched() const { return ReadFile(otherFilePath_) == otherFileContent; }

std::string ImageVolume::Label() const {
    std::string output = RunTool({"ntfslabel", imagePath_}).output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Parsing stops at the first character after the digits. A tool that cannot run or prints no such
// field gives 0.
unsigned ImageVolume::ClusterSize() const {
    const std::string output = RunTool({"ntfsinfo", "-m", imagePath_}).output;
    const std::string field = "Cluster Size: ";
    const std::size_t start = output.find(field);
    if (start == std::string::npos) return 0;
    return static_cast<unsigned>(std::strtoul(output.c_str() + start + field.size(), nullptr, 10));
}

}  // namespace format_test
