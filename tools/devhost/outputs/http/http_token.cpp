#include "outputs/http/http_token.h"

#include "app/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace {

constexpr std::size_t kMinTokenLength = 16;

// A name space of this process's own for the digests: what an attacker sends cannot be
// prepared against digests it never sees.
const boost::uuids::uuid& DigestSpace()
{
    static const boost::uuids::uuid space = [] {
        try {
            return boost::uuids::random_generator()();
        } catch (const std::exception&) {
            // No randomness to be had: a fixed space still gives digests of one length.
            return boost::uuids::name_generator_sha1(boost::uuids::uuid())("devhost http token");
        }
    }();
    return space;
}

}  // namespace

bool TokensEqual(const std::string& a, const std::string& b)
{
    const boost::uuids::name_generator_sha1 digest(DigestSpace());
    const boost::uuids::uuid da = digest(a.data(), a.size());
    const boost::uuids::uuid db = digest(b.data(), b.size());
    // Every byte, whatever the first difference (what CRYPTO_memcmp does); volatile so that the
    // loop is not cut short.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < da.size(); ++i) diff = diff | (da.data[i] ^ db.data[i]);
    // 122 bits of SHA-1 (a name-based UUID keeps 6 for its version): equal digests mean equal
    // tokens for anyone who does not know the token.
    return diff == 0;
}

std::string ReadHttpToken(const std::string& path)
{
    const std::string what = "the HTTP token file " + path;
    // The shared reader: private regular files only, never waited on (a FIFO there would hang
    // the start), from $CREDENTIALS_DIRECTORY when it names a credential, and every refusal
    // with its reason and the user devhost runs as.
    std::string text;
    try {
        text = ReadSecretFile(path, "the HTTP token file");
    } catch (const SecretFileError& e) {
        throw HttpTokenError(e.what());
    }
    std::string token = text.substr(0, text.find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) throw HttpTokenError(what + " has no token on its first line");
    for (unsigned char c : token)
        if (c <= 0x20 || c >= 0x7f)
            throw HttpTokenError(what + ": the token must be visible ASCII characters, without "
                                        "blanks");
    if (token.size() < kMinTokenLength)
        throw HttpTokenError(what + ": the token has " + std::to_string(token.size()) +
                             " characters, fewer than " + std::to_string(kMinTokenLength) +
                             " (make one with: openssl rand -hex 32)");
    return token;
}

HttpTokenCheck::HttpTokenCheck(std::optional<std::string> token) : token_(std::move(token)) {}

std::optional<HttpResponse> HttpTokenCheck::Refusal(const HttpRequest& request) const
{
    if (!token_)
        return JsonError(403, "writes are off: start devhost with --http-token FILE");
    const std::string* auth = request.Header("authorization");
    std::string presented;
    bool bearer = false;
    if (auth != nullptr && auth->size() > 7) {
        std::string scheme = auth->substr(0, 7);
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (scheme == "bearer ") {
            bearer = true;
            const std::size_t start = auth->find_first_not_of(' ', 7);
            presented = start == std::string::npos ? "" : auth->substr(start);
        }
    }
    if (bearer && TokensEqual(presented, *token_)) return std::nullopt;
    HttpResponse r = JsonError(401, bearer ? "the bearer token is not this devhost's"
                                           : "this needs an Authorization: Bearer token");
    r.headers.emplace_back("WWW-Authenticate", bearer ? "Bearer realm=\"devhost\", error=\"invalid_token\""
                                                      : "Bearer realm=\"devhost\"");
    return r;
}
