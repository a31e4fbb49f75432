// The manager's construction, destruction and disk registry.
#include "impl/crypto_disk_manager_impl.h"

#include <string_view>
#include <vector>

#include "frame/check.h"
#include "frame/events_subscription.h"
#include "frame/exception_mapping.h"
#include "frame/shared_event.h"
#include "frame/trace.h"
#include "impl/readdisk_manager_impl.h"
#include "system/file/path.h"
#include "win32/file.h"

namespace encryption::file_encryption::crypto_disk {

namespace {

// Builds the disk manager, keeps its registry of disk objects by path, and shuts the disks down at
// the end. Construction obtains the services, subscribes to operation events and registers the
// disks that are already mounted. Later requests turn a path into a lookup key, search the
// registry and, on a miss, have the factory build an object, which the Create methods also
// register. The registry and the list of mount waiters share one recursive lock, so methods that
// hold it can call each other.
struct SplitPath {
    std::u16string_view directory;
    std::u16string_view fileName;
};

// The size test comes first, so paths shorter than two characters are never indexed out of range.
// Only ASCII letters count as drives.
bool IsDriveLetterPrefix(std::u16string_view path) {
    return path.size() >= 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// Directory and file name at the last separator. A root directory ("\" or
// "X:\") keeps its separator; any other directory loses it.
SplitPath SplitAtLastSeparator(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(u"\\/");
    if (separator == std::u16string_view::npos) {
        // A drive-relative path has no separator but still has a directory part: "C:disk.bin"
        // splits into "C:" and "disk.bin".
        if (IsDriveLetterPrefix(path)) return {path.substr(0, 2), path.substr(2)};
        return {std::u16string_view(), path};
    }
    const std::u16string_view withSeparator = path.substr(0, separator + 1);
    // For "C:\disk.bin" the separator is at 2, the prefix "C:\" has size 3, and the root keeps its
    // backslash. For "C:\a\disk.bin" the separator is at 4, the prefix has size 5, and the
    // directory becomes "C:\a". Dropping the separator of a root would change its meaning, since
    // "C:" names the current directory on that drive.
    const bool isRoot = withSeparator.size() == 1 || (withSeparator.size() == 3 && IsDriveLetterPrefix(withSeparator));
    return {isRoot ? withSeparator : path.substr(0, separator), path.substr(separator + 1)};
}

}  // namespace

CryptoDiskManagerImpl::CryptoDiskManagerImpl(zel::IServiceLocator* locator)
    : AllocatorProvider(locator), TracerProvider(locator), ServiceLocatorProvider(locator) {}

CryptoDiskManagerImpl::~CryptoDiskManagerImpl() = default;

zel::result_t CryptoDiskManagerImpl::FinalConstruct() {
    ZEL_TRACE_SCOPE(Tracer());
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), fileFactory_));
        ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), fileSystem_));
        ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), reparsePointResolver_));
        legacyManager_ = zel::MakeObject<MorvaneDiskManagerImpl>(ServiceLocator());
        // The order matters: the factory must be present before the walk over mounted disks, and
        // subscribing first gives outcomes published during that walk a listener.
        common::SubscribeForEvents<ICryptoDiskManagerEvents>(ServiceLocator(), this, eventsSubscription_);
        RegisterMountedDisks(ZEL_FUNCTION);
    });
}

// The containers that the driver-side service has mounted already, each under
// the path its disk object reports.
void CryptoDiskManagerImpl::RegisterMountedDisks(const char* function) {
    zel::Ref<ICryptoDiskFileEnumerator> enumerator;
    ZEL_CHECK_RESULT(fileFactory_->GetCryptoDiskFileEnumerator(enumerator.Receive()));
    for (;;) {
        zel::Ref<ICryptoDiskFile> file;
        const zel::result_t answer = enumerator->Next(file.Receive());
        ZEL_CHECK_RESULT(answer);
        // Failures have already thrown on the line before, so a success code other than sOk marks
        // the end of the enumeration.
        if (answer != zel::sOk) return;
        zel::string16_t path;
        ZEL_CHECK_RESULT(file->GetPath(&path));
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << function << " Already mounted: " << zel::trace::Quoted(path) << '.';
        // Taken for each entry and only after GetPath, so the disk object is not called under the
        // registry lock.
        RegistryGuard guard(registryLock_);
        registry_.Set(path, std::move(file));
    }
}

