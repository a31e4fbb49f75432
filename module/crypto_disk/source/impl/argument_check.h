// Checks of the arguments that callers hand to the manager and the factory.
#pragma once

#include "frame/check.h"

// Throws CheckResultFailedException with 0x80000046 (invalid argument) when
// `condition` is false.
#define ZEL_CHECK_ARGUMENT(condition, ...)                                        \
    do {                                                                          \
        if (!(condition)) ZEL_THROW_RESULT(::zel::eInvalidArgument, __VA_ARGS__); \
    } while (false)
