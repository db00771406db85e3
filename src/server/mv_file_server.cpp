/*
 * Maps a request path to a file below the document root and hands it to lws to send.
 * serve_web_file passes the path and the current root to web_file_path, which checks the text,
 * resolves symbolic links and returns a canonical name or an empty string; empty becomes a 404.
 * The only state is the root string, read again for each request.
 */
#include "mv_file_server.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {

// Main thread only; set by tests before the server starts.
std::string& root_setting() {
  static std::string root = WEB_ROOT;
  return root;
}

struct ContentType {
  std::string_view suffix;
  const char* type;
};

// The kinds of file the web page is made of, and a few it may grow.
constexpr ContentType CONTENT_TYPES[] = {
    {".html", "text/html"},      {".htm", "text/html"},          {".css", "text/css"},
    {".js", "text/javascript"},  {".mjs", "text/javascript"},    {".json", "application/json"},
    {".txt", "text/plain"},      {".svg", "image/svg+xml"},      {".png", "image/png"},
    {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
    {".ico", "image/x-icon"},    {".webp", "image/webp"},        {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
};

// The search for ".." is textual, so a name such as "/a..b.css" is refused too. A NUL would end
// the name early in the C calls below, which would then look at another file than the one named.
bool acceptable(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find("..") == std::string_view::npos &&
         path.find('\\') == std::string_view::npos && path.find('\0') == std::string_view::npos;
}

// The canonical form of `path` (symbolic links followed), "" on failure.
std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(realpath(path.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string web_file_path(const std::string& root, std::string_view path) {
  if (!acceptable(path)) return {};
  std::string file = root + std::string(path);
  // Both "/docs" (when it is a directory) and "/docs/" become "/docs/index.html".
  if (file.back() == '/' || directory(file)) file += (file.back() == '/' ? "" : "/") + std::string(DEFAULT_DOCUMENT);
  const std::string real_root = real_path(root);
  const std::string real = real_path(file);
  // A shared prefix is not enough: with root "/srv/http", "/srv/http-old/x" matches nine
  // characters, but the next is '-' and not '/'. The size test keeps that index in range; the root
  // "/" already ends in the slash.
  if (real_root.empty() || real.size() <= real_root.size() || real.compare(0, real_root.size(), real_root) != 0 ||
      (real_root != "/" && real[real_root.size()] != '/'))
    return {};
  return regular_file(real) ? real : std::string();
}

// Only the last dot of the last component counts: "/a.b/readme" has no suffix, "LOGO.PNG" is
// looked up as ".png".
const char* web_content_type(std::string_view file) {
  const size_t slash = file.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string suffix(name.substr(dot));
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const ContentType& t : CONTENT_TYPES)
      if (t.suffix == suffix) return t.type;
  }
  return "application/octet-stream";
}

int serve_web_file(lws* wsi, std::string_view path) {
  const std::string file = web_file_path(web_root(), path);
  if (file.empty()) {
    if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr) != 0) return -1;
    return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
  }
  // Zero means lws goes on sending after this returns, so the transaction must not be completed
  // here.
  const int n = lws_serve_http_file(wsi, file.c_str(), web_content_type(file), nullptr, 0);
  // Below zero: failed; above: sent whole, and the connection may be kept
  // only if lws can take the next request on it.
  if (n < 0 || (n > 0 && lws_http_transaction_completed(wsi) != 0)) return -1;
  return 0;
}

const std::string& web_root() { return root_setting(); }

void web_root_for_tests(std::string root) { root_setting() = std::move(root); }
