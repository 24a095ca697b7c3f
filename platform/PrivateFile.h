#pragma once

#include <string>

namespace Platform {

// Makes the file at `path` this user's alone, creating it empty when
// missing: mode 0600 and no ACL entries, for a file made in a folder with a
// default ACL takes that ACL's entries whatever mode its maker asks for. A
// symbolic link in its place is not followed, and only a regular file of
// this user's is taken. False with errno otherwise (ELOOP for a link,
// EINVAL for another kind of file, EPERM for another user's).
bool makeFilePrivate(const std::string &path);

} // namespace Platform
