// What the scrape endpoint answers to a request, decided from its method,
// path, body and Accept-Encoding alone (no connection, no I/O).
#pragma once

#include <string_view>

namespace norvane {

enum class Route {
  kMetrics,           // GET or HEAD /metrics
  kIndex,             // GET or HEAD /
  kNotFound,          // 404
  kMethodNotAllowed,  // 405, with Allow: GET, HEAD
  kBodyRefused,       // 413: no request here carries a body
};

// The route of a request. path is the decoded path without the query.
Route RouteRequest(std::string_view method, std::string_view path, bool has_body);

// Whether an Accept-Encoding value lets the reply be gzip-compressed:
// "gzip" (or "x-gzip") listed with a weight above 0, or, when gzip is not
// listed at all, "*" with a weight above 0. Codings compare without regard
// to case; a weight that is not a valid qvalue makes its entry count as 0.
bool AcceptsGzip(std::string_view accept_encoding);

// The content type of the exposition.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";
// The page at /.
inline constexpr std::string_view kIndexPage =
    "<!DOCTYPE html>\n<html><head><title>Norvane agent</title></head>\n"
    "<body><h1>Norvane agent</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

}  // namespace norvane
