#include "mkntfs_progress_parser.h"

namespace zel::platform::fmifs {
namespace {

constexpr std::size_t maximumPieceLength = 4096;

bool IsSeparator(char character) { return character == '\b' || character == '\r' || character == '\n'; }

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// The number right before the last '%' of `piece`, when it is 0 to 100.
std::optional<DWORD> ZeroingPercent(std::string_view piece) {
    const std::size_t percentSign = piece.rfind('%');
    if (percentSign == piece.npos) return std::nullopt;
    std::size_t start = percentSign;
    while (start > 0 && percentSign - start < 3 && IsDigit(piece[start - 1])) --start;
    if (start == percentSign || (start > 0 && IsDigit(piece[start - 1]))) return std::nullopt;
    const DWORD value = static_cast<DWORD>(std::stoul(std::string(piece.substr(start, percentSign - start))));
    if (value > 100) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DWORD> MkntfsProgressParser::Feed(std::string_view output) {
    std::optional<DWORD> risen;
    for (const char character : output) {
        if (!IsSeparator(character)) {
            // A line is short; a run without separators is no progress report.
            if (pending_.size() >= maximumPieceLength) pending_.clear();
            pending_ += character;
            continue;
        }
        if (auto percent = Rise(PercentOf(pending_))) risen = percent;
        pending_.clear();
    }
    // The latest zeroing report waits for the separator of the next one.
    if (auto percent = Rise(PercentOf(pending_))) risen = percent;
    return risen;
}

std::optional<DWORD> MkntfsProgressParser::PercentOf(std::string_view piece) const {
    if (piece.find("Creating NTFS volume structures") != piece.npos) return structuresPercent;
    const auto zeroing = ZeroingPercent(piece);
    if (!zeroing) return std::nullopt;
    return *zeroing * structuresPercent / 100;
}

std::optional<DWORD> MkntfsProgressParser::Rise(std::optional<DWORD> percent) {
    if (!percent || (answered_ && *percent <= *answered_)) return std::nullopt;
    answered_ = percent;
    return percent;
}

}  // namespace zel::platform::fmifs
