#pragma once

// The strict reader and the writer of the workspace configuration record,
// shared by both versions. Version 1 is the first three fields of version 2.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace app_lib::commands::workspace::config_json {

// The value is the number of fields.
enum class Version : size_t { V1 = 3, V2 = 5 };

struct Record {
  std::string workspace_path;
  std::vector<std::string> recent_files;
  std::optional<std::string> last_opened;
  std::string created_at;  // version 2 only
  std::string updated_at;  // version 2 only
  bool operator==(const Record&) const = default;
};

// One record from the whole text of a file: an object or an array of the
// field values, with only whitespace around it. Every message ends with
// " at line L column C", the place where reading stopped. The text is
// expected to be valid UTF-8 (the file reader checks it).
Result<Record> read_text(std::string_view text, Version version);

// One record from an already parsed argument. Same rules, no position, and
// duplicate keys were already merged by the argument parser.
Result<Record> read_value(const nlohmann::json& value, Version version);

// The file layout: two-space indent, one field a line, no final line break.
// Fails only when a field is not valid UTF-8, which the file could not be read back with.
Result<std::string> write_file_text(const Record& record, Version version);

// The compact form the loads answer, fields in order.
std::string write_compact(const Record& record, Version version);

}  // namespace app_lib::commands::workspace::config_json
