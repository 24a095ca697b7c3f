/*
 * Asks the last installed source function for the locale, and returns a null QString while none is
 * set.
 */
#include "core/LocaleProvider.h"

#include <atomic>

namespace {

std::atomic<LocaleProvider::Source> installedSource{nullptr};

} // namespace

void LocaleProvider::install(Source source)
{
    installedSource.store(source);
}

QString LocaleProvider::locale()
{
    // Loaded once, so an install(nullptr) on another thread cannot slip between the test and the
    // call.
    const Source source = installedSource.load();
    return source ? source() : QString();
}
