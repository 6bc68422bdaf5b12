/*
 * Matches the whole text byte for byte, so a known text with an extra space has no meaning here.
 */
#include "text/driver_text.h"

std::optional<std::string> DriverTextMeaning(const std::string& text)
{
    if (text == "数据未就绪") return std::string("data not ready");
    if (text == "不支持变量") return std::string("variable not supported");
    if (text == "数据已超时") return std::string("data timed out");
    return std::nullopt;
}
