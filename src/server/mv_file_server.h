// The web page's files: requests for paths below the document root served
// from the files there, by the "http" entry's callback once the door has
// let the request in.
//
// A path is taken as lws hands it over (percent-decoded once, the query
// left off); one holding "..", a backslash or a NUL byte is refused, and a
// path whose resolved file lies outside the root (a symbolic link out of
// it) is treated as missing. "/" and directories give their index.html.
// A missing file is answered 404, which lws turns into a redirect to the
// "/404.html" document (the context's error document). Directories are
// never listed. Content types come from the file name's suffix.
//
// Threads: main thread only (lws callbacks).
#pragma once

#include <libwebsockets.h>

#include <string>
#include <string_view>

// The server's fixed document root.
inline constexpr const char* WEB_ROOT = "/srv/http";
// The document root requests are served from: WEB_ROOT unless a test has
// moved it (the program never does; tests that run the binary use a
// private mount namespace instead).
const std::string& web_root();
void web_root_for_tests(std::string root);

// What "/" and a directory give.
inline constexpr const char* DEFAULT_DOCUMENT = "index.html";

// The file `path` (a request path starting with '/') names below `root`,
// resolved through symbolic links; "" when there is none (missing, not a
// regular file, outside `root`, or a path refused as it stands).
std::string web_file_path(const std::string& root, std::string_view path);

// The Content-Type of a file, by its suffix (application/octet-stream for
// those not in the table).
const char* web_content_type(std::string_view file);

// Answers a GET or HEAD of `path` with the file or 404; the result is the
// callback's (non-zero closes the connection).
int serve_web_file(lws* wsi, std::string_view path);
