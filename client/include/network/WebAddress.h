#pragma once

class QUrl;

// Which addresses the client's HTTP transfers may request. The access manager
// would also read local files (file:, data:, ftp:), so every address from
// outside and every redirect target is checked here first.

// A valid http or https address with a host.
bool isWebAddress(const QUrl &url);

// Whether a transfer at `from` may follow a redirect to `to` (already resolved
// against `from`): only web addresses, and never from https down to http.
bool isFollowableRedirect(const QUrl &from, const QUrl &to);
