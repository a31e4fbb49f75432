// FileRollbackOperation: file operations to undo, undone newest first when the
// guard is destroyed, whether the guarded work succeeded or not. An entry
// whose file is gone by then only traces the file system's answer; nothing is
// raised from destruction.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "encryption/common/file_system.h"
#include "frame/result_text.h"
#include "frame/trace.h"
#include "zel/ref.h"
#include "zel/tracer.h"

namespace encryption::file_encryption::common::detail {

template <class Path>
class FileRollbackOperation final {
public:
    FileRollbackOperation(zel::ITracer* tracer, IFileSystem* fileSystem) : tracer_(tracer), fileSystem_(fileSystem) {}
    FileRollbackOperation(const FileRollbackOperation&) = delete;
    FileRollbackOperation& operator=(const FileRollbackOperation&) = delete;

    ~FileRollbackOperation() { Rollback(); }

    // The file at `path` is deleted at destruction.
    void AddDeleteEntry(Path path) { entries_.push_back({Kind::Delete, std::move(path), Path()}); }
    // The file at `source` is moved back to `destination` at destruction.
    void AddRenameEntry(Path source, Path destination) {
        entries_.push_back({Kind::Rename, std::move(source), std::move(destination)});
    }

private:
    enum class Kind : std::uint32_t { Delete = 0, Rename = 1 };
    struct Entry {
        Kind kind;
        Path firstPath;
        Path secondPath;
    };

    void Rollback() noexcept {
        if (entries_.empty()) return;
        ZEL_TRACE(tracer_.Get(), zel::traceLevelDetail) << ZEL_FUNCTION << " Rollback file operation";
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) Undo(*entry);
    }

    void Undo(const Entry& entry) noexcept {
        switch (entry.kind) {
        case Kind::Delete: {
            const zel::result_t result = fileSystem_->DeleteFile(entry.firstPath);
            ZEL_TRACE(tracer_.Get(), zel::traceLevelDetail)
                << ZEL_FUNCTION << " Delete file:" << entry.firstPath << " (" << zel::trace::Result{result} << ")";
            return;
        }
        case Kind::Rename: {
            const zel::result_t result = fileSystem_->MoveFile(entry.firstPath, entry.secondPath);
            ZEL_TRACE(tracer_.Get(), zel::traceLevelDetail)
                << ZEL_FUNCTION << " Rename file:" << entry.firstPath << " (" << zel::trace::Result{result} << ")";
            return;
        }
        }
        ZEL_TRACE(tracer_.Get(), zel::traceLevelDetail) << ZEL_FUNCTION << " Abnormal operation state";
    }

    zel::Ref<zel::ITracer> tracer_;
    zel::Ref<IFileSystem> fileSystem_;
    std::vector<Entry> entries_;
};

}  // namespace encryption::file_encryption::common::detail
