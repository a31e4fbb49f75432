// Writes a disk of the older format for the programs to refuse or convert.
#pragma once

#include <cstddef>
#include <string>

namespace tools_test {

void WriteOlderFormatDisk(const std::string& path, const std::string& password, std::size_t dataBytes = 256 * 1024);

}  // namespace tools_test
