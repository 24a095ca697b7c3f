#pragma once

namespace Platform {

// A private copy of an open file's bytes, from its start to its end, held in
// memory under `name` (only a label) and sealed against every change: no
// process, however it opened the copy, can write, grow or shrink it, while
// the source may go on changing. Checking and running the copy checks and
// runs the same bytes. Answers a read-only, close-on-exec descriptor of the
// copy, or -1 with errno.
int sealedCopy(int source, const char *name);

} // namespace Platform
