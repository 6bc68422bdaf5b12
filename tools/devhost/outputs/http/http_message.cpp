/*
 * Turns responses into the bytes sent on a connection and supplies the small lookups and decoding
 * that requests need. An error goes from ErrorFor, or straight from JsonError, into an
 * HttpResponse, and SerializeResponse checks it, adds the framing headers and joins it into one
 * string. That check replaces a response that cannot be written with a 500 built here, so handlers
 * need not check their own headers. PercentDecode reports bad input through an empty optional, and
 * nothing is kept between calls.
 */
#include "outputs/http/http_message.h"

#include <cstdio>
#include <ctime>

#include <json/value.h>
#include <json/writer.h>

namespace {

// The loop reads unsigned bytes on purpose: with a signed char, UTF-8 bytes from 0x80 up would be
// negative and fail the test for control characters. CR and LF lie below 0x20, so neither gets
// through; a tab does.
bool SafeInHeader(const std::string& text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Stricter than SafeInHeader because it judges header names: a blank, a colon or any byte outside
// ASCII would change where the name ends.
bool Token(const std::string& text)
{
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f || std::string("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                          std::string::npos)
            return false;
    return true;
}

// Gives -1 for anything but a hex digit, which PercentDecode also uses as its mark for a missing
// digit.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DateHeader()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the local struct instead of the static one gmtime shares between threads.
    gmtime_r(&now, &utc);
    char text[64];
    // The IMF-fixdate of HTTP; the C locale's names are what it asks for.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_year counts from 1900, so 124 is written as 2024. The result is 29 characters for a
    // four-digit year, well within the buffer, and the remainders keep both table indexes in
    // range.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                  utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

}  // namespace

// Compares exactly, so a name with capitals finds nothing. The pointer goes into headers and lasts
// only as long as that vector is left unchanged.
const std::string* HttpRequest::Header(const std::string& lower_name) const
{
    for (const auto& h : headers)
        if (h.first == lower_name) return &h.second;
    return nullptr;
}

// A parameter sent without a value ("?x") gives an empty string, an absent one gives nullopt, so
// callers can tell them apart.
std::optional<std::string> HttpRequest::Query(const std::string& name) const
{
    for (const auto& q : query)
        if (q.first == name) return q.second;
    return std::nullopt;
}

std::string HttpRequest::Param(const std::string& name) const
{
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// A status without an entry can still be sent: 418 goes out as "HTTP/1.1 418 Unknown".
const char* HttpReason(int status)
{
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

// The JSON writer escapes the message, so quotes or line breaks in text taken from a request stay
// inside the string. Empty indentation keeps the object on one line.
HttpResponse JsonError(int status, const std::string& message)
{
    Json::Value v;
    v["error"] = message;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    HttpResponse r;
    r.status = status;
    r.content_type = "application/json";
    r.body = Json::writeString(b, v) + "\n";
    return r;
}

HttpResponse ErrorFor(bool api, int status, const std::string& message)
{
    if (api) return JsonError(status, message);
    HttpResponse r;
    r.status = status;
    r.body = message + "\n";
    return r;
}

std::string SerializeResponse(const HttpResponse& response, bool head_only, bool keep_alive,
                              int request_minor_version)
{
    // A status outside 100 to 999 would not fill the three digits of the status line, so it is
    // refused like an unsafe header.
    bool safe = response.status >= 100 && response.status <= 999 &&
                SafeInHeader(response.content_type);
    for (const auto& h : response.headers) safe = safe && Token(h.first) && SafeInHeader(h.second);
    if (!safe) {
        HttpResponse refused = JsonError(500, "internal error: a handler gave a response that "
                                              "cannot be written");
        // Recurses once at most: the replacement has status 500, a fixed content type and no extra
        // headers, so it passes the check above.
        return SerializeResponse(refused, head_only, keep_alive, request_minor_version);
    }
    // No body for these, whatever the handler gave.
    const bool bodiless = response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      HttpReason(response.status) + "\r\n";
    out += "Date: " + DateHeader() + "\r\n";
    if (!bodiless) {
        if (!response.content_type.empty())
            out += "Content-Type: " + response.content_type + "\r\n";
        // Written for HEAD too, with the size of the body that is then left out.
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    for (const auto& h : response.headers) out += h.first + ": " + h.second + "\r\n";
    // HTTP/1.1 keeps a connection unless told; HTTP/1.0 closes it unless told.
    if (!keep_alive)
        out += "Connection: close\r\n";
    else if (request_minor_version == 0)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!head_only && !bodiless) out += response.body;
    return out;
}

// Decodes in a single pass, so its own output is not decoded again: "%2541" becomes "%41", not
// "A". The result may hold any byte, including zero.
std::optional<std::string> PercentDecode(const std::string& text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // The bounds tests make a cut-off escape such as "%4" at the end fail like a wrong
            // digit.
            const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%41" this is 4 * 16 + 1 = 65, 'A'. The index then skips the two digits, and the
            // loop's own step passes the '%'.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}
