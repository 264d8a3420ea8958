// The units table and its history, for SQLite and PostgreSQL. A database records the version it
// has in schema_version (one row); opening it for writing applies the steps after that version,
// in one transaction. A step, once released, is never changed: a change is a new step.
#pragma once

#include <string_view>

namespace records::schema {

struct Step {
    int version;
    const char* sqlite;
    const char* postgres;
};

// Times are UTC: text as the log writes it in SQLite ("2026-12-12T16:05:03.123Z", which sorts as
// time does), timestamptz in PostgreSQL.
inline constexpr Step STEPS[] = {
    {1,
     "CREATE TABLE units ("
     " run TEXT NOT NULL, unit INTEGER NOT NULL, host TEXT,"
     " start_time TEXT NOT NULL, end_time TEXT,"
     " port TEXT, usb_serial TEXT, usb_location TEXT,"
     " image TEXT, image_size INTEGER, image_stamp TEXT, image_sha256 TEXT,"
     " outcome TEXT NOT NULL CHECK (outcome IN"
     " ('started', 'written', 'already current', 'failed', 'stopped')),"
     " reason TEXT, step TEXT, block INTEGER, duration_s REAL, device_stamp TEXT,"
     " ack_wait_ms REAL,"
     " PRIMARY KEY (run, unit));"
     "CREATE INDEX units_start ON units (start_time);",
     "CREATE TABLE units ("
     " run TEXT NOT NULL, unit BIGINT NOT NULL, host TEXT,"
     " start_time TIMESTAMPTZ(3) NOT NULL, end_time TIMESTAMPTZ(3),"
     " port TEXT, usb_serial TEXT, usb_location TEXT,"
     " image TEXT, image_size BIGINT, image_stamp TEXT, image_sha256 TEXT,"
     " outcome TEXT NOT NULL CHECK (outcome IN"
     " ('started', 'written', 'already current', 'failed', 'stopped')),"
     " reason TEXT, step TEXT, block BIGINT, duration_s DOUBLE PRECISION, device_stamp TEXT,"
     " ack_wait_ms DOUBLE PRECISION,"
     " PRIMARY KEY (run, unit));"
     "CREATE INDEX units_start ON units (start_time);"},
    // Which units got an image, and a port's units over time (a worn fixture fails more often).
    {2,
     "CREATE INDEX units_image ON units (image_stamp, image_sha256, start_time);"
     "CREATE INDEX units_port ON units (host, port, start_time);",
     "CREATE INDEX units_image ON units (image_stamp, image_sha256, start_time);"
     "CREATE INDEX units_port ON units (host, port, start_time);"},
    // The fixture's slot a unit was in: null for a station without slots.
    {3, "ALTER TABLE units ADD COLUMN slot TEXT;", "ALTER TABLE units ADD COLUMN slot TEXT;"},
    // A station's cell on the line's page: its slot where it has one, else its port.
    {4, "CREATE INDEX units_cell ON units (host, coalesce(slot, port), start_time);",
     "CREATE INDEX units_cell ON units (host, coalesce(slot, port), start_time);"},
};

// The columns the steps after the first added, with their step: a database of an older schema,
// read as it is, has none of them, and its rows read as null there.
struct AddedColumn {
    int version;
    std::string_view column;
};
inline constexpr AddedColumn ADDED_COLUMNS[] = {{3, "slot"}};

// Whether the units table of a database at this version has the column.
inline bool HasColumn(int version, std::string_view column) {
    for (const AddedColumn& added : ADDED_COLUMNS) {
        if (added.column == column) {
            return version >= added.version;
        }
    }
    return true;
}

}  // namespace records::schema
