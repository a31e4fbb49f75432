// A sparse image file bound to a free drive letter, in a temporary directory
// that also holds a file that no format may touch.
#pragma once

#include <string>
#include <vector>

#include "win32/base.h"

namespace format_test {

struct ToolResult {
    int exitCode = -1;
    std::string output;
};

// Runs a program of the system's program directories with its arguments, no
// shell; output and errors together, or to /dev/null for a program that leaves
// a daemon behind (which would hold the output open).
ToolResult RunTool(const std::vector<std::string>& arguments, bool captureOutput = true);

// A drive letter that nothing is bound to.
WCHAR FreeDriveLetter();

class ImageVolume {
public:
    explicit ImageVolume(std::size_t size);
    ImageVolume(const ImageVolume&) = delete;
    ImageVolume& operator=(const ImageVolume&) = delete;
    ~ImageVolume();

    const std::string& Directory() const { return directory_; }
    const std::string& ImagePath() const { return imagePath_; }
    WCHAR Letter() const { return letter_; }
    // "X:\" of the letter.
    std::u16string Drive() const;

    bool ImageIsAllZeros() const;
    // Writes `byte` over the whole image.
    void FillImageWith(char byte);
    // How many 512-byte sectors of the image hold nothing but `byte`.
    std::size_t SectorsFilledWith(char byte) const;
    bool ImageHoldsNtfs() const;
    bool OtherFileIsUntouched() const;
    // ntfslabel's answer, without the line end.
    std::string Label() const;
    // ntfsinfo's cluster size, 0 when it cannot tell.
    unsigned ClusterSize() const;

private:
    std::string directory_;
    std::string imagePath_;
    std::string otherFilePath_;
    WCHAR letter_;
};

}  // namespace format_test
