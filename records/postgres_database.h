// The records in a PostgreSQL database, through libpq, which any number of stations share.
#pragma once

#include <memory>
#include <string>

#include "records/database.h"

namespace records {

std::unique_ptr<RecordDatabase> OpenPostgres(const std::string& url, Access access,
                                             std::string* error);

}  // namespace records
