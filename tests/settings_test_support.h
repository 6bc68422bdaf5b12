// Helpers for the settings tests: a scratch working directory (the definition files are looked up
// relative to it) and a capture of standard output that also sees every flush.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

// Makes a fresh temporary directory the working directory; the old one is restored and the
// directory removed when the object goes, also when an assertion leaves the test early.
class ScratchDir {
public:
    ScratchDir()
    {
        old_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "settings-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes `content` to `relative` (directories created as needed).
    void Write(const std::string& relative, const std::string& content) const
    {
        const std::filesystem::path p = dir_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + p.string());
    }
    void Remove(const std::string& relative) const { std::filesystem::remove_all(dir_ / relative); }
    const std::filesystem::path& Path() const { return dir_; }

private:
    std::filesystem::path old_;
    std::filesystem::path dir_;
};

// Redirects std::cout into a buffer for its lifetime and remembers where each flush happened, so
// a test can check that every line was flushed as soon as it was ended.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(&buf_)) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string Text() const { return buf_.str(); }

    // The lines written so far, without their newlines. A text that does not end in a newline
    // gives a last element "<unterminated>..." so that the comparison fails visibly.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        const std::string text = buf_.str();
        std::string::size_type start = 0;
        while (start < text.size()) {
            const std::string::size_type nl = text.find('\n', start);
            if (nl == std::string::npos) {
                lines.push_back("<unterminated>" + text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return lines;
    }

    // True when the output was flushed right after every newline.
    bool EveryLineFlushed() const
    {
        const std::string text = buf_.str();
        for (std::string::size_type i = 0; i < text.size(); ++i)
            if (text[i] == '\n' && buf_.flushed_at.count(i + 1) == 0) return false;
        return true;
    }

    void Clear() { buf_.str(std::string()); buf_.flushed_at.clear(); }

private:
    struct Buf : std::stringbuf {
        std::set<std::string::size_type> flushed_at;
        int sync() override
        {
            flushed_at.insert(str().size());
            return std::stringbuf::sync();
        }
    };
    Buf buf_;
    std::streambuf* old_;
};

inline Json::Value Parse(const std::string& text)
{
    Json::Value v;
    if (!Json::Reader().parse(text, v)) ADD_FAILURE() << "bad JSON in test: " << text;
    return v;
}

// The example configuration of a mode-5 device.
inline const char kExampleConfig[] = R"({
  "appSetting": { "b_mode": "5" },
  "thresholdSetting": {
    "s1": { "ID": "0418101", "SignalName": "temperature",
            "UpValue": "40", "UpReconverValue": "38", "UpAlarmLevel": "2",
            "LowValue": 5, "LowReconverValue": 7, "LowAlarmLevel": 3 }
  }
})";

// The example definition file: two AI signals and one ALARM entry.
inline const char kExampleFile[] =
    "[AI]\n"
    "signal_a=010101001,Voltage phase A\n"
    "signal_b=010102001,Voltage phase B\n"
    "\n"
    "[ALARM]\n"
    "alarm_a=010601001,Door open\n";
