// The alarm book: limits with hysteresis and delay, two limits on a signal, the communication
// alarm, acknowledgement in each state, and the states a restart starts from. Rounds are given
// by hand: nothing here waits or reads a clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/config.h"
#include "happenings/alarm_book.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_sink.h"

namespace {

// The rounds get this fixed instant, or seconds counted on from it, instead of the present time.
// Several tests pass the same kT0 for round after round, so the changes they expect must follow
// from the number and order of rounds, not from time passing.
const AlarmBook::Clock::time_point kT0{std::chrono::seconds(1800000000)};

// A configuration of one device (data id 7) with the signals and device keys given.
HostConfig ConfigWith(const std::string& signals, const std::string& device_keys = "")
{
    // device_keys is spliced in straight after the port, so a caller that gives any must start the
    // text with its own comma, as in , "comm_loss_after": 3. signals is the whole JSON value of
    // the "signals" key, brackets included. A text that breaks a rule makes ParseConfig throw
    // ConfigError.
    return ParseConfig(R"({"plugins": ["p.so"], "devices": [{"type": "t", "data_id": 7, )"
                       R"("ip": "127.0.0.1", "port": 502)" +
                           device_keys + R"(, "signals": )" + signals + "}]}",
                       "test.json");
}

// Above 253 raises and below 248 clears; from 248 to 253 the alarm keeps the state it has. The
// values 254, 250 and 247 used throughout the tests fall on the three sides of this band.
const char kVoltage[] =
    R"([{"name": "voltage", "register": 182, "type": "u16", "alarms": [)"
    R"({"name": "overvoltage", "above": 253, "clear_below": 248, "level": "major"}]}])";

std::vector<SignalValue> Values(std::initializer_list<double> v)
{
    // The names stay empty, so a value belongs to a signal by its position: the first value is the
    // first configured signal's.
    std::vector<SignalValue> out;
    for (double d : v) out.push_back(SignalValue{"", d});
    return out;
}

// The changes of each round as "alarm:change:state" texts, one text per round ("" for none).
std::vector<std::string> Rounds(AlarmBook& book, const std::vector<std::vector<double>>& rounds)
{
    // The result has one text for each round, empty ones included, so an index in it is the index
    // of the round. Comparing the whole vector therefore checks when a change came as well as
    // which one it was.
    std::vector<std::string> seen;
    auto t = kT0;
    for (const auto& r : rounds) {
        std::vector<SignalValue> values;
        for (double d : r) values.push_back(SignalValue{"", d});
        std::string text;
        // The time moves on before the call, so the first round is at kT0 plus one second. Several
        // changes in one round are joined by a space in the order the book returns them.
        for (const AlarmBook::Change& c : book.Round(7, values, t += std::chrono::seconds(1)))
            text += (text.empty() ? "" : " ") + c.body.alarm + ":" + c.body.change + ":" +
                    c.body.state;
        seen.push_back(text);
    }
    return seen;
}

TEST(AlarmBookLimits, HysteresisAndDelayDecideTheRoundOfEachChange)
{
    struct Case {
        const char* what;
        const char* limit;  // the members of the one limit
        std::vector<double> values;
        std::vector<std::string> expected;
    };
    const std::string R = "overvoltage:raised:active_unacknowledged";
    const std::string C = "overvoltage:cleared:cleared_unacknowledged";
    // With delay 2, the first 254 counts one and 250 breaks the run; the next two 254s raise in
    // round four. Clearing counts the same way: 247 is one, 250 lies inside the hysteresis and
    // breaks the run, and the last two 247s clear in round nine. In the last case NaN neither
    // counts nor resets, so the second 254 completes the two.
    const Case cases[] = {
        {"raised above the limit, kept inside the hysteresis, cleared below the clear value",
         R"("above": 253, "clear_below": 248)", {250, 254, 252, 249, 248, 247, 250},
         {"", R, "", "", "", C, ""}},
        {"a value on the limit raises nothing, one on the clear value clears nothing",
         R"("above": 253, "clear_below": 248)", {253, 253.5, 248, 247.9}, {"", R, "", C}},
        {"no clear value: cleared below the limit itself", R"("above": 253)",
         {254, 253, 252.9}, {R, "", C}},
        {"delay 2: a single round beyond raises nothing; two in a row do, and two inside clear",
         R"("above": 253, "clear_below": 248, "delay_rounds": 2)",
         {254, 250, 254, 254, 254, 247, 250, 247, 247},
         {"", "", "", R, "", "", "", "", C}},
        {"a lower limit", R"("below": 200, "clear_above": 205)", {210, 199, 204, 206},
         {"", "overvoltage:raised:active_unacknowledged", "",
          "overvoltage:cleared:cleared_unacknowledged"}},
        {"a value that is no number changes nothing and does not break a delay",
         R"("above": 253, "delay_rounds": 2)", {254, std::nan(""), 254}, {"", "", R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's text goes into the one alarm object after its name, so it must be bare
        // members without braces. Each case gets its own book, since a state or delay count left
        // from the case before would shift the rounds.
        const HostConfig cfg = ConfigWith(
            std::string(R"([{"name": "voltage", "register": 182, "type": "u16", "alarms": [)") +
            R"({"name": "overvoltage", )" + c.limit + "}]}]");
        AlarmBook book(cfg.devices);
        std::vector<std::vector<double>> rounds;
        for (double v : c.values) rounds.push_back({v});
        EXPECT_EQ(Rounds(book, rounds), c.expected);
    }
}

TEST(AlarmBookLimits, TwoLimitsOnOneSignalAndOnTwoSignalsKeepTheirOwnStates)
{
    // None of these limits has a name, so each takes one from its signal and side: voltage_high,
    // voltage_low, current_high. The expected texts and the duplicate name check further down rely
    // on that.
    const HostConfig cfg = ConfigWith(
        R"([{"name": "voltage", "register": 182, "type": "u16", "alarms": [)"
        R"({"above": 253, "clear_below": 248, "level": "major"},)"
        R"({"below": 207, "clear_above": 212, "level": "minor"}]},)"
        R"({"name": "current", "register": 183, "type": "u16", "alarms": [{"above": 10}]}])");
    AlarmBook book(cfg.devices);
    // Each inner list is voltage, then current. In round three 230 is below 248 and clears
    // voltage_high while current stays at 11. In round four 200 raises voltage_low and 9 clears
    // current_high, which has no clear value and so clears below 10 itself.
    EXPECT_EQ(Rounds(book, {{230, 5}, {254, 11}, {230, 11}, {200, 9}, {213, 9}}),
              (std::vector<std::string>{
                  "",
                  "voltage_high:raised:active_unacknowledged "
                  "current_high:raised:active_unacknowledged",
                  "voltage_high:cleared:cleared_unacknowledged",
                  "voltage_low:raised:active_unacknowledged "
                  "current_high:cleared:cleared_unacknowledged",
                  "voltage_low:cleared:cleared_unacknowledged"}));
    // The list follows the configuration, signal by signal and limit by limit, with quiet alarms
    // included: index 1 is voltage_low and index 2 is current_high. The size is asserted first
    // because the lines after it index into the list.
    const std::vector<AlarmView> all = book.Alarms();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].level, "minor");
    EXPECT_EQ(all[2].signal, "current");
}

TEST(AlarmBookLimits, ARoundThatCouldNotBeDecodedLeavesTheLimitsAsTheyAre)
{
    AlarmBook book(ConfigWith(kVoltage).devices);
    // The empty round has no value for voltage. It must neither clear the alarm nor lose its
    // state, or the 247 after it would have nothing to clear.
    EXPECT_EQ(Rounds(book, {{254}, {}, {247}}),
              (std::vector<std::string>{"overvoltage:raised:active_unacknowledged", "",
                                        "overvoltage:cleared:cleared_unacknowledged"}));
}

TEST(AlarmBookCommLoss, FailedPollsInARowRaiseItAndTheNextRoundClearsItButNoValueAlarm)
{
    AlarmBook book(ConfigWith(kVoltage, R"(, "comm_loss_after": 3)").devices);
    ASSERT_EQ(book.Round(7, Values({254}), kT0).size(), 1u);  // overvoltage raised
    std::vector<std::size_t> changes;
    // The limit is three failures in a row, so only the third returns a change; the fourth and
    // fifth find the alarm already active and stay silent.
    for (int i = 0; i < 5; ++i) changes.push_back(book.PollFailed(7, kT0).size());
    EXPECT_EQ(changes, (std::vector<std::size_t>{0, 0, 1, 0, 0}));
    const auto comm = book.Find(7, "comm_loss");
    ASSERT_TRUE(comm);
    EXPECT_EQ(comm->state, kActiveUnacknowledged);
    // The value is the count of failures at the raise, and it stays 3 although five polls have
    // failed by now.
    EXPECT_EQ(comm->value, 3.0);
    // Failing says nothing of the voltage: its alarm is still active.
    EXPECT_EQ(book.Find(7, "overvoltage")->state, kActiveUnacknowledged);
    // The device talks again, its voltage still high: comm_loss clears, overvoltage stays.
    const auto back = book.Round(7, Values({254}), kT0);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].body.alarm, "comm_loss");
    EXPECT_EQ(back[0].body.state, kClearedUnacknowledged);
    // The count starts again after a completed round; a stale device raises it at once.
    EXPECT_TRUE(book.PollFailed(7, kT0).empty());
    // Only one failure has been counted since the completed round, two short of the limit, so this
    // raise comes from the staleness alone.
    EXPECT_EQ(book.Stale(7, 9.0, kT0).size(), 1u);
    EXPECT_TRUE(book.Stale(7, 12.0, kT0).empty());  // raised once
}

