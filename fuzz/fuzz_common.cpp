#include "fuzz/fuzz_common.h"

#include <nlohmann/json.hpp>

namespace norvane::fuzz {

size_t CheckDocument(const Data& data, std::initializer_list<std::string_view> path) {
  PostData post;
  post.Node = "node";
  post.Auth = "token";
  post.Payload = &data;
  std::string out;
  const Status st = WritePostDataJson(post, out);
  FUZZ_CHECK(st.ok());
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded());
  const nlohmann::json* v = &doc.at("payload");
  for (std::string_view key : path) {
    const auto it = v->find(std::string(key));
    if (it == v->end()) return 0;
    v = &*it;
  }
  return v->size();
}

}  // namespace norvane::fuzz
