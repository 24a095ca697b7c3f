#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A map from byte-string keys to lists, kept as one array sorted by key:
// bytes compare as unsigned values and a prefix sorts first. Records are read
// far more often than they change, and one array costs a few allocations
// where a tree costs one per key.
//
// Outside code only reads it; the map keeps its order itself. Inserting a
// key in the middle moves the keys after it, so bulk loads go through a
// Batch.
template<typename List>
class FlatStringMap final
{
public:
    using key_type = std::string;
    using mapped_type = List;
    using value_type = std::pair<std::string, List>;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    // Adds any number of keys in any order at a logarithmic cost each. Keys
    // beyond the last one are appended and keys already present found by
    // binary search; any other key waits in a side list that finish() sorts
    // once and merges in. A key's values keep the order they were added in.
    // Until finish() the map may lack some of the new keys but holds its
    // keys in order; meanwhile it may lose keys through erase(), but none
    // that the batch was given.
    class Batch final
    {
    public:
        // expectedKeys: room for that many keys is made at once when the map
        // is empty; readers pass the size of the last such map they read.
        Batch(FlatStringMap &map, size_type expectedKeys)
            : m_entries(map.m_entries),
              m_appendsInPlace(map.m_entries.empty()),
              m_tail(m_appendsInPlace ? m_entries : m_appended)
        {
            if (m_appendsInPlace)
                m_entries.reserve(expectedKeys);
        }
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

        // The list under key, created empty when absent; valid until the next call.
        List &listFor(std::string_view key)
        {
            if (!m_waiting.empty() && m_waiting.back().first == key)
                return m_waiting.back().second;
            std::vector<value_type> &last = m_tail.empty() ? m_entries : m_tail;
            if (!last.empty()) {
                const int order = key.compare(last.back().first);
                if (order == 0)
                    return last.back().second;
                // While keys wait, a new key at the end could be one of
                // them: then it joins them.
                if (order > 0 && m_waiting.empty())
                    return m_tail.emplace_back(std::string(key), List()).second;
                if (List *found = find(m_entries, key))
                    return *found;
                if (List *found = m_appendsInPlace ? nullptr : find(m_appended, key))
                    return *found;
            } else if (m_waiting.empty()) {
                return m_tail.emplace_back(std::string(key), List()).second;
            }
            return m_waiting.emplace_back(std::string(key), List()).second;
        }

        // Puts the new keys in place.
        void finish()
        {
            std::stable_sort(m_waiting.begin(), m_waiting.end(), keyLess);
            if (!m_appendsInPlace) {
                m_entries.reserve(m_entries.size() + m_appended.size() + m_waiting.size());
                std::move(m_appended.begin(), m_appended.end(), std::back_inserter(m_entries));
                m_appended.clear();
            }
            const std::size_t sorted = m_entries.size();
            for (value_type &entry : m_waiting) {
                if (m_entries.size() > sorted && m_entries.back().first == entry.first) {
                    List &joined = m_entries.back().second;
                    for (auto &value : entry.second)
                        joined.push_back(std::move(value));
                } else {
                    m_entries.push_back(std::move(entry));
                }
            }
            m_waiting.clear();
            std::inplace_merge(m_entries.begin(), m_entries.begin() + std::ptrdiff_t(sorted),
                               m_entries.end(), keyLess);
            // The room made for a larger map before is given back.
            if (m_entries.capacity() > 2 * m_entries.size())
                m_entries.shrink_to_fit();
        }

    private:
        static List *find(std::vector<value_type> &sorted, std::string_view key)
        {
            const auto found = findIn(sorted, key);
            return found != sorted.end() ? &found->second : nullptr;
        }

        std::vector<value_type> &m_entries;
        // Keys beyond those the map had, in order, when the map was not
        // empty; an empty map takes them itself.
        std::vector<value_type> m_appended;
        const bool m_appendsInPlace;
        std::vector<value_type> &m_tail;
        // Keys in neither, in the order they came.
        std::vector<value_type> m_waiting;
    };

    FlatStringMap() = default;

    // Like a map built from these entries: of a key given twice the first wins.
    FlatStringMap(std::initializer_list<value_type> entries) : m_entries(entries)
    {
        std::stable_sort(m_entries.begin(), m_entries.end(), keyLess);
        m_entries.erase(std::unique(m_entries.begin(), m_entries.end(),
                                    [](const value_type &left, const value_type &right) {
                                        return left.first == right.first;
                                    }),
                        m_entries.end());
    }

    const_iterator begin() const noexcept { return m_entries.begin(); }
    const_iterator end() const noexcept { return m_entries.end(); }
    size_type size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }

    const_iterator find(std::string_view key) const { return findIn(m_entries, key); }

    size_type count(std::string_view key) const { return find(key) == end() ? 0 : 1; }

    // The list under key, created empty when absent.
    List &listFor(std::string_view key)
    {
        const auto found = lowerBound(m_entries, key);
        if (found != m_entries.end() && found->first == key)
            return found->second;
        return m_entries.emplace(found, std::string(key), List())->second;
    }

    // True when the key was there.
    bool erase(std::string_view key)
    {
        const auto found = findIn(m_entries, key);
        if (found == m_entries.end())
            return false;
        m_entries.erase(found);
        return true;
    }

    void clear() noexcept { m_entries.clear(); }

    friend bool operator==(const FlatStringMap &left, const FlatStringMap &right)
    {
        return left.m_entries == right.m_entries;
    }

    friend bool operator!=(const FlatStringMap &left, const FlatStringMap &right)
    {
        return !(left == right);
    }

private:
    static bool keyLess(const value_type &left, const value_type &right)
    {
        return left.first < right.first;
    }

    template<typename Entries>
    static auto lowerBound(Entries &entries, std::string_view key)
    {
        return std::lower_bound(entries.begin(), entries.end(), key,
                                [](const value_type &entry, std::string_view wanted) {
                                    return std::string_view(entry.first) < wanted;
                                });
    }

    // The entry with exactly this key, or the end.
    template<typename Entries>
    static auto findIn(Entries &entries, std::string_view key)
    {
        const auto found = lowerBound(entries, key);
        return found != entries.end() && found->first == key ? found : entries.end();
    }

    std::vector<value_type> m_entries;
};
