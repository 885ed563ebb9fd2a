/*
 * Sets up a first-run workspace folder. It offers a default location under the home folder's
 * Documents and checks that a path opens as a directory. It creates the two default subfolders, a
 * welcome document in the first of them, and any other directory the page asks for. Each step
 * returns a Result whose error text names the step, and the creating steps also print a progress
 * line. setup_commands exposes each function as a page command, so the page decides the order;
 * create_welcome_document needs the first default folder to exist, which create_default_folders
 * provides.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <array>

#include "commands/workspace/config_folder.h"
#include "commands/workspace/internal.h"
#include "commands/workspace/workspace.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace app_lib::commands::workspace {
namespace {

// Order matters: the welcome document is written into the first entry, so reordering moves it.
constexpr std::array<std::string_view, 2> kDefaultFolders{"Quick Notes", "Projects"};

// The welcome text is this prefix, then the workspace path, then kWelcomeAfterPath; the prefix
// ends by opening a fenced code block, so the path shows as one literal line.
constexpr std::string_view kWelcomeBeforePath =
    "# Welcome to Inkvale! 🎉\n"
    "\n"
    "This is your **local workspace**. All your documents are stored as `.md` files on your computer.\n"
    "\n"
    "## 🚀 Getting Started\n"
    "\n"
    "- **Create Documents**: Click \"New Doc\" in the sidebar\n"
    "- **Import Files**: Drag & drop `.md` files or use \"Import\"\n"
    "- **Organize**: Create folders to organize your notes\n"
    "- **Sync**: Use Git, Dropbox, or any sync tool\n"
    "\n"
    "## 📁 Your Workspace Location\n"
    "\n"
    "```\n";

constexpr std::string_view kWelcomeAfterPath =
    "\n"
    "```\n"
    "\n"
    "You can open this folder in Finder/Explorer to:\n"
    "- ✅ Backup your files\n"
    "- ✅ Sync with Dropbox/OneDrive/Google Drive\n"
    "- ✅ Version control with Git\n"
    "- ✅ Edit with VS Code, Obsidian, or any markdown editor\n"
    "\n"
    "## 🎨 Features\n"
    "\n"
    "- **Real-time editing** with rich formatting\n"
    "- **Offline-first** - works without internet\n"
    "- **Local-first** - your data stays on your machine\n"
    "- **Collaboration** - sync when you want to collaborate\n"
    "\n"
    "Happy writing! ✍️\n"
    "\n"
    "---\n"
    "\n"
    "*Created by Inkvale - The local-first markdown editor*\n";

}  // namespace

std::string welcome_text(std::string_view workspace_path) {
  std::string out;
  out.reserve(kWelcomeBeforePath.size() + workspace_path.size() + kWelcomeAfterPath.size());
  out.append(kWelcomeBeforePath);
  out.append(workspace_path);
  out.append(kWelcomeAfterPath);
  return out;
}

// For a home folder "/home/u" this gives "/home/u/Documents/Inkvale"; nothing is created or
// checked on disk here.
Result<std::string> get_default_workspace_path() {
  const auto home = home_folder();
  if (!home) return fail("Failed to get documents directory");
  return fs::join(fs::join(*home, "Documents"), "Inkvale");
}

Result<std::string> get_default_workspace_location() {
  auto path = get_default_workspace_path();
  if (!path) return fail(path.error());
  return text::utf8_lossy(*path);
}

bool verify_workspace_path(const std::string& path) {
  // Existence alone is not enough: a regular file passes status but fails opendir, so only a path
  // that opens as a directory returns true.
  if (!fs::status(path)) return false;  // also refuses a NUL byte
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  ::closedir(dir);
  return true;
}

Result<std::vector<std::string>> create_default_folders(const std::string& workspace_path) {
  // An existing workspace is left as it is; only a missing one is created, parents included.
  if (!fs::status(workspace_path)) {
    if (auto made = fs::create_dir_all(workspace_path); !made)
      return fail(with_cause("Failed to create workspace: ", made.error()));
  }
  std::vector<std::string> created;
  // The loop stops at the first failure, so folders made before it stay on disk while the answer
  // is an error that lists none of them.
  for (const std::string_view name : kDefaultFolders) {
    const std::string path = fs::join(workspace_path, name);
    if (auto made = fs::create_dir_all(path); !made)
      return fail(with_cause("Failed to create folder '" + std::string(name) + "': ", made.error()));
    // Each entry is the full joined path, e.g. "<workspace>/Quick Notes", not the bare folder
    // name.
    created.push_back(text::utf8_lossy(path));
    detail::print_line("  ✅ Created folder: " + std::string(name));
  }
  return created;
}

Result<std::string> create_welcome_document(const std::string& workspace_path) {
  const std::string path = fs::join(fs::join(workspace_path, kDefaultFolders[0]), "Welcome.md");
  // Saved like any document, so a failed write leaves an earlier welcome
  // document whole; a link there is written through, as a plain write would.
  std::string target = path;
  // NoLinks makes status describe the link itself; if canonicalize fails, the target stays the
  // link's own path.
  if (auto st = fs::status(path, fs::Follow::NoLinks); st && S_ISLNK(st->st_mode)) {
    if (auto resolved = fs::canonicalize(path)) target = std::move(*resolved);
  }
  if (auto written = fs::save_file(target, welcome_text(workspace_path)); !written)
    return fail(with_cause("Failed to create welcome document: ", written.error()));
  detail::print_line("📄 Created Welcome.md");
  // The answer is the path inside the workspace, even when the bytes went to a link's target.
  return text::utf8_lossy(path);
}

Result<void> create_directory(const std::string& path) {
  // The path is used exactly as given, not joined to the workspace; missing parents are created
  // too.
  if (auto made = fs::create_dir_all(path); !made)
    return fail(with_cause("Failed to create directory '" + path + "': ", made.error()));
  detail::print_line("✅ Created directory: " + path);
  return {};
}

namespace detail {

// verify_workspace_path's bool is wrapped in a Result because to_answer only accepts Results; that
// command never answers an error.
CommandTable setup_commands() {
  return {
      make_command<>("get_default_workspace_location", {},
                     [](const CommandContext&) { return get_default_workspace_location(); }),
      make_command<std::string>("verify_workspace_path", {"path"}, [](const CommandContext&, std::string path) {
        return Result<bool>(verify_workspace_path(path));
      }),
      make_command<std::string>("create_default_folders", {"workspacePath"},
                                [](const CommandContext&, std::string path) { return create_default_folders(path); }),
      make_command<std::string>("create_welcome_document", {"workspacePath"},
                                [](const CommandContext&, std::string path) { return create_welcome_document(path); }),
      make_command<std::string>("create_directory", {"path"},
                                [](const CommandContext&, std::string path) { return create_directory(path); }),
  };
}

}  // namespace detail
}  // namespace app_lib::commands::workspace
