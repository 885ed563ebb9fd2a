#pragma once

namespace app_lib {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the next file the process opens never takes a standard stream's number and
// receives its lines. Called first thing at start-up.
void ensure_standard_streams();

}  // namespace app_lib