void CryptoDiskManagerImpl::FinalRelease() {
    // The subscription is empty if construction stopped before subscribing. A failed unsubscribe
    // is only traced, and the disks are shut down regardless.
    if (eventsSubscription_) {
        // The cast passes the same listener interface that was named when subscribing.
        const zel::result_t result = eventsSubscription_->Unsubscribe(static_cast<ICryptoDiskManagerEvents*>(this));
        if (zel::Failed(result)) {
            ZEL_TRACE(Tracer(), zel::traceLevelFailure)
                << ZEL_FUNCTION << " Failed to unsubscribe from events error: " << zel::trace::Result{result};
        }
    }
    // The frame's result is dropped because this method returns nothing; the frame is there to
    // stop a shutdown failure from leaving as an exception.
    zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] { ShutdownRegisteredDisks(); });
}

// Waits for the running operation of every registered disk; a disk that fails
// to shut down does not keep the others from being shut down.
void CryptoDiskManagerImpl::ShutdownRegisteredDisks() {
    zel::result_t firstFailure = zel::sOk;
    for (const zel::Ref<ICryptoDiskFile>& file : RegisteredFiles()) {
        // Each disk has its own frame, so an exception becomes a result and the loop goes on. With
        // three disks of which the second and third fail, all three are tried and the second's
        // result is thrown at the end.
        const zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
            zel::Ref<zel::IShutdown> shutdown;
            ZEL_CHECK_RESULT(file->QueryInterface(zel::IShutdown::iid, shutdown.ReceiveVoid()));
            ZEL_CHECK_RESULT(shutdown->Shutdown());
        });
        if (zel::Failed(result) && firstFailure == zel::sOk) firstFailure = result;
    }
    ZEL_CHECK_RESULT(firstFailure, "Not every disk was shut down.");
}

// The returned references keep the disk objects alive even if their entries are erased after the
// lock is released.
std::vector<zel::Ref<ICryptoDiskFile>> CryptoDiskManagerImpl::RegisteredFiles() const {
    RegistryGuard guard(registryLock_);
    std::vector<zel::Ref<ICryptoDiskFile>> files;
    files.reserve(registry_.Size());
    for (const auto& [key, file] : registry_.All()) files.push_back(file);
    return files;
}

zel::string16_t CryptoDiskManagerImpl::RemoveReparsePoints(zel::ConstString16 path) const {
    const std::u16string_view text = path.View();
    try {
        // Only the directory is resolved. The file itself need not exist, and a link in the last
        // component is not followed here.
        const SplitPath split = SplitAtLastSeparator(text);
        // A view into the path is not null-terminated at the split, so the Windows call needs this
        // copy.
        const zel::string16_t directory(split.directory);
        // A directory whose attributes cannot be read is not worth resolving: the path goes back
        // as given, without a failure trace.
        if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(directory.c_str())) == INVALID_FILE_ATTRIBUTES &&
            zel::Failed(zel::ResultFromLastError())) {
            return zel::string16_t(text);
        }
        zel::string16_t resolved;
        ZEL_CHECK_RESULT(reparsePointResolver_->ResolvePath(zel::ConstString16(directory), resolved));
        zel::string16_t finalPath;
        ZEL_CHECK_RESULT(reparsePointResolver_->FinalizePath(zel::ConstString16(resolved), finalPath));
        // The name is empty when the path ends in a separator; the resolved directory is then the
        // whole answer.
        if (!split.fileName.empty()) zel::AppendPath(finalPath, split.fileName);
        return finalPath;
    } catch (...) {
        zel::MapCurrentException(Tracer(), ZEL_FUNCTION, " ", zel::traceLevelFailure);
        return zel::string16_t(text);
    }
}

// Resolving comes before normalizing. Finding and removing must both use this key, or an entry
// found by one could be missed by the other.
zel::string16_t CryptoDiskManagerImpl::LookupKey(zel::ConstString16 path) const {
    return zel::NormalizePath(RemoveReparsePoints(path));
}

bool CryptoDiskManagerImpl::FindDisk(zel::ConstString16 path, zel::Ref<ICryptoDiskFile>* file) {
    // Resolving the path queries the file system, so it is done before this method takes the lock.
    const zel::string16_t key = LookupKey(path);
    RegistryGuard guard(registryLock_);
    ICryptoDiskFile* found = registry_.Find(key);
    if (!found) return false;
    // The caller gets its own reference while the lock is still held, so a removal by another
    // thread cannot release the object in between. A null `file` asks only whether the disk is
    // registered.
    if (file) ZEL_CHECK_RESULT(found->QueryInterface(ICryptoDiskFile::iid, file->ReceiveVoid()));
    return true;
}

