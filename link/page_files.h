#pragma once
// The web tool's page as the module carries it: generated from webtool/ at build time
// (link/page_files.cmake), so the files the link serves are the files the page's tests drive.
#include <cstddef>

struct PageFile {
  const char* path;  // the request path, "/index.html", "/js/ui.js", ...
  const char* content_type;
  const unsigned char* bytes;
  size_t size;
};

extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;
// The Content-Security-Policy hash sources (" 'sha256-...'" each) of the page's own inline
// scripts and styles; "" when it has none.
extern const char kPageInlineScriptSources[];
extern const char kPageInlineStyleSources[];
