// Build-time generator: turns the web files folder into a C++ source holding
// every file as one Brotli stream in read-only data, with the script hashes the
// content-security policy needs; or decodes the window icon into raw RGBA.
//
//   embed_assets assets <web-dir> <out.cpp> <namespace> <function>
//   embed_assets icon <png> <out.cpp> <namespace> <function>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gumbo.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// Leaves the file untouched when nothing changed, so dependants are not rebuilt.
void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string old{std::istreambuf_iterator<char>(in), {}};
    if (old == text) return;
  }
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path.string());
}

std::string compress(const std::string& bytes) {
  // The largest bundles take minutes at the top quality for little gain.
  const int quality = bytes.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

std::string csp_hash(const std::string& bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text of each script element (HTML or SVG), in document order, as an
// HTML5 parser builds it: CR and CRLF read as LF, NUL as U+FFFD, character
// references decoded where the tokenizer decodes them. That text is what the
// engine hashes. An element that loads a file by address has the empty text.
std::vector<std::string> script_texts(const std::string& html, const fs::path& path) {
  if (html.size() > UINT32_MAX) die(path.string() + " is too large to parse");
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!output) die("cannot parse " + path.string());
  std::vector<std::string> out;
  // Explicit stack: a deeply nested page must not exhaust ours.
  std::vector<const GumboNode*> pending{output->document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& element = node->v.element;
      children = &element.children;
      if (element.tag == GUMBO_TAG_SCRIPT &&
          (element.tag_namespace == GUMBO_NAMESPACE_HTML || element.tag_namespace == GUMBO_NAMESPACE_SVG)) {
        // The element's text is its text children joined; comments are not part of it.
        std::string text;
        for (unsigned i = 0; i < children->length; ++i) {
          const auto* child = static_cast<const GumboNode*>(children->data[i]);
          if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
              child->type == GUMBO_NODE_CDATA)
            text += child->v.text.text;  // NUL-free: the parser replaced every NUL
        }
        out.push_back(std::move(text));
      }
    }
    if (!children) continue;
    for (unsigned i = children->length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return out;
}

std::string literal(std::string_view bytes) {
  std::string out = "\"";
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 120) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
      column += 4;
    }
  }
  return out + "\"";
}

bool is_script(const std::string& key) {
  const std::string k = lower(key);
  return k.ends_with(".js") || k.ends_with(".mjs") || k.ends_with(".cjs");
}

std::string open_namespace(const std::string& ns) { return ns.empty() ? "" : "namespace " + ns + " {\n"; }
std::string close_namespace(const std::string& ns) { return ns.empty() ? "" : "}  // namespace " + ns + "\n"; }

int generate_assets(const fs::path& dir, const fs::path& out_path, const std::string& ns, const std::string& fn) {
  if (!fs::is_directory(dir)) die(dir.string() + " is not a folder");
  std::map<std::string, fs::path> files;  // ordered by key bytes, as the table's lookup expects
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    files.emplace("/" + fs::relative(it->path(), dir).generic_string(), it->path());
  }

  std::ostringstream src;
  src << "// Generated by tools/embed_assets from " << dir.generic_string() << ". Do not edit.\n"
      << "#include \"shell/assets.h\"\n\nnamespace {\nusing namespace std::string_view_literals;\n\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  size_t index = 0, raw_total = 0, stored_total = 0;
  std::vector<size_t> sizes;
  for (const auto& [key, path] : files) {
    const std::string bytes = read_file(path);
    const std::string stored = compress(bytes);
    raw_total += bytes.size();
    sizes.push_back(bytes.size());
    stored_total += stored.size();
    src << "constexpr std::string_view asset_" << index++ << " = " << literal(stored) << "sv;\n";
    if (is_script(key)) script_hashes.push_back(csp_hash(bytes));
    if (lower(key).ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& text : script_texts(bytes, path)) hashes.push_back(csp_hash(text));
      if (!hashes.empty()) pages.emplace_back(key, std::move(hashes));
    }
  }

  src << "\nconstexpr shell::AssetEntry entries[] = {\n";
  index = 0;
  for (const auto& entry : files) {
    src << "    {" << literal(entry.first) << "sv, asset_" << index << ", " << sizes[index] << "},\n";
    ++index;
  }
  if (files.empty()) src << "    {\"\"sv, \"\"sv, 0},\n";
  src << "};\n\nconstexpr std::string_view script_hashes[] = {\n";
  for (const auto& h : script_hashes) src << "    " << literal(h) << "sv,\n";
  if (script_hashes.empty()) src << "    \"\"sv,\n";
  src << "};\n\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    src << "constexpr std::string_view page_" << i << "[] = {\n";
    for (const auto& h : pages[i].second) src << "    " << literal(h) << "sv,\n";
    src << "};\n";
  }
  src << "\nconstexpr shell::PageHashes page_hashes[] = {\n";
  for (size_t i = 0; i < pages.size(); ++i) src << "    {" << literal(pages[i].first) << "sv, page_" << i << "},\n";
  if (pages.empty()) src << "    {\"\"sv, {}},\n";
  src << "};\n\n}  // namespace\n\n" << open_namespace(ns)
      << "\n// " << files.size() << " files, " << raw_total << " bytes, stored as " << stored_total << " bytes.\n"
      << "const shell::EmbeddedAssets& " << fn << "() {\n"
      << "  static constexpr shell::EmbeddedAssets assets{\n"
      << "      std::span<const shell::AssetEntry>(entries, " << files.size() << "),\n"
      << "      std::span<const std::string_view>(script_hashes, " << script_hashes.size() << "),\n"
      << "      std::span<const shell::PageHashes>(page_hashes, " << pages.size() << ")};\n"
      << "  return assets;\n}\n\n" << close_namespace(ns);
  write_if_changed(out_path, src.str());
  return 0;
}

int generate_icon(const fs::path& png, const fs::path& out_path, const std::string& ns, const std::string& fn) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!loaded) die("cannot decode " + png.string() + ": " + (error ? error->message : "unknown error"));
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string bytes;
  for (int y = 0; y < height; ++y) bytes.append(reinterpret_cast<const char*>(pixels + y * stride), width * 4);
  g_object_unref(rgba);

  std::ostringstream src;
  src << "// Generated by tools/embed_assets from " << png.filename().generic_string() << ". Do not edit.\n"
      << "#include \"shell/config.h\"\n\nnamespace {\n"
      << "constexpr unsigned char rgba[" << bytes.size() << "] = {";
  for (size_t i = 0; i < bytes.size(); ++i)
    src << (i % 24 ? "" : "\n    ") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  src << "\n};\n}  // namespace\n\n" << open_namespace(ns) << "\nshell::Icon " << fn << "() { return {" << width
      << ", " << height << ", rgba}; }\n\n" << close_namespace(ns);
  write_if_changed(out_path, src.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: embed_assets assets|icon <input> <out.cpp> <namespace> <function>");
  const std::string mode = argv[1];
  if (mode == "assets") return generate_assets(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "icon") return generate_icon(argv[2], argv[3], argv[4], argv[5]);
  die("unknown mode " + mode);
}
