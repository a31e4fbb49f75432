// cryptodisk-demo: starts a host, loads the crypto disk module and lives the
// whole life of crypto disks through the module's manager: create, mount,
// use the volume, unmount, change the password, rename, convert an
// older-format disk, delete. Every event is shown as it arrives.
//
//   cryptodisk-demo [--module PATH] [--offer]
//
// --offer tells instead which of the module's classes and the host's
// services exist.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "disk_life_demo.h"
#include "host/host.h"
#include "offer_report.h"

namespace {

// The demo keeps no state: it works in a directory of its own that goes with it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cryptodisk-demo-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

int Usage() {
    std::cerr << "usage: cryptodisk-demo [--module PATH] [--offer]\n";
    return 2;
}

}  // namespace

int main(int argumentCount, char** arguments) {
    zel::host::HostOptions options;
    bool offer = false;
    for (int index = 1; index < argumentCount; ++index) {
        const std::string_view argument = arguments[index];
        if (argument == "--module" && index + 1 < argumentCount) {
            options.modulePath = arguments[++index];
        } else if (argument == "--offer") {
            offer = true;
        } else {
            return Usage();
        }
    }
    ScratchDirectory scratch;
    if (scratch.Path().empty()) {
        std::cerr << "cryptodisk-demo: cannot create a temporary directory\n";
        return 1;
    }
    options.stateDirectory = scratch.Path() / "state";
    try {
        zel::host::Host host(options);
        if (offer) {
            std::cout << "Crypto disk demo: a host of the zel framework with the crypto disk module loaded.\n\n";
            demo::ReportModuleClasses(host, std::cout);
            demo::ReportHostServices(host, std::cout);
            demo::ReportDriveMap(std::cout);
            return 0;
        }
        std::filesystem::create_directory(scratch.Path() / "disks");
        demo::DiskLifeDemo life(host, scratch.Path() / "disks", std::cout, isatty(STDOUT_FILENO) != 0);
        return life.Run() ? 0 : 1;
    } catch (const std::exception& exception) {
        std::cerr << "cryptodisk-demo: " << exception.what() << "\n";
        return 1;
    }
}