TEST(AlarmBookCommLoss, WithoutCommLossAfterThereIsNoCommunicationAlarm)
{
    AlarmBook book(ConfigWith(kVoltage).devices);
    // Ten failures and a stale report give nothing because the alarm does not exist without the
    // key. Find then returns an empty result, not an alarm in the cleared state.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(book.PollFailed(7, kT0).empty());
    EXPECT_TRUE(book.Stale(7, 9.0, kT0).empty());
    EXPECT_FALSE(book.Find(7, "comm_loss"));
}

TEST(AlarmBookAcknowledge, EachStateAnswersAsSCADAKeepsIt)
{
    struct Case {
        std::vector<double> values;  // rounds before the acknowledgement
        const char* before;
        AlarmBook::Ack result;
        const char* after;
    };
    // An empty list of values is an alarm that was never raised. 254 leaves it active, and 254
    // then 247 leaves it cleared but not yet acknowledged. Acknowledging changes only the second
    // half of a state: an active alarm stays active, and a cleared one is then done with.
    const Case cases[] = {
        {{}, kCleared, AlarmBook::Ack::NothingToAcknowledge, kCleared},
        {{254}, kActiveUnacknowledged, AlarmBook::Ack::Acknowledged, kActiveAcknowledged},
        {{254, 247}, kClearedUnacknowledged, AlarmBook::Ack::Acknowledged, kCleared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        AlarmBook book(ConfigWith(kVoltage).devices);
        for (double v : c.values) book.Round(7, Values({v}), kT0);
        ASSERT_EQ(book.Find(7, "overvoltage")->state, c.before);
        std::vector<AlarmBook::Change> changes;
        EXPECT_EQ(book.Acknowledge(7, "overvoltage", "http", kT0, changes), c.result);
        EXPECT_EQ(book.Find(7, "overvoltage")->state, c.after);
        // Only an acknowledgement that took effect hands back a change. One that found nothing to
        // acknowledge must leave the list empty, or the outputs would announce a change that never
        // happened.
        ASSERT_EQ(changes.size(), c.result == AlarmBook::Ack::Acknowledged ? 1u : 0u);
        if (!changes.empty()) {
            EXPECT_EQ(changes[0].body.change, "acknowledged");
            EXPECT_EQ(changes[0].body.by, "http");
            EXPECT_EQ(changes[0].body.state, c.after);
        }
    }
    // Acknowledged while active: the clear goes straight to cleared; a second ack changes nothing.
    AlarmBook book(ConfigWith(kVoltage).devices);
    book.Round(7, Values({254}), kT0);
    std::vector<AlarmBook::Change> changes;
    book.Acknowledge(7, "overvoltage", "mqtt", kT0, changes);
    EXPECT_EQ(book.Acknowledge(7, "overvoltage", "mqtt", kT0, changes),
              AlarmBook::Ack::NothingToAcknowledge);
    const auto cleared = book.Round(7, Values({247}), kT0);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].body.state, kCleared);
    // A raise after an unacknowledged clear is unacknowledged again.
    AlarmBook again(ConfigWith(kVoltage).devices);
    EXPECT_EQ(Rounds(again, {{254}, {247}, {254}}).back(),
              "overvoltage:raised:active_unacknowledged");
    // An alarm name the device lacks and a device that is not configured give different answers;
    // only device 7 exists here. The changes list still holds what earlier calls put there, which
    // does no harm as nothing reads it again.
    EXPECT_EQ(again.Acknowledge(7, "nope", "http", kT0, changes), AlarmBook::Ack::UnknownAlarm);
    EXPECT_EQ(again.Acknowledge(8, "overvoltage", "http", kT0, changes),
              AlarmBook::Ack::UnknownDevice);
}

