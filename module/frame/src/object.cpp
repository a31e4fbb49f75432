/*
 * Counts module locks in one atomic counter shared by the functions below, and raises the errors
 * for a failed FinalConstruct and for a null service locator.
 */
#include "frame/object.h"

#include <atomic>

#include "frame/check.h"

namespace zel {
namespace {
std::atomic<std::uint32_t> moduleLockCount{0};
}  // namespace

std::uint32_t ModuleLockCount() noexcept { return moduleLockCount.load(); }

namespace detail {

void IncrementModuleLock() noexcept { ++moduleLockCount; }
void DecrementModuleLock() noexcept { --moduleLockCount; }

void ThrowFinalConstructFailed(result_t result) { ZEL_THROW_RESULT(result, "FinalConstruct failed."); }

}  // namespace detail

ServiceLocatorProvider::ServiceLocatorProvider(IServiceLocator* locator) : locator_(locator) {
    // A null locator ends construction here, so a finished provider holds a non-null locator_.
    if (!locator_) throw GetInterfaceException(eInvalidArgument, IServiceLocator::iid);
}

}  // namespace zel
