#include "conversion_guard.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "disk_kind.h"
#include "interruption.h"

namespace cryptodisk {
namespace {

namespace fs = std::filesystem;

// The name without its extension, as the conversion names its files.
std::string Stem(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool IsTag(const std::string& text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t index = 1; index + 1 < text.size(); ++index) {
        const bool dash = index == 9 || index == 14 || index == 19 || index == 24;
        if (dash ? text[index] != '-' : !std::isxdigit(static_cast<unsigned char>(text[index]))) return false;
    }
    return true;
}

bool IsSetAside(const std::string& name, const std::string& stem) {
    return name.rfind(stem + "_legacy_", 0) == 0 && IsTag(name.substr(stem.size() + 8));
}

}  // namespace

ConversionGuard::ConversionGuard(std::string path, OutcomePrinter& printer)
    : path_(std::move(path)), printer_(printer), before_(ConversionFiles()) {}

std::set<std::string> ConversionGuard::ConversionFiles() const {
    std::set<std::string> found;
    const fs::path disk(path_);
    const std::string stem = Stem(disk.filename().string());
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(disk.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        const bool temporary = name.rfind(stem + "_", 0) == 0 && IsTag(name.substr(stem.size() + 1));
        if (temporary || IsSetAside(name, stem)) found.insert(entry.path().string());
    }
    return found;
}

int ConversionGuard::Run(const std::function<int()>& convert) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return convert();
    if (child == 0) std::exit(convert());
    const sigset_t signals = TerminationSignals();
    const timespec interval{0, 100 * 1000 * 1000};
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const int signal = ::sigtimedwait(&signals, nullptr, &interval);
        if (signal <= 0) continue;
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return Stop(signal);
    }
}

int ConversionGuard::Stop(int signal) {
    const std::string stem = Stem(fs::path(path_).filename().string());
    std::error_code error;
    for (const std::string& file : ConversionFiles()) {
        if (before_.count(file)) continue;
        const bool setAside = IsSetAside(fs::path(file).filename().string(), stem);
        if (setAside && !fs::exists(path_, error))
            fs::rename(file, path_, error);  // the older disk, moved aside just before the exchange
        else
            fs::remove(file, error);  // the unfinished container, or the older disk after a finished exchange
    }
    if (ProbeDisk(path_) == DiskKind::CryptoDisk) {
        printer_.Note("the conversion of " + path_ + " had finished when " + SignalName(signal) + " came");
        return printer_.Succeed("Converted " + path_ + " into the current format.", {}, {{"path", path_}});
    }
    return printer_.Fail("Stopped the conversion of " + path_ + " on " + SignalName(signal) +
                             "; the older disk is as it was and no temporary file is left",
                         128 + signal);
}

}  // namespace cryptodisk