TEST(AlarmBookRestore, TheJournalsLastStatesAreStartedFromAndNotRaisedAgain)
{
    struct Case {
        const char* state;
        std::vector<double> values;
        std::vector<std::string> expected;
        std::size_t open;
    };
    // open is what Restore returns: the restored alarms not in the plain cleared state, so
    // kCleared gives 0. An alarm restored as active stays silent at 254 and reports only its clear
    // at 247. One restored as acknowledged goes straight to cleared, so the acknowledgement
    // survives the restart.
    const Case cases[] = {
        {kActiveUnacknowledged, {254, 247}, {"", "overvoltage:cleared:cleared_unacknowledged"}, 1},
        {kActiveAcknowledged, {254, 247}, {"", "overvoltage:cleared:cleared"}, 1},
        {kClearedUnacknowledged, {250, 254}, {"", "overvoltage:raised:active_unacknowledged"}, 1},
        {kCleared, {254}, {"overvoltage:raised:active_unacknowledged"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        AlarmBook book(ConfigWith(kVoltage).devices);
        AlarmChange j;
        j.device = 7;
        j.alarm = "overvoltage";
        j.signal = "voltage";
        j.value = 255;
        j.level = "major";
        j.state = c.state;
        j.at = "2027-01-04T10:00:00.000";
        AlarmChange other = j;  // an alarm no longer configured, and a damaged change
        other.alarm = "gone";
        AlarmChange damaged = j;
        damaged.device = 8;
        damaged.damage = "check sum";
        // Only the first of the three changes may count. The other two must be passed over without
        // disturbing it, whether the alarm is gone from the configuration or the entry is damaged.
        EXPECT_EQ(book.Restore({j, other, damaged}), c.open);
        EXPECT_EQ(book.Find(7, "overvoltage")->state, c.state);
        // The alarm keeps the time of its journal entry, not the time of the restart.
        EXPECT_EQ(book.Find(7, "overvoltage")->since, "2027-01-04T10:00:00.000");
        std::vector<std::vector<double>> rounds;
        for (double v : c.values) rounds.push_back({v});
        EXPECT_EQ(Rounds(book, rounds), c.expected);
    }
}

// What the alarm output hands on, and to the journal.
class Collect : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        // Alarm changes come through the same fan-out as records and poll results, so the other
        // kinds are skipped here. What remains is kept in order of arrival.
        for (const Happening& h : batch)
            if (const auto* a = std::get_if<AlarmChanged>(&h.body)) alarms.push_back(*a);
    }
    std::vector<AlarmChanged> alarms;
};

