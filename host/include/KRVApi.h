// Export marker for the host framework. The host library and every plug-in are built with
// hidden visibility; the framework's classes stay visible so that plug-ins bind to them.
#pragma once

#define KRV_API __attribute__((visibility("default")))
