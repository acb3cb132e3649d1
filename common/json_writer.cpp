#include "common/json_writer.h"

namespace norvane {

Status WritePostDataJson(const PostData&, std::string& out) {
  out.clear();
  return Error{"not implemented"};
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

}  // namespace norvane
