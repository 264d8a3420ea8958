// The unit record's fields, listed once: each with its JSON key, its SQL column and type, and
// whether it may be null. The JSON line written and read, the databases' binds, reads and
// upserts all go through this table; a new field is one line here plus a schema step.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "records/unit_record.h"
#include "records/utc.h"

namespace records {

enum class FieldType {
    Text,
    Integer,  // a whole number from 0 to the field's max
    Real,     // kept to the millisecond (three decimals)
    Time,     // UTC, to the millisecond
};

enum class Presence {
    Key,       // never null, and with the other key fields it names the unit (run, unit)
    Required,  // never null (NOT NULL in the databases)
    Written,   // always written in a JSON line ("" or 0 when empty); null in a database when empty
    Optional,  // null when empty or unset
};

// One field's value, as the table moves it between a record and the outside.
struct FieldValue {
    bool null = true;
    std::string text;
    std::uint64_t integer = 0;
    double real = 0;
    Time time{};
};

struct Field {
    const char* key;     // in a JSON line
    const char* column;  // in the units table
    FieldType type;
    Presence presence;
    // What the field may hold at most: the largest value of an Integer or a Real, the most bytes
    // of a Text (within what the databases' indexes take).
    std::uint64_t max;
    const char* problem;  // why a line is refused when the field is of the wrong kind
    FieldValue (*get)(const UnitRecord& record);
    // False when the value is none the record can hold (an outcome that is no outcome).
    bool (*set)(UnitRecord& record, const FieldValue& value);
};

// In the order of a JSON line.
std::span<const Field> RecordFields();

// The one rule for what a record may hold, field by field: a text without NUL and within its
// bytes; a whole number from 0 to its max; a number finite, from 0 to its max; a time from
// 2000-01-01 to before 2200-01-01 (records/utc.h). Null where the field may be null. False with
// why not ("holds a NUL", ...).
bool FieldFits(const Field& field, const FieldValue& value, std::string* why);
// Every field of the record by that rule; false with the first that breaks it ("host: holds a
// NUL").
bool RecordFits(const UnitRecord& record, std::string* why);

// "run, start_time, ..." in the table's order.
const std::string& ColumnList();
// "run = ?1 AND unit = ?8": the key columns with their places in ColumnList, each number after
// prefix ("?" for SQLite, "$" for PostgreSQL).
std::string KeyCondition(const char* prefix);
// "host = excluded.host, ...": every column but the key's set from source ("excluded"), or, with
// an empty source, from its place in ColumnList after prefix ("host = ?3, ...").
std::string SetList(const std::string& source, const char* prefix = "?");

// The field's value as text, as the databases take it: a time as FormatUtc writes it, numbers
// in decimal. Only for a value that is not null.
std::string ValueText(const Field& field, const FieldValue& value);
// The reverse of ValueText; false when the text is no value of the field's type.
bool ValueFromText(const Field& field, const std::string& text, FieldValue* value);

}  // namespace records
