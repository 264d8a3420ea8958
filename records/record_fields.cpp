/*
 * Describes every UnitRecord member once in FIELDS, each entry with a getter and a setter that
 * move the member through a FieldValue. RecordFits walks the table and checks each getter's value
 * with FieldFits. ColumnList, KeyCondition and SetList all walk FIELDS in the same order and
 * number a column by its 1-based place there, so their SQL texts agree with one another. ValueText
 * and ValueFromText turn a FieldValue into the text the databases take and back.
 */
#include "records/record_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace records {
namespace {

using R = UnitRecord;

// Texts: names and stamps within what an index row takes (PostgreSQL's hold about 2.7 KB), paths
// and reasons up to a path's length.
constexpr std::uint64_t NAME_BYTES = 255;
constexpr std::uint64_t RUN_BYTES = 512;
constexpr std::uint64_t LONG_TEXT_BYTES = 4096;
// Seconds and milliseconds: a billion is beyond any download.
constexpr std::uint64_t MAX_REAL = 1000000000;

// An empty text counts as null, so an unset text and an empty one leave the record alike.
FieldValue TextValue(const std::string& text) {
    FieldValue v;
    v.null = text.empty();
    v.text = text;
    return v;
}

// The null flag is given apart from the number, since 0 can be a real value of some fields;
// image_size passes its zero as null.
FieldValue IntegerValue(std::uint64_t n, bool null = false) {
    FieldValue v;
    v.null = null;
    v.integer = n;
    return v;
}

// Rounded is applied on the way out as well as in RealField's setter, so the value checked and
// written is the one a read gives back.
FieldValue RealValue(const std::optional<double>& x) {
    FieldValue v;
    v.null = !x;
    v.real = x ? Rounded(*x) : 0;
    return v;
}

// An unset time still carries the default Time, but null marks it as absent.
FieldValue TimeValue(const std::optional<Time>& t) {
    FieldValue v;
    v.null = !t;
    v.time = t.value_or(Time{});
    return v;
}

// A text member: empty when null.
template <std::string R::*M>
constexpr Field TextField(const char* key, const char* column, Presence presence,
                          std::uint64_t maxBytes) {
    // No problem text is given for a text field.
    return {key,
            column,
            FieldType::Text,
            presence,
            maxBytes,
            nullptr,
            [](const R& r) { return TextValue(r.*M); },
            [](R& r, const FieldValue& v) {
                // A null read back becomes the empty string, the reverse of TextValue.
                r.*M = v.null ? std::string() : v.text;
                return true;
            }};
}

// An optional number of seconds or milliseconds.
template <std::optional<double> R::*M>
constexpr Field RealField(const char* key, const char* column) {
    return {key,
            column,
            FieldType::Real,
            Presence::Optional,
            MAX_REAL,
            nullptr,
            [](const R& r) { return RealValue(r.*M); },
            [](R& r, const FieldValue& v) {
                if (v.null) {
                    (r.*M).reset();
                } else {
                    r.*M = Rounded(v.real);
                }
                return true;
            }};
}

// The order here is the order of ColumnList and of the placeholder numbers: run is place 1 and
// unit place 9, so KeyCondition("?") gives "run = ?1 AND unit = ?9". Inserting a field shifts the
// number of every field after it.
const Field FIELDS[] = {
    TextField<&R::run>("run", "run", Presence::Key, RUN_BYTES),
    {"start", "start_time", FieldType::Time, Presence::Required, 0, "no start time",
     [](const R& r) { return TimeValue(r.start); },
     [](R& r, const FieldValue& v) {
         // The setter does not look at null: start is Required.
         r.start = v.time;
         return true;
     }},
    {"end", "end_time", FieldType::Time, Presence::Optional, 0, "end is no time",
     [](const R& r) { return TimeValue(r.end); },
     [](R& r, const FieldValue& v) {
         r.end = v.null ? std::nullopt : std::optional<Time>(v.time);
         return true;
     }},
    TextField<&R::host>("host", "host", Presence::Optional, NAME_BYTES),
    TextField<&R::port>("port", "port", Presence::Written, NAME_BYTES),
    TextField<&R::usbSerial>("usb_serial", "usb_serial", Presence::Optional, NAME_BYTES),
    TextField<&R::usbLocation>("usb_location", "usb_location", Presence::Optional, NAME_BYTES),
    TextField<&R::slot>("slot", "slot", Presence::Optional, NAME_BYTES),
    {"unit", "unit", FieldType::Integer, Presence::Key,
     static_cast<std::uint64_t>(std::numeric_limits<long>::max()), "no unit number",
     [](const R& r) { return IntegerValue(static_cast<std::uint64_t>(r.unit)); },
     [](R& r, const FieldValue& v) {
         // The cast is exact for any value FieldFits passed, since this field's max is the largest
         // long.
         r.unit = static_cast<long>(v.integer);
         return true;
     }},
    TextField<&R::imagePath>("image", "image", Presence::Written, LONG_TEXT_BYTES),
    {"image_size", "image_size", FieldType::Integer, Presence::Written,
     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "image_size is no size",
     [](const R& r) { return IntegerValue(r.imageSize, r.imageSize == 0); },
     [](R& r, const FieldValue& v) {
         // Size 0 goes out as null and null comes back as 0, so the two round-trip.
         r.imageSize = v.null ? 0 : v.integer;
         return true;
     }},
    TextField<&R::imageStamp>("image_stamp", "image_stamp", Presence::Written, NAME_BYTES),
    TextField<&R::imageSha256>("image_sha256", "image_sha256", Presence::Written, NAME_BYTES),
    {"outcome", "outcome", FieldType::Text, Presence::Required, NAME_BYTES, "no known outcome",
     [](const R& r) { return TextValue(OutcomeWord(r.outcome)); },
     [](R& r, const FieldValue& v) { return !v.null && OutcomeFromWord(v.text, &r.outcome); }},
    TextField<&R::reason>("reason", "reason", Presence::Optional, LONG_TEXT_BYTES),
    TextField<&R::step>("step", "step", Presence::Optional, NAME_BYTES),
    {"block", "block", FieldType::Integer, Presence::Optional,
     std::numeric_limits<std::uint32_t>::max(), "block is no block number",
     [](const R& r) { return IntegerValue(r.block.value_or(0), !r.block); },
     [](R& r, const FieldValue& v) {
         // The cast to uint32 keeps the value once FieldFits has held it to uint32's max.
         r.block = v.null ? std::nullopt
                          : std::optional<std::uint32_t>(static_cast<std::uint32_t>(v.integer));
         return true;
     }},
    RealField<&R::durationS>("duration_s", "duration_s"),
    TextField<&R::deviceStamp>("device_stamp", "device_stamp", Presence::Optional, NAME_BYTES),
    RealField<&R::ackWaitMs>("ack_wait_ms", "ack_wait_ms"),
};

}  // namespace

