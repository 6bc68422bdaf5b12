#include "commands/client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <json/json.h>

#include <iostream>
#include <optional>
#include <string>

#include "app/exit_codes.h"
#include "app/secret_file.h"
#include "drive/progress.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// The listener answers within two periods and 5 s (504 otherwise); this only bounds a devhost
// that stopped answering altogether.
constexpr int kReplyTimeoutSeconds = 120;

struct Url {
    std::string host;
    std::string port;
};

// http://HOST:PORT, http://[V6]:PORT, with an optional trailing '/'.
std::optional<Url> ParseUrl(std::string text)
{
    const std::string scheme = "http://";
    if (text.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    text.erase(0, scheme.size());
    if (!text.empty() && text.back() == '/') text.pop_back();
    Url u;
    std::size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        u.host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
    } else {
        colon = text.rfind(':');
        u.host = text.substr(0, colon);
    }
    if (colon == std::string::npos || u.host.empty()) return std::nullopt;
    u.port = text.substr(colon + 1);
    if (u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return u;
}

// "%XX" for every byte of a path segment but the unreserved ones.
std::string Segment(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string ErrorOf(const std::string& body)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(body);
    if (Json::parseFromStream(b, in, &v, &errors) && v.isObject() && v["error"].isString())
        return v["error"].asString();
    return body;
}

}  // namespace

int ClientExitStatus(int status)
{
    if (status == 200) return kExitOk;
    if (status == 400 || status == 405 || status == 413) return kExitBadInput;
    if (status == 401 || status == 403) return kExitRefused;
    if (status == 404) return kExitNoDevice;
    if (status == 429) return kExitDeviceBusy;
    if (status == 502 || status == 503 || status == 504) return kExitNoAnswer;
    return kExitUnreachable;
}

int RunClient(const ClientOptions& o, bool query)
{
    const std::string name = query ? "query" : "command";
    const std::optional<Url> url = ParseUrl(o.url);
    if (!url) {
        Progress(name + ": --url must be http://HOST:PORT, not " + o.url);
        return kExitBadInput;
    }
    std::string token;
    if (!o.token_path.empty()) {
        try {
            token = ReadSecretFile(o.token_path, "the token file");
        } catch (const std::exception& e) {
            Progress(name + ": " + e.what());
            return kExitBadInput;
        }
        token = token.substr(0, token.find_first_of("\r\n"));
    }
    const std::string device = std::to_string(*o.device);
    http::request<http::string_body> req;
    req.version(11);
    req.set(http::field::host, url->host + ":" + url->port);
    req.set(http::field::user_agent, "devhost");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (query) {
        req.method(http::verb::get);
        req.target("/api/devices/" + device + "/values/" + Segment(o.what));
    } else {
        req.method(http::verb::post);
        req.target("/api/devices/" + device + "/commands");
        Json::Value body(Json::objectValue);
        body["code"] = o.command.code;
        // As a text, so that the device gets the bytes given, byte for byte.
        if (o.what.find(':') != std::string::npos) body["payload"] = o.command.payload;
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        w["emitUTF8"] = true;
        req.set(http::field::content_type, "application/json");
        req.body() = Json::writeString(w, body);
        req.prepare_payload();
    }
    http::response<http::string_body> res;
    try {
        boost::asio::io_context io;
        tcp::resolver resolver(io);
        tcp::socket socket(io);
        boost::asio::connect(socket, resolver.resolve(url->host, url->port));
        timeval tv{kReplyTimeoutSeconds, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::read(socket, buffer, res);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception& e) {
        Progress(name + ": cannot reach devhost at " + o.url + ": " + e.what());
        return kExitUnreachable;
    }
    const int status = static_cast<int>(res.result_int());
    if (status == 200) {
        std::cout << res.body();
        if (res.body().empty() || res.body().back() != '\n') std::cout << '\n';
        std::cout.flush();
        return kExitOk;
    }
    Progress(name + ": " + std::to_string(status) + " " + std::string(res.reason()) + ": " +
             ErrorOf(res.body()));
    return ClientExitStatus(status);
}
