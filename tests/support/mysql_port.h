// The MySQL probe's fixed port, 127.0.0.1:3306, shared by every test binary
// on the machine.
#pragma once

namespace norvane::testing {

// Test binaries running side by side on one host (build trees, the
// sanitizer run, other branches) take turns at the port: the first test that
// listens on or needs 127.0.0.1:3306 calls this, which takes a process-wide
// lock (flock on /tmp/norvane-tests-mysql-port.lock) held until exit.
void holdMysqlPortLock();

}  // namespace norvane::testing
