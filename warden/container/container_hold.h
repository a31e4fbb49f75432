// Holds a container file against every other process, and every other open of
// the file, for as long as it lives: while a volume is mounted, a direct
// writer fills it, or its header is rewritten. Holds of one ContainerFile
// nest; the lock ends with the last of them, or with the process.
#pragma once

#include <memory>

#include "zel/result.h"

namespace encryption::warden {

class ContainerFile;

class ContainerHold final {
public:
    // eSharingViolation while another process (or another open of the file)
    // holds it; eAccessDenied when the file is open for reading only.
    static zel::result_t Take(std::shared_ptr<ContainerFile> file, std::unique_ptr<ContainerHold>* hold);
    ~ContainerHold();
    ContainerHold(const ContainerHold&) = delete;
    ContainerHold& operator=(const ContainerHold&) = delete;

private:
    explicit ContainerHold(std::shared_ptr<ContainerFile> file) : file_(std::move(file)) {}

    const std::shared_ptr<ContainerFile> file_;
};

}  // namespace encryption::warden
