// The one text of a failed poll, as every output shows it: the place with its address, the
// error, and the call's time only where a person reads it once.
#include <gtest/gtest.h>

#include "happenings/failure_text.h"

namespace {

PollFailure Failure(const char* step, uint32_t read, uint16_t address, const char* error)
{
    PollFailure f;
    f.step = step;
    f.read_index = read;
    f.address = address;
    f.error = error;
    f.ms = 41.25;
    return f;
}

TEST(FailureText, PlaceCauseAndTextOfEachStep)
{
    struct Case {
        PollFailure failure;
        const char* cause;
        const char* text;
    };
    const Case cases[] = {
        {Failure("read", 1, 182, "Illegal data address"),
         "read 1 (address 182): Illegal data address",
         "read 1 (address 182): Illegal data address (after 41.2 ms)"},
        {Failure("connect", 0, 0, "Connection refused"), "connect: Connection refused",
         "connect: Connection refused (after 41.2 ms)"},
        // The read and address belong to a read only.
        {Failure("plug-in", 3, 200, "returned after read 3 without completing the round"),
         "plug-in: returned after read 3 without completing the round",
         "plug-in: returned after read 3 without completing the round (after 41.2 ms)"},
        {Failure("read", 200, 380, ""), "read 200 (address 380)",
         "read 200 (address 380) (after 41.2 ms)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureCause(c.failure), c.cause);
        EXPECT_EQ(FailureText(c.failure), c.text);
        PollDone p;
        p.failure = c.failure;
        EXPECT_EQ(FailureCause(p), c.cause);
        EXPECT_EQ(FailureReason(p), c.failure.step);
    }
}

TEST(FailureText, APollWithoutAKnownReason)
{
    PollDone p;
    EXPECT_EQ(FailureCause(p), "poll did not complete");
    EXPECT_EQ(FailureReason(p), "unknown");
    p.failure = Failure("", 0, 0, "");
    EXPECT_EQ(FailureReason(p), "unknown");
}

}  // namespace
