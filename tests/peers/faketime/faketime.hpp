#pragma once
// A child process whose wall clock starts at a given local time and runs on in real time from
// there, with libfaketime preloaded (no `faketime` wrapper: it would fork, and the child's
// process id would not be the binary's). The steady clock stays real, and a shim preloaded
// before libfaketime keeps every timed wait of the child its real length.

#include <map>
#include <string>

namespace testing_support {

// True when libfaketime was found at configure time.
bool FakeTimeAvailable();

// Variables to add to a child's environment so that its wall clock starts at `start`, a local
// time of the child's zone (its TZ) written "2019-01-02 23:59:58".
std::map<std::string, std::string> FakeTimeEnvironment(const std::string& start);

// As above, but the child's wall clock is the real one plus the offset that `file` holds
// ("+86400", in seconds), read again at most a second after the file changes: children given
// the same file share one clock, which a test moves by writing the file.
std::map<std::string, std::string> FakeTimeFileEnvironment(const std::string& file);

}  // namespace testing_support
