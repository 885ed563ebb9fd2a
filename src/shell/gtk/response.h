#pragma once

// Answers to the web view's scheme requests. The body is moved into the bytes
// WebKit reads, never copied.

#include <initializer_list>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace shell::gtk {

struct Header {
  const char* name;
  const char* value;
};

void finish(WebKitURISchemeRequest* request, guint status, const char* content_type, std::string body,
            std::initializer_list<Header> headers);

// A command's answer: its JSON with 200, or its error text as a JSON string with 400.
void finish_answer(WebKitURISchemeRequest* request, Answer answer);

}  // namespace shell::gtk
