// cryptodisk-demo: starts a host, loads the crypto disk module and tells what
// it offers so far.
//
//   cryptodisk-demo [--module PATH]
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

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
    std::cerr << "usage: cryptodisk-demo [--module PATH]\n";
    return 2;
}

}  // namespace

int main(int argumentCount, char** arguments) {
    zel::host::HostOptions options;
    for (int index = 1; index < argumentCount; ++index) {
        const std::string_view argument = arguments[index];
        if (argument == "--module" && index + 1 < argumentCount) {
            options.modulePath = arguments[++index];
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
        std::cout << "Crypto disk demo: a host of the zel framework with the crypto disk module loaded.\n\n";
        demo::ReportModuleClasses(host, std::cout);
        demo::ReportHostServices(host, std::cout);
        demo::ReportDriveMap(std::cout);
    } catch (const std::exception& exception) {
        std::cerr << "cryptodisk-demo: " << exception.what() << "\n";
        return 1;
    }
    return 0;
}
