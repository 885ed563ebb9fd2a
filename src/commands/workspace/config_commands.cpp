/*
 * Saves, loads and checks the version 2 workspace configuration file, and exposes these three
 * operations as commands. Each operation first resolves the file path through get_config_path,
 * which also creates the configuration folder. WorkspaceConfig is converted to and from the shared
 * config_json::Record by to_record and from_record, so all parsing and formatting rules live in
 * config_json. Saving writes the indented file layout and loading reads it with the strict text
 * reader, and both report their result with print_line. The load command answers with the compact
 * JSON text rather than the struct.
 */
#include <cstdio>

#include "commands/workspace/config_folder.h"
#include "commands/workspace/config_json.h"
#include "commands/workspace/internal.h"
#include "commands/workspace/workspace.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace app_lib::commands::workspace {
namespace {

using config_json::Version;

// Copies all five fields, since the version 2 writers emit created_at and updated_at as well.
config_json::Record to_record(const WorkspaceConfig& c) {
  return {c.workspace_path, c.recent_files, c.last_opened, c.created_at, c.updated_at};
}

// Takes the record by value so its strings can be moved into the config rather than copied.
WorkspaceConfig from_record(config_json::Record r) {
  return {std::move(r.workspace_path), std::move(r.recent_files), std::move(r.last_opened), std::move(r.created_at),
          std::move(r.updated_at)};
}

}  // namespace

// Used for an already decoded command argument, so version 2 rules apply: an object with the five
// named fields or an array of exactly five values.
Result<WorkspaceConfig> WorkspaceConfig::from_json_value(const nlohmann::json& value) {
  return config_json::read_value(value, Version::V2).map(from_record);
}

// Every caller, even the read-only existence check, goes through here and so creates the
// configuration folder when it is missing.
Result<std::string> get_config_path() {
  auto folder = config_folder(/*create=*/true);
  if (!folder) return fail(folder.error());
  return fs::join(*folder, kConfigFileV2);
}

Result<void> save_workspace_config_v2(const WorkspaceConfig& config) {
  auto path = get_config_path();
  if (!path) return fail(path.error());
  auto content = config_json::write_file_text(to_record(config), Version::V2);
  if (!content) return fail("Failed to serialize config: " + content.error());
  if (auto saved = fs::save_file(*path, *content); !saved)
    return fail(with_cause("Failed to save config: ", saved.error()));
  // Printed only after the write has succeeded, so the message never names a file that was not
  // written.
  detail::print_line("💾 Workspace config saved to: " + text::utf8_lossy(*path));
  return {};
}

Result<WorkspaceConfig> load_workspace_config_v2() {
  auto path = get_config_path();
  if (!path) return fail(path.error());
  // Checked before reading so that an absent file gets its own message instead of a read failure.
  if (!fs::exists(*path)) return fail("No workspace config found");
  auto content = fs::read_to_string(*path);
  if (!content) return fail(with_cause("Failed to read config: ", content.error()));
  auto record = config_json::read_text(*content, Version::V2);
  if (!record) return fail("Failed to parse config: " + record.error());
  detail::print_line("📂 Workspace config loaded: " + record->workspace_path);
  return from_record(std::move(*record));
}

// True when the version 2 file exists; its contents are neither read nor validated.
Result<bool> is_workspace_configured() {
  auto path = get_config_path();
  if (!path) return fail(path.error());
  return fs::exists(*path);
}

namespace detail {

// The newline is appended first so the whole line goes out in one fwrite, and the flush makes it
// visible without waiting for the buffer to fill.
void print_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

CommandTable config_commands() {
  return {
      make_command<>("is_workspace_configured", {}, [](const CommandContext&) { return is_workspace_configured(); }),
      make_command<WorkspaceConfig>(
          "save_workspace_config_v2", {"config"},
          [](const CommandContext&, WorkspaceConfig config) { return save_workspace_config_v2(config); }),
      make_command<>("load_workspace_config_v2", {},
                     [](const CommandContext&) -> Result<RawJson> {
                       auto config = load_workspace_config_v2();
                       if (!config) return fail(config.error());
                       // Answers with the compact text rather than the struct, so the reply lists
                       // the fields in the same order as the file.
                       return RawJson{config_json::write_compact(to_record(*config), Version::V2)};
                     }),
  };
}

}  // namespace detail
}  // namespace app_lib::commands::workspace
