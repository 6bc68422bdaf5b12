// The bearer token that writes over HTTP need (--http-token FILE), and its check.
//
// The file is private to its owner (like --mqtt-auth's) and holds the token on its first line:
// at least 16 visible ASCII characters, e.g. `openssl rand -hex 32 > token; chmod 600 token`.
// A write request must carry "Authorization: Bearer <token>". Without --http-token, writes are
// off: every write route answers 403.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "outputs/http/http_message.h"

class HttpTokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The token of the file; throws HttpTokenError saying what is wrong (not a regular file, open
// to group or others, no token on its first line, too short). Never blocks on a FIFO.
std::string ReadHttpToken(const std::string& path);

// Whether a and b are the same bytes, in a time that depends on neither their contents nor
// where they differ: both are reduced to digests of one length first, and every byte of those
// is compared.
bool TokensEqual(const std::string& a, const std::string& b);

class HttpTokenCheck {
public:
    // No token: writes are off.
    explicit HttpTokenCheck(std::optional<std::string> token = std::nullopt);

    bool writes_on() const { return token_.has_value(); }
    // Nothing when the request may write; else the answer to give: 403 when writes are off,
    // 401 with "WWW-Authenticate: Bearer" when the token is missing or wrong. Both as JSON.
    std::optional<HttpResponse> Refusal(const HttpRequest& request) const;

private:
    std::optional<std::string> token_;
};
