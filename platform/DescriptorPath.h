#pragma once

#include <QString>

namespace Platform {

// The name by which this process reaches what its open descriptor holds, and
// so does a child it starts while the descriptor is open, up to the child's
// own start of a program: a child told to work in an open folder, or to run
// an open file, finds the very one opened, whatever its names lead to since.
QString descriptorPath(int descriptor);

} // namespace Platform
