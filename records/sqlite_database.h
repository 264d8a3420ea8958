// The records in an SQLite file, in WAL mode with a busy time-out, so that two stations on one
// PC can share the file.
#pragma once

#include <memory>
#include <string>

#include "records/database.h"

namespace records {

std::unique_ptr<RecordDatabase> OpenSqlite(const std::string& path, Access access,
                                           std::string* error);

}  // namespace records
