// Basic authentication of scrapes against bcrypt hashes (libcrypt's
// crypt_r). A bcrypt check costs tens of milliseconds on the agent's one
// thread, so a password once verified is remembered per user, and checks
// that need bcrypt are rate-limited: a client guessing passwords gets "try
// later" instead of holding the thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/metrics/metrics_config.h"

struct crypt_data;

namespace norvane {

class BasicAuth {
 public:
  enum class Verdict { kAllowed, kDenied, kTryLater };
  using Clock = std::chrono::steady_clock;

  // At most burst bcrypt checks at once, then one per interval.
  explicit BasicAuth(std::vector<BasicAuthUser> users, unsigned burst = 2,
                     Clock::duration interval = std::chrono::seconds(1));
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Checks a user name and password; both compared in constant time. An
  // unknown user costs a bcrypt check like a known one.
  Verdict Check(std::string_view user, std::string_view password, Clock::time_point now = Clock::now());

  // bcrypt checks made so far (for tests).
  size_t bcrypt_checks() const { return bcrypt_checks_; }

 private:
  struct Entry {
    BasicAuthUser user;
    bool has_verified = false;
    std::string verified;  // the last password that passed
  };
  bool takeToken(Clock::time_point now);
  // Whether password hashes to hash.
  bool bcryptMatches(std::string_view password, const std::string& hash);

  std::vector<Entry> users_;
  std::unique_ptr<crypt_data> scratch_;  // 32 KiB, reused
  unsigned burst_;
  Clock::duration interval_;
  Clock::time_point bucket_full_at_{};  // when the bucket holds burst_ tokens again
  size_t bcrypt_checks_ = 0;
};

// Equality of two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace norvane
