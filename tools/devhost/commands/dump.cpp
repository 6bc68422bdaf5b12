#include "commands/dump.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "app/config.h"
#include "app/exit_codes.h"
#include "commands/dumped_record.h"
#include "drive/progress.h"
#include "text/hex.h"
#include "outputs/history/history_store.h"
#include "happenings/record_layout.h"

namespace {

// The values of a record's named signals; empty when its device has none or the record is
// not a known one.
std::vector<SignalValue> ValuesOf(const DumpedRecord& d, const SignalMaps* signals)
{
    if (signals == nullptr || !d.known_layout) return {};
    const auto it = signals->find(d.row->device);
    if (it == signals->end() || it->second->empty()) return {};
    return it->second->Decode(d.row->bytes.data());
}

std::string NumberText(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

const std::string* UnitOf(const SignalMaps* signals, uint32_t device, std::size_t index)
{
    const auto it = signals->find(device);
    const std::string& unit = it->second->definitions()[index].unit;
    return unit.empty() ? nullptr : &unit;
}

std::string DeviceListing(const std::vector<std::pair<uint32_t, uint64_t>>& counts)
{
    std::string line = "devices:";
    for (std::size_t i = 0; i < counts.size(); ++i)
        line += (i == 0 ? " " : ", ") + std::to_string(counts[i].first) + " (" +
                std::to_string(counts[i].second) + " records)";
    if (counts.empty()) line += " none";
    return line;
}

class Printer {
public:
    virtual ~Printer() = default;
    virtual void Devices(const std::vector<std::pair<uint32_t, uint64_t>>& counts) = 0;
    virtual void Record(const DumpedRecord& d) = 0;
};

class TextPrinter : public Printer {
public:
    TextPrinter(std::ostream& out, const SignalMaps* signals) : out_(out), signals_(signals) {}

    void Devices(const std::vector<std::pair<uint32_t, uint64_t>>& counts) override
    {
        out_ << DeviceListing(counts) << "\n";
    }

    void Record(const DumpedRecord& d) override
    {
        const HistoryRecord& r = *d.row;
        out_ << "record " << r.id << ": device " << r.device << ", data type " << r.data_type
             << ", saved " << r.saved_at << ", origin " << OriginName(r.origin);
        if (r.damage) {
            out_ << ": damaged: " << *r.damage << "\n";
            return;
        }
        out_ << ", " << r.bytes.size() << " bytes\n";
        if (!d.known_layout) {
            out_ << "  layout unknown, raw bytes: " << HexText(r.bytes.data(), r.bytes.size())
                 << "\n";
            return;
        }
        out_ << "  stamp: " << (d.stamp ? *d.stamp : "none (" + d.stamp_hex + ")") << "\n";
        out_ << "  data_id: " << d.data_id << "\n";
        const std::vector<SignalValue> values = ValuesOf(d, signals_);
        if (!values.empty()) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                const std::string* unit = UnitOf(signals_, r.device, i);
                out_ << "  " << values[i].name << ": " << NumberText(values[i].value)
                     << (unit ? " " + *unit : std::string()) << "\n";
            }
            return;
        }
        char line[80];
        for (const RegisterRead& read : kRegisterMap) {
            const std::size_t i = read.address - kFirstRegister;
            for (uint16_t k = 0; k < read.count; ++k) {
                const RegisterValue& v = d.registers[i + k];
                std::snprintf(line, sizeof line, "  register %u: %u (0x%04x)\n", v.address,
                              v.value, v.value);
                out_ << line;
            }
            if (read.count == 2) {
                // The first register is the low half (the plug-in's register map).
                const uint32_t both = static_cast<uint32_t>(d.registers[i].value) |
                                      static_cast<uint32_t>(d.registers[i + 1].value) << 16;
                std::snprintf(line, sizeof line, "  registers %u-%u as 32-bit: %u\n",
                              read.address, read.address + 1u, both);
                out_ << line;
            }
        }
    }

private:
    std::ostream& out_;
    const SignalMaps* signals_;
};

class JsonPrinter : public Printer {
public:
    JsonPrinter(std::ostream& out, const SignalMaps* signals) : out_(out), signals_(signals)
    {
        builder_["indentation"] = "";
        builder_["emitUTF8"] = true;
        builder_["precision"] = 15;
    }

    void Devices(const std::vector<std::pair<uint32_t, uint64_t>>& counts) override
    {
        Json::Value devices(Json::arrayValue);
        for (const auto& [device, records] : counts) {
            Json::Value d;
            d["device"] = device;
            d["records"] = static_cast<Json::UInt64>(records);
            devices.append(d);
        }
        Json::Value line;
        line["devices"] = devices;
        Write(line);
    }

