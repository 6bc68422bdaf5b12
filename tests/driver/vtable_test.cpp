// The slot order of the device's virtual operations is the binary interface with the host.
// Every operation is located through a pointer to member, whose representation holds the
// byte offset into the virtual table (Itanium C++ ABI, with ARM's variant).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "mirelo214k_2.h"

namespace {

template <typename PMF>
long SlotOf(PMF pmf)
{
    struct Rep {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } rep;
    static_assert(sizeof(PMF) == sizeof(Rep), "unexpected pointer-to-member size");
    std::memcpy(&rep, &pmf, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
    // ARM: the virtual flag is the low bit of the adjustment, ptr is the byte offset.
    if ((rep.adj & 1) == 0) return -1;
    return static_cast<long>(rep.ptr / sizeof(void*));
#else
    // Itanium: a virtual pointer to member is 1 + the byte offset.
    if ((rep.ptr & 1) == 0) return -1;
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
}

using D = mirelo214k_2;
using Buffers = std::vector<boost::asio::const_buffer>;

}  // namespace

TEST(VirtualTable, OperationsKeepTheirSlots)
{
    struct Slot {
        const char* name;
        long slot, expected;
    };
    const Slot slots[] = {
        {"Get_Value", SlotOf(&D::Get_Value), 0},
        {"LoadFromCache(string)",
         SlotOf(static_cast<bool (D::*)(const std::string&)>(&D::LoadFromCache)), 1},
        {"LoadFromCache(bytes)",
         SlotOf(static_cast<bool (D::*)(const unsigned char*, int)>(&D::LoadFromCache)), 2},
        {"DataId", SlotOf(&D::DataId), 3},
        {"DeviceType", SlotOf(&D::DeviceType), 4},
        {"DeviceIoControl", SlotOf(&D::DeviceIoControl), 5},
        {"RoundDone", SlotOf(&D::RoundDone), 6},
        {"UseControllerDb", SlotOf(&D::UseControllerDb), 7},
        // Slots 8 and 9: the virtual destructor (complete and deleting).
        {"Reset", SlotOf(&D::Reset), 10},
        {"InitV", SlotOf(&D::InitV), 11},
        {"Init", SlotOf(&D::Init), 12},
        {"InitSetting", SlotOf(&D::InitSetting), 13},
        {"IsSupportDevice", SlotOf(&D::IsSupportDevice), 14},
        {"GetChildVDevice", SlotOf(&D::GetChildVDevice), 15},
        {"GetAllChildVDevices", SlotOf(&D::GetAllChildVDevices), 16},
        {"SendSP", SlotOf(&D::SendSP), 17},
        {"SendDelayData", SlotOf(&D::SendDelayData), 18},
        {"SendDoData", SlotOf(&D::SendDoData), 19},
        {"ReadDi", SlotOf(&D::ReadDi), 20},
        {"ReadAi", SlotOf(&D::ReadAi), 21},
        {"Get_SP_Value", SlotOf(&D::Get_SP_Value), 22},
        {"process", SlotOf(&D::process), 23},
        {"process_data", SlotOf(&D::process_data), 24},
        {"OnConnected", SlotOf(&D::OnConnected), 25},
        {"RefreshStatus", SlotOf(&D::RefreshStatus), 26},
        {"StartSocket", SlotOf(&D::StartSocket), 27},
        {"CloseSocket", SlotOf(&D::CloseSocket), 28},
        {"SendSocketData(data,len)",
         SlotOf(static_cast<int (D::*)(const unsigned char*, unsigned int)>(&D::SendSocketData)),
         29},
        {"SendSocketData(handle,data,len)",
         SlotOf(static_cast<int (D::*)(int, const unsigned char*, unsigned int)>(
             &D::SendSocketData)),
         30},
        {"SendSocketData(buffers)",
         SlotOf(static_cast<int (D::*)(const Buffers&)>(&D::SendSocketData)), 31},
        {"SendSocketData(handle,buffers)",
         SlotOf(static_cast<int (D::*)(int, const Buffers&)>(&D::SendSocketData)), 32},
        {"RunCheckThreshold", SlotOf(&D::RunCheckThreshold), 33},
        {"GenJsonData", SlotOf(&D::GenJsonData), 34},
    };
    for (const Slot& s : slots) EXPECT_EQ(s.slot, s.expected) << s.name;
}

TEST(VirtualTable, HostBasesDeclareTheSameSlots)
{
    // The host's own declarations place the operations where the device's do, so a host that
    // knows only KRVSocketDevice calls the driver's code.
    EXPECT_EQ(SlotOf(&VDeviceInterface::Get_Value), 0);
    EXPECT_EQ(SlotOf(&VDeviceInterface::UseControllerDb), 7);
    EXPECT_EQ(SlotOf(&KRVVDevice::Reset), 10);
    EXPECT_EQ(SlotOf(&KRVVDevice::Get_SP_Value), 22);
    EXPECT_EQ(SlotOf(&KRVSocketDevice::process_data), 24);
    EXPECT_EQ(SlotOf(&KRVSocketDevice::RefreshStatus), 26);
}
