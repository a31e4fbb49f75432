// Opens files as byte streams (interface id 0x5E5D84C0). Safe for concurrent use.
#pragma once

#include <cstdint>

#include "zel/io.h"
#include "zel/object.h"

namespace zel {

// Bits of `access`, `share`, and the open modes and attribute bits of CreateFileW.
inline constexpr std::uint32_t fileAccessRead = 1u << 0;
inline constexpr std::uint32_t fileAccessWrite = 1u << 1;
inline constexpr std::uint32_t fileAccessExecute = 1u << 2;
inline constexpr std::uint32_t fileShareRead = 1u << 0;
inline constexpr std::uint32_t fileShareWrite = 1u << 1;
inline constexpr std::uint32_t fileShareDelete = 1u << 2;
inline constexpr std::uint32_t fileCreateAlways = 1;  // creates or truncates
inline constexpr std::uint32_t fileOpenExisting = 4;  // fails on a missing file
inline constexpr std::uint32_t fileAttributeReadOnly = 0x01;
inline constexpr std::uint32_t fileAttributeHidden = 0x02;
inline constexpr std::uint32_t fileAttributeSystem = 0x04;
inline constexpr std::uint32_t fileAttributeArchive = 0x20;

struct IFileFactory : IObject {
    static constexpr iid_t iid = 0x5E5D84C0;

    // Opens (fileOpenExisting) or creates (fileCreateAlways) the file at the
    // zero-terminated UTF-16 path; *stream gets a stream with one reference
    // for the caller, null on failure. Other open modes: 0x80000046.
    virtual result_t CreateFileW(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                 std::uint32_t openMode, std::uint32_t attributes, IIO** stream) = 0;

protected:
    ~IFileFactory() = default;
};

}  // namespace zel
