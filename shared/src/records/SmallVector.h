#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// A vector that keeps its first InlineCapacity elements inside itself and
// only goes to the heap beyond them. Most keys of a record hold a single
// value; with one inline slot such a list costs no allocation of its own.
template<typename T, std::size_t InlineCapacity>
class SmallVector final
{
    static_assert(InlineCapacity > 0, "use std::vector without inline elements");
    // Growing moves the elements; a throwing move could lose some of them.
    static_assert(std::is_nothrow_move_constructible_v<T>, "elements must move without raising");

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T &;
    using const_reference = const T &;
    using pointer = T *;
    using const_pointer = const T *;
    using iterator = T *;
    using const_iterator = const T *;

    SmallVector() noexcept {}

    SmallVector(std::initializer_list<T> values) { append(values.begin(), values.end()); }

    SmallVector(const SmallVector &other) { append(other.begin(), other.end()); }

    SmallVector(SmallVector &&other) noexcept { takeFrom(other); }

    SmallVector &operator=(const SmallVector &other)
    {
        if (this != &other) {
            clear();
            append(other.begin(), other.end());
        }
        return *this;
    }

    SmallVector &operator=(SmallVector &&other) noexcept
    {
        if (this != &other) {
            release();
            takeFrom(other);
        }
        return *this;
    }

    ~SmallVector() { release(); }

    iterator begin() noexcept { return m_data; }
    iterator end() noexcept { return m_data + m_size; }
    const_iterator begin() const noexcept { return m_data; }
    const_iterator end() const noexcept { return m_data + m_size; }
    const_iterator cbegin() const noexcept { return m_data; }
    const_iterator cend() const noexcept { return m_data + m_size; }

    T *data() noexcept { return m_data; }
    const T *data() const noexcept { return m_data; }
    size_type size() const noexcept { return m_size; }
    size_type capacity() const noexcept { return m_capacity; }
    bool empty() const noexcept { return m_size == 0; }

    T &operator[](size_type index) { return m_data[index]; }
    const T &operator[](size_type index) const { return m_data[index]; }
    T &front() { return m_data[0]; }
    const T &front() const { return m_data[0]; }
    T &back() { return m_data[m_size - 1]; }
    const T &back() const { return m_data[m_size - 1]; }

    void push_back(const T &value) { emplace_back(value); }
    void push_back(T &&value) { emplace_back(std::move(value)); }

    template<typename... Args>
    T &emplace_back(Args &&...args)
    {
        if (m_size < m_capacity) {
            T *slot = ::new (static_cast<void *>(m_data + m_size)) T(std::forward<Args>(args)...);
            ++m_size;
            return *slot;
        }
        // The new element is made before the old ones move: args may refer
        // to one of them.
        const size_type capacity = m_capacity * 2;
        T *storage = std::allocator<T>().allocate(capacity);
        T *slot;
        try {
            slot = ::new (static_cast<void *>(storage + m_size)) T(std::forward<Args>(args)...);
        } catch (...) {
            std::allocator<T>().deallocate(storage, capacity);
            throw;
        }
        moveTo(storage, capacity);
        ++m_size;
        return *slot;
    }

    void reserve(size_type capacity)
    {
        if (capacity <= m_capacity)
            return;
        moveTo(std::allocator<T>().allocate(capacity), capacity);
    }

    // Keeps the storage for reuse.
    void clear() noexcept
    {
        std::destroy(m_data, m_data + m_size);
        m_size = 0;
    }

    friend bool operator==(const SmallVector &left, const SmallVector &right)
    {
        return std::equal(left.begin(), left.end(), right.begin(), right.end());
    }

    friend bool operator!=(const SmallVector &left, const SmallVector &right)
    {
        return !(left == right);
    }

private:
    T *inlineData() noexcept { return reinterpret_cast<T *>(m_inline); }
    bool isInline() const noexcept { return m_capacity == InlineCapacity; }

    template<typename Iterator>
    void append(Iterator first, Iterator last)
    {
        reserve(m_size + size_type(std::distance(first, last)));
        for (; first != last; ++first)
            emplace_back(*first);
    }

    // Destroys the elements and gives back heap storage: the vector is then
    // empty and inline.
    void release() noexcept
    {
        clear();
        if (!isInline())
            std::allocator<T>().deallocate(m_data, m_capacity);
        m_data = inlineData();
        m_capacity = InlineCapacity;
    }

    // Moves the elements into storage, allocated for capacity elements,
    // which the vector owns from then on.
    void moveTo(T *storage, size_type capacity) noexcept
    {
        std::uninitialized_move(m_data, m_data + m_size, storage);
        const size_type size = m_size;
        release();
        m_data = storage;
        m_size = size;
        m_capacity = capacity;
    }

    // Expects this vector empty and inline; leaves other so.
    void takeFrom(SmallVector &other) noexcept
    {
        if (other.isInline()) {
            std::uninitialized_move(other.m_data, other.m_data + other.m_size, m_data);
            m_size = other.m_size;
            other.clear();
            return;
        }
        m_data = other.m_data;
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        other.m_data = other.inlineData();
        other.m_size = 0;
        other.m_capacity = InlineCapacity;
    }

    T *m_data = inlineData();
    size_type m_size = 0;
    size_type m_capacity = InlineCapacity;
    alignas(T) unsigned char m_inline[sizeof(T) * InlineCapacity];
};
