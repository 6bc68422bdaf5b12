// The routes that reach one device: POST /api/devices/ID/commands (a command, DeviceIoControl;
// needs the bearer token as every write) and GET /api/devices/ID/values/NAME (a query,
// Get_Value). Both wait at the control desk for the device to be between its own calls, and are
// answered from the thread that ran them, without holding the listener up.
//
// Answers (JSON): 200 with the driver's answer; 400 for a body that is not a JSON object with an
// integer "code"; 404 for a device this devhost does not drive; 429 when that device's queue is
// full; 502 when the driver's call raised; 503 when the device is not driven or devhost is
// stopping; 504 (the listener's) when the device did not answer within answer_within.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "drive/control_desk.h"
#include "outputs/http/http_routes.h"

// The JSON body of a command's answer: {"device", "code", "result", "out_bytes", "out_hex"}.
std::string CommandAnswerJson(uint32_t device, int32_t code, const DeskAnswer& answer);
// The JSON body of a query's answer: {"device", "name", "text" and "meaning" or "value"}.
std::string QueryAnswerJson(uint32_t device, const std::string& name, const DeskAnswer& answer);

// The bytes a command's "payload" gives the device: a JSON text's own characters, the compact
// JSON text of anything else ({"signal_id":"A1"}).
std::string PayloadBytes(const Json::Value& payload);

// How long a request may wait for its device: two periods and 5 s.
std::chrono::milliseconds DeviceAnswerWithin(std::chrono::milliseconds period);

// desk must outlive the table's listener.
void AddCommandRoutes(HttpRoutes& routes, ControlDesk& desk,
                      std::chrono::milliseconds answer_within);
