// The texts the driver is known to answer a query with, and what they mean in English. devhost
// shows a driver's text byte for byte and puts the meaning beside it, never in its place.
#pragma once

#include <optional>
#include <string>

// "数据未就绪" data not ready, "不支持变量" variable not supported, "数据已超时" data timed out;
// nothing for any other text.
std::optional<std::string> DriverTextMeaning(const std::string& text);
