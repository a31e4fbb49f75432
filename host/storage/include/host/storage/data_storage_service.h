// The host's data storage on SQLite, in one database file of the host's state
// directory, and the storage serializer over it.
#pragma once

#include <filesystem>

#include "zel/data_storage.h"
#include "zel/ref.h"
#include "zel/storage_serializer.h"

namespace zel::host {

inline constexpr char dataStorageFileName[] = "data_storage.sqlite3";

// Opens (creating when missing) the database in `stateDirectory`, which must
// exist. ePathNotFound for a missing directory; eBasesCorrupted for a file that
// is no database.
result_t MakeDataStorage(const std::filesystem::path& stateDirectory, Ref<IDataStorage>& storage);

Ref<IStorageSerializer> MakeStorageSerializer();

}  // namespace zel::host
