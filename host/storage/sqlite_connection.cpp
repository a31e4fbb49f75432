/*
 * Wraps one SQLite handle and translates its codes into result codes. Open narrows the file
 * permissions before SQLite touches the database, and must succeed before Execute or Prepare is
 * used. Execute discards any rows, while Prepare hands back a statement that the caller owns and
 * steps.
 */
#include "host/storage/sqlite_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zel::host {

result_t ResultFromSqlite(int code) {
    // The low byte holds the primary code, so extended codes map like their family:
    // SQLITE_BUSY_SNAPSHOT is 517 (0x205), which masks to 5, SQLITE_BUSY, and gives eLocked.
    switch (code & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return sOk;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return eLocked;
        case SQLITE_NOMEM: return eOutOfMemory;
        case SQLITE_FULL: return eOutOfSpace;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return eBasesCorrupted;
        case SQLITE_CANTOPEN: return ePathNotFound;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH: return eAccessDenied;
        case SQLITE_IOERR: return eMediaError;
        case SQLITE_TOOBIG: return eInvalidSize;
        default: return eUnspecified;
    }
}

// sqlite3_close_v2 accepts null, and it delays the real close while prepared statements remain.
SqliteConnection::~SqliteConnection() { sqlite3_close_v2(database_); }

namespace {

// The database and its log files are the owner's alone. SQLite gives its log
// files the mode of the database, so the database is created 0600 before
// SQLite opens it, and files left wider by an earlier version are narrowed.
result_t MakePrivate(const std::filesystem::path& file) {
    // O_NOFOLLOW makes a symbolic link in place of the file fail with ELOOP. The mode applies only
    // when the file is created, so existing files are left to the loop below.
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return errno == ELOOP ? eAccessDenied : sOk;  // SQLite reports the rest
    ::close(descriptor);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::filesystem::path part = file.string() + suffix;
        struct stat status {};
        // Missing files, links and files of other users are skipped. A mode of 0644 has 044 in the
        // group and other bits, so it is cut to 0600.
        if (::lstat(part.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
            (status.st_mode & 077))
            ::chmod(part.c_str(), status.st_mode & 0700);
    }
    return sOk;
}

}  // namespace

result_t SqliteConnection::Open(const std::filesystem::path& file) {
    if (const result_t made = MakePrivate(file); Failed(made)) return made;
    // SQLite may set database_ even when opening fails; the destructor then closes it.
    const int code = sqlite3_open_v2(file.c_str(), &database_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) return ResultFromSqlite(code);
    // Waits up to five seconds for another connection's lock before the call ends in eLocked.
    sqlite3_busy_timeout(database_, 5000);
    return sOk;
}

result_t SqliteConnection::Execute(const char* sql) {
    return ResultFromSqlite(sqlite3_exec(database_, sql, nullptr, nullptr, nullptr));
}

result_t SqliteConnection::Prepare(const char* sql, Statement& statement) {
    sqlite3_stmt* prepared = nullptr;
    const int code = sqlite3_prepare_v2(database_, sql, -1, &prepared, nullptr);
    statement.reset(prepared);
    return ResultFromSqlite(code);
}

}  // namespace zel::host
