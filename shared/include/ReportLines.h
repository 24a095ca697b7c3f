#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The progress lines on standard output that the client reads from
// Hydrafetch: "##" and the type, one blank, the fields separated by single
// blanks, "^^" right after the last field and a line feed. Every line is
// flushed when it ends, since the reader sits on a pipe. Numbers always use
// the "C" decimal point whatever the process locale (Qt sets the user's at
// start-up): reals in the "%g" form with 6 significant digits, integers as
// unsigned decimals. Texts go out unchanged.
namespace ReportLines {

void totalProgress(float progress);
void entryProgress(std::uint64_t id, float fraction);
void speed(const std::string &kind, double bytesPerSecond, const std::string &unit,
           const std::string &name);
void remaining(const std::string &kind, double seconds, const std::string &name);
void bytes(const std::string &kind, std::uint64_t done, std::uint64_t total,
           const std::string &name);

// Tests send the lines to another stream; nullptr is standard output again.
void setOutputForTest(std::FILE *stream);

} // namespace ReportLines
