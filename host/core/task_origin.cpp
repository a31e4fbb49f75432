/*
 * Keeps the origin in a thread_local; nested objects restore the previous value when destroyed in
 * reverse order.
 */
#include "host/task_origin.h"

namespace zel::host {
namespace {

thread_local std::uint64_t currentOrigin = 0;

}  // namespace

std::uint64_t TaskOrigin::Current() { return currentOrigin; }

TaskOrigin::TaskOrigin(std::uint64_t origin) : previous_(currentOrigin) { currentOrigin = origin; }

TaskOrigin::~TaskOrigin() { currentOrigin = previous_; }

}  // namespace zel::host