class Journal : public HistorySink {
public:
    // Records are dropped, as the test looks only at the alarm changes that reach the journal.
    void Submit(SavedRecord, DeviceState*) override {}
    void SubmitAlarm(AlarmChange change) override { changes.push_back(std::move(change)); }
    std::vector<AlarmChange> changes;
};

TEST(AlarmOutput, ARoundIsJudgedWhenItsPollCompletedNeverForARestoredRecord)
{
    const HostConfig cfg = ConfigWith(kVoltage);
    AlarmBook book(cfg.devices);
    FanOut fan_out;
    auto collect = std::make_shared<Collect>();
    Journal journal;
    // The alarm output stands on both sides of the fan-out: it takes records and poll results from
    // it and publishes its alarm changes back into it, where collect picks them up. The journal
    // gets them directly through the pointer.
    auto alarms = std::make_shared<AlarmOutput>(book, fan_out, &journal);
    fan_out.Add(collect);
    fan_out.Add(alarms);
    const std::shared_ptr<const SignalMap> map = cfg.devices.at(0).signals;
    // Builds a record with no bytes and a single value, matching the one signal in the map.
    auto record = [&map](double v) {
        RoundRecord r;
        r.bytes = std::make_shared<const std::vector<unsigned char>>();
        r.values = SignalValues(map, std::make_shared<const std::vector<double>>(1, v));
        return r;
    };
    PollDone done;
    done.completed = true;
    // A restore: its record is an old one.
    fan_out.BeginCall();
    // 260 is beyond the limit and would raise the alarm if it were judged. No completed poll comes
    // with it in this call, so it must not be, and the failed poll in the next call must not pick
    // it up either.
    fan_out.Publish(Happening{7, kT0, record(260)});
    fan_out.Publish(Happening{7, kT0, CacheRestored{}});
    fan_out.EndCall();
    fan_out.BeginCall();
    fan_out.Publish(Happening{7, kT0, PollDone{}});  // a failed poll: nothing judged
    fan_out.EndCall();
    EXPECT_TRUE(collect->alarms.empty());
    fan_out.BeginCall();
    fan_out.Publish(Happening{7, kT0, record(254)});
    fan_out.Publish(Happening{7, kT0, done});
    fan_out.EndCall();
    ASSERT_EQ(collect->alarms.size(), 1u);
    EXPECT_EQ(collect->alarms[0].value, 254.0);
    EXPECT_EQ(collect->alarms[0].limit, 253.0);
    ASSERT_EQ(journal.changes.size(), 1u);
    EXPECT_EQ(journal.changes[0].state, kActiveUnacknowledged);
    EXPECT_EQ(journal.changes[0].signal, "voltage");
    // This acknowledgement comes outside any BeginCall and EndCall pair, yet its change must reach
    // both the outputs and the journal.
    EXPECT_EQ(alarms->Acknowledge(7, "overvoltage", "http"), AlarmBook::Ack::Acknowledged);
    ASSERT_EQ(collect->alarms.size(), 2u);
    EXPECT_EQ(collect->alarms[1].state, kActiveAcknowledged);
    EXPECT_EQ(journal.changes.size(), 2u);
}

