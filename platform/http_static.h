// Serving embedded files (platform/embedded.h) over the in-process HTTP.
//
// The request path, percent escapes decoded, names a file relative to the
// embedded folder; a path ending in "/" names that folder's "index.html", so
// "/" serves the front end's "index.html". Any method is served; HEAD gets
// the headers alone. A path that names no file gets 404 "404 page not
// found". The content type comes from the file's extension.
#ifndef VARNOC_PLATFORM_HTTP_STATIC_H_
#define VARNOC_PLATFORM_HTTP_STATIC_H_

#include <span>
#include <string_view>

#include "platform/embedded.h"
#include "platform/http_handler.h"
#include "platform/result.h"

namespace platform {

// The content type of a file name by its extension ("index.html" gives
// "text/html; charset=utf-8"); "application/octet-stream" for unknown ones.
std::string_view ContentTypeFor(std::string_view name);

// A handler over `files`, which must live as long as the handler (embedded
// bytes live for the whole program). Error: "no files were embedded" for an
// empty folder.
Result<HttpHandler> EmbeddedFileServer(std::span<const EmbeddedFile> files);

}  // namespace platform

#endif  // VARNOC_PLATFORM_HTTP_STATIC_H_
