#pragma once

// The benchmarks that keep the local site's port 80 run in a private network
// namespace of their own: their main reruns itself there.
#include "support/http/PrivateNetwork.h"

#include <QCoreApplication>

#include <cstdio>

// True inside the namespace, where the benchmark goes on; otherwise the
// benchmark ends with *exitCode (the rerun's, or 1 without root).
inline bool insidePrivateNetwork(const QCoreApplication &app, int *exitCode)
{
    if (TestSupport::PrivateNetwork::inside())
        return true;
    if (!TestSupport::PrivateNetwork::available()) {
        std::fprintf(stderr, "the benchmark runs in a private network namespace, which needs root\n");
        *exitCode = 1;
        return false;
    }
    *exitCode = TestSupport::PrivateNetwork::rerunInside(app);
    return false;
}
