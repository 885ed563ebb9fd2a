#pragma once

// The pages of fixtures/scripts, each with the text of its script elements as
// an HTML5 parser builds them (written out by hand here, so the generator's
// hashes are checked against an independent reading) and what its scripts do.

#include <string>
#include <vector>

#include "shell/assets.h"

namespace fixture {
const shell::EmbeddedAssets& scripts_assets();
}

namespace script_pages {

struct Page {
  std::string path;
  std::vector<std::string> texts;  // every script element, document order
  std::vector<std::string> ran;    // what the page's scripts push to window.ran, in order
  std::vector<std::string> rerun;  // what a copy of its first inline script pushes
};

// The one script file of the fixture; its hash is listed for every page.
inline const std::string kExternalScript = "(window.ran ||= []).push('external');\n";

inline const std::vector<Page>& pages() {
  static const std::vector<Page> all = {
      {"/index.html", {"(window.ran ||= []).push('index');"}, {"index"}, {"index"}},
      // Saved with CRLF: the parser reads each CRLF as one LF.
      {"/crlf.html",
       {"\n(window.ran ||= []).push('crlf');\n", "(window.ran ||= []).push('crlf-2');\n\n"},
       {"crlf", "crlf-2"},
       {"crlf"}},
      // Lone CRs, and a CR before a CRLF: two line ends.
      {"/cr.html",
       {"\n(window.ran ||= []).push('cr');\n", "(window.ran ||= []).push('cr-2');\n\n"},
       {"cr", "cr-2"},
       {"cr"}},
      // A NUL byte in script text reads as U+FFFD.
      {"/nul.html",
       {"(window.ran ||= []).push('nul a\xEF\xBF\xBD" "b');"},
       {"nul a\xEF\xBF\xBD" "b"},
       {"nul a\xEF\xBF\xBD" "b"}},
      // ">" and "</script>" inside quoted attribute values belong to the tag.
      {"/quoted.html",
       {"(window.ran ||= []).push('quoted');", "(window.ran ||= []).push('quoted-2');"},
       {"quoted", "quoted-2"},
       {"quoted"}},
      {"/upper.html",
       {"(window.ran ||= []).push('upper');", "(window.ran ||= []).push('mixed');"},
       {"upper", "mixed"},
       {"upper"}},
      // After "<!--", a "<script>" makes the next "</script>" plain text.
      {"/comment.html",
       {"(window.ran ||= []).push('comment-1'); <!-- <script> stays text </script>\n"
        "window.ran.push('comment-2');\n--> still inside\n",
        "(window.ran ||= []).push('after-comment');"},
       {"comment-1", "comment-2", "after-comment"},
       {"comment-1", "comment-2"}},
      // An element that loads a file has the empty text.
      {"/external.html",
       {"", "(window.ran ||= []).push('after-external');"},
       {"external", "after-external"},
       {"after-external"}},
      // In SVG, character references are decoded and CDATA is plain text.
      {"/svg.html",
       {"(window.ran ||= []).push('svg & <decoded>');", "(window.ran ||= []).push('cdata <kept>');"},
       {"svg & <decoded>", "cdata <kept>"},
       {"svg & <decoded>"}},
  };
  return all;
}

}  // namespace script_pages
