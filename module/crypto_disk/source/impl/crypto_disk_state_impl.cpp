/*
 * Counts wrong passwords for each disk and reports a disk as locked for a while once the count
 * reaches a limit. PasswordIsInvalid raises the count, PasswordIsValid clears it and IsLocked
 * evaluates it. The counts are loaded from the data storage in FinalConstruct and written back by
 * SaveSettings. lock_ guards settings_, and SaveSettings takes it again while its callers hold it,
 * so it has to be recursive.
 */
#include "impl/crypto_disk_state_impl.h"

#include <algorithm>
#include <limits>
#include <string>

#include "encryption/common/protected_blob.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "win32/time.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// Joins the two 32-bit halves into one count of 100 ns units; the high half is widened first, so
// the shift loses nothing.
std::uint64_t CurrentFileTime() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
}

// A view of the caller's memory, not a copy, without the terminator: "abc" gives 6 bytes. Null
// gives an empty range.
zel::ConstByteRange PasswordBytes(const char16_t* password) {
    if (!password) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(password);
    return {bytes, bytes + 2 * std::char_traits<char16_t>::length(password)};
}

}  // namespace

CryptoDiskStateImpl::CryptoDiskStateImpl(zel::IServiceLocator* locator) : zel::HostServiceProviders(locator) {}

zel::result_t CryptoDiskStateImpl::FinalConstruct() {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), memoryProtector_));
        ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), storageSerializer_));
        ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), dataStorage_));
        LoadSettings();
    });
}

void CryptoDiskStateImpl::LoadSettings() {
    const std::lock_guard guard(lock_);
    zel::Ref<zel::IStorageReader> reader;
    const zel::result_t opened = dataStorage_->OpenForReading(storageKey, reader.Receive());
    // Nothing stored yet is no error; the settings keep their initial state.
    if (opened == zel::eNotFound || opened == zel::ePathNotFound) return;
    ZEL_CHECK_RESULT(opened, "Unable to open the stored state.");
    // Read into a local, so that a failed read leaves settings_ as it was.
    CryptoDiskState state;
    ZEL_CHECK_RESULT(storageSerializer_->ReadRecord(MakeRecordReference(state), reader.Get()),
                     "Unable to read the stored state.");
    settings_.state = std::move(state);
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " settings were loaded";
}

void CryptoDiskStateImpl::SaveSettings() {
    const std::lock_guard guard(lock_);
    try {
        dataStorage_->RemoveValue(storageKey);
        zel::Ref<zel::IStorageWriter> writer;
        ZEL_CHECK_RESULT(dataStorage_->OpenForWriting(storageKey, writer.Receive()),
                         "Unable to open the state for writing.");
        ZEL_CHECK_RESULT(storageSerializer_->WriteRecord(MakeRecordReference(settings_.state), writer.Get()),
                         "Unable to write the state.");
        // Releases the writer before the commit, so that none is still open on the value.
        writer.Reset();
        ZEL_CHECK_RESULT(dataStorage_->Commit(), "Unable to commit the state.");
    } catch (...) {
        // The removal and a partial value must never become durable.
        dataStorage_->Rollback();
        throw;
    }
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " settings were saved";
}

// The pointer leads into the vector: it holds only under lock_ and until a record is added or
// erased.
WrongPassword* CryptoDiskStateImpl::FindRecord(const DiskId& id) {
    auto& records = settings_.state.wrongPasswordMap;
    const auto found = std::find_if(records.begin(), records.end(), [&](const WrongPassword& record) {
        return record.id == id;
    });
    return found == records.end() ? nullptr : &*found;
}

zel::result_t CryptoDiskStateImpl::PasswordIsInvalid(DiskId id, const char16_t* password) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        const std::lock_guard guard(lock_);
        zel::ByteVector blob;
        common::detail::ProtectMemory(PasswordBytes(password), memoryProtector_.Get(), blob);
        // Repeating the last wrong password is not counted and does not renew the time: A, A, B
        // counts 2, but A, B, A counts 3, as only the latest is remembered. These blobs are not
        // part of the saved state.
        const auto last = settings_.lastWrongPasswords.find(id);
        if (last != settings_.lastWrongPasswords.end() &&
            common::detail::ProtectedBlobsEqual(last->second, blob, memoryProtector_.Get())) {
            return;
        }
        if (WrongPassword* record = FindRecord(id)) {
            // Saturating: a wrapped count would unlock the disk.
            if (record->count < std::numeric_limits<std::uint32_t>::max()) ++record->count;
            record->lastTime = CurrentFileTime();
        } else {
            settings_.state.wrongPasswordMap.push_back({id, 1, CurrentFileTime()});
        }
        settings_.lastWrongPasswords[id] = std::move(blob);
        SaveSettings();
    });
}

zel::result_t CryptoDiskStateImpl::PasswordIsValid(DiskId id) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        const std::lock_guard guard(lock_);
        settings_.lastWrongPasswords.erase(id);
        WrongPassword* record = FindRecord(id);
        // Without a record the stored state does not change, so nothing is written.
        if (!record) return;
        auto& records = settings_.state.wrongPasswordMap;
        records.erase(records.begin() + (record - records.data()));
        SaveSettings();
    });
}

bool CryptoDiskStateImpl::IsLocked(DiskId id) {
    const std::lock_guard guard(lock_);
    WrongPassword* record = FindRecord(id);
    // With a limit of 3, the first two wrong passwords leave the disk open and the third locks it.
    if (!record || record->count < settings_.attemptLimit) return false;
    const std::uint64_t elapsed = CurrentFileTime() - record->lastTime;
    // Milliseconds to 100 ns units, in 64 bits: 600000 ms become 6000000000, more than 32 bits
    // hold.
    const std::uint64_t lockSpan = std::uint64_t{settings_.lockTimeMs} * 10000;
    if (elapsed <= lockSpan) return true;
    auto& records = settings_.state.wrongPasswordMap;
    // The lock has run out, so the record goes and the next counted attempt starts at 1.
    records.erase(records.begin() + (record - records.data()));
    return false;
}

// Replaces the limits and also the records and remembered passwords; counts that `settings` does
// not carry are lost.
zel::result_t CryptoDiskStateImpl::SetSettings(const CryptoDiskStateSettings& settings) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        const std::lock_guard guard(lock_);
        settings_ = settings;
        SaveSettings();
    });
}

}  // namespace encryption::file_encryption::crypto_disk
