/*
 * Takes commands and queries for one device from HTTP to the control desk and turns the desk's
 * answer back into JSON. Each handler checks what it can by itself, builds a DeskRequest and
 * passes it to Submit together with a function that writes the body for its kind. Submit either
 * refuses at once or leaves the answer to the request's done callback, which may run on another
 * thread after the handler has returned. What the callback needs is therefore captured by value.
 */
#include "outputs/http/command_routes.h"

#include <json/json.h>

#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "text/driver_text.h"
#include "text/hex.h"

namespace {

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;  // a driver's text byte for byte, not as \u escapes
    return Json::writeString(b, v);
}

}  // namespace

std::string PayloadBytes(const Json::Value& payload)
{
    // The JSON text "on" gives the two bytes on, without quotes; the number 5 gives the character
    // 5, and an object is written anew without spaces, so the client's own spacing is lost.
    return payload.isString() ? payload.asString() : Compact(payload);
}

namespace {

HttpResponse Json200(const std::string& body)
{
    return HttpResponse{200, "application/json", body + "\n", {{"Cache-Control", "no-store"}}};
}

// The whole text must be one decimal number within 32 bits: "7" passes; "+7", "7 " and an empty
// text do not. Submit answers such an id like an unknown device, with 404.
std::optional<uint32_t> DeviceId(const std::string& text)
{
    uint32_t id = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
        return std::nullopt;
    return id;
}

// The answer to a request the desk did not keep.
HttpResponse Refusal(ControlDesk::Accepted a, const std::string& id)
{
    switch (a) {
        case ControlDesk::Accepted::Busy: {
            HttpResponse r = JsonError(429, "busy: device " + id + " has " +
                                                std::to_string(ControlDesk::kQueueLimit) +
                                                " requests waiting; try again");
            r.headers.emplace_back("Retry-After", "1");
            return r;
        }
        case ControlDesk::Accepted::Stopped:
            return JsonError(503, "devhost is stopping");
        // Takes in whatever else the desk may answer, so that a refused request never goes without
        // a response.
        default:
            return JsonError(404, "no device " + id + " is driven here");
    }
}

// A finished request's answer, or its error.
std::optional<HttpResponse> NotAnswered(const DeskAnswer& a)
{
    // Only these two outcomes become HTTP errors. With any other, the driver's result goes out
    // with status 200, whatever its value, and the client has to look at "result".
    if (a.outcome == DeskAnswer::Outcome::Raised)
        return JsonError(502, "the driver's call raised: " + a.error);
    if (a.outcome == DeskAnswer::Outcome::NotDriven) return JsonError(503, a.error);
    return std::nullopt;
}

// Sends the request to the desk, answering the HTTP request from whichever thread finishes it.
void Submit(ControlDesk& desk, const std::string& id_text, DeskRequest request,
            const HttpAnswer& answer,
            std::function<std::string(uint32_t, const DeskAnswer&)> body)
{
    const std::optional<uint32_t> id = DeviceId(id_text);
    if (!id || !desk.Knows(*id)) {
        answer.Send(JsonError(404, "no device " + id_text + " is driven here"));
        return;
    }
    request.source = "http";
    const uint32_t device = *id;
    request.done = [answer, device, body](const DeskAnswer& a) {
        if (std::optional<HttpResponse> e = NotAnswered(a)) {
            answer.Send(std::move(*e));
            return;
        }
        answer.Send(Json200(body(device, a)));
    };
    const ControlDesk::Accepted a = desk.Submit(device, std::move(request));
    // A queued request is answered by done; one the desk refused is answered here, or the client
    // would wait until the listener's 504.
    if (a != ControlDesk::Accepted::Queued) answer.Send(Refusal(a, id_text));
}

}  // namespace

std::string CommandAnswerJson(uint32_t device, int32_t code, const DeskAnswer& answer)
{
    Json::Value v(Json::objectValue);
    v["device"] = device;
    v["code"] = code;
    v["result"] = answer.result;
    v["out_bytes"] = answer.out_bytes;
    v["out_hex"] = HexText(answer.out.data(), answer.out.size());
    return Compact(v);
}

std::string QueryAnswerJson(uint32_t device, const std::string& name, const DeskAnswer& answer)
{
    Json::Value v(Json::objectValue);
    v["device"] = device;
    v["name"] = name;
    // Value and text are each written only when the desk's answer has them, so a client must test
    // for the key. A meaning is added only to a text that DriverTextMeaning knows.
    if (answer.value) v["value"] = *answer.value;
    if (answer.text) {
        v["text"] = *answer.text;
        if (const auto meaning = DriverTextMeaning(*answer.text)) v["meaning"] = *meaning;
    }
    return Compact(v);
}

std::chrono::milliseconds DeviceAnswerWithin(std::chrono::milliseconds period)
{
    // A period of 1000 ms gives 2 * 1000 + 5000 = 7000 ms; with a period of zero the 5 s remain.
    return 2 * period + std::chrono::milliseconds(5000);
}

void AddCommandRoutes(HttpRoutes& routes, ControlDesk& desk,
                      std::chrono::milliseconds answer_within)
{
    routes.AddDeferred(
        "POST", "/api/devices/{id}/commands",
        [&desk](const HttpRequest& req, HttpAnswer answer) {
            Json::Value body;
            Json::CharReaderBuilder b;
            b["collectComments"] = false;
            std::string errors;
            std::istringstream in(req.body);
            // The object check has to come before body["code"]: jsoncpp throws when a member is
            // asked of an array or a string.
            if (!Json::parseFromStream(b, in, &body, &errors) || !body.isObject()) {
                answer.Send(JsonError(400, "the body must be a JSON object: {\"code\": N, "
                                           "\"payload\": ...}"));
                return;
            }
            const Json::Value& code = body["code"];
            // A missing "code" reads as null and fails here too. 5 and 5.0 pass; 5.5, "5" and
            // 2147483648 (one beyond the range) are refused.
            if (!code.isInt() || (code.isDouble() && !code.isIntegral())) {
                answer.Send(JsonError(400, "\"code\" must be an integer (32-bit)"));
                return;
            }
            DeskRequest r;
            r.kind = DeskRequest::Kind::Command;
            r.code = code.asInt();
            // An explicit null counts as a payload and gives the four characters null; without the
            // member the request's payload stays as it was constructed.
            if (body.isMember("payload")) r.payload = PayloadBytes(body["payload"]);
            // Copied out first, because r is moved away in the same call that builds the lambda.
            const int32_t c = r.code;
            Submit(desk, req.Param("id"), std::move(r), answer,
                   [c](uint32_t device, const DeskAnswer& a) {
                       return CommandAnswerJson(device, c, a);
                   });
        },
        answer_within);
    routes.AddDeferred(
        "GET", "/api/devices/{id}/values/{name}",
        [&desk](const HttpRequest& req, HttpAnswer answer) {
            DeskRequest r;
            r.kind = DeskRequest::Kind::Query;
            r.name = req.Param("name");
            const std::string name = r.name;
            Submit(desk, req.Param("id"), std::move(r), answer,
                   [name](uint32_t device, const DeskAnswer& a) {
                       return QueryAnswerJson(device, name, a);
                   });
        },
        answer_within);
}
