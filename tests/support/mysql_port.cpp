// The lock on the MySQL probe's fixed port.
#include "tests/support/mysql_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace norvane::testing {

void holdMysqlPortLock() {
  static const int fd = [] {
    const int f = open("/tmp/norvane-tests-mysql-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) {
      while (flock(f, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    return f;
  }();
  (void)fd;
}

}  // namespace norvane::testing