std::span<const Field> RecordFields() {
    return FIELDS;
}

const std::string& ColumnList() {
    // Built once, on the first call; a static local's initialisation runs only once even with
    // several threads.
    static const std::string list = [] {
        std::string s;
        for (const Field& f : FIELDS) {
            s += (s.empty() ? "" : ", ") + std::string(f.column);
        }
        return s;
    }();
    return list;
}

bool FieldFits(const Field& field, const FieldValue& v, std::string* why) {
    if (v.null) {
        return true;  // whether it may be null is the presence's business
    }
    switch (field.type) {
        case FieldType::Text:
            // A NUL would cut the text short in a C string, so it is refused before the length
            // check.
            if (v.text.find('\0') != std::string::npos) {
                *why = "holds a NUL";
                return false;
            }
            if (v.text.size() > field.max) {
                *why = "is longer than " + std::to_string(field.max) + " bytes";
                return false;
            }
            return true;
        case FieldType::Integer:
            if (v.integer > field.max) {
                *why = "is beyond " + std::to_string(field.max);
                return false;
            }
            return true;
        case FieldType::Real:
            // Refuses NaN, infinities, negatives and anything above max, e.g. 1e9 passes and
            // 1000000000.5 does not.
            if (!std::isfinite(v.real) || v.real < 0 || v.real > static_cast<double>(field.max)) {
                *why = "is not from 0 to " + std::to_string(field.max);
                return false;
            }
            return true;
        case FieldType::Time: {
            const Time first = Time(Day(std::chrono::year(FIRST_RECORD_YEAR) / 1 / 1));
            const Time end = Time(Day(std::chrono::year(END_RECORD_YEAR) / 1 / 1));
            // Half-open: the first instant of FIRST_RECORD_YEAR fits, the first instant of
            // END_RECORD_YEAR does not.
            if (v.time < first || v.time >= end) {
                *why = "is not from " + std::to_string(FIRST_RECORD_YEAR) + " to " +
                       std::to_string(END_RECORD_YEAR - 1);
                return false;
            }
            return true;
        }
    }
    // Reached only for a type outside the enum.
    return false;
}

