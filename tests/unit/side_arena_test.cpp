// The side thread the configuration is read on: work runs there, on the same thread each time,
// what it throws comes back to the caller, and its end is clean whenever it comes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "app/side_arena.h"

namespace {

TEST(SideArena, RunsEveryWorkOnOneThreadOfItsOwnAndHandsBackWhatItThrows)
{
    SideArena side;
    side.Trim();  // before any work: nothing to trim, no thread started
    std::thread::id first, second;
    side.Run([&first] { first = std::this_thread::get_id(); });
    side.Run([&second] { second = std::this_thread::get_id(); });
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_EQ(first, second);

    try {
        side.Run([] { throw std::runtime_error("unreadable"); });
        ADD_FAILURE() << "the work's exception did not come back";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "unreadable");
    }
    // What it made there is freed here, and the thread trims its arena after.
    std::string* made = nullptr;
    side.Run([&made] { made = new std::string(1000, 'x'); });
    delete made;
    side.Trim();
    std::thread::id after;
    side.Run([&after] { after = std::this_thread::get_id(); });
    EXPECT_EQ(after, first);
    side.Release();
    side.Release();  // twice is harmless
    // Released, it starts a thread again for further work.
    bool ran = false;
    side.Run([&ran] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
