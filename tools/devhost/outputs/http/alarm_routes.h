// The alarms over HTTP: GET /api/alarms, GET /api/devices/ID/alarms, POST
// /api/devices/ID/alarms/NAME/ack (a write: the listener's token check comes first), and the
// alarms' parts of /metrics and /status.json.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <json/value.h>

#include "happenings/alarm_book.h"
#include "outputs/http/http_routes.h"

Json::Value AlarmJson(const AlarmView& a);

// The alarms that want attention (all but the cleared ones), active first, worst level first;
// an empty list without a book.
Json::Value AlarmsStatusJson(const AlarmBook* book);

// devhost_alarm_active{device,alarm,level} for every configured alarm; nothing without a book.
std::string AlarmMetricsText(const AlarmBook* book);

// alarms and devices (the data ids of the run) outlive the table.
void AddAlarmRoutes(HttpRoutes& routes, AlarmOutput& alarms, const std::set<uint32_t>& devices);
