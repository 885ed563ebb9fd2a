#include "commands/workspace/internal.h"
#include "utils/fs.h"
#include "utils/listing.h"

namespace app_lib::commands::workspace {
namespace {

// Any existing folder, no workspace check: the page lists folders before one is chosen.
Result<RawJson> list_workspace_contents(const std::string& directory_path) {
  if (!fs::exists(directory_path)) return fail("Directory does not exist: " + directory_path);
  auto entries = utils::read_file_entries(directory_path, utils::UnknownTime::UnknownText);
  if (!entries) return fail(std::move(entries.error()));
  utils::sort_file_entries(*entries, utils::EntryOrder::ByteWise);
  return RawJson{utils::write_file_entries(std::move(*entries))};
}

}  // namespace

namespace detail {

CommandTable listing_commands() {
  return {
      make_command<std::string>("list_workspace_contents", {"directoryPath"},
                                [](const CommandContext&, std::string path) { return list_workspace_contents(path); }),
  };
}

}  // namespace detail
}  // namespace app_lib::commands::workspace
