/*
 * Builds and owns the environment a crypto disk module runs in: state directory, tracer,
 * allocator, event listeners, task launcher, service locator and, if asked for, the module itself.
 * Objects of the module are made through its factories, which receive the host's locator.
 * CreateService turns an interface id into a service, trying the host's own parts first, then the
 * module's classes, then the registered factories. Construction and teardown each follow a fixed
 * order, since later parts use earlier ones.
 */
#include "host/host.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crypto_disk_events_broadcaster.h"
#include "encryption/class_ids.h"
#include "event_subscription_service.h"
#include "host/event_listeners.h"
#include "host/host_allocator.h"
#include "host/host_service.h"
#include "host/host_task_launcher.h"
#include "host/host_tracer.h"
#include "host/module_library.h"
#include "host_service_locator.h"

namespace zel::host {
namespace {

namespace classes = encryption::file_encryption;

// Pairs an interface id with the module class to instantiate when that interface is requested.
struct ModuleService {
    iid_t iid;
    clsid_t classId;
};

// The module's own service interfaces and the classes that serve them.
constexpr ModuleService moduleServices[] = {
    {0x760CF9BC, classes::clsidCryptoDiskFileFactory},   // ICryptoDiskFileFactory
    {0x8AED646A, classes::clsidFileSystem},              // IFileSystem
    {0x3D9C94A0, classes::clsidAbstractCryptoProvider},  // IAbstractCryptoProvider
    {0xD08478E1, classes::clsidCryptoDiskState},         // ICryptoDiskState
    {0xB5DBE67C, classes::clsidMemoryProtector},         // IMemoryProtector
    {0x69C3E0EF, classes::clsidOneDriveCommander},       // IOneDriveCommander
};

// A variable that is set but empty counts as unset. XDG_STATE_HOME=/x gives /x/cryptodisk;
// otherwise HOME=/h gives /h/.local/state/cryptodisk.
std::filesystem::path DefaultStateDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        return std::filesystem::path(state) / "cryptodisk";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "state" / "cryptodisk";
    }
    throw std::runtime_error("No state directory: neither XDG_STATE_HOME nor HOME is set");
}

// The mask drops the file type bits, so a directory's 040750 prints as 0750. Four digits and the
// terminator fit the buffer.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// The record of wrong passwords lives here: a directory that another user
// owns or may write to could hand this process a record it never wrote, so it
// is refused rather than used; a private one may not even be entered by
// others.
void CheckStateDirectory(const std::filesystem::path& directory, bool mustBePrivate) {
    const std::string name = directory.string();
    // stat follows symbolic links, so owner and mode are those of the directory the path leads to.
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0)
        throw std::runtime_error("Cannot examine the state directory " + name + ": " + std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) throw std::runtime_error("The state directory " + name + " is not a directory");
    const uid_t user = ::geteuid();
    if (status.st_uid != user)
        throw std::runtime_error("The state directory " + name + " belongs to user " + std::to_string(status.st_uid) +
                                 ", not to user " + std::to_string(user) + " who runs this program; name one of its own");
    // A private directory may grant group and others nothing, a shared one may grant them anything
    // but writing. Mode 0750 passes as shared (0750 & 022 is 0) and fails as private (0750 & 077
    // is 050).
    const mode_t forbidden = mustBePrivate ? 077 : 022;
    if (status.st_mode & forbidden)
        throw std::runtime_error("The state directory " + name + " is open to other users (mode " +
                                 Octal(status.st_mode) + "); make it private to its owner (chmod 700 " + name + ")");
}

// Only a directory created here has its mode set; an existing one is left as it is and merely
// checked, so the user's own permissions are not changed silently.
void PrepareStateDirectory(const std::filesystem::path& directory, bool mustBePrivate) {
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
        std::filesystem::create_directories(directory, error);
        if (error)
            throw std::runtime_error("Cannot create the state directory " + directory.string() + ": " + error.message());
        // Replaces the mode left by the umask with 0700, on the last directory of the path only.
        // The error is not looked at because the check below examines the resulting mode.
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
    }
    CheckStateDirectory(directory, mustBePrivate);
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

Host::Host(HostOptions options) : options_(std::move(options)) {
    // Comes before any directory is touched or part is built. Zero means that no id is registered
    // twice.
    if (const iid_t duplicate = FirstDuplicateHostService()) {
        throw std::runtime_error("Two host parts register the service " + Hex(duplicate));
    }
    if (options_.stateDirectory.empty()) options_.stateDirectory = DefaultStateDirectory();
    PrepareStateDirectory(options_.stateDirectory, options_.privateStateDirectory);
    // The tracer is needed first, as loading the module below already writes to it.
    tracer_ = MakeHostObject<HostTracer>(options_.trace);
    allocator_ = MakeHostObject<HostAllocator>();
    listeners_ = std::make_shared<EventListeners>();
    launcher_ = MakeHostObject<HostTaskLauncher>(options_.idleWorkerTimeout);
    if (options_.loadModule) {
        if (options_.modulePath.empty()) options_.modulePath = DefaultModulePath();
        module_ = std::make_unique<ModuleLibrary>(options_.modulePath);
        tracer_->Write(traceLevelCourse, "zel::host::Host Loaded the module \"" + options_.modulePath.string() + "\".");
    }
    // The locator takes this host, whose CreateService hands out the parts built above, so it is
    // created after them.
    locator_ = MakeHostObject<HostServiceLocator>(*this);
}

