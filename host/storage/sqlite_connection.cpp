#include "host/storage/sqlite_connection.h"

namespace zel::host {

result_t ResultFromSqlite(int code) {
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

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(database_); }

result_t SqliteConnection::Open(const std::filesystem::path& file) {
    const int code = sqlite3_open_v2(file.c_str(), &database_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) return ResultFromSqlite(code);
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
