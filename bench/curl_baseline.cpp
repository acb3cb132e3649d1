// What a program costs in memory before doing anything of its own: libcurl
// initialised and one request made. Prints "curl-baseline hwm_kib=H
// anon_kib=A file_kib=F".
//
//   norvane-curl-baseline URL
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

long statusKib(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t kl = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, kl) == 0 && line[kl] == ':') {
      v = strtol(line + kl + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return v;
}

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
