/*
 * Turns a result code into a fixed English text for messages. ResultCodeText picks one of two
 * constant tables from the upper bits of the code, and Find scans that table for an exact match. A
 * code without a row gets a fallback text that depends on the table, so the answer is not null.
 * The texts are string literals: they last as long as the program and must not be freed.
 */
#include "frame/result_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zel {
namespace {

struct CodeText {
    std::uint32_t code;
    const char* text;
};

// Row order does not change the answer while the codes are unique; of two rows with the same code,
// the first would win.
constexpr CodeText generalTexts[] = {
    {0x00000000, "No error"},
    {0x00000001, "False"},
    {0x80000001, "Interface not supported"},
    {0x80000040, "Unexpected"},
    {0x80000041, "Out of memory"},
    {0x80000042, "Not supported"},
    {0x80000043, "Not implemented"},
    {0x80000044, "Buffer too small"},
    {0x80000045, "Access denied"},
    {0x80000046, "Invalid argument"},
    {0x8000004A, "Not matched"},
    {0x8000004B, "Unspecified error"},
    {0x8000004C, "Not found"},
    {0x8000004D, "Found"},
    {0x8000004F, "Locked"},
    {0x80000050, "Not locked"},
    {0x80000051, "Operation cancelled"},
    {0x80000057, "Method not found"},
    {0x80000058, "Stack is empty"},
    {0x80000059, "Media error"},
    {0x8000005A, "Invalid signature"},
    {0x8000005B, "Invalid version"},
    {0x8000005C, "Invalid size"},
    {0x8000005D, "Invalid type"},
    {0x8000005E, "Invalid index"},
    {0x80000062, "Out of space"},
    {0x80000063, "Not ready"},
    {0x80000064, "Less than"},
    {0x80000065, "More than"},
    {0x80000066, "Prohibited"},
    {0x80000067, "Already done"},
    {0x80000068, "Need reboot"},
    {0x80000069, "Bases corrupted"},
    {0x8000006A, "Invalid state"},
    {0x8000006B, "Not initialized"},
    {0x8000006C, "Insufficient resources"},
    {0x80000071, "Invalid result"},
    {0x80000072, "Unknown exception"},
    {0x80000076, "Meta information not found"},
    {0x80000100, "Class not found"},
    {0x80000101, "Settings are required"},
    {0x80000102, "Unexpected settings"},
    {0x80000103, "Wrong settings type"},
    {0x80000180, "Property not found"},
    {0x80000221, "Operation timeout"},
};

// Rows here need 0x0001 in bits 16 to 30. ResultCodeText selects this table by those bits, so a
// row without them could not be found.
constexpr CodeText platformTexts[] = {
    {0x80010100, "Unspecified platform error"},
    {0x80010101, "Invalid handle"},
    {0x80010102, "File not found"},
    {0x80010103, "Path not found"},
    {0x80010104, "Sharing violation"},
    {0x80010105, "Already exists"},
    {0x80010106, "Wait abandoned"},
    {0x80010107, "Symbol not found"},
    {0x80010108, "Sxs is incorrect"},
    {0x80010109, "Invalid path name"},
    {0x80010110, "Cannot open an anonymous level security token"},
    {0x80010111, "Password is invalid"},
    {0x80010112, "Module not found"},
    {0x80010113, "System image bad signature"},
    {0x80010114, "Cloud file request aborted"},
    {0x80010115, "Memory mapping failed"},
};

// Size is deduced from the table passed in, so a new row needs no change here.
template <std::size_t Size>
const char* Find(const CodeText (&table)[Size], std::uint32_t code, const char* unknown) {
    const auto* found = std::find_if(std::begin(table), std::end(table),
                                     [code](const CodeText& entry) { return entry.code == code; });
    return found == std::end(table) ? unknown : found->text;
}

}  // namespace

const char* ResultCodeText(result_t result) noexcept {
    // The tables hold unsigned codes, so the comparison is done on the unsigned form.
    const auto code = static_cast<std::uint32_t>(result);
    // The mask ignores the top bit and the low 16 bits. 0x80010102 leaves 0x00010000 and goes to
    // the platform table; 0x80000041 leaves 0 and goes to the general one.
    if ((code & 0x7FFF0000u) == 0x00010000u) return Find(platformTexts, code, "Unknown platform result code");
    return Find(generalTexts, code, "Unknown result code");
}

}  // namespace zel
