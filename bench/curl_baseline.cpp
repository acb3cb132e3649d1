// What a program costs in memory before doing anything of its own: libcurl
// initialised and one request made. Prints "curl-baseline hwm_kib=H
// anon_kib=A file_kib=F".
//
//   norvane-curl-baseline URL
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/self_stats.h"

namespace {

using norvane::bench::ms;
using norvane::bench::statusKib;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  if (!c) return 1;
  curl_easy_setopt(c, CURLOPT_URL, argv[1]);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(c);
  printf("curl-baseline rc=%d hwm_kib=%ld anon_kib=%ld file_kib=%ld\n", static_cast<int>(rc), statusKib("VmHWM"),
         statusKib("RssAnon"), statusKib("RssFile"));
  curl_easy_cleanup(c);
  curl_global_cleanup();
  return 0;
}
