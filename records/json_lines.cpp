#include "records/json_lines.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "records/record_fields.h"
#include "records/utc.h"

namespace records {
namespace {

using json = nlohmann::json;

// A field of the line's object, as far as a record needs to know it.
struct Value {
    enum Kind { Missing, Null, Integer, Unsigned, Float, String, Other } kind = Missing;
    std::int64_t integer = 0;
    std::uint64_t count = 0;
    double number = 0;
    std::string text;
};

// The fields of a flat JSON object, read without building a tree of it (a log has hundreds of
// thousands of lines). Anything nested is Other; a line that is no object is noticed.
class Fields : public nlohmann::json_sax<json> {
  public:
    const Value& operator[](const char* key) const {
        for (const auto& [k, v] : m_fields) {
            if (k == key) {
                return v;
            }
        }
        static const Value missing;
        return missing;
    }
    bool IsObject() const { return m_object; }

    bool null() override { return Set(Value::Null); }
    bool boolean(bool) override { return Set(Value::Other); }
    bool number_integer(number_integer_t v) override {
        Value& value = Add(Value::Integer);
        value.integer = v;
        value.number = static_cast<double>(v);
        return true;
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value& value = Add(Value::Unsigned);
        value.count = v;
        value.number = static_cast<double>(v);
        return true;
    }
    bool number_float(number_float_t v, const string_t&) override {
        Add(Value::Float).number = v;
        return true;
    }
    bool string(string_t& v) override {
        Add(Value::String).text = std::move(v);
        return true;
    }
    bool binary(binary_t&) override { return Set(Value::Other); }
    bool start_object(std::size_t) override {
        if (m_depth == 0) {
            m_object = true;
        } else {
            Set(Value::Other);
        }
        ++m_depth;
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        Set(Value::Other);
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool key(string_t& k) override {
        if (m_depth == 1) {
            m_key = std::move(k);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // The value of the key just read, when it belongs to the line's object itself.
    Value& Add(Value::Kind kind) {
        if (m_depth != 1) {
            m_ignored = {};
            return m_ignored;
        }
        m_fields.emplace_back(std::move(m_key), Value{});
        m_fields.back().second.kind = kind;
        return m_fields.back().second;
    }
    bool Set(Value::Kind kind) {
        Add(kind);
        return true;
    }

    std::vector<std::pair<std::string, Value>> m_fields;
    std::string m_key;
    Value m_ignored;
    int m_depth = 0;
    bool m_object = false;
};

// The field's value from the line's, or false when it is of the wrong kind.
bool FromJson(const Field& field, const Value& v, FieldValue* out) {
    *out = FieldValue{};
    if (v.kind == Value::Missing || v.kind == Value::Null) {
        return (field.presence != Presence::Required && field.presence != Presence::Key) ||
               field.problem == nullptr;
    }
    out->null = false;
    switch (field.type) {
        case FieldType::Text:
            out->text = v.text;
            return v.kind == Value::String;
        case FieldType::Integer:
            out->integer = v.count;
            return v.kind == Value::Unsigned && v.count <= field.max;
        case FieldType::Real:
            out->real = v.number;
            return v.kind == Value::Integer || v.kind == Value::Unsigned || v.kind == Value::Float;
        case FieldType::Time:
            return v.kind == Value::String && ParseUtc(v.text, &out->time);
    }
    return false;
}

// The field's value in a JSON line: an empty text or zero of a field always written is written
// as it is, an empty optional one as null.
nlohmann::json ToJson(const Field& field, const FieldValue& v) {
    if (v.null && field.presence == Presence::Optional) {
        return nullptr;
    }
    switch (field.type) {
        case FieldType::Text:
            return v.text;
        case FieldType::Integer:
            return v.integer;
        case FieldType::Real:
            return v.real;
        case FieldType::Time:
            return FormatUtc(v.time);
    }
    return nullptr;
}

ParsedLine Unreadable(std::string problem) {
    ParsedLine p;
    p.kind = LineKind::Unreadable;
    p.problem = std::move(problem);
    return p;
}

}  // namespace

ParsedLine ParseRecordLine(std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        ParsedLine p;
        p.kind = LineKind::Blank;
        return p;
    }
    Fields j;
    if (!json::sax_parse(line.begin(), line.end(), &j) || !j.IsObject()) {
        return Unreadable("not a JSON object");
    }
    if (j["cut_line"].kind != Value::Missing) {
        ParsedLine p;
        p.kind = LineKind::CutLine;
        return p;
    }
    ParsedLine p;
    p.kind = LineKind::Record;
    UnitRecord& r = p.record;
    for (const Field& field : RecordFields()) {
        FieldValue value;
        std::string why;
        if (!FromJson(field, j[field.key], &value) || !field.set(r, value)) {
            return Unreadable(field.problem != nullptr ? field.problem
                                                       : std::string(field.key) + " is no text");
        }
        if (!FieldFits(field, value, &why)) {
            return Unreadable(std::string(field.key) + ": " + why);
        }
    }
    if (r.run.empty()) {
        // A line of the first versions: a unit of its own, known by its start and port.
        r.run = "no-run " + FormatUtc(r.start) + " " + r.port;
    }
    return p;
}

void UnitMerger::Add(UnitRecord record) {
    const auto [it, added] =
        m_index.try_emplace(std::make_pair(record.run, record.unit), m_units.size());
    if (added) {
        m_units.push_back(std::move(record));
    } else if (Completes(m_units[it->second], record)) {
        m_units[it->second] = std::move(record);
    }
}

std::vector<UnitRecord> UnitMerger::Units() && {
    m_index.clear();
    return std::move(m_units);
}

std::string RecordLine(const UnitRecord& record) {
    nlohmann::ordered_json j;
    for (const Field& field : RecordFields()) {
        j[field.key] = ToJson(field, field.get(record));
    }
    // Invalid UTF-8 (a path from the file system) is replaced, never a reason to lose a record.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool LogReadable(const std::string& path, std::string* error) {
    return ReadLog(path, nullptr, error);
}

bool ReadLog(const std::string& path,
             const std::function<void(long number, ParsedLine& line)>& onLine, std::string* error,
             LogRange range) {
    // The path is UTF-8 on every system (Windows arguments arrive as UTF-16 and are converted).
    const std::u8string u8(path.begin(), path.end());
    const std::filesystem::path fsPath(u8);
    std::error_code ec;
    const auto status = std::filesystem::status(fsPath, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        // A FIFO would wait for a writer forever; a folder or a device is no log.
        *error = "cannot read the log " + path + ": it is no regular file";
        return false;
    }
    std::ifstream in(fsPath, std::ios::binary);
    if (!in) {
        *error = "cannot read the log " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!onLine) {
        return true;  // only whether it opens
    }
    if (range.from > 0 && !in.seekg(static_cast<std::streamoff>(range.from))) {
        *error = "reading the log " + path + " failed";
        return false;
    }
    long number = 0;
    std::uint64_t at = range.from;
    for (std::string line; at < range.to && std::getline(in, line);) {
        at += line.size() + 1;
        ParsedLine parsed = ParseRecordLine(line);
        onLine(++number, parsed);
    }
    if (in.bad() || (range.to != UINT64_MAX && at < range.to)) {
        *error = "reading the log " + path + " failed";
        return false;
    }
    return true;
}

}  // namespace records
