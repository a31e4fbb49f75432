// One SQLite connection and its prepared statements, with result codes.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "zel/result.h"

namespace zel::host {

// SQLITE_ROW and SQLITE_DONE both become sOk, so a caller that must tell them apart has to check
// the raw code first.
result_t ResultFromSqlite(int code);

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    // A copy would close the same handle a second time.
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    result_t Open(const std::filesystem::path& file);
    result_t Execute(const char* sql);
    // Replaces whatever `statement` held; after a failure it is empty.
    result_t Prepare(const char* sql, Statement& statement);

private:
    sqlite3* database_ = nullptr;
};

}  // namespace zel::host