// Tasks are shut down first, then the locator is closed, and only then is the module asked whether
// it can unload. The tracer is still held at this point, so the message can be written.
Host::~Host() {
    launcher_->Shutdown();
    locator_->Close();
    if (module_ && module_->CanUnload() != sOk) {
        tracer_->Write(traceLevelFailure, "zel::host::Host The module \"" + module_->Path().string() +
                                              "\" still has live objects; it stays loaded.");
    }
    module_.reset();
}

IServiceLocator* Host::Locator() const { return locator_.Get(); }

result_t Host::GetService(iid_t iid, void** service) { return locator_->GetService(iid, 0, service); }

result_t Host::GetObjectFactory(clsid_t classId, IObjectFactory** factory) {
    if (!factory) return eInvalidArgument;
    *factory = nullptr;
    // A host built without loadModule has no module, so object creation reports eNotInitialized.
    if (!module_) return eNotInitialized;
    return module_->GetObjectFactory(locator_.Get(), classId, factory);
}

result_t Host::CreateInstance(clsid_t classId, iid_t iid, void** object) {
    if (!object) return eInvalidArgument;
    *object = nullptr;
    Ref<IObjectFactory> factory;
    const result_t result = GetObjectFactory(classId, factory.Receive());
    if (Failed(result)) return result;
    // Guards against a success code that comes without a factory, which would be dereferenced
    // next.
    if (!factory) return eUnexpected;
    return factory->CreateInstance(locator_.Get(), iid, object);
}

result_t Host::CreateManager(encryption::file_encryption::crypto_disk::ICryptoDiskManager** manager) {
    using encryption::file_encryption::crypto_disk::ICryptoDiskManager;
    // The id and the pointer type must name the same interface, because the cast hides a mismatch
    // from the compiler. A null manager is refused by CreateInstance.
    return CreateInstance(classes::clsidCryptoDiskManager, ICryptoDiskManager::iid, reinterpret_cast<void**>(manager));
}

void Host::RefuseService(iid_t iid, result_t result) { locator_->Refuse(iid, result); }

void Host::OverrideService(iid_t iid, Ref<IObject> replacement) { locator_->Override(iid, std::move(replacement)); }

void Host::RestoreService(iid_t iid) { locator_->ClearSeams(iid); }

// Looks for the module beside the binary that contains this function, be it the program or a
// shared library: code in /opt/app/bin/tool gives /opt/app/bin/libzel_crypto_disk.so. If that
// binary cannot be found, the bare file name is returned.
std::filesystem::path Host::DefaultModulePath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Host::DefaultModulePath), &info) || !info.dli_fname) {
        return "libzel_crypto_disk.so";
    }
    return std::filesystem::absolute(info.dli_fname).parent_path() / "libzel_crypto_disk.so";
}

std::optional<clsid_t> Host::ModuleServiceClass(iid_t iid) {
    for (const ModuleService& entry : moduleServices) {
        if (entry.iid == iid) return entry.classId;
    }
    return std::nullopt;
}

// The first source that knows the id decides. An id in moduleServices does not fall through to the
// registered factories, even when the module is absent or fails to create it.
result_t Host::CreateService(iid_t iid, Ref<IObject>& service) {
    switch (iid) {
        // The cast goes through the requested interface, so the stored IObject is the base of that
        // interface.
        case IAllocator::iid: service = Ref<IObject>(static_cast<IAllocator*>(allocator_.Get())); return sOk;
        case ITracer::iid: service = Ref<IObject>(static_cast<ITracer*>(tracer_.Get())); return sOk;
        case ITaskLauncher::iid: service = Ref<IObject>(static_cast<ITaskLauncher*>(launcher_.Get())); return sOk;
        case IEventSubscription::iid:
            // A new object on each call, as for the broadcaster below; both work on listeners_,
            // which is how subscribers and publishers meet.
            service = MakeHostObject<EventSubscriptionService>(listeners_);
            return sOk;
        case encryption::file_encryption::crypto_disk::ICryptoDiskManagerEvents::iid:
            service = MakeHostObject<CryptoDiskEventsBroadcaster>(listeners_);
            return sOk;
        default: break;
    }
    if (const auto classId = ModuleServiceClass(iid)) return CreateModuleService(*classId, iid, service);
    return CreateRegisteredService(iid, service);
}

// On failure the caller's service is left untouched, because the object is first received into a
// local reference.
result_t Host::CreateModuleService(clsid_t classId, iid_t iid, Ref<IObject>& service) {
    Ref<IObject> created;
    const result_t result = CreateInstance(classId, iid, created.ReceiveVoid());
    if (Failed(result)) return result;
    service = std::move(created);
    return service ? sOk : eUnexpected;
}

result_t Host::CreateRegisteredService(iid_t iid, Ref<IObject>& service) {
    // No factory for the id, and a factory that yields no object, both come back as eNotFound.
    const HostServiceFactory factory = FindHostServiceFactory(iid);
    if (!factory) return eNotFound;
    Ref<IObject> object;
    try {
        object = factory(*this);
    } catch (const std::bad_alloc&) {
        // Must stand before the handler for std::exception, from which bad_alloc derives. It
        // returns at once, without building a trace message that would need memory itself.
        return eOutOfMemory;
    } catch (const std::exception& exception) {
        // The caller gets only a result code, so the trace is where the exception's text survives.
        tracer_->Write(traceLevelFailure, "zel::host::Host Cannot create the service " + Hex(iid) + ": " + exception.what());
        return eUnexpected;
    }
    if (!object) return eNotFound;
    // The factory may give any interface of the object; the caller gets the one it asked for.
    return object->QueryInterface(iid, service.ReceiveVoid());
}

}  // namespace zel::host