bool RecordFits(const UnitRecord& record, std::string* why) {
    for (const Field& field : FIELDS) {
        std::string problem;
        // The check goes through get, so it sees the values as a database would get them: reals
        // rounded, empty texts null.
        if (!FieldFits(field, field.get(record), &problem)) {
            *why = std::string(field.key) + ": " + problem;
            return false;
        }
    }
    return true;
}

std::string KeyCondition(const char* prefix) {
    std::string s;
    int place = 0;
    for (const Field& f : FIELDS) {
        // place counts every field, key or not, so each number matches that column's place in
        // ColumnList.
        ++place;
        if (f.presence == Presence::Key) {
            s += (s.empty() ? "" : " AND ") + std::string(f.column) + " = " + prefix +
                 std::to_string(place);
        }
    }
    return s;
}

std::string SetList(const std::string& source, const char* prefix) {
    std::string s;
    int place = 0;
    for (const Field& f : FIELDS) {
        ++place;
        // Key columns are left out: they name the row rather than change it.
        if (f.presence == Presence::Key) {
            continue;
        }
        // SetList("excluded") gives "start_time = excluded.start_time, ..."; SetList("", "$")
        // gives "start_time = $2, end_time = $3, ...".
        s += (s.empty() ? "" : ", ") + std::string(f.column) + " = " +
             (source.empty() ? prefix + std::to_string(place) : source + "." + f.column);
    }
    return s;
}

std::string ValueText(const Field& field, const FieldValue& value) {
    switch (field.type) {
        case FieldType::Text:
            return value.text;
        case FieldType::Integer:
            return std::to_string(value.integer);
        case FieldType::Real: {
            char text[40];
            // Seventeen significant digits are enough for a double to be read back bit for bit; 40
            // bytes hold any such form.
            std::snprintf(text, sizeof text, "%.17g", value.real);
            return text;
        }
        case FieldType::Time:
            return FormatUtc(value.time);
    }
    return {};
}

bool ValueFromText(const Field& field, const std::string& text, FieldValue* value) {
    *value = FieldValue{};
    value->null = false;
    char* end = nullptr;
    // strtoull sets errno to ERANGE on overflow but leaves it alone on success, so it must be
    // cleared first; "18446744073709551616" overflows and is refused.
    errno = 0;
    switch (field.type) {
        case FieldType::Text:
            value->text = text;
            return true;
        case FieldType::Integer:
            value->integer = std::strtoull(text.c_str(), &end, 10);
            // end past the start refuses an empty text, *end == '\0' refuses trailing bytes such
            // as "12x".
            return end != text.c_str() && *end == '\0' && errno == 0;
        case FieldType::Real:
            value->real = std::strtod(text.c_str(), &end);
            return end != text.c_str() && *end == '\0';
        case FieldType::Time:
            return ParseUtc(text, &value->time);
    }
    return false;
}

}  // namespace records
