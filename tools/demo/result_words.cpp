/*
 * Turns a result code into a short phrase with the code beside it, by a linear search through a
 * constant table and a generic sentence for codes the table lacks.
 */
#include "result_words.h"

#include <cstdio>

namespace demo {
namespace {

struct Words {
    zel::result_t result;
    const char* words;
};

// The first matching row wins, so a second row for the same code would never be used.
constexpr Words knownResults[] = {
    {zel::sOk, "works"},
    {zel::eNotImplemented, "not built yet"},
    {zel::eNotFound, "not provided"},
    {zel::eInterfaceNotSupported, "does not offer that interface"},
    {zel::eOutOfMemory, "out of memory"},
    {zel::eNotInitialized, "not set up"},
    {zel::eAccessDenied, "access denied"},
    {zel::eUnexpected, "failed unexpectedly"},
    {zel::eFileNotFound, "no such file"},
    {zel::ePathNotFound, "no such directory"},
    {zel::eAlreadyExists, "already exists"},
    {zel::eOperationCancelled, "cancelled"},
    {zel::MakeResult(0xAF160002), "wrong password"},
    {zel::MakeResult(0xAF160005), "already mounted"},
    {zel::MakeResult(0xAF160006), "not mounted"},
    {zel::MakeResult(0xAF160007), "busy"},
    {zel::MakeResult(0xAF160008), "locked after too many wrong passwords"},
};

}  // namespace

// The number is part of the text in both cases. An unlisted code 0x00000001 that Failed doesn't
// count as a failure gives "answers with 0x00000001".
std::string ResultInWords(zel::result_t result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(result));
    for (const Words& entry : knownResults) {
        if (entry.result == result) return std::string(entry.words) + " (" + code + ")";
    }
    return std::string(zel::Failed(result) ? "fails" : "answers") + " with " + code;
}

}  // namespace demo
