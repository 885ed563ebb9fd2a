#pragma once

namespace app_lib {

// What the process needs before anything else, called first thing at
// start-up: /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that the next file the process opens never takes a standard stream's number
// and receives its lines; and SIGXFSZ ignored, so that a write past the
// file-size limit fails with "File too large", as the page is told, instead
// of ending the host.
void prepare_process();

}  // namespace app_lib
