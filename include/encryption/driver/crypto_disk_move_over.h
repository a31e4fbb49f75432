// A container that takes the place of an existing file in one step: answered
// (interface id 0x3D7B9E41) by the disk objects that answer ICryptoDisk, for
// a container that must replace another file without a moment in which the
// path names nothing, as a converted disk replaces its older file.
#pragma once

#include "zel/object.h"

namespace encryption::driver {

struct ICryptoDiskMoveOver : zel::IObject {
    static constexpr zel::iid_t iid = 0x3D7B9E41;

    // Syncs the container file, then renames it over the file at
    // `targetPath` (drive-letter form, same volume) in one atomic step: at
    // every instant the target path names the file it named or the container.
    // A symbolic link there is replaced itself, never followed. The new name
    // is durable on success, and the container's path is the target's.
    // eFileNotFound when neither a regular file nor a link (to an existing
    // file) is at the target, or the container's file is no longer at its
    // path; eSharingViolation when the target is held by a process (a
    // container mounted or changed) or is a container open in this service;
    // eInvalidArgument when the target is the container itself.
    virtual zel::result_t MoveOver(const char16_t* targetPath) = 0;

protected:
    ~ICryptoDiskMoveOver() = default;
};

}  // namespace encryption::driver