    void Record(const DumpedRecord& d) override
    {
        const HistoryRecord& r = *d.row;
        Json::Value o;
        o["id"] = static_cast<Json::Int64>(r.id);
        o["device"] = r.device;
        o["data_type"] = r.data_type;
        o["saved_at"] = r.saved_at;
        o["origin"] = OriginName(r.origin);
        if (r.damage) {
            o["damage"] = *r.damage;
        } else if (!d.known_layout) {
            o["length"] = static_cast<Json::UInt64>(r.bytes.size());
            o["hex"] = HexText(r.bytes.data(), r.bytes.size());
        } else {
            o["stamp"] = d.stamp ? Json::Value(*d.stamp) : Json::Value();
            o["data_id"] = d.data_id;
            const std::vector<SignalValue> values = ValuesOf(d, signals_);
            if (!values.empty()) {
                Json::Value& named = o["values"] = Json::Value(Json::objectValue);
                for (const SignalValue& v : values)
                    named[v.name] = std::isfinite(v.value) ? Json::Value(v.value) : Json::Value();
            } else {
                Json::Value regs(Json::objectValue);
                for (const RegisterValue& v : d.registers)
                    regs[std::to_string(v.address)] = v.value;
                o["registers"] = regs;
            }
        }
        Write(o);
    }

private:
    void Write(const Json::Value& v)
    {
        const std::unique_ptr<Json::StreamWriter> w(builder_.newStreamWriter());
        w->write(v, &out_);
        out_ << "\n";
    }

    std::ostream& out_;
    const SignalMaps* signals_;
    Json::StreamWriterBuilder builder_;
};

class CsvPrinter : public Printer {
public:
    CsvPrinter(std::ostream& out, std::ostream& notes, const SignalMaps* signals)
        : out_(out), notes_(notes), signals_(signals)
    {
        out_ << "id,device,data_type,saved_at,origin,stamp,data_id,damage";
        if (signals_ != nullptr) {
            // A column per signal name of any device, in the order the devices name them.
            for (const auto& m : *signals_)
                for (const SignalDefinition& s : m.second->definitions())
                    if (std::find(columns_.begin(), columns_.end(), s.name) == columns_.end())
                        columns_.push_back(s.name);
            for (const std::string& c : columns_) out_ << "," << Quoted(c);
        } else {
            for (uint16_t a = kFirstRegister; a <= kLastRegister; ++a) out_ << "," << a;
        }
        out_ << "\n";
    }

    void Devices(const std::vector<std::pair<uint32_t, uint64_t>>& counts) override
    {
        notes_ << DeviceListing(counts) << "\n";
    }

    void Record(const DumpedRecord& d) override
    {
        const HistoryRecord& r = *d.row;
        out_ << r.id << "," << r.device << "," << r.data_type << "," << r.saved_at << ","
             << OriginName(r.origin) << ",";
        if (d.known_layout) out_ << (d.stamp ? *d.stamp : "") << "," << d.data_id;
        else out_ << ",";
        out_ << "," << (r.damage ? Quoted(*r.damage) : "");
        if (signals_ != nullptr) {
            const std::vector<SignalValue> values = ValuesOf(d, signals_);
            for (const std::string& c : columns_) {
                out_ << ",";
                for (const SignalValue& v : values)
                    if (v.name == c) out_ << NumberText(v.value);
            }
        } else if (d.known_layout)
            for (const RegisterValue& v : d.registers) out_ << "," << v.value;
        else
            for (uint16_t a = kFirstRegister; a <= kLastRegister; ++a) out_ << ",";
        out_ << "\n";
    }

private:
    static std::string Quoted(const std::string& s)
    {
        std::string q = "\"";
        for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    }

    std::ostream& out_;
    std::ostream& notes_;
    const SignalMaps* signals_;
    std::vector<std::string> columns_;
};