void CryptoDiskManagerImpl::AddDisk(zel::ConstString16 path, ICryptoDiskFile* file) {
    RegistryGuard guard(registryLock_);
    registry_.Set(RemoveReparsePoints(path), zel::Ref<ICryptoDiskFile>(file));
}

void CryptoDiskManagerImpl::RemoveDisk(zel::ConstString16 path) {
    const zel::string16_t key = LookupKey(path);
    RegistryGuard guard(registryLock_);
    registry_.Erase(key);
}

zel::Ref<ICryptoDiskFile> CryptoDiskManagerImpl::GetDisk(zel::ConstString16 path) {
    zel::Ref<ICryptoDiskFile> file;
    if (FindDisk(path, &file)) return file;
    const zel::string16_t copy(path.View());
    ZEL_CHECK_RESULT(fileFactory_->CreateFileW(zel::ConstString16(copy), file.Receive()));
    return file;
}

zel::Ref<ICryptoDiskFile> CryptoDiskManagerImpl::CreateDisk(zel::ConstString16 path) {
    // Held across lookup, creation and registration. Otherwise two threads could both miss the
    // same path and each register its own object. FindDisk and AddDisk lock again, which the
    // recursive mutex allows.
    RegistryGuard guard(registryLock_);
    zel::Ref<ICryptoDiskFile> file;
    if (FindDisk(path, &file)) return file;
    const zel::string16_t copy(path.View());
    ZEL_CHECK_RESULT(fileFactory_->CreateFileW(zel::ConstString16(copy), file.Receive()));
    AddDisk(path, file.Get());
    return file;
}

zel::Ref<ICryptoDiskFile> CryptoDiskManagerImpl::CreateNewDisk(zel::ConstString16 path, std::uint64_t size,
                                                               zel::ConstString16 password,
                                                               const CryptoDiskSettings& settings) {
    RegistryGuard guard(registryLock_);
    // Checked before the factory runs, so no new container is started for a path that is already
    // registered.
    if (FindDisk(path, nullptr)) ZEL_THROW_RESULT(zel::eAlreadyExists, zel::trace::Quoted(path), " is registered.");
    zel::Ref<ICryptoDiskFile> file;
    ZEL_CHECK_RESULT(fileFactory_->CreateNewFile(path, size, password, settings, file.Receive()));
    AddDisk(path, file.Get());
    return file;
}

zel::Ref<ICryptoDiskFile> CryptoDiskManagerImpl::CreateDiskFromLegacy(zel::ConstString16 path,
                                                                      IMorvaneDisk* legacyDisk) {
    RegistryGuard guard(registryLock_);
    zel::Ref<ICryptoDiskFile> file;
    ZEL_CHECK_RESULT(fileFactory_->CreateFromLegacy(path, legacyDisk, file.Receive()));
    // Reached only if the factory succeeded; a failure throws earlier and leaves the registry
    // untouched.
    AddDisk(path, file.Get());
    return file;
}

// Needs the legacy manager that FinalConstruct creates. A failure to open is thrown, not returned
// as an empty reference.
zel::Ref<IMorvaneDisk> CryptoDiskManagerImpl::OpenLegacyDisk(zel::ConstString16 path, zel::ConstString16 password) {
    zel::Ref<IMorvaneDisk> legacyDisk;
    ZEL_CHECK_RESULT(legacyManager_->OpenDisk(path, password, legacyDisk.Receive()));
    return legacyDisk;
}

zel::Ref<common::ISharedEvent> CryptoDiskManagerImpl::AddMountWaiter(const zel::string16_t& key) {
    zel::Ref<common::ISharedEvent> waiter = common::CreateSharedEvent();
    RegistryGuard guard(registryLock_);
    // Several mounts may wait under one key, so each call adds its own entry. The caller must
    // later pass the same key and event to RemoveMountWaiter, or the entry stays.
    mountWaiters_.emplace(key, waiter);
    return waiter;
}

void CryptoDiskManagerImpl::RemoveMountWaiter(const zel::string16_t& key, common::ISharedEvent* waiter) {
    RegistryGuard guard(registryLock_);
    const auto [first, last] = mountWaiters_.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
        // Matches the event itself, not just the key: with two waiters under one key, only the
        // caller's own goes. Returning right after the erase matters, as the iterator is no longer
        // valid. If nothing matches, the list is unchanged.
        if (entry->second.Get() == waiter) {
            mountWaiters_.erase(entry);
            return;
        }
    }
}

}  // namespace encryption::file_encryption::crypto_disk