TEST(AlarmLimitsInTheConfiguration, AreCheckedWithThePlaceOfTheFault)
{
    struct Case {
        const char* alarms;
        const char* message;
    };
    // Each message is only a part of the full error text. A clear value must lie on the quiet side
    // of its limit: with "above" 253, a "clear_below" of 255 would clear at values that still
    // raise. The name comm_loss is refused even though this device sets no "comm_loss_after".
    const Case cases[] = {
        {R"([{"above": 253, "clear_below": 255}])",
         "\"clear_below\" 255 is on the wrong side of \"above\" 253"},
        {R"([{"below": 200, "clear_above": 190}])",
         "\"clear_above\" 190 is on the wrong side of \"below\" 200"},
        {R"([{"above": 253, "clear_above": 250}])", "\"clear_above\" does not go with \"above\""},
        {R"([{"above": 253, "below": 200}])", "not both"},
        {R"([{"clear_below": 200}])", "needs \"above\" or \"below\""},
        {R"([{"above": 253, "level": "severe"}])",
         "\"level\" must be one of critical, major, minor, warning"},
        {R"([{"above": 253, "delay_rounds": 0}])", "\"delay_rounds\" must be a whole number"},
        {R"([{"above": "253"}])", "\"above\" has the wrong type"},
        {R"([{"above": 253, "name": "a/b"}])", "may hold only letters"},
        {R"([{"above": 253}, {"above": 260}])", "duplicate alarm name \"voltage_high\""},
        {R"([{"above": 253, "name": "comm_loss"}])", "the communication alarm's"},
        {R"([{"above": 253, "hysteresis": 2}])", "unknown key \"hysteresis\""},
        {R"({"above": 253})", "must be a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alarms);
        try {
            // The two line breaks put the alarms on the third line of the configuration, which is
            // the line the error has to name.
            ConfigWith(std::string("[\n{\"name\": \"voltage\", \"register\": 182, \"type\": "
                                   "\"u16\",\n \"alarms\": ") +
                       c.alarms + "}]");
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            EXPECT_NE(what.find("signals[0]"), std::string::npos) << what;
            EXPECT_NE(what.find("line 3"), std::string::npos) << what;
        }
    }
    // Names are the device's: two signals cannot both have one.
    EXPECT_THROW(ConfigWith(R"([{"name": "a", "register": 182, "type": "u16", "alarms": [)"
                            R"({"name": "x", "above": 1}]}, {"name": "b", "register": 183, )"
                            R"("type": "u16", "alarms": [{"name": "x", "below": 1}]}])"),
                 ConfigError);
    // Zero is refused; leaving the key out is the way to have no communication alarm.
    EXPECT_THROW(ConfigWith(kVoltage, R"(, "comm_loss_after": 0)"), ConfigError);
    EXPECT_EQ(ConfigWith(kVoltage, R"(, "comm_loss_after": 4)").devices[0].comm_loss_after, 4u);
}

}  // namespace
