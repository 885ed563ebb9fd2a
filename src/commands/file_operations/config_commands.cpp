/*
 * Loads and saves the version 1 workspace configuration and registers the three configuration
 * commands. WorkspaceConfig is converted to and from config_json::Record, whose last two fields
 * are left empty on save. The file path is the config folder joined with kConfigFileV1, and only
 * saves ask for that folder to be created. Loading tells an absent file (an empty optional, which
 * the command turns into JSON null) apart from read or parse failures. The folder command stores
 * the picked path in AppState.
 */
#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/internal.h"
#include "commands/workspace/config_folder.h"
#include "commands/workspace/config_json.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"

namespace app_lib::commands::file_operations {
namespace {

namespace config_json = workspace::config_json;
using config_json::Version;

// The record's two trailing fields stay default-constructed because WorkspaceConfig has no
// counterpart for them.
config_json::Record to_record(const WorkspaceConfig& c) { return {c.workspace_path, c.recent_files, c.last_opened, {}, {}}; }

WorkspaceConfig from_record(config_json::Record r) {
  return {std::move(r.workspace_path), std::move(r.recent_files), std::move(r.last_opened)};
}

// `create` is passed straight to config_folder. Saves pass true so the folder exists before
// writing; loads pass false.
Result<std::string> config_file(bool create) {
  auto folder = workspace::config_folder(create);
  if (!folder) return fail(folder.error());
  return fs::join(*folder, workspace::kConfigFileV1);
}

}  // namespace

Result<WorkspaceConfig> WorkspaceConfig::from_json_value(const nlohmann::json& value) {
  return config_json::read_value(value, Version::V1).map(from_record);
}

Result<void> save_workspace_config(const WorkspaceConfig& config) {
  auto path = config_file(/*create=*/true);
  if (!path) return fail(path.error());
  auto content = config_json::write_file_text(to_record(config), Version::V1);
  if (!content) return fail("Failed to serialize config: " + content.error());
  if (auto saved = fs::save_file(*path, *content); !saved)
    return fail(with_cause("Failed to save config: ", saved.error()));
  log::info(detail::kTarget, "⚙️ Saved workspace config to {}", text::quote_path(*path));
  return {};
}

Result<std::optional<WorkspaceConfig>> load_workspace_config() {
  auto path = config_file(/*create=*/false);
  if (!path) return fail(path.error());
  // A missing file is not an error: the Result holds an empty optional.
  if (!fs::exists(*path)) return std::optional<WorkspaceConfig>();
  auto content = fs::read_to_string(*path);
  if (!content) return fail(with_cause("Failed to read config: ", content.error()));
  auto record = config_json::read_text(*content, Version::V1);
  if (!record) return fail("Failed to parse config: " + record.error());
  log::info(detail::kTarget, "⚙️ Loaded workspace config from {}", text::quote_path(*path));
  return std::optional<WorkspaceConfig>(from_record(std::move(*record)));
}

Result<std::string> select_workspace_folder(AppState& state, Host& host) {
  const auto picked = host.pick_folder("Select Workspace Folder");
  if (!picked) return fail("No folder selected");
  // The picked path is converted lossily to UTF-8 text before being stored and returned.
  std::string path = text::utf8_lossy(*picked);
  if (auto stored = state.set_workspace_path(path); !stored) return fail(stored.error());
  log::info(detail::kTarget, "📂 Workspace selected: {}", path);
  return path;
}

namespace detail {

CommandTable config_commands() {
  return {
      make_command<>("select_workspace_folder", {},
                     [](const CommandContext& c) -> Result<std::string> {
                       // Without a host there is no picker, so this reports the same message as a
                       // cancelled pick.
                       if (!c.host) return fail("No folder selected");
                       return select_workspace_folder(*c.state, *c.host);
                     }),
      make_command<WorkspaceConfig>("save_workspace_config", {"config"},
                                    [](const CommandContext&, WorkspaceConfig config) {
                                      return save_workspace_config(config);
                                    }),
      make_command<>("load_workspace_config", {},
                     [](const CommandContext&) -> Result<RawJson> {
                       auto config = load_workspace_config();
                       if (!config) return fail(config.error());
                       // When there is no config file, the command answers with the JSON literal
                       // null.
                       if (!*config) return RawJson{"null"};
                       // The config is re-serialised compactly through the record writer, so the
                       // caller receives the normalised V1 form rather than the file's raw bytes.
                       return RawJson{config_json::write_compact(to_record(**config), Version::V1)};
                     }),
  };
}

}  // namespace detail
}  // namespace app_lib::commands::file_operations
