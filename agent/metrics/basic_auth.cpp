// Basic authentication against bcrypt hashes: constant-time comparisons,
// remembered passwords and the rate of bcrypt checks.
#include "agent/metrics/basic_auth.h"

#include <crypt.h>

#include <cstring>

namespace norvane {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Runs over the longer text whatever the contents.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= x ^ y;
  }
  return diff == 0;
}

BasicAuth::BasicAuth(std::vector<BasicAuthUser> users, unsigned burst, Clock::duration interval)
    : scratch_(std::make_unique<crypt_data>()), burst_(burst), interval_(interval) {
  for (BasicAuthUser& u : users) users_.push_back(Entry{std::move(u), false, {}});
}

BasicAuth::~BasicAuth() {
  for (Entry& e : users_) std::fill(e.verified.begin(), e.verified.end(), '\0');
  std::memset(scratch_.get(), 0, sizeof(crypt_data));
}

// A token bucket kept as the time at which it is full again: each check
// moves that time one interval on, and a check may go ahead while the time
// is at most burst intervals away.
bool BasicAuth::takeToken(Clock::time_point now) {
  if (bucket_full_at_ < now) bucket_full_at_ = now;
  if (bucket_full_at_ - now + interval_ > interval_ * burst_) return false;
  bucket_full_at_ += interval_;
  return true;
}

bool BasicAuth::bcryptMatches(std::string_view password, const std::string& hash) {
  ++bcrypt_checks_;
  const std::string pw(password);  // crypt_r takes a C string
  const char* out = crypt_r(pw.c_str(), hash.c_str(), scratch_.get());
  // A failure gives nullptr or a token starting with '*', never a hash.
  return out != nullptr && ConstantTimeEquals(out, hash);
}

BasicAuth::Verdict BasicAuth::Check(std::string_view user, std::string_view password, Clock::time_point now) {
  Entry* found = nullptr;
  for (Entry& e : users_) {
    if (ConstantTimeEquals(e.user.name, user)) found = &e;
  }
  if (found && found->has_verified && ConstantTimeEquals(found->verified, password)) return Verdict::kAllowed;
  if (users_.empty()) return Verdict::kDenied;
  if (!takeToken(now)) return Verdict::kTryLater;
  // An unknown user is checked against the first user's hash, so that the
  // time taken does not tell which names exist.
  const bool matches = bcryptMatches(password, found ? found->user.hash : users_.front().user.hash);
  if (!found || !matches) return Verdict::kDenied;
  found->verified.assign(password);
  found->has_verified = true;
  return Verdict::kAllowed;
}

}  // namespace norvane
