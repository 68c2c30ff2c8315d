/*
 * Answers requests from a table of files held in memory. The handler turns the request path into a
 * table name, looks it up with FindEmbedded, and takes the content type from the name of the entry
 * found, using ContentTypeFor.
 */
#include "platform/http_static.h"

#include <string>

#include "platform/text.h"

namespace platform {

std::string_view ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "dir.d/file" has its dot at 3 and its slash
  // at 5, so it has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    // The table is in lower case and its entries include the dot.
    std::string extension = ToLowerASCII(name.substr(dot));
    for (const Type& type : kTypes) {
      if (type.extension == extension) return type.content_type;
    }
  }
  return "application/octet-stream";
}

Result<HttpHandler> EmbeddedFileServer(std::span<const EmbeddedFile> files) {
  if (files.empty()) return Error::New("no files were embedded");
  return HttpHandler([files](ResponseWriter& w, ServerRequest& r) {
    std::string name = UnescapePath(r.path);
    // Guarantees a first character for back() and for the erase below: an empty path becomes "/",
    // then "/index.html", then "index.html".
    if (name.empty() || name.front() != '/') name.insert(name.begin(), '/');
    if (name.back() == '/') name += "index.html";
    // Dot segments are not resolved, so "/assets/../app.js" is looked up as "assets/../app.js".
    name.erase(0, 1);
    const EmbeddedFile* file = FindEmbedded(files, name);
    if (file == nullptr) {
      WriteHttpError(w, 404, "404 page not found");
      return;
    }
    // Headers must be set before WriteHeader sends them.
    w.headers().Set("Content-Type", ContentTypeFor(file->name));
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(file->bytes);
  });
}

}  // namespace platform
