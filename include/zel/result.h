// Result codes of the zel framework.
//
// A result code is a signed 32-bit number: negative is a failure, zero and
// positive values are successes. sFalse (1) is the "no" answer of yes/no
// queries. The texts of the codes live with the module's result code table.
#pragma once

#include <cstdint>

namespace zel {

using result_t = std::int32_t;

// Failure codes are written as unsigned literals because 0x80000040 is larger than a signed 32-bit
// number can hold. The cast keeps the bits and turns the top one into the sign: 0x80000001 becomes
// -2147483647, so Failed sees it as a failure. A new failure code must therefore have its top bit
// set, or it would pass as a success.
constexpr result_t MakeResult(std::uint32_t value) { return static_cast<result_t>(value); }
// Looks at the sign alone, so sFalse does not count as a failure. Code that needs the answer to a
// yes/no query must compare with sOk as well.
constexpr bool Failed(result_t result) { return result < 0; }
// The exact opposite of Failed, so Succeeded(sFalse) is true.
constexpr bool Succeeded(result_t result) { return result >= 0; }

inline constexpr result_t sOk = 0;
// A success that carries no result. IFieldErrorContext::GetNext answers it with a null link at the
// end of the chain, so a loop that tests only Succeeded would go on to use that null.
inline constexpr result_t sFalse = 1;

// General codes.
inline constexpr result_t eInterfaceNotSupported = MakeResult(0x80000001);
// In the general codes bits 16 to 30 are 0 and the low 16 bits tell the codes apart. The numbers
// have gaps, so a code cannot be worked out from its position in the list.
inline constexpr result_t eUnexpected = MakeResult(0x80000040);
inline constexpr result_t eOutOfMemory = MakeResult(0x80000041);
inline constexpr result_t eNotSupported = MakeResult(0x80000042);
inline constexpr result_t eNotImplemented = MakeResult(0x80000043);
// IStructSerializer::Write answers this when the output range is smaller than the size Measure
// gives, so call Measure first to size the buffer.
inline constexpr result_t eBufferTooSmall = MakeResult(0x80000044);
inline constexpr result_t eAccessDenied = MakeResult(0x80000045);
inline constexpr result_t eInvalidArgument = MakeResult(0x80000046);
inline constexpr result_t eNotMatched = MakeResult(0x8000004A);
inline constexpr result_t eUnspecified = MakeResult(0x8000004B);
// Not the same value as eFileNotFound (0x80010102) or ePathNotFound (0x80010103); a test for one
// does not catch the others.
inline constexpr result_t eNotFound = MakeResult(0x8000004C);
// Negative like its neighbours, so Failed(eFound) is true in spite of the wording. The same holds
// for eAlreadyDone and eNeedReboot.
inline constexpr result_t eFound = MakeResult(0x8000004D);
inline constexpr result_t eLocked = MakeResult(0x8000004F);
inline constexpr result_t eNotLocked = MakeResult(0x80000050);
inline constexpr result_t eOperationCancelled = MakeResult(0x80000051);
inline constexpr result_t eMethodNotFound = MakeResult(0x80000057);
inline constexpr result_t eStackIsEmpty = MakeResult(0x80000058);
inline constexpr result_t eMediaError = MakeResult(0x80000059);
inline constexpr result_t eInvalidSignature = MakeResult(0x8000005A);
inline constexpr result_t eInvalidVersion = MakeResult(0x8000005B);
inline constexpr result_t eInvalidSize = MakeResult(0x8000005C);
inline constexpr result_t eInvalidType = MakeResult(0x8000005D);
inline constexpr result_t eInvalidIndex = MakeResult(0x8000005E);
inline constexpr result_t eOutOfSpace = MakeResult(0x80000062);
inline constexpr result_t eNotReady = MakeResult(0x80000063);
inline constexpr result_t eLessThan = MakeResult(0x80000064);
inline constexpr result_t eMoreThan = MakeResult(0x80000065);
inline constexpr result_t eProhibited = MakeResult(0x80000066);
inline constexpr result_t eAlreadyDone = MakeResult(0x80000067);
inline constexpr result_t eNeedReboot = MakeResult(0x80000068);
inline constexpr result_t eBasesCorrupted = MakeResult(0x80000069);
inline constexpr result_t eInvalidState = MakeResult(0x8000006A);
inline constexpr result_t eNotInitialized = MakeResult(0x8000006B);
inline constexpr result_t eInsufficientResources = MakeResult(0x8000006C);
inline constexpr result_t eInvalidResult = MakeResult(0x80000071);
inline constexpr result_t eUnknownException = MakeResult(0x80000072);
inline constexpr result_t eRequireViolation = MakeResult(0x80000073);
inline constexpr result_t eInvariantViolation = MakeResult(0x80000074);
inline constexpr result_t eEnsureViolation = MakeResult(0x80000075);
inline constexpr result_t eMetaInformationNotFound = MakeResult(0x80000076);
inline constexpr result_t eClassNotFound = MakeResult(0x80000100);
inline constexpr result_t eSettingsRequired = MakeResult(0x80000101);
inline constexpr result_t eUnexpectedSettings = MakeResult(0x80000102);
inline constexpr result_t eWrongSettingsType = MakeResult(0x80000103);
inline constexpr result_t ePropertyNotFound = MakeResult(0x80000180);
inline constexpr result_t eOperationTimeout = MakeResult(0x80000221);

// Platform codes (bits 16-30 hold 1).
inline constexpr result_t ePlatformUnspecified = MakeResult(0x80010100);
// Differs from MakeWin32Result(6), which gives 0x80070006 for the Windows invalid handle error.
// Code that compares results must know which of the two forms it receives.
inline constexpr result_t eInvalidHandle = MakeResult(0x80010101);
inline constexpr result_t eFileNotFound = MakeResult(0x80010102);
inline constexpr result_t ePathNotFound = MakeResult(0x80010103);
inline constexpr result_t eSharingViolation = MakeResult(0x80010104);
inline constexpr result_t eAlreadyExists = MakeResult(0x80010105);
inline constexpr result_t eWaitAbandoned = MakeResult(0x80010106);
inline constexpr result_t eSymbolNotFound = MakeResult(0x80010107);
inline constexpr result_t eSxsIsIncorrect = MakeResult(0x80010108);
inline constexpr result_t eInvalidPathName = MakeResult(0x80010109);
// The numbering goes from 0x80010109 straight to 0x80010110, so the values 0x8001010A to
// 0x8001010F have no name here.
inline constexpr result_t eAnonymousTokenCannotBeOpened = MakeResult(0x80010110);
inline constexpr result_t ePasswordIsInvalid = MakeResult(0x80010111);
inline constexpr result_t eModuleNotFound = MakeResult(0x80010112);
inline constexpr result_t eBadImageSignature = MakeResult(0x80010113);
inline constexpr result_t eCloudFileRequestAborted = MakeResult(0x80010114);
inline constexpr result_t eMemoryMappingFailed = MakeResult(0x80010115);

// A Windows error without a row of its own in the Win32 error mapping.
constexpr result_t MakeWin32Result(std::uint32_t error) { return MakeResult(0x80070000u | (error & 0xFFFFu)); }

}  // namespace zel
