/*
 * Prints what a loaded module and its host can do, by trying it rather than by reading a list: the
 * tables name what to ask for, and the answers come from live calls on the host. Module classes
 * are probed through their object factories, services through the host's service lookup, and a
 * third report shows how the current directory looks as a Windows path. Failures don't stop a
 * report; they become the text of their row. The reports share only the constant tables and the
 * output stream.
 */
#include "offer_report.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <string>

#include "encryption/class_ids.h"
#include "host/module_library.h"
#include "result_words.h"
#include "win32/drive_map.h"
#include "win32/unicode.h"
#include "zel/ref.h"

namespace demo {
namespace {

namespace classes = encryption::file_encryption;

// One row to probe: classId selects the factory, iid the interface asked of the new object.
// ReportHostServices uses the same iid again as a service id.
struct ModuleClass {
    zel::clsid_t classId;
    zel::iid_t iid;
    const char* name;
    const char* purpose;
};

// Rows print in this order, and the total in the summary line follows the table's size, so a new
// row needs no other change.
constexpr ModuleClass moduleClasses[] = {
    {classes::clsidCryptoDiskManager, 0x7C0AE683, "crypto disk manager",
     "creates, mounts, formats, re-keys, renames, converts and deletes crypto disks"},
    {classes::clsidCryptoDiskFileFactory, 0x760CF9BC, "disk file factory", "makes one disk object per container file"},
    {classes::clsidCryptoDiskState, 0xD08478E1, "disk state store", "remembers wrong passwords and locks a disk"},
    {classes::clsidFileSystem, 0x8AED646A, "file system service", "files, directories, volumes and labels"},
    {classes::clsidFileFactory, 0x5E5D84C0, "file streams", "reads and writes files"},
    {classes::clsidMemoryProtector, 0xB5DBE67C, "memory protector", "keeps passwords scrambled in memory"},
    {classes::clsidAbstractCryptoProvider, 0x3D9C94A0, "crypto provider", "keys from passwords, random bytes"},
    {classes::clsidOneDriveCommander, 0x69C3E0EF, "cloud file helper", "fetches cloud placeholder files before use"},
};

struct HostService {
    zel::iid_t iid;
    const char* name;
};

constexpr HostService hostServices[] = {
    {0x9CCA5603, "memory allocator"},
    {0x6EF3329B, "tracer (diagnostic messages)"},
    {0xBFCC268F, "event subscription"},
    {0x59CD7725, "events broadcaster (disk operation outcomes)"},
    {0x7E948C48, "task launcher (worker threads)"},
    {0x08C25A9C, "structure serializer"},
    {0x0EECD30A, "data storage"},
    {0x16FB48D6, "storage serializer"},
    {0x2D1E9FD4, "crypto service"},
    {0xEFC822F9, "reparse point resolver"},
    {0x036BDB43, "volume list"},
    {0x32DDA863, "volume path resolver"},
    {0x20E02DB2, "crypto disk service (keeps the containers)"},
};

// Eight digits with leading zeros keep the columns aligned: 0x1A becomes "0x0000001A", ten
// characters that fit the buffer with their terminator.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Goes through both stages, factory then instance, so a row counts as available only when an
// object could really be made. The references are local, so the probe itself holds nothing once it
// returns.
zel::result_t TryToCreate(zel::host::Host& host, const ModuleClass& entry) {
    zel::Ref<zel::IObjectFactory> factory;
    const zel::result_t answer = host.GetObjectFactory(entry.classId, factory.Receive());
    if (zel::Failed(answer) || !factory) return answer;
    zel::Ref<zel::IObject> object;
    return factory->CreateInstance(host.Locator(), entry.iid, object.ReceiveVoid());
}

}  // namespace

void ReportModuleClasses(zel::host::Host& host, std::ostream& out) {
    out << "The module " << host.Module()->Path().string() << " knows these classes:\n";
    int available = 0;
    for (const ModuleClass& entry : moduleClasses) {
        const zel::result_t result = TryToCreate(host, entry);
        // Only sOk counts; another success code is shown in words like a failure.
        if (result == zel::sOk) ++available;
        // std::left stays set on the stream, but std::setw covers just the next item, so each row
        // sets its width again.
        out << "  " << Hex(entry.classId) << "  " << std::left << std::setw(22) << entry.name << " "
            << (result == zel::sOk ? "available" : ResultInWords(result)) << "\n"
            << "              " << entry.purpose << "\n";
    }
    out << "  " << available << " of " << std::size(moduleClasses) << " classes can be created now.\n";
    zel::Ref<zel::IObjectFactory> none;
    const zel::result_t refusal = host.GetObjectFactory(0x80000100, none.Receive());
    out << "  A class id the module does not know (0x80000100) is refused with " << Hex(refusal) << ".\n";
    // Asked after the loop, when the local references of the probes are gone, so they don't hide
    // an idle module.
    const bool idle = host.Module()->CanUnload() == zel::sOk;
    out << (idle ? "  No object of the module is alive now.\n\n"
                 : "  Objects of the module are alive now (services the host keeps until it ends).\n\n");
}

// Asks for services in two passes: first the fixed list, then those module classes that the host
// also serves by interface id.
void ReportHostServices(zel::host::Host& host, std::ostream& out) {
    out << "The host provides these services to the module:\n";
    for (const HostService& service : hostServices) {
        zel::Ref<zel::IObject> object;
        const zel::result_t result = host.GetService(service.iid, object.ReceiveVoid());
        out << "  " << Hex(service.iid) << "  " << std::left << std::setw(46) << service.name << " "
            << (result == zel::sOk ? "available" : ResultInWords(result)) << "\n";
    }
    out << "It hands the module's own services to the module's objects, one of each per host:\n";
    for (const ModuleClass& entry : moduleClasses) {
        // Classes whose interface the host doesn't map to a service class get no row in this part.
        if (!zel::host::Host::ModuleServiceClass(entry.iid)) continue;
        zel::Ref<zel::IObject> object;
        const zel::result_t result = host.GetService(entry.iid, object.ReceiveVoid());
        out << "  " << Hex(entry.iid) << "  " << std::left << std::setw(46) << entry.name << " "
            << (result == zel::sOk ? "available" : ResultInWords(result)) << "\n";
    }
    out << "\n";
}

void ReportDriveMap(std::ostream& out) {
    // With an error_code a failure gives an empty path instead of an exception.
    std::error_code error;
    const std::string here = std::filesystem::current_path(error).string();
    const auto windows = zel::platform::PosixPathToWindows(here);
    out << "Paths: the module sees this machine through drive letters; Z: is the root directory.\n";
    // A directory without a Windows form prints no example line.
    if (windows) {
        out << "  The current directory " << here << " is " << *zel::platform::Utf16ToUtf8(*windows)
            << " to the module.\n";
    }
}

}  // namespace demo
