/*
 * Formats the number without checking that the descriptor is open.
 */
#include "platform/DescriptorPath.h"

namespace Platform {

QString descriptorPath(int descriptor)
{
    return QStringLiteral("/proc/self/fd/%1").arg(descriptor);
}

} // namespace Platform
