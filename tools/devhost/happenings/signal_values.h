// A round's named values: the numbers only, by index against the device's signal map, which
// holds the names and units once for every round of the device. Copying one costs two reference
// counts, so the happening, the device board and the outputs share the numbers a round was
// decoded into instead of each keeping its own.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "happenings/signal_map.h"

// One value as a reader sees it: the map's name and the round's number.
struct SignalRef {
    const std::string& name;
    double value;
};

class SignalValues {
public:
    SignalValues() = default;
    // values[i] is the value of map->definitions()[i]; both are never changed again.
    SignalValues(std::shared_ptr<const SignalMap> map,
                 std::shared_ptr<const std::vector<double>> values)
        : map_(std::move(map)), values_(std::move(values))
    {
    }

    std::size_t size() const { return values_ ? values_->size() : 0; }
    bool empty() const { return size() == 0; }
    double value(std::size_t i) const { return (*values_)[i]; }
    const SignalDefinition& definition(std::size_t i) const { return map_->definitions()[i]; }
    const std::string& name(std::size_t i) const { return definition(i).name; }
    SignalRef operator[](std::size_t i) const { return SignalRef{name(i), value(i)}; }
    // The map the values are read against; null when there are none.
    const std::shared_ptr<const SignalMap>& map() const { return map_; }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = SignalRef;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = SignalRef;

        Iterator(const SignalValues* of, std::size_t at) : of_(of), at_(at) {}
        SignalRef operator*() const { return (*of_)[at_]; }
        Iterator& operator++()
        {
            ++at_;
            return *this;
        }
        bool operator==(const Iterator& o) const { return at_ == o.at_; }
        bool operator!=(const Iterator& o) const { return at_ != o.at_; }

    private:
        const SignalValues* of_;
        std::size_t at_;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

private:
    std::shared_ptr<const SignalMap> map_;
    std::shared_ptr<const std::vector<double>> values_;
};
