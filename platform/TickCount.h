#pragma once

#include <QtGlobal>

namespace Platform {

// Milliseconds since the system started, counting suspended time too, cut to
// 32 bits: the counter wraps after about 49.7 days, and callers subtract two
// readings in 32-bit arithmetic.
quint32 tickCount();

} // namespace Platform
