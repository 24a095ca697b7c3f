// Compiled as a source of a library, including the header VLX_PROBE_HEADER
// names: a header of its own layer or one below builds, one of a higher
// layer must not be found.
#include VLX_PROBE_HEADER
