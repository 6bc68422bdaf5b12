// The device object: construction, set-up through the host, and destruction.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <cstring>
#include <vector>

#include "mirelo214k_2.h"
#include "recorder.h"

TEST(DeviceObject, InitTakesTheHostConfigurationAndAlwaysReturnsOne)
{
    struct Case {
        const char* what;
        const char* json;
        int host_result;
        const char* error;  // part of the message the observer sees, or "" for none
    };
    const Case cases[] = {
        {"complete", R"({"data_id": 1001, "ip": "127.0.0.1", "port": 1502})", 1, ""},
        {"data id 0", R"({"data_id": 0, "ip": "10.0.0.1", "port": 502})", 1, ""},
        {"largest data id", R"({"data_id": 4294967295, "ip": "1.2.3.4", "port": 65535})", 1, ""},
        {"no data id", R"({"ip": "127.0.0.1", "port": 502})", 0, "\"data_id\" is missing"},
        {"negative data id", R"({"data_id": -1, "ip": "127.0.0.1", "port": 502})", 0,
         "\"data_id\" must be"},
        {"data id too large", R"({"data_id": 4294967296, "ip": "127.0.0.1", "port": 502})", 0,
         "\"data_id\" must be"},
        {"data id as text", R"({"data_id": "7", "ip": "127.0.0.1", "port": 502})", 0,
         "\"data_id\" must be"},
        {"no ip", R"({"data_id": 1, "port": 502})", 0, "\"ip\" is missing"},
        {"ip not an address", R"({"data_id": 1, "ip": "plc.local", "port": 502})", 0,
         "\"ip\" must be an IPv4 address"},
        {"ip empty", R"({"data_id": 1, "ip": "", "port": 502})", 0, "\"ip\" must be"},
        {"no port", R"({"data_id": 1, "ip": "127.0.0.1"})", 0, "\"port\" is missing"},
        {"port 0", R"({"data_id": 1, "ip": "127.0.0.1", "port": 0})", 0, "\"port\" must be"},
        {"port 65536", R"({"data_id": 1, "ip": "127.0.0.1", "port": 65536})", 0,
         "\"port\" must be"},
        {"data id past the signed 64-bit range",
         R"({"data_id": 18446744073709551615, "ip": "127.0.0.1", "port": 502})", 0,
         "\"data_id\" must be"},
        {"port past the signed 64-bit range",
         R"({"data_id": 1, "ip": "127.0.0.1", "port": 9223372036854775808})", 0,
         "\"port\" must be"},
        {"not an object", R"([1, 2])", 0, "not a JSON object"},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        mirelo214k_2 d;
        Json::Value config;
        ASSERT_TRUE(Json::Reader().parse(c.json, config)) << c.what;
        EXPECT_EQ(d.Init(host.controller, 3, config), 1) << c.what;
        const auto init = host.recorder->CallsOf("Init");
        ASSERT_EQ(init.size(), 1u) << c.what;
        EXPECT_EQ(init[0].result, c.host_result) << c.what;
        EXPECT_EQ(init[0].i1, 3) << c.what;
        const auto errors = host.recorder->CallsOf("Error");
        if (*c.error) {
            ASSERT_EQ(errors.size(), 1u) << c.what;
            EXPECT_EQ(errors[0].s1, "Init");
            EXPECT_NE(errors[0].s2.find(c.error), std::string::npos)
                << c.what << ": " << errors[0].s2;
            EXPECT_TRUE(d.device_ip_.empty()) << "a refused configuration sets nothing";
        } else {
            EXPECT_TRUE(errors.empty()) << c.what;
            EXPECT_EQ(d.DataId(), config["data_id"].asUInt()) << c.what;
            EXPECT_EQ(d.device_ip_, config["ip"].asString()) << c.what;
            EXPECT_EQ(d.device_port_, config["port"].asUInt()) << c.what;
        }
    }
}

TEST(DeviceObject, ProcessDataAndRunCheckThresholdChangeNothing)
{
    mirelo214k_2 d;
    d.b_mode_ = 5;
    unsigned char buf[16] = {1, 2, 3};
    EXPECT_EQ(d.process_data(0, nullptr, 0), 1);
    EXPECT_EQ(d.process_data(-1, buf, sizeof buf), 1);
    EXPECT_EQ(d.process(4, buf, 3), 1) << "the host's process hands the data to process_data";
    for (int mode : {1, 2, 3, 5, 42}) {
        d.b_mode_ = mode;
        std::vector<unsigned char> before(d.RecordBytes(), d.RecordBytes() + 1319);
        d.RunCheckThreshold();
        EXPECT_EQ(std::memcmp(before.data(), d.RecordBytes(), 1319), 0);
        EXPECT_EQ(d.b_mode_, mode);
        EXPECT_TRUE(d.json_data_.isNull());
    }
}

TEST(DeviceObject, DestructorReleasesAHeldContext)
{
    // A context left held (the poll leaves one only in a rare case) is closed and freed once;
    // the sanitizer and valgrind runs fail on a leak or a double free.
    auto* d = new mirelo214k_2;
    d->modbus_ctx_ = modbus_new_tcp("127.0.0.1", 1);
    ASSERT_NE(d->modbus_ctx_, nullptr);
    delete d;

    auto* idle = new mirelo214k_2;  // never polled: no Modbus call at all
    delete static_cast<VDeviceInterface*>(idle);
}