// The alarm journal in the three forms.
void PrintAlarms(const std::vector<AlarmChange>& changes, DumpOptions::Format format,
                 std::ostream& out)
{
    auto number = [](const std::optional<double>& v) { return v ? NumberText(*v) : ""; };
    auto quoted = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = 15;
    if (format == DumpOptions::Format::Csv)
        out << "id,device,alarm,signal,value,limit,level,state,at,damage\n";
    for (const AlarmChange& a : changes) {
        switch (format) {
            case DumpOptions::Format::Text:
                out << "alarm change " << a.id << ": "
                    << (a.damage ? "damaged: " + *a.damage + ": " : std::string()) << "device "
                    << a.device << ", alarm " << a.alarm
                    << ", signal " << a.signal << ", value "
                    << (a.value ? NumberText(*a.value) : "none") << ", limit "
                    << (a.limit ? NumberText(*a.limit) : "none") << ", level " << a.level
                    << ", state " << a.state << ", at " << a.at << "\n";
                break;
            case DumpOptions::Format::Json: {
                Json::Value o;
                o["id"] = static_cast<Json::Int64>(a.id);
                o["device"] = a.device;
                o["alarm"] = a.alarm;
                o["signal"] = a.signal;
                o["value"] = a.value && std::isfinite(*a.value) ? Json::Value(*a.value)
                                                                : Json::Value();
                o["limit"] = a.limit && std::isfinite(*a.limit) ? Json::Value(*a.limit)
                                                                : Json::Value();
                o["level"] = a.level;
                o["state"] = a.state;
                o["at"] = a.at;
                if (a.damage) o["damage"] = *a.damage;
                const std::unique_ptr<Json::StreamWriter> w(builder.newStreamWriter());
                w->write(o, &out);
                out << "\n";
                break;
            }
            case DumpOptions::Format::Csv:
                out << a.id << "," << a.device << "," << quoted(a.alarm) << ","
                    << quoted(a.signal) << "," << number(a.value) << "," << number(a.limit)
                    << "," << quoted(a.level) << "," << quoted(a.state) << "," << a.at << ","
                    << (a.damage ? quoted(*a.damage) : "") << "\n";
                break;
        }
    }
}

}  // namespace

DumpCounts DumpHistory(const DumpOptions& options, std::ostream& out, std::ostream& notes,
                       const SignalMaps* signals)
{
    HistoryStore store(options.history_path, HistoryStore::Mode::ReadOnly);
    DumpCounts counts;
    if (options.alarms) {
        AlarmSelection selection;
        selection.device = options.device;
        selection.since = options.since;
        const std::vector<AlarmChange> changes = store.AlarmJournal(selection);
        PrintAlarms(changes, options.format, out);
        counts.records = changes.size();
        for (const AlarmChange& a : changes) counts.damaged += a.damage ? 1 : 0;
        return counts;
    }
    std::unique_ptr<Printer> printer;
    switch (options.format) {
        case DumpOptions::Format::Text:
            printer = std::make_unique<TextPrinter>(out, signals);
            break;
        case DumpOptions::Format::Json:
            printer = std::make_unique<JsonPrinter>(out, signals);
            break;
        case DumpOptions::Format::Csv:
            printer = std::make_unique<CsvPrinter>(out, notes, signals);
            break;
    }
    // A damaged file (one moved aside at start, say) is read as far as it can be: the listing
    // needs the device index, the records only the table.
    if (!options.device) {
        try {
            printer->Devices(store.DeviceCounts());
        } catch (const HistoryError& e) {
            notes << "devices: cannot be listed: " << e.what() << "\n";
        }
    }
    HistorySelection selection;
    selection.device = options.device;
    selection.since = options.since;
    selection.last = options.last;
    try {
        store.ForEach(selection, [&](const HistoryRecord& r) {
            printer->Record(DecodeForDump(r));
            ++counts.records;
            if (r.damage) ++counts.damaged;
        });
    } catch (const HistoryError& e) {
        counts.unreadable = std::string("the file could be read only in part (") +
                            std::to_string(counts.records) + " record(s) printed): " + e.what();
    }
    return counts;
}

int RunDump(const DumpOptions& options)
{
    auto fail = [](const std::string& message) {
        Progress(message);
        return kExitBadInput;
    };
    try {
        SignalMaps signals;
        if (options.signals) {
            try {
                for (const DeviceEntry& d : LoadConfig(options.config_path).devices)
                    signals[d.data_id] = d.signals;
            } catch (const ConfigError& e) {
                return fail(e.what());
            }
        }
        const DumpCounts n =
            DumpHistory(options, std::cout, std::cerr, options.signals ? &signals : nullptr);
        std::cout.flush();
        Progress(std::to_string(n.records) + (options.alarms ? " alarm change(s)" : " record(s)"));
        if (n.unreadable) return fail(*n.unreadable);
        if (n.damaged == 0) return kExitOk;
        return fail(std::to_string(n.damaged) + " of them are damaged");
    } catch (const HistoryError& e) {
        return fail(e.what());
    }
}
